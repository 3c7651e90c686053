/*
 * Exercises the settings store, which keeps its values as attributes of one CONFIG element in an
 * XML file and its passwords in protected form, with the key in a second file beside it. The store
 * is reached through static calls and shared by the whole process, so each test first points it at
 * a file in its own temporary folder. Opening the same file again makes a test see what reached
 * the disk and not what was merely remembered. Several tests edit, damage or remove the files
 * between calls to see how the store copes.
 */
#include "core/ConfigManager.h"

#include "core/AppUtils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kalv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

class ConfigManagerTest : public ::testing::Test {
protected:
    // The folder "data" is not made by the fixture, so a plain Open has to create it.
    fs::path ConfigFile() const { return dir_ / "data/kalv.config"; }
    void Open() { TConfigManager::Open(ConfigFile()); }
    // Puts the content in place before opening, for files the store would not write itself. The
    // folder is created here because the store has not done so yet.
    void OpenWith(const std::string& content) {
        fs::create_directories(ConfigFile().parent_path());
        WriteFile(ConfigFile(), content);
        Open();
    }
    // Finds the files that the store renamed because it could not read them. A missing folder
    // gives an empty list, as directory_iterator would throw on it.
    std::vector<fs::path> FilesMovedAside() const {
        std::vector<fs::path> found;
        if (!fs::exists(ConfigFile().parent_path())) return found;
        for (const auto& entry : fs::directory_iterator(ConfigFile().parent_path()))
            if (entry.path().filename().string().rfind("kalv.config.bad-", 0) == 0) found.push_back(entry.path());
        return found;
    }

    // GoogleTest builds a new fixture object for each test, so no test sees another's files.
    TTempDir dir_;
};

TEST_F(ConfigManagerTest, InitConfigOpensTheFileInTheUserDataFolder) {
    // InitConfig picks the path itself, from the user data folder. The guard has to come first, or
    // the test would open the real settings of the account.
    test::TEnvGuard dataHome("XDG_DATA_HOME", dir_.Path().string());
    TConfigManager::InitConfig();

    EXPECT_EQ(TConfigManager::GetConfigFileName(), "kalv.config");
    EXPECT_EQ(TConfigManager::GetConfigFilePath(), fs::path(GetUserDataDir()) / "kalv.config");
    EXPECT_TRUE(fs::is_directory(GetUserDataDir()));
}

TEST_F(ConfigManagerTest, WithoutAFileDefaultsAnswerAndNothingIsWritten) {
    Open();

    EXPECT_TRUE(fs::is_directory(ConfigFile().parent_path()));
    EXPECT_EQ(TConfigManager::GetInt(config_key::kPort, 29443), 29443);
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyHost, "none"), "none");
    EXPECT_TRUE(TConfigManager::GetBool(config_key::kAutoRestart, true));
    // Opening creates the folder, but neither it nor the reads create the file.
    EXPECT_FALSE(fs::exists(ConfigFile()));
}

TEST_F(ConfigManagerTest, ValuesRoundTripThroughTheFileAndSecretsNeverAppearInTheClear) {
    // The quote, the angle brackets and the ampersand need escaping in an XML attribute, and the
    // umlauts are more than one byte, so the round trip covers both.
    const std::string proxyPass = "pr0xy-Pässwörd \"<&>";
    const std::string vaultPass = "vault-secret-1234";
    Open();
    TConfigManager::SetString(config_key::kPort, "12345");
    TConfigManager::SetBool(config_key::kAutoRestart, false);
    TConfigManager::SetString(config_key::kProxyUser, "alice");
    TConfigManager::SetString(config_key::kProxyPass, proxyPass);
    TConfigManager::SetString(config_key::kVaultPassword, vaultPass);

    const std::string onDisk = ReadFile(ConfigFile());
    EXPECT_NE(onDisk.find("<CONFIG"), std::string::npos);
    EXPECT_NE(onDisk.find("Port=\"12345\""), std::string::npos);
    EXPECT_NE(onDisk.find("AutoRestart=\"False\""), std::string::npos);
    EXPECT_NE(onDisk.find("ProxyUser=\"alice\""), std::string::npos);
    // The search uses the plain start of the password. The whole text would be changed by XML
    // escaping alone, and the check would then pass even for an unprotected value.
    EXPECT_EQ(onDisk.find("pr0xy"), std::string::npos);
    EXPECT_EQ(onDisk.find("vault-secret"), std::string::npos);

    const fs::path keyFile = ConfigFile().string() + ".key";
    struct stat keyStat {};
    ASSERT_EQ(::stat(keyFile.c_str(), &keyStat), 0);
    // The key opens the stored passwords, so the file may be read and written by its owner and
    // nobody else.
    EXPECT_EQ(keyStat.st_mode & 0777, 0600u);

    // From here on the values come from the file and the key, both read again.
    Open();
    EXPECT_EQ(TConfigManager::GetInt(config_key::kPort, 1), 12345);
    EXPECT_FALSE(TConfigManager::GetBool(config_key::kAutoRestart, true));
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyPass, ""), proxyPass);
    EXPECT_EQ(TConfigManager::GetString(config_key::kVaultPassword, ""), vaultPass);
}

