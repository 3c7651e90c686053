/*
 * Builds the settings window in code, fills it from the stored configuration and the list files,
 * and writes the user's changes back. The constructor creates the tabs and their connections
 * first, and FormCreate then loads values into the finished widgets, so it has to run last. Edits
 * to the site lists and the certificate names reach their files at once, while the other settings
 * wait in the widgets until they are applied. Button clicks run through Guarded, which turns an
 * exception into a message. Applying server or print-jobs settings sets a public flag and closes
 * the dialog, so the opener can tell what was changed.
 */
#include "shell/SettingsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <thread>
#include <tuple>
#include <utility>

#include "certs/LocalCertificates.h"
#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "core/SiteLists.h"
#include "core/UIStrings.h"
#include "server/TlsOptions.h"
#include "shell/AppResources.h"
#include "shell/CipherSuiteLevels.h"

namespace kalv::shell {

namespace {

// The length is passed along because a string_view need not end in a null character. The bytes are
// read as UTF-8.
QString ToQt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string AsciiLowerText(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char from 0x80 up could become.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Puts a comma between the names but none at the ends: {"a", "b"} becomes "a,b" and no names give
// an empty string. LoadCipherRows splits such a value again with SplitNameList.
std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        joined += joined.empty() ? "" : ",";
        joined += name;
    }
    return joined;
}

// Reads the rows from top to bottom, so a list file written from the result keeps the order on
// screen.
std::vector<std::string> LinesOf(const QListWidget& list) {
    std::vector<std::string> lines;
    for (int row = 0; row < list.count(); ++row) lines.push_back(list.item(row)->text().toStdString());
    return lines;
}

void ShowLines(QListWidget& list, const std::vector<std::string>& lines) {
    list.clear();
    for (const auto& line : lines) list.addItem(ToQt(line));
}

void DeleteSelectedLines(QListWidget& list) {
    // selectedItems returns a list of its own, so rows can be removed while it is walked. takeItem
    // hands the item to the caller, which has to delete it, and the row is looked up anew each
    // time because earlier removals shift the later ones.
    for (QListWidgetItem* item : list.selectedItems()) delete list.takeItem(list.row(item));
}

// The caption's "Settings..." without its dots.
std::string WithoutEllipsis(std::string text) {
    // Searches from the start after each removal until no group of three dots is left. Only three
    // separate dots match, not the single ellipsis character.
    for (auto at = text.find("..."); at != std::string::npos; at = text.find("...")) text.erase(at, 3);
    return text;
}

// Stores the key from a field, or deletes it when the field is empty.
void StoreOrDelete(std::string_view key, const QString& value) {
    // A deleted key makes the next read fall back to the default its reader passes, so an emptied
    // field and a setting that was never made look the same.
    if (value.isEmpty()) {
        TConfigManager::DeleteKey(key);
    } else {
        TConfigManager::SetString(key, value.toStdString());
    }
}

// This helper and the two after it place widgets by fixed coordinates inside the parent, without a
// layout. The parent owns the result, so callers keep the pointer only to use the widget, never to
// delete it.
QPushButton* Button(QWidget* parent, const std::string& text, int x, int y, int width) {
    auto* button = new QPushButton(ToQt(text), parent);
    button->setGeometry(x, y, width, 28);
    return button;
}

QLabel* Caption(QWidget* parent, const std::string& text, int x, int y, int width) {
    auto* label = new QLabel(ToQt(text), parent);
    label->setGeometry(x, y, width, 24);
    return label;
}

QLineEdit* Edit(QWidget* parent, int x, int y, int width) {
    auto* edit = new QLineEdit(parent);
    edit->setGeometry(x, y, width, 24);
    return edit;
}

// The values are column positions in lvCiphers and must follow the order of the header labels set
// in BuildAdvancedTab.
enum TCipherColumn { kColumnCheck = 0, kColumnName = 1, kColumnLevelName = 2, kColumnLevel = 3 };

// Takes the number LoadCipherRows stored under Qt::UserRole, so sorting and the minimum level
// never parse the displayed text.
int RowLevel(const QTreeWidgetItem& item) { return item.data(kColumnLevel, Qt::UserRole).toInt(); }

}  // namespace

