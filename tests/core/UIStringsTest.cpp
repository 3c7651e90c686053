#include "core/UIStrings.h"

#include "core/BuildInfo.h"
#include "support/TestSupport.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalv {
namespace {

namespace fs = std::filesystem;
using test::TEnvGuard;
using test::TTempDir;
using test::WriteFile;

inline constexpr std::string_view kEnglishPortPattern = "WSS Port: %s";
inline constexpr std::string_view kEnglishWaitingPattern = "WSS is waiting for port %s to be ready...";

class UIStringsTest : public ::testing::Test {
protected:
    void Load(std::string_view tag) {
        const std::vector<fs::path> folders = {langs_};
        LoadUIStrings(tag, folders);
    }
    void WriteLanguage(std::string_view tag, const std::string& json) {
        WriteFile(langs_ / ("kalv_ui." + std::string(tag) + ".json"), json);
    }
    // Every text except the named ones holds its English text.
    static void ExpectEnglishExcept(const std::vector<const std::string*>& translated) {
        for (const auto& entry : UIStringTable()) {
            if (std::find(translated.begin(), translated.end(), entry.text) != translated.end()) continue;
            if (entry.text == &ui::sysMenuWSSPort || entry.text == &ui::sysMenuWSSWaiting) continue;
            EXPECT_EQ(*entry.text, entry.english) << entry.path;
        }
    }

    TTempDir dir_;
    fs::path langs_ = dir_.Path();
};

TEST_F(UIStringsTest, WithoutALanguageFileTextsAreEnglishAndPortTextsArePatterns) {
    WriteLanguage("es", R"j({"main": {"sysMenuQuit": "Salir"}})j");
    Load("es");
    Load("de");

    ExpectEnglishExcept({});
    EXPECT_EQ(ui::sysMenuWSSPort, kEnglishPortPattern);
    EXPECT_EQ(ui::sysMenuWSSWaiting, kEnglishWaitingPattern);
    EXPECT_FALSE(ui::rightToLeft);
}

TEST_F(UIStringsTest, KeysMissingFromTheFileStayEnglish) {
    WriteLanguage("de", R"j({"main": {"sysMenuQuit": "Beenden"},
                           "settings": {"tabProxy": {"lblProxyHost": "Rechner"}, "msgInvalidURL": "Falsche URL:"}})j");
    Load("de");

    EXPECT_EQ(ui::sysMenuQuit, "Beenden");
    EXPECT_EQ(ui::lblProxyHost, "Rechner");
    EXPECT_EQ(ui::msgInvalidURL, "Falsche URL:");
    ExpectEnglishExcept({&ui::sysMenuQuit, &ui::lblProxyHost, &ui::msgInvalidURL});
    EXPECT_EQ(ui::sysMenuWSSPort, kEnglishPortPattern);
}

TEST_F(UIStringsTest, EveryPortPlaceholderBecomesAPattern) {
    WriteLanguage("de", R"j({"main": {"sysMenuWSSPort": "Port [PORT] ([PORT])", "sysMenuAbout": "Über [PORT]"}})j");
    Load("de");

    EXPECT_EQ(ui::sysMenuWSSPort, "Port %s (%s)");
    EXPECT_EQ(ui::sysMenuWSSWaiting, kEnglishWaitingPattern);
    EXPECT_EQ(ui::sysMenuAbout, "Über [PORT]");
}

TEST_F(UIStringsTest, ValuesOfOtherJsonTypesGiveTheirTextOrStayEnglish) {
    struct TCase {
        const char* value;
        const char* expected;
    };
    const TCase cases[] = {
        {"5", "5"},         {"-12", "-12"},       {"1.5", "1.5"},   {"true", "True"},
        {"false", "False"}, {"\"Info\"", "Info"}, {"null", "About"}, {"[1]", "About"},
        {"{}", "About"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WriteLanguage("de", std::string(R"j({"main": {"sysMenuAbout": )j") + c.value + R"j(, "sysMenuQuit": "Beenden"}})j");
        Load("de");
        EXPECT_EQ(ui::sysMenuAbout, c.expected);
        EXPECT_EQ(ui::sysMenuQuit, "Beenden");
    }
}

TEST_F(UIStringsTest, AMalformedLanguageFileIsIgnored) {
    const char* const malformed[] = {"{\"main\": {\"sysMenuQuit\": \"Beenden\"", "", "[\"main\"]", "\"text\"",
                                     "{\"main\": {\"sysMenuQuit\": \"Beenden\"}} trailing"};
    for (const char* content : malformed) {
        SCOPED_TRACE(content);
        WriteLanguage("he", R"j({"main": {"sysMenuQuit": "צא"}})j");
        Load("he");
        ASSERT_TRUE(ui::rightToLeft);

        WriteLanguage("he", content);
        Load("he");
        ExpectEnglishExcept({});
        EXPECT_EQ(ui::sysMenuWSSPort, kEnglishPortPattern);
        EXPECT_FALSE(ui::rightToLeft);
    }
}

TEST_F(UIStringsTest, RightToLeftOnlyForHebrewAndArabicFilesThatLoad) {
    struct TCase {
        const char* tag;
        bool withFile;
        bool rightToLeft;
    };
    const TCase cases[] = {
        {"he", true, true}, {"ar", true, true}, {"he", false, false}, {"ar", false, false}, {"es", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + (c.withFile ? " with file" : " without file"));
        fs::remove(langs_ / ("kalv_ui." + std::string(c.tag) + ".json"));
        if (c.withFile) WriteLanguage(c.tag, R"j({"main": {}})j");
        Load(c.tag);
        EXPECT_EQ(ui::rightToLeft, c.rightToLeft);
    }
}

TEST_F(UIStringsTest, TheFirstFolderHoldingTheFileWins) {
    TTempDir second;
    WriteFile(second / "kalv_ui.de.json", R"j({"main": {"sysMenuQuit": "Zweiter"}})j");
    const std::vector<fs::path> folders = {langs_, second.Path()};

    LoadUIStrings("de", folders);
    EXPECT_EQ(ui::sysMenuQuit, "Zweiter");

    WriteLanguage("de", R"j({"main": {"sysMenuQuit": "Erster"}})j");
    LoadUIStrings("de", folders);
    EXPECT_EQ(ui::sysMenuQuit, "Erster");
}

TEST_F(UIStringsTest, ATagNeverLeadsOutOfTheLangsFolder) {
    fs::create_directories(langs_ / "kalv_ui.x");
    WriteFile(langs_ / "evil.json", R"j({"main": {"sysMenuQuit": "Evil"}})j");
    for (const char* tag : {"x/../evil", "", "x y"}) {
        SCOPED_TRACE(tag);
        Load(tag);
        EXPECT_EQ(ui::sysMenuQuit, "Quit");
    }
}

TEST_F(UIStringsTest, LangsFoldersAreBesideTheExecutableThenInTheInstalledDataFolder) {
    const std::vector<fs::path> folders = GetUILangsFolders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], fs::read_symlink("/proc/self/exe").parent_path() / "langs");
    EXPECT_EQ(folders[1], fs::path(build::kInstallDataDir) / "langs");
}

