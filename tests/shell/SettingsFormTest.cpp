#include "shell/SettingsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "QtTestApp.h"
#include "support/TestSupport.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "core/SiteLists.h"
#include "server/TlsOptions.h"
#include "shell/Autostart.h"
#include "shell/CipherSuiteLevels.h"

namespace kalv::shell {
namespace {

using test::TEnvGuard;
using test::TTempDir;

TEST(SiteEntryOfTextTest, TheHostAsTypedWithItsPort) {
    const struct {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"https://Host.Example.com:8080/x", "Host.Example.com:8080"},
        {"http://Example.COM", "Example.COM"},
        {"Shop.Example.com", "Shop.Example.com"},  // a bare host name
        {"localhost:8443", "localhost:8443"},
        {"shop.example/path?q=1#top", "shop.example"},
        {"http://user:secret@Shop.example:81/p", "Shop.example:81"},
        {"https://[::1]:8443/", "[::1]:8443"},
        {"AA:BB:CC:0D:EE:FF", "AA:BB:CC:0D:EE:FF"},  // a MAC address, as typed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(SiteEntryOfText(c.typed), c.stored);
    }
}

TEST(SiteEntryOfTextTest, TextsThatNameNoSiteAreRefused) {
    for (const char* typed : {"", "https://", "http://:8080/", "host:12ab", "host:99999", "host:0",
                              "aa:bb:cc:0d:ee:ff",  // lower case is no MAC address: "aa" with a bad port
                              "https://[::1/", "bad host.example"}) {
        SCOPED_TRACE(typed);
        EXPECT_THROW(SiteEntryOfText(typed), ESiteEntry);
    }
}

const SSL_CIPHER* CipherNamed(const std::string& settingName) {
    for (const auto& entry : server::CipherSuiteTable()) {
        if (entry.settingName == settingName) return entry.cipher;
    }
    return nullptr;
}

// The levels of the examples the level names are explained with, as this
// OpenSSL describes those suites.
TEST(CipherSuiteLevelTest, LevelsFromWhatTheSuiteIsMadeOf) {
    const struct {
        const char* suite;
        int level;
    } cases[] = {
        {"RSA_NULL_SHA", kLevelInsecure},
        {"ECDHE_RSA_NULL_SHA", kLevelInsecure},     // forward secret, but nothing encrypted
        {"DH_ANON_AES128_SHA", kLevelInsecure},     // nobody authenticated
        {"RSA_AES256_SHA", kLevelAcceptable},
        {"RSA_AES128_SHA256", kLevelNormal},
        {"RSA_AES128_GCM_SHA256", kLevelHigh},
        {"DHE_RSA_AES128_SHA256", kLevelHighest},
        {"ECDHE_RSA_AES128_GCM_SHA256", kLevelHighest},
        {"AES256_GCM_SHA384", kLevelHighest},       // TLS 1.3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suite);
        const SSL_CIPHER* cipher = CipherNamed(c.suite);
        ASSERT_NE(cipher, nullptr) << "OpenSSL offers it";
        EXPECT_EQ(CipherSuiteLevel(CipherTraitsOf(*cipher)), c.level);
    }
    // OpenSSL 3 here has no 3DES or RC4 suite left to look up.
    EXPECT_EQ(CipherSuiteLevel({.weakCipher = true}), kLevelLow);
    EXPECT_EQ(CipherSuiteLevel({.weakCipher = true, .forwardSecret = true}), kLevelLow);
}

TEST(CipherSuiteLevelTest, NamesAndColoursOfTheLevels) {
    EXPECT_EQ(CipherLevelName(1), "Insecure");
    EXPECT_EQ(CipherLevelName(6), "Highest (PFS)");
    EXPECT_EQ(CipherLevelName(7), "Unknown");
    EXPECT_EQ(CipherLevelColour(1), 0xC00000);
    EXPECT_EQ(CipherLevelColour(3), 0xB08000);
    EXPECT_EQ(CipherLevelColour(6), 0x208020);
    EXPECT_EQ(CipherLevelColour(0), -1);
}

// The rows checked by default are the suites the server offers when the
// setting names none: a handshake must find each of them.
TEST(CipherSuiteLevelTest, TheDefaultRowsAreTheServersDefaults) {
    std::set<std::string> defaults;
    for (const auto& row : CipherSuiteRows()) {
        EXPECT_GE(row.level, kLevelInsecure);
        EXPECT_LE(row.level, kLevelHighest);
        if (row.offeredByDefault) defaults.insert(row.name);
    }
    EXPECT_EQ(defaults, (std::set<std::string>{
                            "AES256_GCM_SHA384", "CHACHA20_POLY1305_SHA256", "AES128_GCM_SHA256",
                            "ECDHE_ECDSA_AES128_GCM_SHA256", "ECDHE_RSA_AES128_GCM_SHA256",
                            "ECDHE_ECDSA_AES256_GCM_SHA384", "ECDHE_RSA_AES256_GCM_SHA384",
                            "ECDHE_ECDSA_CHACHA20_POLY1305_SHA256", "ECDHE_RSA_CHACHA20_POLY1305_SHA256",
                            "DHE_RSA_AES128_GCM_SHA256", "DHE_RSA_AES256_GCM_SHA384",
                            "DHE_RSA_CHACHA20_POLY1305_SHA256"}));
}

struct TShownMessage {
    QMessageBox::Icon icon;
    std::string title;
    std::string text;
};

// A settings window over a private data folder and configuration; its
// messages are recorded instead of shown.
class SettingsFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::TestApplication();
        TConfigManager::Open(dataHome_ / "kalv.config");
        std::filesystem::create_directories(GetUserDataDir());
    }

    std::unique_ptr<TSettingsForm> MakeForm() {
        TSettingsForm::TSetup setup;
        setup.showMessage = [this](QMessageBox::Icon icon, const std::string& title, const std::string& text) {
            messages_.push_back({icon, title, text});
        };
        setup.installCertificates = [this] {
            if (!installError_.empty()) throw std::runtime_error(installError_);
        };
        return std::make_unique<TSettingsForm>(std::move(setup));
    }

    std::filesystem::path DataFile(const std::string& name) const {
        return std::filesystem::path(GetUserDataDir()) / name;
    }

    static std::vector<std::string> Lines(const QListWidget& list) {
        std::vector<std::string> lines;
        for (int row = 0; row < list.count(); ++row) lines.push_back(list.item(row)->text().toStdString());
        return lines;
    }

    static std::vector<int> CheckedLevels(const TSettingsForm& form, bool checked) {
        std::vector<int> levels;
        for (int row = 0; row < form.lvCiphers->topLevelItemCount(); ++row) {
            const QTreeWidgetItem* item = form.lvCiphers->topLevelItem(row);
            if ((item->checkState(0) == Qt::Checked) == checked) levels.push_back(item->text(3).toInt());
        }
        return levels;
    }

    TTempDir dataHome_;
    TEnvGuard dataHomeGuard_{"XDG_DATA_HOME", dataHome_.Path().string()};
    std::vector<TShownMessage> messages_;
    std::string installError_;
};