std::string SiteEntryOfText(std::string_view text) {
    // Has to come first: a MAC address written with colons would otherwise be split at its first
    // colon into a host and a port.
    if (IsMacAddress(text)) return std::string(text);
    std::string_view rest = text;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    // The path, query and fragment go before the search for '@', so an '@' inside them is not
    // taken for the end of the user name. When none of the three characters occurs, find_first_of
    // returns npos and substr keeps the whole text.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);

    std::string_view host = rest;
    std::string_view port;
    // An IPv6 address holds colons itself, so the port is looked for only after the closing
    // bracket. "[::1]:8080" gives the host "[::1]", brackets included, and the port "8080";
    // "[::1]" alone leaves the port empty.
    if (rest.starts_with('[')) {  // an IPv6 address
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw ESiteEntry("the IPv6 address has no closing bracket");
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) throw ESiteEntry("text after the IPv6 address");
        if (!after.empty()) port = after.substr(1);
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) throw ESiteEntry("the text names no host");
    // Rejects bytes up to the space and the delete character. The cast keeps UTF-8 bytes from 0x80
    // up from comparing as negative numbers, which would reject hosts with non-ASCII letters.
    for (const char c : host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
            throw ESiteEntry("the host holds a blank or a control character");
        }
    }
    // A missing port and a bare trailing colon are treated alike: "shop.example:" is stored as
    // "shop.example".
    if (port.empty()) return std::string(host);
    // At most five digits are accepted, so the value passed to std::stoi is 99999 or less and
    // cannot overflow.
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
    });
    // Anything that is not a short run of digits becomes 0, and the range check below then refuses
    // it together with a real 0 and with numbers such as 70000.
    const int number = digits ? std::stoi(std::string(port)) : 0;
    if (number < 1 || number > 65535) throw ESiteEntry("invalid port \"" + std::string(port) + "\"");
    return std::string(host) + ":" + std::string(port);
}

// Runs the installation and reports either outcome through showMessage, so the caller decides how
// messages appear. An empty installCertificates also ends as an error message, because calling an
// empty std::function throws std::bad_function_call, which is a std::exception.
void InstallCertificatesAndTell(const std::function<void()>& installCertificates,
                                const std::function<void(QMessageBox::Icon, const std::string&,
                                                         const std::string&)>& showMessage) {
    try {
        installCertificates();
    } catch (const std::exception& error) {
        showMessage(QMessageBox::Critical, ProductName() + "- Error",
                    ui::msgWSSInstalledCertsError + " " + error.what());
        // Leaves here so that the success message does not follow the error.
        return;
    }
    showMessage(QMessageBox::Information, ProductName(), ui::msgWSSInstalledCertsOK);
}