TEST_F(ConfigManagerTest, APlainPasswordStoredEarlierReadsAndIsProtectedOnTheNextSet) {
    OpenWith(R"(<?xml version="1.0"?><CONFIG ProxyPass="plain-old-pw" ProxyHost="proxy.lan"/>)");

    // A value without protection is handed out as it stands, so settings with a plain password
    // keep working.
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyPass, ""), "plain-old-pw");
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyHost, ""), "proxy.lan");

    // The text is the same as before, yet this call has to write. Skipping it as unchanged would
    // leave the password readable in the file.
    TConfigManager::SetString(config_key::kProxyPass, "plain-old-pw");
    EXPECT_EQ(ReadFile(ConfigFile()).find("plain-old-pw"), std::string::npos);
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyPass, ""), "plain-old-pw");
}

TEST_F(ConfigManagerTest, AProtectedValueMovedToAnotherKeyDoesNotDecrypt) {
    Open();
    TConfigManager::SetString(config_key::kProxyPass, "secret");
    const std::string onDisk = ReadFile(ConfigFile());
    // 11 is the length of ProxyPass=" with its quote, so start points at the first character of
    // the value.
    const auto start = onDisk.find("ProxyPass=\"") + 11;
    const std::string protectedValue = onDisk.substr(start, onDisk.find('"', start) - start);

    // The key file stays the same, so the attribute name is all that differs. The protected form
    // is tied to that name, and the read falls back to the default without an exception.
    WriteFile(ConfigFile(), "<CONFIG VaultPassword=\"" + protectedValue + "\"/>");
    Open();
    EXPECT_EQ(TConfigManager::GetString(config_key::kVaultPassword, "fallback"), "fallback");
}

TEST_F(ConfigManagerTest, ADamagedKeyLosesOnlyTheSecretsAndIsReplacedOnTheNextSet) {
    Open();
    TConfigManager::SetString(config_key::kProxyHost, "proxy.lan");
    TConfigManager::SetString(config_key::kProxyPass, "old secret");
    const fs::path keyFile = ConfigFile().string() + ".key";
    // Five bytes in place of the 32 that a key has.
    WriteFile(keyFile, "short");

    Open();
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyPass, "fallback"), "fallback");
    // Values that are not secret don't depend on the key and survive.
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyHost, ""), "proxy.lan");

    // Setting a secret makes a new key. Secrets protected with the old one can't be recovered by
    // it.
    TConfigManager::SetString(config_key::kProxyPass, "new secret");
    Open();
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyPass, ""), "new secret");
    EXPECT_EQ(fs::file_size(keyFile), 32u);
}