TEST_F(SettingsFormTest, TheWindowAsItOpens) {
    auto form = MakeForm();
    EXPECT_EQ(form->windowTitle().toStdString(), "Calvane - Settings");
    EXPECT_EQ(form->size(), QSize(615, 447));
    EXPECT_EQ(form->tabSettings->count(), 4);
    EXPECT_EQ(form->tabSettings->currentIndex(), 0);
    EXPECT_EQ(form->Label1->text().toStdString(), "Authorized Sites with permanent access");
    EXPECT_TRUE(std::filesystem::exists(DataFile("allow_list"))) << "missing lists are created empty";
    EXPECT_TRUE(std::filesystem::exists(DataFile("block_list")));
    EXPECT_TRUE(std::filesystem::exists(DataFile("san")));
    EXPECT_TRUE(form->chkUseSSL->isChecked());
    EXPECT_FALSE(form->gbPrintJobsWatcher->isVisibleTo(form.get()));
    EXPECT_EQ(form->CheckedTlsVersions(), (std::vector<std::string>{"TLS12", "TLS13"}))
        << "without the setting, the versions the server offers by default";
    EXPECT_FALSE(form->ServerSettingsChanged);
    form->pageControl1->setCurrentWidget(form->blockedTab);
    EXPECT_EQ(form->Label1->text().toStdString(), "Banned Sites");
}