// Takes over the setup, whose callbacks are used later by the certificate button and by
// ShowMessage. With Qt::CustomizeWindowHint only the title bar parts listed here are asked for, so
// there is no minimize or maximize button. The size is fixed because the widgets sit at fixed
// coordinates.
TSettingsForm::TSettingsForm(TSetup setup, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      setup_(std::move(setup)) {
    setObjectName(QStringLiteral("Settings"));
    setFixedSize(615, 447);
    tabSettings = new QTabWidget(this);
    tabSettings->setGeometry(6, 6, 603, 435);
    BuildSitesTab();
    BuildProxyTab();
    BuildCertificateTab();
    BuildAdvancedTab();
    FormCreate();
}

void TSettingsForm::BuildSitesTab() {
    TabSheet1 = new QWidget;
    tabSettings->addTab(TabSheet1, ToQt(ui::lblSitesManagerCaption));
    Label1 = Caption(TabSheet1, "", 10, 6, 570);
    pageControl1 = new QTabWidget(TabSheet1);
    pageControl1->setGeometry(10, 32, 460, 300);
    // The tuples hold the addresses of the member pointers, so one loop body creates both pages
    // and stores them in allowedTab, allowedLst, blockedTab and blockedLst.
    for (auto [tab, list, text] : {std::tuple{&allowedTab, &allowedLst, ui::tabSitesManagerAllowed},
                                   std::tuple{&blockedTab, &blockedLst, ui::tabSitesManagerBlocked}}) {
        *tab = new QWidget;
        *list = new QListWidget(*tab);
        (*list)->setGeometry(4, 4, 446, 260);
        (*list)->setSelectionMode(QAbstractItemView::ExtendedSelection);
        pageControl1->addTab(*tab, ToQt(text));
    }
    deleteBtn = Button(TabSheet1, ui::btnSitesManagerDelete, 480, 56, 105);
    clearBtn = Button(TabSheet1, ui::btnSitesManagerClearAll, 480, 90, 105);
    txtURL = Edit(TabSheet1, 10, 346, 460);
    btnAdd = Button(TabSheet1, ui::btnSitesManagerAdd, 480, 344, 105);

    // Connected after the pages are added: adding the first page to an empty tab widget already
    // changes its current index. FormCreate calls pageControl1Change itself to set the first
    // title.
    connect(pageControl1, &QTabWidget::currentChanged, this, [this] { pageControl1Change(); });
    connect(btnAdd, &QPushButton::clicked, this, [this] { Guarded([this] { btnAddClick(); }); });
    connect(txtURL, &QLineEdit::returnPressed, this, [this] { Guarded([this] { btnAddClick(); }); });
    connect(deleteBtn, &QPushButton::clicked, this, [this] { Guarded([this] { deleteBtnClick(); }); });
    connect(clearBtn, &QPushButton::clicked, this, [this] { Guarded([this] { clearBtnClick(); }); });
}

void TSettingsForm::BuildProxyTab() {
    TabSheet2 = new QWidget;
    tabSettings->addTab(TabSheet2, ToQt(ui::lblProxyCaption));
    Caption(TabSheet2, ui::lblProxyHost, 14, 14, 120);
    txtProxyHost = Edit(TabSheet2, 140, 14, 300);
    Caption(TabSheet2, ui::lblProxyPort, 14, 48, 120);
    txtProxyPort = Edit(TabSheet2, 140, 48, 100);
    // Limits typing to digits and still allows an empty field, which on Apply removes the stored
    // port.
    txtProxyPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), txtProxyPort));
    Caption(TabSheet2, ui::lblProxyAuth, 14, 82, 120);
    cboProxyAuth = new QComboBox(TabSheet2);
    cboProxyAuth->setGeometry(140, 82, 150, 24);
    // The first entry is empty and stands for no chosen method. Clear All selects it by index 0,
    // and Apply then deletes the key, so it has to stay first.
    cboProxyAuth->addItems({QString(), QStringLiteral("NTLM"), QStringLiteral("DIGEST"), QStringLiteral("BASIC")});
    Caption(TabSheet2, ui::lblProxyUser, 14, 116, 120);
    txtProxyUsername = Edit(TabSheet2, 140, 116, 300);
    Caption(TabSheet2, ui::lblProxyPwd, 14, 150, 120);
    txtProxyPassword = Edit(TabSheet2, 140, 150, 300);
    txtProxyPassword->setEchoMode(QLineEdit::Password);
    chkProxyAutoDetection = new QCheckBox(ToQt(ui::chkProxyAutoDetect), TabSheet2);
    chkProxyAutoDetection->setGeometry(140, 186, 400, 24);
    btnProxyClearAll2 = Button(TabSheet2, ui::btnProxyClearAll, 369, 344, 105);
    btnProxyApply2 = Button(TabSheet2, ui::btnProxyApply, 480, 344, 105);

    connect(btnProxyApply2, &QPushButton::clicked, this, [this] { Guarded([this] { btnProxyApply2Click(); }); });
    connect(btnProxyClearAll2, &QPushButton::clicked, this, [this] { Guarded([this] { btnProxyClearAll2Click(); }); });
}

void TSettingsForm::BuildCertificateTab() {
    TabSheet3 = new QWidget;
    tabSettings->addTab(TabSheet3, ToQt(ui::lblSecCertCaption));
    gbCA = new QGroupBox(ToQt(ui::grpSecCertCACaption), TabSheet3);
    gbCA->setGeometry(10, 6, 575, 124);
    Caption(gbCA, ui::lblSecCertCAPFXFilePath, 10, 24, 110);
    txtPFXFilePath = Edit(gbCA, 124, 24, 330);
    // The path cannot be typed: it comes from FormCreate, from the file dialog of btnPFXOpenClick,
    // or is emptied by btnPFXClearAllClick.
    txtPFXFilePath->setReadOnly(true);
    btnPFXOpen = Button(gbCA, ui::btnSecCertCAOpen, 462, 22, 105);
    lblPFXPassword = Caption(gbCA, ui::lblSecCertCAPFXPwd, 10, 56, 110);
    txtPFXPassword = Edit(gbCA, 124, 56, 330);
    txtPFXPassword->setEchoMode(QLineEdit::Password);
    btnPFXClearAll = Button(gbCA, ui::btnSecCertCAClearAll, 351, 88, 105);
    btnPFXApply = Button(gbCA, ui::btnSecCertCAApply, 462, 88, 105);

    GroupBox2 = new QGroupBox(ToQt(ui::grpSecCertSANCaption), TabSheet3);
    GroupBox2->setGeometry(10, 136, 575, 200);
    lstSAN = new QListWidget(GroupBox2);
    lstSAN->setGeometry(10, 24, 444, 132);
    lstSAN->setSelectionMode(QAbstractItemView::ExtendedSelection);
    txtSAN = Edit(GroupBox2, 10, 164, 444);
    btnDeleteSAN = Button(GroupBox2, ui::btnSecCertSANDelete, 462, 24, 105);
    btnClearAllSAN = Button(GroupBox2, ui::btnSecCertSANClearAll, 462, 58, 105);
    btnAddSAN = Button(GroupBox2, ui::btnSecCertSANAdd, 462, 162, 105);
    btnGenServerCert = Button(TabSheet3, ui::btnSecCertGenCert, 10, 346, 260);
    btnOpenCurServerCert = Button(TabSheet3, ui::btnSecCertOpenCert, 280, 346, 305);

    connect(btnPFXOpen, &QPushButton::clicked, this, [this] { Guarded([this] { btnPFXOpenClick(); }); });
    connect(btnPFXApply, &QPushButton::clicked, this, [this] { Guarded([this] { btnPFXApplyClick(); }); });
    connect(btnPFXClearAll, &QPushButton::clicked, this, [this] { Guarded([this] { btnPFXClearAllClick(); }); });
    connect(btnAddSAN, &QPushButton::clicked, this, [this] { Guarded([this] { btnAddSANClick(); }); });
    connect(txtSAN, &QLineEdit::returnPressed, this, [this] { Guarded([this] { btnAddSANClick(); }); });
    connect(btnDeleteSAN, &QPushButton::clicked, this, [this] { Guarded([this] { btnDeleteSANClick(); }); });
    connect(btnClearAllSAN, &QPushButton::clicked, this, [this] { Guarded([this] { btnClearAllSANClick(); }); });
    connect(btnGenServerCert, &QPushButton::clicked, this, [this] { Guarded([this] { btnGenServerCertClick(); }); });
    connect(btnOpenCurServerCert, &QPushButton::clicked, this,
            [this] { Guarded([this] { btnOpenCurServerCertClick(); }); });
}

