/*
 * Drives the site prompt with synthetic clicks and keys, then checks its answer, the text it
 * showed and what reached the allow and block list files. The fixture points XDG_DATA_HOME at a
 * temporary folder before a form exists, so the lists are written there. Tests of the bare form go
 * through AskAndDo, which queues the user's action and then blocks in Ask until that action ends
 * the dialog. The last two tests use TWhiteListPrompt instead, from another thread and in the
 * states where it refuses without asking.
 */
#include "shell/WhiteListForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "QtTestApp.h"
#include "support/TestSupport.h"
#include "core/AppUtils.h"
#include "core/SiteLists.h"

namespace kalv::shell {
namespace {

using test::TEnvGuard;
using test::TTempDir;

TEST(SiteTextOfOriginTest, HostAndPortLowerCased) {
    const struct {
        const char* origin;
        const char* site;
    } cases[] = {
        {"http://Example.COM", "example.com"},
        {"https://Shop.Example.com:8443", "shop.example.com:8443"},
        {"http://localhost:8080", "localhost:8080"},
        {"null", ""},               // an opaque origin names no host
        {"http://host:12ab", ""},   // a port that is not a number
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(SiteTextOfOrigin(c.origin), c.site);
    }
}

// A prompt over a private site-list folder; the user's action runs once the
// prompt is on screen.
class WhiteListAskFormTest : public ::testing::Test {
protected:
    // Qt needs the application object before a widget is built. The fixture's members are
    // constructed before SetUp, so the environment is already redirected here.
    void SetUp() override { test::TestApplication(); }

    // The zero timer is queued before Ask blocks and fires in the dialog's own event loop. The
    // action must end the dialog, or Ask does not return. Site and check box state are read first,
    // because the action may change them.
    bool AskAndDo(TWhiteListAskForm& form, const std::string& origin, const std::function<void()>& action) {
        QTimer::singleShot(0, &form, [&] {
            seenSite_ = form.lblSite->text().toStdString();
            rememberEnabled_ = form.chkRemember->isEnabled();
            action();
        });
        return form.Ask(origin);
    }

    // A missing file reads as empty, so an expected "" means that nothing was stored, whether or
    // not the file exists.
    std::string List(std::string_view name) const {
        const auto path = std::filesystem::path(GetUserDataDir()) / name;
        return std::filesystem::exists(path) ? test::ReadFile(path) : std::string();
    }