// The shipped translation is found beside the program and names every text,
// so none of them falls back to English.
TEST_F(UIStringsTest, TheShippedSpanishFileIsFoundAndTranslatesEveryText) {
    const fs::path shipped = GetUILangsFolders().front() / "kalv_ui.es.json";
    const boost::json::value root = boost::json::parse(test::ReadFile(shipped));

    for (const auto& entry : UIStringTable()) {
        const boost::json::value* value = &root;
        std::string_view path = entry.path;
        for (std::size_t dot = 0; value && dot != std::string_view::npos; path.remove_prefix(dot + 1)) {
            dot = path.find('.');
            value = value->is_object() ? value->as_object().if_contains(path.substr(0, dot)) : nullptr;
            if (dot == std::string_view::npos) break;
        }
        EXPECT_TRUE(value && value->is_string()) << entry.path;
    }

    LoadUIStrings("es");
    EXPECT_EQ(ui::sysMenuQuit, "Salir");
    EXPECT_EQ(ui::btnSecCertSANAdd, "Añadir");
    EXPECT_EQ(ui::sysMenuWSSPort, "Puerto WSS: %s");
    EXPECT_FALSE(ui::rightToLeft);
}

TEST(UIStringsLanguageTest, TheTagComesFromTheMessagesLocale) {
    struct TCase {
        std::optional<std::string> lcAll, lcMessages, lang;
        const char* tag;
    };
    const std::optional<std::string> unset;
    const TCase cases[] = {
        {unset, unset, "de_DE.UTF-8", "de"},
        {"fr_FR.UTF-8", "it_IT.UTF-8", "de_DE.UTF-8", "fr"},
        {unset, "it_IT.UTF-8", "de_DE.UTF-8", "it"},
        {"", "", "pt_BR", "pt"},
        {unset, unset, "C", "en"},
        {unset, unset, "POSIX", "en"},
        {"C.UTF-8", unset, "de_DE", "en"},
        {unset, unset, unset, "en"},
        {unset, unset, "he_IL.UTF-8", "he"},
        {unset, unset, "ar_EG", "ar"},
        {unset, unset, "sr_RS@latin", "sr"},
        {unset, unset, "ES_es", "es"},
        {unset, unset, "es", "es"},
        {unset, unset, "ja_JP.UTF-8", "jp"},
        {unset, unset, "zh_CN.UTF-8", "ch"},
        {unset, unset, "id_ID", "in"},
        {unset, unset, "nb_NO.UTF-8", "no"},
        {unset, unset, "ast_ES.UTF-8", "as"},
        {unset, unset, "x", ""},
        {unset, unset, "../../etc", ""},
        {unset, unset, "d3_DE", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lcAll.value_or("-") + " / " + c.lcMessages.value_or("-") + " / " + c.lang.value_or("-"));
        TEnvGuard lcAll("LC_ALL", c.lcAll);
        TEnvGuard lcMessages("LC_MESSAGES", c.lcMessages);
        TEnvGuard lang("LANG", c.lang);
        EXPECT_EQ(GetUILanguage(), c.tag);
    }
}

TEST(UIStringsPatternTest, PatternsAreFilledWithoutPrintf) {
    struct TCase {
        const char* pattern;
        const char* expected;
    };
    const TCase cases[] = {
        {"WSS Port: %s", "WSS Port: 29443"},
        {"Port %s (%s)", "Port 29443 (29443)"},
        {"100%% %s", "100% 29443"},
        {"%n %d %x %", "%n %d %x %"},
        {"no placeholder", "no placeholder"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(FormatUIPattern(c.pattern, "29443"), c.expected);
    }
}

}  // namespace
}  // namespace kalv