void TSettingsForm::BuildAdvancedTab() {
    TabAdvancedOptions = new QWidget;
    tabSettings->addTab(TabAdvancedOptions, ToQt(ui::lblAdvOptionsCaption));
    gbServer = new QGroupBox(ToQt(ui::grpAdvOptionsServerCaption), TabAdvancedOptions);
    gbServer->setGeometry(6, 4, 583, 392);
    chkUseSSL = new QCheckBox(ToQt(ui::chkUseSSLCaption), gbServer);
    chkUseSSL->setGeometry(10, 22, 400, 24);
    Caption(gbServer, ui::lblSslTlsVersions, 10, 50, 115);
    clbSslTlsVersions = new QListWidget(gbServer);
    clbSslTlsVersions->setGeometry(10, 76, 110, 150);
    Caption(gbServer, ui::lblCipherSuites, 130, 50, 200);
    cmbMinLevel = new QComboBox(gbServer);
    cmbMinLevel->setGeometry(383, 48, 190, 24);
    // cmbMinLevelChange passes the index of the chosen entry to MinimumLevelOfItem, so the order
    // of these entries and that function must be changed together.
    cmbMinLevel->addItems({ToQt(ui::cmbMinLevelAll), ToQt(ui::cmbMinLevelLow), ToQt(ui::cmbMinLevelAcceptable),
                           ToQt(ui::cmbMinLevelNormal), ToQt(ui::cmbMinLevelHigh), ToQt(ui::cmbMinLevelHighest)});
    lvCiphers = new QTreeWidget(gbServer);
    lvCiphers->setGeometry(130, 76, 443, 270);
    lvCiphers->setRootIsDecorated(false);
    lvCiphers->setUniformRowHeights(true);
    lvCiphers->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvCiphers->setHeaderLabels({QString(), ToQt(ui::lvCiphersHeaderCipherSuite),
                                ToQt(ui::lvCiphersHeaderSecurityLevel), ToQt(ui::lvCiphersHeaderLevel)});
    // Wider level names than the classic 250/70 split: this desktop's font
    // would cut "Highest (PFS)" short.
    lvCiphers->setColumnWidth(kColumnCheck, 20);
    lvCiphers->setColumnWidth(kColumnName, 230);
    lvCiphers->setColumnWidth(kColumnLevelName, 100);
    lvCiphers->setColumnWidth(kColumnLevel, 55);
    lvCiphers->header()->setSectionsClickable(true);
    lvCiphers->header()->setSortIndicatorShown(false);
    lvCiphers->setStyleSheet(QStringLiteral("QTreeView::item { border-bottom: 1px solid #d8d8d8; }"));
    btnServerApply = Button(gbServer, ui::btnAdvOptionsServerApply, 468, 354, 105);

    // Kept in the configuration but never shown: no watcher takes a thread count.
    gbPrintJobsWatcher = new QGroupBox(ToQt(ui::grpAdvOptionsPJWCaption), TabAdvancedOptions);
    gbPrintJobsWatcher->setGeometry(6, 330, 583, 60);
    Caption(gbPrintJobsWatcher, ui::lblAdvOptionsPJWNumProc, 10, 24, 250);
    sePrintJobsWatcherThreads = new QSpinBox(gbPrintJobsWatcher);
    sePrintJobsWatcherThreads->setGeometry(270, 24, 80, 24);
    // The spin box clamps what FormCreate loads into it: a stored 0 shows as 1 and a stored 5000
    // as 1024.
    sePrintJobsWatcherThreads->setRange(1, 1024);
    btnPrintJobsThreadsApply = Button(gbPrintJobsWatcher, ui::btnAdvOptionsPJWApply, 468, 22, 105);
    gbPrintJobsWatcher->setVisible(false);

    connect(chkUseSSL, &QCheckBox::toggled, this, [this] { chkUseSSLChange(); });
    // activated is sent only when the user picks an entry. currentIndexChanged would also react to
    // code that sets the index, and the handler would then overwrite the check marks.
    connect(cmbMinLevel, &QComboBox::activated, this, [this] { cmbMinLevelChange(); });
    connect(lvCiphers->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        lvCiphersColumnClick(column);
    });
    connect(btnServerApply, &QPushButton::clicked, this, [this] { Guarded([this] { btnServerApplyClick(); }); });
    connect(btnPrintJobsThreadsApply, &QPushButton::clicked, this,
            [this] { Guarded([this] { btnPrintJobsThreadsApplyClick(); }); });
}