    TTempDir dataHome_;
    // Declared after dataHome_ because it uses that path; destruction in reverse order restores
    // the variable before the folder object goes.
    TEnvGuard dataHomeGuard_{"XDG_DATA_HOME", dataHome_.Path().string()};
    std::string seenSite_;
    bool rememberEnabled_ = false;
};

TEST_F(WhiteListAskFormTest, AnswersAndWhatIsStored) {
    enum class TAction { Allow, Block, Escape, CloseWindow };
    const struct {
        const char* what;
        const char* origin;
        bool remember;
        TAction action;
        bool allowed;
        const char* allowList;
        const char* blockList;
    } cases[] = {
        {"allow, remembered", "http://Example.COM:8443", true, TAction::Allow, true, "example.com:8443\r\n", ""},
        {"allow only", "http://once.example", false, TAction::Allow, true, "", ""},
        {"block, remembered", "http://Bad.Example", true, TAction::Block, false, "", "bad.example\r\n"},
        {"block only", "http://bad.example", false, TAction::Block, false, "", ""},
        {"escape", "http://esc.example", true, TAction::Escape, false, "", "esc.example\r\n"},
        {"window closed", "http://closed.example", false, TAction::CloseWindow, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the "example.com:8443" stored by the first case would still be in the
        // allow list when the second expects it empty.
        std::filesystem::remove_all(GetUserDataDir());
        TWhiteListAskForm form;
        const bool allowed = AskAndDo(form, c.origin, [&] {
            // A check box reacts only over its indicator and label, so the click goes near the
            // left edge; the centre of a wide box could miss.
            if (c.remember) QTest::mouseClick(form.chkRemember, Qt::LeftButton, {}, QPoint(5, form.chkRemember->height() / 2));
            switch (c.action) {
                case TAction::Allow: QTest::mouseClick(form.btnAllow, Qt::LeftButton); break;
                case TAction::Block: QTest::mouseClick(form.btnBlock, Qt::LeftButton); break;
                case TAction::Escape: QTest::keyClick(&form, Qt::Key_Escape); break;
                case TAction::CloseWindow: form.close(); break;
            }
        });
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(List(kAllowListFile), c.allowList);
        EXPECT_EQ(List(kBlockListFile), c.blockList);
    }
}

TEST_F(WhiteListAskFormTest, ShowsTheSiteAndTheProductName) {
    TWhiteListAskForm form;
    AskAndDo(form, "https://Mixed.Case.Example:8443", [&] { form.reject(); });
    EXPECT_EQ(seenSite_, "mixed.case.example:8443");
    EXPECT_TRUE(rememberEnabled_);
    EXPECT_EQ(form.Label1->text().toStdString(), "This website is trying to connect to Calvane");
    EXPECT_EQ(form.windowTitle().toStdString(), "Calvane");
    EXPECT_EQ(form.btnAllow->text().toStdString(), "Allow");
    EXPECT_TRUE(form.btnAllow->isDefault());
    EXPECT_EQ(form.size(), QSize(442, 228));
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(WhiteListAskFormTest, AnOriginWithoutHostCannotBeRemembered) {
    TWhiteListAskForm form;
    const bool allowed = AskAndDo(form, "null", [&] {
        // The box is disabled for this origin, so the click has no effect and allowing stores
        // nothing.
        QTest::mouseClick(form.chkRemember, Qt::LeftButton, {}, QPoint(5, form.chkRemember->height() / 2));
        QTest::mouseClick(form.btnAllow, Qt::LeftButton);
    });
    EXPECT_TRUE(allowed);
    EXPECT_EQ(seenSite_, "Unknown Website");
    EXPECT_FALSE(rememberEnabled_);
    EXPECT_EQ(List(kAllowListFile), "");
}

// The inner "x" keeps the folder non-empty, so a plain remove or rename cannot put a file in its
// place.
TEST_F(WhiteListAskFormTest, AListThatCannotBeWrittenIsReportedAndTheAnswerStands) {
    // A folder where the list file should be: the list cannot be replaced.
    std::filesystem::create_directories(std::filesystem::path(GetUserDataDir()) / kAllowListFile / "x");
    TWhiteListAskForm form;
    std::string reported;
    form.SetShowStoreError([&](const std::string& text) { reported = text; });
    const bool allowed = AskAndDo(form, "http://example.com", [&] {
        form.chkRemember->setChecked(true);
        QTest::mouseClick(form.btnAllow, Qt::LeftButton);
    });
    EXPECT_TRUE(allowed);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(reported.rfind("Cannot write to Allow/Block Lists: ", 0), 0u) << reported;
    EXPECT_EQ(CheckSite("http://example.com"), kSiteUnknown);
}

// The prompt asked from a connection thread runs on the GUI thread.
TEST_F(WhiteListAskFormTest, PromptFromAnotherThreadRunsOnTheGuiThread) {
    bool onGuiThread = false;
    std::string site;
    // The prompt makes its own form, out of the test's reach, so a timer polls until a modal one
    // appears. It fires on this thread, so the captured variables need no locking.
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* form = qobject_cast<TWhiteListAskForm*>(QApplication::activeModalWidget());
        if (!form) return;
        user.stop();
        onGuiThread = form->thread() == QCoreApplication::instance()->thread();
        site = form->lblSite->text().toStdString();
        QTest::mouseClick(form->btnAllow, Qt::LeftButton);
    });
    user.start(10);
    TWhiteListPrompt prompt(true);
    auto answer = std::async(std::launch::async, [&] { return prompt.Ask("http://thread.example"); });
    // Events must be processed while waiting: blocking on the future here would keep the form from
    // running on this thread, and the worker would wait forever.
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(answer.get());
    EXPECT_TRUE(onGuiThread);
    EXPECT_EQ(site, "thread.example");
}

// No user action is queued, so a form that did open would leave the test hanging in Ask.
TEST_F(WhiteListAskFormTest, WithoutADisplayOrWhileClosingNobodyIsAsked) {
    TWhiteListPrompt headless(false);
    EXPECT_FALSE(headless.Ask("http://example.com"));
    TWhiteListPrompt closing(true);
    closing.Close();
    EXPECT_FALSE(closing.Ask("http://example.com"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
}  // namespace kalv::shell
