#include "core/SiteLists.h"

#include "core/AppUtils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace kalv {
namespace {

using test::ReadFile;
using test::WriteFile;
using Lines = std::vector<std::string>;

TEST(SiteCandidates, MostSpecificFirst) {
    const struct {
        const char* text;
        Lines candidates;
    } cases[] = {
        {"https://shop.example.com:8443",
         {"shop.example.com:8443", "shop.example.com:*", "*.example.com:8443", "*.com:8443",
          "*.example.com:*", "*.com:*"}},
        {"https://example.com", {"example.com", "example.com:*", "*.com", "*.com:*"}},
        {"192.168.1.50:9100",
         {"192.168.1.50:9100", "192.168.1.50:*", "*.168.1.50:9100", "*.1.50:9100", "*.50:9100",
          "*.168.1.50:*", "*.1.50:*", "*.50:*"}},
        {"HTTP://User:Secret@Host.Example:8080/a:b?c",
         {"host.example:8080", "host.example:*", "*.example:8080", "*.example:*"}},
        {"//localhost:081/x", {"localhost:81", "localhost:*"}},
        {"localhost:0", {"localhost", "localhost:*"}},
        {"[::1]:8080", {"::1:8080", "::1:*"}},
        {"http://.example.com:80", {".example.com:80", ".example.com:*"}},
        {"00:11:22:AA:BB:CC", {"00:11:22:AA:BB:CC"}},
        // A single name is no host: the whole text decides.
        {"null", {"null"}},
        {"HD Web.Cam", {"hd web.cam"}},
        {"", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SiteCandidates(c.text), c.candidates);
    }
}

TEST(SiteCandidates, PortThatIsNoNumberIsRefused) {
    for (const char* text : {"00:11:22:aa:bb:cc", "example.com:", "example.com:80x", "example.com:-1",
                             "[::1", "[::1]x", "https://example.com:99999999999"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(SiteCandidates(text), ESiteUrl);
    }
}

TEST(SiteLists, MacAddressNeedsSixUpperCasePairs) {
    const struct {
        const char* text;
        bool isMac;
    } cases[] = {
        {"00:11:22:AA:BB:CC", true},  {"dev 00:11:22:AA:BB:CC x", true}, {"00:11:22:aa:bb:cc", false},
        {"00:11:22:AA:BB", false},     {"00-11-22-AA-BB-CC", false},      {"0:11:22:AA:BB:CC", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsMacAddress(c.text), c.isMac);
    }
}

// Points the per-user data folder at a fresh temporary folder.
class SiteListsFiles : public testing::Test {
protected:
    test::TTempDir home_;
    test::TEnvGuard xdg_{"XDG_DATA_HOME", home_.Path().string()};
    std::filesystem::path dir_ = GetUserDataDir();

    void WriteLists(const std::string& allow, const std::string& block) {
        std::filesystem::create_directories(dir_);
        WriteFile(dir_ / "allow_list", allow);
        WriteFile(dir_ / "block_list", block);
    }
};

TEST_F(SiteListsFiles, FirstCheckCreatesBothListsEmpty) {
    EXPECT_EQ(CheckSite("https://example.com"), kSiteUnknown);
    EXPECT_EQ(ReadFile(dir_ / "allow_list"), "");
    EXPECT_EQ(ReadFile(dir_ / "block_list"), "");
}

TEST_F(SiteListsFiles, CheckAnswers) {
    const struct {
        const char* allow;
        const char* block;
        const char* text;
        int answer;
    } cases[] = {
        {"*.example.com\r\n", "shop.example.com:8443\r\n", "https://shop.example.com:8443", kSiteBlocked},
        {"*.example.com:*\r\n", "", "https://shop.example.com:8443", kSiteAllowed},
        {"example.com\r\n", "example.com\r\n", "https://example.com", kSiteAllowed},
        {"Example.COM\r\n", "", "https://example.com", kSiteAllowed},
        {"example.com \r\n", "", "https://example.com", kSiteUnknown},
        {"", "00:11:22:aa:bb:cc\r\n", "00:11:22:AA:BB:CC", kSiteBlocked},
        {"00:11:22:aa:bb:cc\r\n", "", "00:11:22:aa:bb:cc", kSiteUnknown},
        {"printer.local:9100\n", "", "printer.local:9100", kSiteAllowed},  // LF-only file
        {"\xEF\xBB\xBFwebcam\r\nother\r\n", "", "WebCam", kSiteAllowed},
        {"\r\n\r\n", "", "", kSiteUnknown},  // blank lines are no entries
        {"example.com\r\n", "", "https://example.com:443x", kSiteUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteLists(c.allow, c.block);
        EXPECT_EQ(CheckSite(c.text), c.answer);
    }
}

TEST_F(SiteListsFiles, EditsTakeEffectAtTheNextCheck) {
    WriteLists("", "");
    EXPECT_EQ(CheckSite("https://example.com"), kSiteUnknown);
    WriteLists("", "example.com:*\r\n");
    EXPECT_EQ(CheckSite("https://example.com"), kSiteBlocked);
}

TEST_F(SiteListsFiles, UnreadableListGivesUnknown) {
    std::filesystem::create_directories(dir_ / "allow_list");
    WriteFile(dir_ / "block_list", "example.com\r\n");
    EXPECT_EQ(CheckSite("https://example.com"), kSiteUnknown);
}

TEST_F(SiteListsFiles, OlderListsAreCarriedOverAndKept) {
    std::filesystem::create_directories(dir_);
    WriteFile(dir_ / "white_list", "good.example\r\n");
    WriteFile(dir_ / "black_list", "bad.example\r\n");
    EXPECT_EQ(CheckSite("https://good.example"), kSiteAllowed);
    EXPECT_EQ(CheckSite("https://bad.example"), kSiteBlocked);
    EXPECT_EQ(ReadFile(dir_ / "allow_list"), "good.example\r\n");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "white_list"));

    // Once the new list exists the older one is no longer read.
    WriteFile(dir_ / "white_list", "other.example\r\n");
    EXPECT_EQ(CheckSite("https://other.example"), kSiteUnknown);
}

TEST_F(SiteListsFiles, AddSiteAppendsAsTypedWithCrLf) {
    WriteLists("first.example", "");
    AddSite("Example.com", true);
    AddSite("Example.com", true);
    AddSite("bad.example:*", false);
    EXPECT_EQ(ReadFile(dir_ / "allow_list"), "first.example\r\nExample.com\r\nExample.com\r\n");
    EXPECT_EQ(ReadFile(dir_ / "block_list"), "bad.example:*\r\n");
    EXPECT_EQ(CheckSite("https://example.com"), kSiteAllowed);
}

TEST_F(SiteListsFiles, AddSiteKeepsEntriesOfTheOlderList) {
    std::filesystem::create_directories(dir_);
    WriteFile(dir_ / "white_list", "old.example\r\n");
    AddSite("new.example", true);
    EXPECT_EQ(ReadFile(dir_ / "allow_list"), "old.example\r\nnew.example\r\n");
}

TEST_F(SiteListsFiles, AddSiteRefusesTextsThatAreNoEntry) {
    WriteLists("keep\r\n", "");
    for (const char* site : {"", "evil.example\r\ngood.example", "a\tb", "x\x7F", "null", "NULL"}) {
        SCOPED_TRACE(site);
        EXPECT_THROW(AddSite(site, true), ESiteText);
    }
    EXPECT_EQ(ReadFile(dir_ / "allow_list"), "keep\r\n");
}

// A wildcard over a top-level name would let one allowed page admit every
// site under it; a very long text would slow every later check.
TEST_F(SiteListsFiles, AddSiteRefusesWildcardsOverTopLevelNamesAndOverlongTexts) {
    WriteLists("keep\r\n", "keep\r\n");
    const std::string longest(kMaxSiteTextLength - 4, 'a');
    for (const std::string& site : Lines{"*", "*:*", "*:443", "*.", "*.:*", "*.com", "*.com:*", "*.COM:8443", "*..com",
                                   "*.com.:*", "*.50:*", "*" + std::string(".") + longest,
                                   longest + ".example.com", std::string(5 << 20, 'x')}) {
        SCOPED_TRACE(site.substr(0, 40));
        for (const bool allowed : {true, false}) {
            try {
                AddSite(site, allowed);
                ADD_FAILURE() << "stored";
            } catch (const ESiteText& error) {
                const std::string message = error.what();
                EXPECT_TRUE(message.find("top-level name") != std::string::npos ||
                            message.find("at most 300") != std::string::npos)
                    << message;
            }
        }
    }
    EXPECT_EQ(ReadFile(dir_ / "allow_list"), "keep\r\n");
    EXPECT_EQ(ReadFile(dir_ / "block_list"), "keep\r\n");
    EXPECT_EQ(CheckSite("https://evil.com"), kSiteUnknown);
}

TEST_F(SiteListsFiles, AddSiteKeepsEveryOtherEntryForm) {
    WriteLists("", "");
    const std::string longest = std::string(kMaxSiteTextLength - 4, 'a') + ".com";
    const Lines sites = {"*.example.com", "*.example.com:8443", "*.example.com:*", "*.co.uk", "*.1.50:*",
                         "example.com", "example.com:*", "com", "localhost:8099", "00:11:22:AA:BB:CC",
                         "HD Web.Cam", "*com", longest};
    for (const std::string& site : sites) {
        SCOPED_TRACE(site);
        EXPECT_NO_THROW(AddSite(site, true));
    }
    EXPECT_EQ(LoadListFile(dir_ / "allow_list"), sites);
    EXPECT_EQ(CheckSite("https://shop.example.com:8443"), kSiteAllowed);
}

// The device URI check: the host and port as the caller parsed them, a port
// of 0 standing for the scheme's own port as in a URI that names none.
TEST_F(SiteListsFiles, CheckSiteHostAsksAboutTheHostAndPortGiven) {
    const struct {
        const char* allow;
        TSiteHostPort site;
        int answer;
    } cases[] = {
        {"localhost:8099\r\n", {"localhost", 8099}, kSiteAllowed},
        {"localhost:8099\r\n", {"127.0.0.1", 8099}, kSiteUnknown},
        {"localhost:8099\r\n", {"localhost", 8100}, kSiteUnknown},
        {"printer.local\r\n", {"printer.local", 0}, kSiteAllowed},
        {"printer.local\r\n", {"printer.local", 631}, kSiteUnknown},
        {"printer.local:*\r\n", {"Printer.Local", 631}, kSiteAllowed},
        {"*.example.com:*\r\n", {"shop.example.com", 8443}, kSiteAllowed},
        {"::1:631\r\n", {"[::1]", 631}, kSiteAllowed},
        {"::1:631\r\n", {"[::1]", 0}, kSiteUnknown},
        {"\r\n", {"", 0}, kSiteUnknown},
        {":631\r\n", {"", 631}, kSiteUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site.host + ":" + std::to_string(c.site.port));
        WriteLists(c.allow, "");
        EXPECT_EQ(CheckSiteHost(c.site), c.answer);
    }
}

// Camera names are "Product: Function" as UVC cameras name themselves: the
// whole name is the entry, never a host and a port.
TEST_F(SiteListsFiles, CheckDeviceNameMatchesTheWholeNameInAnyLetterCase) {
    const struct {
        const char* allow;
        const char* block;
        const char* name;
        int answer;
    } cases[] = {
        {"Integrated Camera: Integrated C\r\n", "", "Integrated Camera: Integrated C", kSiteAllowed},
        {"integrated camera: integrated c\r\n", "", "INTEGRATED CAMERA: Integrated C", kSiteAllowed},
        {"Vendor Cam: Front\r\n", "", "Vendor Cam: Front", kSiteAllowed},
        {"", "Vendor Cam: Front\r\n", "Vendor Cam: Front", kSiteBlocked},
        {"Vendor Cam: Front\r\n", "", "Vendor Cam: Back", kSiteUnknown},
        {"Vendor Cam\r\n", "", "Vendor Cam: Front", kSiteUnknown},
        {"Vendor Cam:*\r\n", "", "Vendor Cam: Front", kSiteUnknown},
        {"cam.example.com:*\r\n", "", "cam.example.com:8080", kSiteUnknown},
        {"*.example.com\r\n", "", "cam.example.com", kSiteUnknown},
        {"Cam/1\r\n", "", "Cam/1", kSiteAllowed},
        {"\r\n", "", "", kSiteUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLists(c.allow, c.block);
        EXPECT_EQ(CheckDeviceName(c.name), c.answer);
    }
}

TEST_F(SiteListsFiles, AddSiteRaisesWhenTheFolderCannotBeMade) {
    WriteFile(home_ / "blocker", "");
    test::TEnvGuard xdg("XDG_DATA_HOME", (home_ / "blocker").string());
    EXPECT_THROW(AddSite("example.com", true), std::filesystem::filesystem_error);
}

TEST_F(SiteListsFiles, SimultaneousAdditionsAreAllKept) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                AddSite("site" + std::to_string(t) + "-" + std::to_string(i) + ".example", true);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(LoadListFile(dir_ / "allow_list").size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(SiteListsFiles, LoadListFileReadsEveryLineEnd) {
    const struct {
        const char* content;
        Lines lines;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}}, {"a\nb\n", {"a", "b"}}, {"a\nb", {"a", "b"}},
        {"a\rb\r\n\r\nc", {"a", "b", "", "c"}}, {"", {}},
    };
    std::filesystem::create_directories(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile(dir_ / "names", c.content);
        EXPECT_EQ(LoadListFile(dir_ / "names"), c.lines);
    }
}

TEST_F(SiteListsFiles, LoadListFileCreatesAMissingFileAndFolder) {
    const auto path = dir_ / "sub" / "names";
    EXPECT_TRUE(LoadListFile(path).empty());
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(SiteListsFiles, SaveListFileWritesCrLfLines) {
    std::filesystem::create_directories(dir_);
    SaveListFile(dir_ / "allow_list", {"a.example", "b.example:*"});
    EXPECT_EQ(ReadFile(dir_ / "allow_list"), "a.example\r\nb.example:*\r\n");
}

}  // namespace
}  // namespace kalv