// Loads the stored state into the widgets that the Build methods created. It also calls the change
// handlers directly, because a signal is sent only when a value really changes and the dependent
// widgets would otherwise keep their initial state.
void TSettingsForm::FormCreate() {
    if (ui::rightToLeft) setLayoutDirection(Qt::RightToLeft);
    setWindowIcon(ResourceIcon(kResKalvIcon));
    setWindowTitle(ToQt(ProductName() + " - " + WithoutEllipsis(ui::sysMenuSettings)));

    const std::filesystem::path dataDir = GetUserDataDir();
    allowListPath_ = dataDir / kAllowListFile;
    blockListPath_ = dataDir / kBlockListFile;
    extraNamesPath_ = server::GetExtraNamesFilePath();
    ShowLines(*allowedLst, LoadListFile(allowListPath_));
    ShowLines(*blockedLst, LoadListFile(blockListPath_));

    txtProxyHost->setText(ToQt(TConfigManager::GetString(config_key::kProxyHost, "")));
    txtProxyPort->setText(ToQt(TConfigManager::GetString(config_key::kProxyPort, "")));
    txtProxyUsername->setText(ToQt(TConfigManager::GetString(config_key::kProxyUser, "")));
    txtProxyPassword->setText(ToQt(TConfigManager::GetString(config_key::kProxyPass, "")));
    // findText returns -1 for a stored method that is not in the box. The box then shows nothing,
    // and its empty text makes the next Apply delete the key.
    cboProxyAuth->setCurrentIndex(cboProxyAuth->findText(ToQt(TConfigManager::GetString(config_key::kProxyAuth, ""))));
    chkProxyAutoDetection->setChecked(TConfigManager::GetBool(config_key::kProxyAutoDetect, false));

    ShowLines(*lstSAN, LoadListFile(extraNamesPath_));
    const bool productMode = IsMainProductMode() || IsSiblingProductMode();
    // Disabling the group disables the fields and buttons inside it as well. In either product
    // mode the authority's file can therefore be seen but not replaced, and the password row is
    // hidden.
    gbCA->setEnabled(!productMode);
    lblPFXPassword->setVisible(!productMode);
    txtPFXPassword->setVisible(!productMode);
    txtPFXFilePath->setText(ToQt(server::GetVaultFilePath().string()));
    txtPFXPassword->setText(ToQt(TConfigManager::GetString(config_key::kVaultPassword, "")));

    ServerSettingsChanged = false;
    PrintJobsWatcherSettingsChanged = false;
    // hardware_concurrency may return 0 when the number is unknown, so at least 1 is used as the
    // default.
    const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    sePrintJobsWatcherThreads->setValue(TConfigManager::GetInt(config_key::kPrintJobsWatcherMaxThreads, processors));
    chkUseSSL->setChecked(TConfigManager::GetBool(config_key::kUseSSL, true));
    cmbMinLevel->setCurrentIndex(0);
    LoadCipherRows();
    LoadTlsVersions();
    chkUseSSLChange();

    tabSettings->setCurrentIndex(0);
    pageControl1->setCurrentIndex(0);
    pageControl1Change();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Centres on the area left free by panels. With 1920 by 1040 pixels available from (0, 0),
        // the centre (959, 519) minus the window's own centre (307, 223) puts the corner at (652,
        // 296).
        move(screen->availableGeometry().center() - rect().center());
    }
}