TEST_F(SettingsFormTest, ASiteIsStoredAsItsHostAndPortOnTheActiveTab) {
    SaveListFile(DataFile("block_list"), {"old.example"});
    auto form = MakeForm();
    form->pageControl1->setCurrentWidget(form->blockedTab);
    form->txtURL->setText("https://Host.Example.com:8080/x");
    form->btnAddClick();
    EXPECT_EQ(LoadListFile(DataFile("block_list")), (std::vector<std::string>{"old.example", "Host.Example.com:8080"}));
    EXPECT_EQ(Lines(*form->blockedLst), (std::vector<std::string>{"old.example", "Host.Example.com:8080"}));
    EXPECT_TRUE(form->txtURL->text().isEmpty());
    EXPECT_TRUE(LoadListFile(DataFile("allow_list")).empty());
    EXPECT_EQ(CheckSite("https://host.example.com:8080"), kSiteBlocked) << "later origin checks read it at once";

    form->pageControl1->setCurrentWidget(form->allowedTab);
    form->txtURL->setText("AA:BB:CC:0D:EE:FF");
    form->btnAddClick();
    EXPECT_EQ(LoadListFile(DataFile("allow_list")), (std::vector<std::string>{"AA:BB:CC:0D:EE:FF"}));
    EXPECT_TRUE(messages_.empty());
}

TEST_F(SettingsFormTest, AnInvalidSiteIsToldAndNothingStored) {
    auto form = MakeForm();
    for (const char* typed : {"http://host:12ab/", "aa:bb:cc:0d:ee:ff", "*.com"}) {
        SCOPED_TRACE(typed);
        messages_.clear();
        form->txtURL->setText(typed);
        form->btnAddClick();
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0].icon, QMessageBox::Warning);
        EXPECT_EQ(messages_[0].title, "Calvane");
        EXPECT_TRUE(messages_[0].text.starts_with("Invalid URL address: ")) << messages_[0].text;
        EXPECT_EQ(form->txtURL->text().toStdString(), typed) << "the text stays for the user to mend";
    }
    EXPECT_TRUE(LoadListFile(DataFile("allow_list")).empty());
    EXPECT_EQ(form->allowedLst->count(), 0);
}

TEST_F(SettingsFormTest, DeleteAndClearRewriteTheActiveList) {
    SaveListFile(DataFile("allow_list"), {"a.example", "b.example", "c.example"});
    SaveListFile(DataFile("block_list"), {"x.example"});
    auto form = MakeForm();
    form->allowedLst->item(1)->setSelected(true);
    form->deleteBtnClick();
    EXPECT_EQ(LoadListFile(DataFile("allow_list")), (std::vector<std::string>{"a.example", "c.example"}));
    form->clearBtnClick();
    EXPECT_TRUE(LoadListFile(DataFile("allow_list")).empty());
    EXPECT_EQ(LoadListFile(DataFile("block_list")), (std::vector<std::string>{"x.example"}));
}

TEST_F(SettingsFormTest, ProxyApplyStoresOrDeletesEachKeyAndClearAllDeletesThemAll) {
    TConfigManager::SetString(config_key::kProxyAuth, "DIGEST");
    auto form = MakeForm();
    EXPECT_EQ(form->cboProxyAuth->currentText().toStdString(), "DIGEST");
    form->txtProxyHost->setText("proxy.example");
    form->txtProxyPort->setText("3128");
    form->txtProxyUsername->setText("me");
    form->txtProxyPassword->setText("secret");
    form->cboProxyAuth->setCurrentIndex(form->cboProxyAuth->findText("NTLM"));
    form->chkProxyAutoDetection->setChecked(true);
    form->btnProxyApply2Click();
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyHost, ""), "proxy.example");
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyPort, ""), "3128");
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyUser, ""), "me");
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyPass, ""), "secret");
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyAuth, ""), "NTLM");
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyAutoDetect, ""), "true");
    EXPECT_EQ(test::ReadFile(TConfigManager::GetConfigFilePath()).find("secret"), std::string::npos)
        << "the password is stored protected";

    messages_.clear();
    form->btnProxyClearAll2Click();
    for (const auto key : {config_key::kProxyHost, config_key::kProxyPort, config_key::kProxyUser,
                           config_key::kProxyPass, config_key::kProxyAuth, config_key::kProxyAutoDetect}) {
        EXPECT_EQ(TConfigManager::GetString(key, "absent"), "absent") << key;
    }
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].text, "Proxy settings were saved!");
    EXPECT_EQ(messages_[0].icon, QMessageBox::Information);
}