TEST_F(ConfigManagerTest, TypedReadsFollowTheStoredText) {
    OpenWith(R"(<CONFIG A="TRUE" B="true" C="False" D="yes" E="12a" F="-5" G="" H=" 7" I="99999999999"/>)");

    struct TCase {
        const char* key;
        bool boolValue;
        int intValue;
    };
    // The defaults are true and 0, so a row with those values may show a default. "False" is the
    // row that must override true. A number counts if the whole text is one and fits an int: "-5"
    // does, while "12a", " 7", the empty text and 99999999999 give 0.
    const TCase cases[] = {
        {"A", true, 0},   {"B", true, 0},    {"C", false, 0},  {"D", true, 0},       {"E", true, 0},
        {"F", true, -5},  {"G", true, 0},    {"H", true, 0},   {"I", true, 0},       {"Absent", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(TConfigManager::GetBool(c.key, true), c.boolValue);
        EXPECT_EQ(TConfigManager::GetInt(c.key, 0), c.intValue);
    }
    // Together with the row for D above, this shows that "yes" is no truth value: the result
    // follows the default each time.
    EXPECT_FALSE(TConfigManager::GetBool("D", false));
}

TEST_F(ConfigManagerTest, AMalformedFileIsMovedAsideAndTheStoreStartsEmpty) {
    // In turn: a tag that is not closed, a well-formed file with the wrong root element, an empty
    // file, and text that is not XML.
    const std::string malformed[] = {
        "<CONFIG Port=\"1\"",
        "<SETTINGS Port=\"1\"/>",
        "",
        "not xml at all",
    };
    for (const auto& content : malformed) {
        SCOPED_TRACE(content);
        // Clears what the previous round left, so the count of one below belongs to this content.
        for (const auto& old : FilesMovedAside()) fs::remove(old);

        ASSERT_NO_THROW(OpenWith(content));
        EXPECT_EQ(TConfigManager::GetInt(config_key::kPort, 29443), 29443);
        const auto aside = FilesMovedAside();
        ASSERT_EQ(aside.size(), 1u);
        // The unreadable file is kept byte for byte, so its settings can still be rescued by hand.
        EXPECT_EQ(ReadFile(aside.front()), content);

        // The store must be usable straight after the failure: it writes a new file that the next
        // Open can read.
        TConfigManager::SetString(config_key::kPort, "8080");
        Open();
        EXPECT_EQ(TConfigManager::GetInt(config_key::kPort, 0), 8080);
    }
}

TEST_F(ConfigManagerTest, DeleteKeyRemovesTheAttribute) {
    Open();
    TConfigManager::SetString(config_key::kProxyHost, "proxy.lan");
    TConfigManager::SetString(config_key::kProxyPort, "3128");

    TConfigManager::DeleteKey(config_key::kProxyHost);

    EXPECT_EQ(ReadFile(ConfigFile()).find("ProxyHost"), std::string::npos);
    Open();
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyHost, "gone"), "gone");
    // The neighbouring value is still there, so the deletion took one attribute and not the whole
    // element.
    EXPECT_EQ(TConfigManager::GetInt(config_key::kProxyPort, 0), 3128);
}

// The file is removed behind the store's back: an operation that writes makes
// it appear again, one that changes nothing leaves it absent.
TEST_F(ConfigManagerTest, OperationsThatChangeNothingWriteNothing) {
    Open();
    TConfigManager::SetString(config_key::kProxyHost, "proxy.lan");
    TConfigManager::SetString(config_key::kProxyPass, "secret");
    TConfigManager::SetBool(config_key::kUseSSL, true);
    fs::remove(ConfigFile());

    // This key was not set, so there is nothing to delete and no reason to write.
    TConfigManager::DeleteKey(config_key::kProxyUser);
    TConfigManager::SetString(config_key::kProxyHost, "proxy.lan");
    // A secret that is already protected counts as unchanged when the same text is set again,
    // unlike one that is stored in plain form.
    TConfigManager::SetString(config_key::kProxyPass, "secret");
    TConfigManager::SetBool(config_key::kUseSSL, true);
    EXPECT_FALSE(fs::exists(ConfigFile()));

    // The counter-check: a real change brings the file back, so its absence above was not due to a
    // store that had stopped writing.
    TConfigManager::SetString(config_key::kProxyHost, "other.lan");
    EXPECT_TRUE(fs::exists(ConfigFile()));
}

TEST_F(ConfigManagerTest, AFailedWriteRaisesAndKeepsTheOldValue) {
    Open();
    TConfigManager::SetString(config_key::kProxyHost, "proxy.lan");
    // A non-empty folder in place of the file makes the final rename fail.
    fs::remove(ConfigFile());
    fs::create_directories(ConfigFile() / "blocker");

    EXPECT_THROW(TConfigManager::SetString(config_key::kProxyHost, "other.lan"), std::system_error);
    // The value in memory must match the last successful write; otherwise the process would work
    // with a setting that is lost at the next start.
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyHost, ""), "proxy.lan");
    // Deletion keeps to the same rule: if the file can't be written, the value stays.
    EXPECT_THROW(TConfigManager::DeleteKey(config_key::kProxyHost), std::system_error);
    EXPECT_EQ(TConfigManager::GetString(config_key::kProxyHost, ""), "proxy.lan");
}

TEST_F(ConfigManagerTest, KeysThatAreNoAttributeNamesAreRefused) {
    Open();
    // Keys become XML attribute names, so an empty one, a leading digit, a space, a quote or an
    // angle bracket would make a file that can't be parsed again.
    for (const char* key : {"", "1Port", "Port Number", "a\"b", "x<y"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(TConfigManager::SetString(key, "1"), std::invalid_argument);
    }
    // The refusal comes before the write, so not even an empty file is left behind.
    EXPECT_FALSE(fs::exists(ConfigFile()));
}

}  // namespace
}  // namespace kalv