// Adds one row for each known cipher suite and ticks those in the stored list. An empty stored
// value counts as no choice made, and offeredByDefault decides instead. Stored names without a
// matching row are not shown, so the next Apply drops them from the configuration.
void TSettingsForm::LoadCipherRows() {
    const std::string stored = TConfigManager::GetString(config_key::kCipherSuites, "");
    std::vector<std::string> enabled;
    // Both sides are lowercased before comparing, so the letter case in the configuration does not
    // matter.
    for (const auto& name : server::SplitNameList(stored)) enabled.push_back(AsciiLowerText(name));
    const QColor textColour = palette().color(QPalette::WindowText);
    for (const auto& row : CipherSuiteRows()) {
        const bool checked = stored.empty() ? row.offeredByDefault
                                            : std::find(enabled.begin(), enabled.end(), AsciiLowerText(row.name)) !=
                                                  enabled.end();
        auto* item = new QTreeWidgetItem(lvCiphers);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(kColumnCheck, checked ? Qt::Checked : Qt::Unchecked);
        item->setText(kColumnName, ToQt(row.name));
        item->setText(kColumnLevelName, ToQt(CipherLevelName(row.level)));
        item->setText(kColumnLevel, QString::number(row.level));
        // The number is kept beside its displayed text for RowLevel.
        item->setData(kColumnLevel, Qt::UserRole, row.level);
        const std::int32_t colour = CipherLevelColour(row.level);
        // A negative colour means the level has none of its own, and the row takes the window's
        // text colour, which suits light and dark themes alike.
        const QColor rowColour = colour < 0 ? textColour : QColor::fromRgb(static_cast<QRgb>(colour));
        for (int column = 0; column < lvCiphers->columnCount(); ++column) item->setForeground(column, rowColour);
    }
}

void TSettingsForm::LoadTlsVersions() {
    const std::string stored = TConfigManager::GetString(config_key::kSslTlsVersions, "");
    const server::TTlsVersions checked =
        stored.empty() ? server::kDefaultTlsVersions : server::ParseSslTlsVersions(stored);
    for (std::size_t index = 0; index < std::size(kTlsVersionNames); ++index) {
        auto* item = new QListWidgetItem(ToQt(kTlsVersionNames[index]), clbSslTlsVersions);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // Bit number index belongs to kTlsVersionNames[index], so the names must keep the order of
        // the bits. With checked equal to 5, binary 101, the entries 0 and 2 are ticked.
        item->setCheckState((checked & (1u << index)) ? Qt::Checked : Qt::Unchecked);
    }
}

// Makes the same test as ActiveSiteListPath. The two must agree, or one list would be written to
// the other's file.
QListWidget* TSettingsForm::ActiveSiteList() const {
    return pageControl1->currentWidget() == allowedTab ? allowedLst : blockedLst;
}

std::filesystem::path TSettingsForm::ActiveSiteListPath() const {
    return pageControl1->currentWidget() == allowedTab ? allowListPath_ : blockListPath_;
}

void TSettingsForm::pageControl1Change() {
    Label1->setText(ToQt(pageControl1->currentWidget() == allowedTab ? ui::lblSitesManagerAllowedTitle
                                                                      : ui::lblSitesManagerBlockedTitle));
}

void TSettingsForm::btnAddClick() {
    std::string entry;
    try {
        // The file is written before the list on screen changes, so a failure leaves no line that
        // was not stored. A std::invalid_argument is answered here with a warning and the text
        // stays in the field for correction; other exceptions go on to Guarded.
        entry = SiteEntryOfText(txtURL->text().toStdString());
        // Appended, not rewritten: a site the prompt stored meanwhile stays.
        AddSite(entry, pageControl1->currentWidget() == allowedTab);
    } catch (const std::invalid_argument& error) {
        ShowMessage(QMessageBox::Warning, ProductName(), ui::msgInvalidURL + " " + error.what());
        return;
    }
    ActiveSiteList()->addItem(ToQt(entry));
    txtURL->clear();
}

void TSettingsForm::deleteBtnClick() {
    DeleteSelectedLines(*ActiveSiteList());
    // Writes the whole file again from the lines left on screen.
    SaveListFile(ActiveSiteListPath(), LinesOf(*ActiveSiteList()));
}

