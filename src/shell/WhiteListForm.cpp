/*
 * Asks the user whether a web site may connect and, when the box is checked, stores the answer in
 * the site lists. TWhiteListPrompt::Ask takes the call on the caller's thread, refuses when nobody
 * can answer, and otherwise lets one caller at a time run a form on the GUI thread. The form cuts
 * the origin down to a site text, shows it modally and turns the dialog's result into the answer.
 */
#include "shell/WhiteListForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/AppIdentity.h"
#include "core/SiteLists.h"
#include "core/UIStrings.h"
#include "server/SubscriptionBase.h"
#include "shell/AppResources.h"

namespace kalv::shell {

namespace {

constexpr int kAllowResult = static_cast<int>(server::TModalResult::Yes);
constexpr int kBlockResult = static_cast<int>(server::TModalResult::No);

QString ToQt(const std::string& text) { return QString::fromStdString(text); }

void ShowStoreErrorBox(const std::string& text) {
    QMessageBox::warning(nullptr, ToQt(ProductName()), ToQt(text));
}

}  // namespace

std::string SiteTextOfOrigin(const std::string& origin) {
    TSiteHostPort site;
    try {
        site = SplitSiteUrl(origin);
    } catch (const ESiteUrl&) {
        return {};
    }
    if (site.host.empty()) return {};
    // Port 0 stands for none given: host Example.com gives "example.com", with port 8443
    // "example.com:8443".
    std::string text = site.port != 0 ? site.host + ":" + std::to_string(site.port) : site.host;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TWhiteListAskForm::TWhiteListAskForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      showStoreError_(ShowStoreErrorBox) {
    Label1 = new QLabel(this);
    lblSite = new QLabel(this);
    chkRemember = new QCheckBox(this);
    btnAllow = new QPushButton(this);
    btnBlock = new QPushButton(this);

    lblSite->setFixedSize(408, 104);
    lblSite->setWordWrap(true);
    lblSite->setAlignment(Qt::AlignCenter);
    // A label leaves its background unpainted by default, so the white set below would not show.
    lblSite->setAutoFillBackground(true);
    QPalette sitePalette = lblSite->palette();
    sitePalette.setColor(QPalette::Window, Qt::white);
    sitePalette.setColor(QPalette::WindowText, Qt::black);
    lblSite->setPalette(sitePalette);
    QFont siteFont(QStringLiteral("Arial"));
    // 16 * 96 / 72 is 21.3, cut to 21; a size in pixels keeps the text in proportion to the fixed
    // label.
    siteFont.setPixelSize(21);  // 16 points at 96 dpi
    lblSite->setFont(siteFont);

    // Enter answers Allow; without auto-default, Block does not take over that role when it gets
    // the focus.
    btnAllow->setDefault(true);
    btnAllow->setAutoDefault(true);
    btnBlock->setAutoDefault(false);
    connect(btnAllow, &QPushButton::clicked, this, [this] { done(kAllowResult); });
    connect(btnBlock, &QPushButton::clicked, this, [this] { done(kBlockResult); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(chkRemember);
    buttons->addStretch();
    buttons->addWidget(btnAllow);
    buttons->addWidget(btnBlock);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addWidget(Label1);
    layout->addWidget(lblSite, 0, Qt::AlignHCenter);
    layout->addLayout(buttons);

    FormCreate();
}

void TWhiteListAskForm::FormCreate() {
    Label1->setText(ToQt(ui::lblWebsiteConnect + " " + ProductName()));
    chkRemember->setText(ToQt(ui::chkDoNotAskAgain));
    btnAllow->setText(ToQt(ui::btnWebsiteAllow));
    btnBlock->setText(ToQt(ui::btnWebsiteBlock));
    setWindowTitle(ToQt(ProductName()));
    setWindowIcon(ResourceIcon(kResKalvIcon));
    if (ui::rightToLeft) setLayoutDirection(Qt::RightToLeft);
    // Wide enough for lblSite: its 408 pixels and two margins of 16 make 440.
    setFixedSize(442, 228);
}

bool TWhiteListAskForm::Ask(const std::string& origin) {
    chkRemember->setEnabled(true);
    chkRemember->setChecked(false);
    const std::string site = SiteTextOfOrigin(origin);
    if (site.empty()) {
        lblSite->setText(ToQt(ui::lblWebsiteUnkown));
        // Without a site text there is nothing to store, and the disabled box also keeps
        // StoreAnswer from being called below.
        chkRemember->setEnabled(false);
    } else {
        lblSite->setText(ToQt(site));
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Half the form is taken off the screen's centre: on a free area of 1920 x 1080 at 0,0
        // that is 959 - 220 and 539 - 113, so 739,426.
        move(screen->availableGeometry().center() - rect().center());
    }
    // Any result other than kAllowResult is a refusal, and is stored as one when the box is
    // checked.
    const bool allowed = exec() == kAllowResult;
    if (chkRemember->isEnabled() && chkRemember->isChecked()) StoreAnswer(site, allowed);
    return allowed;
}

// A failed store is only reported: the answer still holds for this connection, and the exception
// stays out of Qt's event loop.
void TWhiteListAskForm::StoreAnswer(const std::string& site, bool allowed) {
    try {
        AddSite(site, allowed);
    } catch (const std::exception& error) {
        if (showStoreError_) showStoreError_(ui::msgAllowBlockListError + " " + error.what());
    }
}

bool TWhiteListPrompt::Ask(const std::string& origin) {
    if (closing_ || qApp == nullptr) return false;
    if (!interactive_) {
        spdlog::warn("No display to ask the user about {}: the connection is refused", origin);
        return false;
    }
    // Process-wide, so that no two prompts are ever on screen together.
    static std::mutex promptMutex;
    std::lock_guard lock(promptMutex);
    const auto runPrompt = [this, &origin] {
        // Checked again because Close may have been called while this caller waited for the mutex
        // or the GUI thread.
        if (closing_) return false;
        TWhiteListAskForm form;
        return form.Ask(origin);
    };
    // A blocking queued call from the GUI thread to itself would wait forever, so there the form
    // runs directly.
    if (QThread::currentThread() == qApp->thread()) return runPrompt();
    bool allowed = false;
    // The references stay valid because the call returns only once the lambda has run.
    QMetaObject::invokeMethod(qApp, [&] { allowed = runPrompt(); }, Qt::BlockingQueuedConnection);
    return allowed;
}

}  // namespace kalv::shell