TEST_F(SettingsFormTest, TheMinimumLevelChecksExactlyTheRowsAtOrAboveIt) {
    auto form = MakeForm();
    for (int item = 0; item < form->cmbMinLevel->count(); ++item) {
        const int minimum = item + 1;
        SCOPED_TRACE(form->cmbMinLevel->itemText(item).toStdString());
        form->cmbMinLevel->setCurrentIndex(item);
        form->cmbMinLevelChange();
        const std::vector<int> checked = CheckedLevels(*form, true);
        const std::vector<int> unchecked = CheckedLevels(*form, false);
        EXPECT_TRUE(std::all_of(checked.begin(), checked.end(), [&](int level) { return level >= minimum; }));
        EXPECT_TRUE(std::all_of(unchecked.begin(), unchecked.end(), [&](int level) { return level < minimum; }));
        EXPECT_FALSE(checked.empty());
    }
    form->cmbMinLevel->setCurrentIndex(3);  // "≥ Normal (4)"
    form->cmbMinLevelChange();
    const std::vector<int> checked = CheckedLevels(*form, true);
    const std::vector<int> unchecked = CheckedLevels(*form, false);
    EXPECT_EQ(std::set<int>(checked.begin(), checked.end()), (std::set<int>{4, 5, 6}));
    EXPECT_EQ(std::set<int>(unchecked.begin(), unchecked.end()), (std::set<int>{1, 3}));  // no level-2 suite here
}

TEST_F(SettingsFormTest, ServerApplyStoresTheDefaultsExplicitlyAndAsksForARestart) {
    auto form = MakeForm();
    std::vector<std::string> defaults;
    for (const auto& row : CipherSuiteRows()) {
        if (row.offeredByDefault) defaults.push_back(row.name);
    }
    EXPECT_EQ(form->CheckedCipherSuites(), defaults);
    form->btnServerApplyClick();
    EXPECT_TRUE(form->ServerSettingsChanged);
    EXPECT_FALSE(form->PrintJobsWatcherSettingsChanged);
    EXPECT_EQ(TConfigManager::GetString(config_key::kUseSSL, ""), "true");
    EXPECT_EQ(TConfigManager::GetString(config_key::kSslTlsVersions, ""), "TLS12,TLS13");
    std::string joined;
    for (const auto& name : defaults) joined += (joined.empty() ? "" : ",") + name;
    EXPECT_EQ(TConfigManager::GetString(config_key::kCipherSuites, ""), joined);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].text, "Server settings were saved!");
    // What was stored is what the server selects: every name is offered.
    EXPECT_TRUE(server::SelectCipherSuites(joined).skipped.empty());
}

TEST_F(SettingsFormTest, StoredSuitesAndVersionsAreCheckedWithoutRegardToCase) {
    TConfigManager::SetString(config_key::kCipherSuites, "rsa_aes128_gcm_sha256, AES256_GCM_SHA384");
    TConfigManager::SetString(config_key::kSslTlsVersions, "tls11,TLS13");
    auto form = MakeForm();
    EXPECT_EQ(form->CheckedCipherSuites(), (std::vector<std::string>{"AES256_GCM_SHA384", "RSA_AES128_GCM_SHA256"}));
    EXPECT_EQ(form->CheckedTlsVersions(), (std::vector<std::string>{"TLS11", "TLS13"}));
}

TEST_F(SettingsFormTest, UseSslOffDisablesTheTlsControlsAndIsStored) {
    auto form = MakeForm();
    form->chkUseSSL->setChecked(false);
    EXPECT_FALSE(form->clbSslTlsVersions->isEnabled());
    EXPECT_FALSE(form->lvCiphers->isEnabled());
    EXPECT_FALSE(form->cmbMinLevel->isEnabled());
    form->btnServerApplyClick();
    EXPECT_EQ(TConfigManager::GetString(config_key::kUseSSL, ""), "false");
    EXPECT_TRUE(form->ServerSettingsChanged);
    form->chkUseSSL->setChecked(true);
    EXPECT_TRUE(form->lvCiphers->isEnabled());
}

TEST_F(SettingsFormTest, ColumnClicksSortTheCipherRows) {
    auto form = MakeForm();
    const auto column = [&](int index) {
        std::vector<std::string> values;
        for (int row = 0; row < form->lvCiphers->topLevelItemCount(); ++row) {
            values.push_back(form->lvCiphers->topLevelItem(row)->text(index).toStdString());
        }
        return values;
    };
    form->lvCiphersColumnClick(1);  // another column: ascending by name
    std::vector<std::string> names = column(1);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0;
    }));
    form->lvCiphersColumnClick(3);  // ascending by level
    std::vector<std::string> levels = column(3);
    EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
    form->lvCiphersColumnClick(3);  // the same column again: descending
    levels = column(3);
    EXPECT_TRUE(std::is_sorted(levels.rbegin(), levels.rend()));
}