void TSettingsForm::clearBtnClick() {
    ActiveSiteList()->clear();
    SaveListFile(ActiveSiteListPath(), {});
}

void TSettingsForm::btnProxyApply2Click() {
    StoreOrDelete(config_key::kProxyHost, txtProxyHost->text());
    StoreOrDelete(config_key::kProxyPort, txtProxyPort->text());
    StoreOrDelete(config_key::kProxyUser, txtProxyUsername->text());
    StoreOrDelete(config_key::kProxyPass, txtProxyPassword->text());
    StoreOrDelete(config_key::kProxyAuth, cboProxyAuth->currentText());
    // Unticked deletes the key, which FormCreate reads as false by its default. The use of TLS
    // defaults to true, so btnServerApplyClick has to write its "false" out instead.
    StoreOrDelete(config_key::kProxyAutoDetect,
                  chkProxyAutoDetection->isChecked() ? QStringLiteral("true") : QString());
    ShowSaved(ui::msgProxySettingsSaved);
}

// Empties the fields and applies them at once, so the stored proxy settings are deleted without a
// further click. The certificate authority's Clear All only empties its fields and leaves storing
// to Apply.
void TSettingsForm::btnProxyClearAll2Click() {
    for (QLineEdit* field : {txtProxyHost, txtProxyPort, txtProxyUsername, txtProxyPassword}) field->clear();
    cboProxyAuth->setCurrentIndex(0);
    chkProxyAutoDetection->setChecked(false);
    btnProxyApply2Click();
}

void TSettingsForm::btnPFXOpenClick() {
    const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), QStringLiteral("PFX (*.pfx)"));
    // A cancelled dialog returns an empty path and the old one stays. A path that cannot be
    // examined makes is_regular_file throw, which Guarded reports.
    if (!path.isEmpty() && std::filesystem::is_regular_file(path.toStdString())) txtPFXFilePath->setText(path);
}

void TSettingsForm::btnPFXApplyClick() {
    StoreOrDelete(config_key::kVaultFilePath, txtPFXFilePath->text());
    StoreOrDelete(config_key::kVaultPassword, txtPFXPassword->text());
    ShowSaved(ui::msgCASettingsSaved);
}

void TSettingsForm::btnPFXClearAllClick() {
    txtPFXPassword->clear();
    txtPFXFilePath->clear();
}

void TSettingsForm::btnAddSANClick() {
    lstSAN->addItem(txtSAN->text());
    SaveListFile(extraNamesPath_, LinesOf(*lstSAN));
    txtSAN->clear();
}

void TSettingsForm::btnDeleteSANClick() {
    DeleteSelectedLines(*lstSAN);
    SaveListFile(extraNamesPath_, LinesOf(*lstSAN));
}

void TSettingsForm::btnClearAllSANClick() {
    lstSAN->clear();
    SaveListFile(extraNamesPath_, {});
}

void TSettingsForm::btnGenServerCertClick() {
    // Messages go through this form's ShowMessage, so a showMessage callback in the setup receives
    // the result too.
    InstallCertificatesAndTell(setup_.installCertificates,
                               [this](QMessageBox::Icon icon, const std::string& title, const std::string& text) {
                                   ShowMessage(icon, title, text);
                               });
}

void TSettingsForm::btnOpenCurServerCertClick() {
    const std::filesystem::path path = server::GetServerCertFilePath();
    // fromLocalFile escapes characters in the path that have a meaning in a URL. When nothing
    // opens the file, the message names its path so the user can find it.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(ToQt(path.string())))) {
        ShowMessage(QMessageBox::Information, ProductName(),
                    "No program could open the server certificate:\r\n" + path.string());
    }
}

// Only greys the widgets out. Their check marks stay and are still stored by btnServerApplyClick,
// so the choice is there again once TLS is switched back on.
void TSettingsForm::chkUseSSLChange() {
    const bool useTls = chkUseSSL->isChecked();
    clbSslTlsVersions->setEnabled(useTls);
    lvCiphers->setEnabled(useTls);
    cmbMinLevel->setEnabled(useTls);
}

// Sets every row anew and so replaces ticks made by hand. With a minimum of 2, rows of level 1 are
// cleared and rows of level 2 and 3 ticked. Nothing is stored until Apply.
void TSettingsForm::cmbMinLevelChange() {
    const int minimum = MinimumLevelOfItem(cmbMinLevel->currentIndex());
    for (int row = 0; row < lvCiphers->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = lvCiphers->topLevelItem(row);
        item->setCheckState(kColumnCheck, RowLevel(*item) >= minimum ? Qt::Checked : Qt::Unchecked);
    }
}

// A second click on the same column reverses the order, and another column starts ascending. A
// click on the check column leaves the rows alone but is remembered, so the next click on the
// former column starts ascending again.
void TSettingsForm::lvCiphersColumnClick(int column) {
    if (column == sortColumn_) {
        sortAscending_ = !sortAscending_;
    } else {
        sortColumn_ = column;
        sortAscending_ = true;
    }
    SortCipherRows();
}

// Takes the rows out of the tree, sorts the pointers and puts the same items back, so check marks,
// colours and stored levels survive. Between the two steps the tree does not own the items. The
// level name column sorts by number as well, not by the alphabet.
void TSettingsForm::SortCipherRows() {
    if (sortColumn_ == kColumnCheck) return;
    std::vector<QTreeWidgetItem*> rows;
    while (lvCiphers->topLevelItemCount() > 0) rows.push_back(lvCiphers->takeTopLevelItem(0));
    const auto before = [this](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
        if (sortColumn_ == kColumnName) {
            return a->text(kColumnName).compare(b->text(kColumnName), Qt::CaseInsensitive) < 0;
        }
        return RowLevel(*a) < RowLevel(*b);
    };
    if (sortAscending_) {
        std::stable_sort(rows.begin(), rows.end(), before);
    } else {
        // Swaps the operands instead of reversing the ascending result, so rows that compare equal
        // keep their order. Levels 3 (A), 1, 3 (B) become A, B, 1; a reversed ascending sort would
        // give B, A, 1.
        std::stable_sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return before(b, a); });
    }
    for (QTreeWidgetItem* row : rows) lvCiphers->addTopLevelItem(row);
}

// Returns the names in the order on screen, so sorting the table also changes the order in which
// btnServerApplyClick stores them.
std::vector<std::string> TSettingsForm::CheckedCipherSuites() const {
    std::vector<std::string> names;
    for (int row = 0; row < lvCiphers->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = lvCiphers->topLevelItem(row);
        if (item->checkState(kColumnCheck) == Qt::Checked) names.push_back(item->text(kColumnName).toStdString());
    }
    return names;
}

std::vector<std::string> TSettingsForm::CheckedTlsVersions() const {
    std::vector<std::string> names;
    for (int row = 0; row < clbSslTlsVersions->count(); ++row) {
        const QListWidgetItem* item = clbSslTlsVersions->item(row);
        if (item->checkState() == Qt::Checked) names.push_back(item->text().toStdString());
    }
    return names;
}

void TSettingsForm::btnServerApplyClick() {
    TConfigManager::SetString(config_key::kUseSSL, BoolToLowerStr(chkUseSSL->isChecked()));
    TConfigManager::SetString(config_key::kSslTlsVersions, JoinNames(CheckedTlsVersions()));
    TConfigManager::SetString(config_key::kCipherSuites, JoinNames(CheckedCipherSuites()));
    ShowSaved(ui::msgServerSettingsSaved);
    // Set only after all three values are written. If a write throws, Guarded shows the message,
    // the flag stays false and the window stays open, though values written before the failure
    // remain stored.
    ServerSettingsChanged = true;
    done(QDialog::Accepted);
}

void TSettingsForm::btnPrintJobsThreadsApplyClick() {
    TConfigManager::SetString(config_key::kPrintJobsWatcherMaxThreads,
                              std::to_string(sePrintJobsWatcherThreads->value()));
    ShowSaved(ui::msgPJWSettingsSaved);
    PrintJobsWatcherSettingsChanged = true;
    done(QDialog::Accepted);
}

// What a button could not write (a list file, the configuration) is shown,
// and the window stays as it was for the user to try again.
void TSettingsForm::Guarded(const std::function<void()>& action) {
    // Exceptions have to end here because Qt does not support throwing out of a slot into its
    // event loop. Only types derived from std::exception are caught.
    try {
        action();
    } catch (const std::exception& error) {
        ShowMessage(QMessageBox::Critical, ProductName() + "- Error", error.what());
    }
}

void TSettingsForm::ShowSaved(const std::string& text) { ShowMessage(QMessageBox::Information, ProductName(), text); }

// Hands the message to the setup's callback when there is one and otherwise shows a box. The box
// blocks until it is answered, so the Apply handlers close the window only after the user has
// confirmed.
void TSettingsForm::ShowMessage(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
    if (setup_.showMessage) {
        setup_.showMessage(icon, title, text);
        return;
    }
    QMessageBox box(icon, ToQt(title), ToQt(text), QMessageBox::Ok, this);
    // The settings window itself stays on top, so the box asks for the same and is not hidden
    // behind it.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
}

}  // namespace kalv::shell