TEST_F(SettingsFormTest, ExtraNamesAndTheCertificateAuthority) {
    auto form = MakeForm();
    form->txtSAN->setText("printer.local");
    form->btnAddSANClick();
    form->txtSAN->setText("10.0.0.5");
    form->btnAddSANClick();
    EXPECT_EQ(LoadListFile(DataFile("san")), (std::vector<std::string>{"printer.local", "10.0.0.5"}));
    form->lstSAN->item(0)->setSelected(true);
    form->btnDeleteSANClick();
    EXPECT_EQ(LoadListFile(DataFile("san")), (std::vector<std::string>{"10.0.0.5"}));
    form->btnClearAllSANClick();
    EXPECT_TRUE(LoadListFile(DataFile("san")).empty());

    form->txtPFXFilePath->setText("/srv/ca.pfx");
    form->txtPFXPassword->setText("pfx password");
    form->btnPFXApplyClick();
    EXPECT_EQ(TConfigManager::GetString(config_key::kVaultFilePath, ""), "/srv/ca.pfx");
    EXPECT_EQ(TConfigManager::GetString(config_key::kVaultPassword, ""), "pfx password");
    form->btnPFXClearAllClick();
    EXPECT_TRUE(form->txtPFXFilePath->text().isEmpty());
    EXPECT_EQ(TConfigManager::GetString(config_key::kVaultFilePath, ""), "/srv/ca.pfx") << "Clear all stores nothing";
    EXPECT_EQ(messages_.back().text, "Certificate Authority (CA) settings were saved!");
}

TEST_F(SettingsFormTest, TheCertificateInstallationTellsItsResult) {
    auto form = MakeForm();
    form->btnGenServerCertClick();
    installError_ = "certutil -A: failed with exit code 255";
    form->btnGenServerCertClick();
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[0].icon, QMessageBox::Information);
    EXPECT_EQ(messages_[0].text,
              "The certificates have been installed. Please restart any open browser window to apply the changes.");
    EXPECT_EQ(messages_[1].icon, QMessageBox::Critical);
    EXPECT_EQ(messages_[1].title, "Calvane- Error");
    EXPECT_EQ(messages_[1].text, "Error while trying to install certificates: certutil -A: failed with exit code 255");
}

TEST(AutostartTest, TheEntryIsWrittenAndRemoved) {
    TTempDir folder;
    const std::filesystem::path entry = folder / "autostart/kalv.desktop";
    EXPECT_FALSE(IsAutostartOn(entry));
    SetAutostart(true, entry, "/opt/my apps/kalv");
    EXPECT_TRUE(IsAutostartOn(entry));
    const std::string text = test::ReadFile(entry);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/my apps/kalv\"\n"), std::string::npos) << text;
    SetAutostart(false, entry, "/opt/my apps/kalv");
    EXPECT_FALSE(IsAutostartOn(entry));
    EXPECT_NO_THROW(SetAutostart(false, entry, "/opt/my apps/kalv")) << "removing a missing entry is no failure";
}

TEST(AutostartTest, ExecQuotesTheReservedCharacters) {
    EXPECT_NE(AutostartEntryText("/x/100%/a$b\"c").find("Exec=\"/x/100%%/a\\\\$b\\\\\"c\"\n"), std::string::npos)
        << AutostartEntryText("/x/100%/a$b\"c");
}

TEST(AutostartTest, TheEntryIsInTheUsersAutostartFolder) {
    TEnvGuard config("XDG_CONFIG_HOME", "/home/someone/.cfg");
    EXPECT_EQ(AutostartEntryPath(), std::filesystem::path("/home/someone/.cfg/autostart/kalv.desktop"));
    TEnvGuard relative("XDG_CONFIG_HOME", "relative");
    TEnvGuard home("HOME", "/home/someone");
    EXPECT_EQ(AutostartEntryPath(), std::filesystem::path("/home/someone/.config/autostart/kalv.desktop"));
}

}  // namespace
}  // namespace kalv::shell
