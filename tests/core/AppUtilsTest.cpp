/*
 * Exercises the process-wide helpers: data folders, atomic file writes, version texts,
 * conversions, machine facts, elevated runs and failure texts. The test program replaces umask
 * with a counting version, so a test can set a mask, arm the counter, write, and disarm it before
 * putting the old mask back. Tests that depend on the environment set it through guards, and tests
 * that need files work in a temporary folder of their own. Table-driven tests put the current row
 * in the trace, so a failure names its input.
 */
#include "core/AppUtils.h"

#include "support/TestSupport.h"

#include "core/BuildInfo.h"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kalv::test {
// Counts, while armed, the calls that change the process's file-creation mask.
// The mask is shared by every thread: while it is changed, a file that any
// other thread creates gets the wrong mode.
std::atomic<bool> watchUmask{false};
// Holds the count for the latest armed stretch; a test sets it to 0 before arming. It is atomic
// because the calls may come from any thread.
std::atomic<int> umaskChanges{0};
}  // namespace kalv::test

// Stands in for the C library's umask in this test program: the same system
// call, counted.
extern "C" mode_t umask(mode_t mask) noexcept {
    // The kernel can't report the mask without setting one, so each call swaps in a mask and gets
    // the old one back. It is called by number because calling umask here would recurse into this
    // function.
    const auto previous = static_cast<mode_t>(syscall(SYS_umask, mask));
    // Setting the mask already in force is not counted, since no other thread can notice it. Under
    // mask 022, reading by umask(0) and then restoring counts two changes, 022 to 0 and 0 to 022;
    // under mask 0 the same pair counts none.
    if (kalv::test::watchUmask && mask != previous) ++kalv::test::umaskChanges;
    return previous;
}

namespace kalv {
namespace {

using test::TEnvGuard;

TEST(AppUtilsFolders, DataSubFolderIsLowerCasedCompanyThenProduct) {
    // The slashes at both ends let this text follow a base folder directly: "/srv/data" gives
    // "/srv/data/.ostervane/kalv/".
    EXPECT_EQ(GetDataSubFolder(), "/.ostervane/kalv/");
}

// An absolute XDG_DATA_HOME wins, less its trailing slash. Unset, empty and relative values fall
// back to .local/share under HOME.
TEST(AppUtilsFolders, LocalAppDataFollowsXdgDataHome) {
    const struct {
        std::optional<std::string> xdgDataHome;
        std::string expected;
    } cases[] = {
        {"/srv/data", "/srv/data"},
        {"/srv/data/", "/srv/data"},
        {std::nullopt, "/home/tester/.local/share"},
        {"", "/home/tester/.local/share"},
        {"relative/data", "/home/tester/.local/share"},
    };
    // HOME is fixed for the whole table, so the fallback rows don't depend on the account that
    // runs the tests.
    TEnvGuard home("HOME", "/home/tester");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdgDataHome.value_or("(unset)"));
        // A nullopt row stands for an unset variable, which the table keeps apart from an empty
        // one.
        TEnvGuard xdg("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(GetLocalAppDataDir(), c.expected);
    }
}

// With neither variable set, the home folder has to come from the account's own entry. That
// differs between machines, so the test checks just the shape: an absolute path with the usual
// ending.
TEST(AppUtilsFolders, LocalAppDataWithoutHomeUsesThePasswordDatabase) {
    TEnvGuard home("HOME", std::nullopt);
    TEnvGuard xdg("XDG_DATA_HOME", std::nullopt);
    const std::string dir = GetLocalAppDataDir();
    EXPECT_EQ(dir.front(), '/');
    EXPECT_TRUE(dir.ends_with("/.local/share")) << dir;
}

TEST(AppUtilsFolders, UserAndMachineFoldersEndInTheSubFolder) {
    // The guard covers the machine folder checks as well: they must give /var/lib even while
    // XDG_DATA_HOME points elsewhere.
    TEnvGuard xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(GetUserDataDir(), "/srv/data/.ostervane/kalv/");
    EXPECT_EQ(GetProgramDataDir(), "/var/lib");
    EXPECT_EQ(GetMachineDataDir(), "/var/lib/.ostervane/kalv/");
}

TEST(AppUtilsFiles, AtomicWriteReplacesTheWholeFileAndLeavesNoTemporary) {
    test::TTempDir dir;
    const auto target = dir / "list";
    // The old content is longer than the new, so a write over the old bytes without truncation
    // would leave a tail and fail the comparison.
    test::WriteFile(target, "old content that is longer\r\n");
    WriteFileAtomically(target, "new\r\n");
    EXPECT_EQ(test::ReadFile(target), "new\r\n");
    // One entry means that the target alone is left; a temporary file beside it would make two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(AppUtilsFiles, AtomicWriteHonoursTheUmask) {
    test::TTempDir dir;
    const auto target = dir / "list";
    const mode_t old = umask(022);
    WriteFileAtomically(target, "x");
    // The mask belongs to the whole process, so it is put back before the assertions, where an
    // early return could skip the restore.
    umask(old);
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // 0666 less the bits of 022 is 0644. A file that kept the 0600 of mkstemp would fail here.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// The new file's mode comes from the umask, which is read without changing
// it: no other thread ever sees another mask.
TEST(AppUtilsFiles, AtomicWriteNeverChangesTheProcessUmask) {
    // Each mode is 0666 with the mask's bits cleared: 027 takes the write bit from the group and
    // every bit from others, giving 0640. The row with mask 0 shows that no permission is dropped
    // beyond what the mask asks for.
    const struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        test::TTempDir dir;
        const mode_t old = umask(c.mask);
        // The count is reset and armed after the test's own umask call and disarmed before the
        // restoring one, so those two calls stay out of it.
        test::umaskChanges = 0;
        test::watchUmask = true;
        WriteFileAtomically(dir / "new", "x");
        // Replacing an existing file is checked beside creating a new one, because the mode must
        // come out the same on both ways.
        test::WriteFile(dir / "replaced", "old");
        WriteFileAtomically(dir / "replaced", "y");
        test::watchUmask = false;
        umask(old);
        EXPECT_EQ(test::umaskChanges, 0);
        for (const char* name : {"new", "replaced"}) {
            struct stat info {};
            ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
            // The mask 07777 takes in the setuid, setgid and sticky bits too, so a stray special
            // bit fails the check.
            EXPECT_EQ(info.st_mode & 07777, c.mode) << name;
        }
    }
}

TEST(AppUtilsFiles, AtomicWriteIntoAMissingFolderThrows) {
    test::TTempDir dir;
    // The writer does not create missing parent folders; the caller gets an exception instead.
    EXPECT_THROW(WriteFileAtomically(dir / "missing" / "list", "x"), std::filesystem::filesystem_error);
}

TEST(AppUtilsVersion, VersionTextsComeFromTheBuild) {
    EXPECT_EQ(GetAppVersion(), build::kVersion);
    EXPECT_EQ(GetAppVersionShort(),
              std::to_string(build::kVersionMajor) + "." + std::to_string(build::kVersionMinor));
}

TEST(AppUtilsVersion, ClientAppInfoHasVersionOsAndArchInThatOrder) {
    const auto info = GetClientAppInfo();
    // The size is asserted first because the iterator steps below would run past the end of a
    // shorter object. Boost.JSON iterates an object in insertion order, which is what makes the
    // order testable.
    ASSERT_EQ(info.size(), 3u);
    auto it = info.begin();
    EXPECT_EQ(it->key(), "version");
    EXPECT_EQ(it->value().as_string(), GetAppVersion());
    ++it;
    EXPECT_EQ(it->key(), "os");
    EXPECT_EQ(it->value().as_string(), "Linux");
    ++it;
    EXPECT_EQ(it->key(), "arch");
    utsname names{};
    // The expected architecture is asked of the running kernel, as it differs between machines.
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(it->value().as_string(), names.machine);
}

TEST(AppUtilsVersion, ThisBuildIsTheMainProduct) {
    EXPECT_TRUE(IsMainProductMode());
    EXPECT_FALSE(IsSiblingProductMode());
}

// Spaces are accepted, even inside the text, but tabs and line breaks are not. There must be
// exactly four parts, each made of digits and at most 255; leading zeros pass and signs don't. The
// eleven-digit part is too big for a 32-bit integer and must be refused, not wrapped into range.
TEST(AppUtilsConversions, IPv4AddressTest) {
    const struct {
        const char* text;
        bool isAddress;
    } cases[] = {
        {"10.0.0.1", true},     {" 10.0.0.1", true},     {"10. 0.0.1", true},
        {"10.0.0.1  ", true},   {"0.0.0.0", true},       {"255.255.255.255", true},
        {"010.0.0.1", true},    {"10.0.0.256", false},   {"10.0.0", false},
        {"10.0.0.1.5", false},  {"10.0.0.+1", false},    {"a.b.c.d", false},
        {"10..0.1", false},     {"\t10.0.0.1", false},   {"10.0.0.1\n", false},
        {"", false},            {"...", false},          {"10.0.0.99999999999", false},
        {"-1.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsIPv4Address(c.text), c.isAddress);
    }
}

TEST(AppUtilsConversions, RequestPath) {
    const struct {
        const char* uri;
        const char* path;
    } cases[] = {
        {"/", "/"},
        {"/x/y?a=1#f", "/x/y?a=1#f"},  // a path is left as the client sent it
        {"//host/x", "//host/x"},
        {"http://localhost:29443/x/y?q=1", "/x/y"},
        {"wss://user@localhost:29443/x/y#frag", "/x/y"},
        {"https://example.com", "/"},
        {"https://example.com?q=1", "/"},
        {"", "/"},
        {"page.html", "/page.html"},
        {"page.html?x=http://h/p", "/page.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(GetRequestPath(c.uri), c.path);
    }
}

TEST(AppUtilsConversions, BoolText) {
    EXPECT_EQ(BoolToLowerStr(true), "true");
    EXPECT_EQ(BoolToLowerStr(false), "false");
}

TEST(AppUtilsConversions, LittleEndianBytes) {
    using Bytes = std::array<std::uint8_t, 8>;
    // The lowest byte comes first, so 0x...0708 starts with 8, 7. In two's complement -2 is all
    // ones but for the lowest bit, hence FE followed by seven FF.
    EXPECT_EQ(Int64ToBytesLE(0x0102030405060708), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Int64ToBytesLE(-2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    const std::uint8_t four[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(BytesToUInt32LE(four), 0x04030201u);
    // With the top bit set, signed arithmetic could go wrong here; the result has to stay the
    // unsigned maximum.
    const std::uint8_t high[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(BytesToUInt32LE(high), 0xFFFFFFFFu);
    const std::uint8_t three[] = {0x01, 0x02, 0x03};
    // Exactly four bytes are converted; the shorter, longer and empty inputs here give 0. A caller
    // therefore can't tell a wrong length from four zero bytes.
    EXPECT_EQ(BytesToUInt32LE(three), 0u);
    const std::uint8_t five[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(BytesToUInt32LE(five), 0u);
    EXPECT_EQ(BytesToUInt32LE({}), 0u);
}

TEST(AppUtilsConversions, TempNamesArePrefixAndThirtyTwoUpperHexDigits) {
    const struct {
        const char* prefix;
        const char* expectedPrefix;
    } cases[] = {{"raw", "raw"}, {"pfg", "pfg"}, {"", "tmp"}};
    // An empty prefix is replaced by "tmp", so even then the name doesn't start with the digits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const std::string name = MakeTempName(c.prefix);
        // This has to hold before the prefix is cut off below; otherwise the digit checks would
        // look at the wrong part of the name.
        ASSERT_TRUE(name.starts_with(c.expectedPrefix)) << name;
        const std::string digits = name.substr(std::string(c.expectedPrefix).size());
        EXPECT_EQ(digits.size(), 32u) << name;
        EXPECT_TRUE(std::all_of(digits.begin(), digits.end(),
                                [](char ch) { return std::isdigit(ch) || (ch >= 'A' && ch <= 'F'); }))
            << name;
    }
    EXPECT_NE(MakeTempName("raw"), MakeTempName("raw"));
}

TEST(AppUtilsConversions, StreamToBytesReadsFromTheStart) {
    // The explicit length 5 keeps the zero byte and what follows it; built from the literal alone,
    // the string would end after "ab".
    std::istringstream stream(std::string("ab\0cd", 5));
    char skipped[3];
    // Moves the read position to 3, so finding 'a' first in the result proves that the conversion
    // goes back to the start.
    stream.read(skipped, 3);
    EXPECT_EQ(StreamToBytes(stream), (std::vector<std::uint8_t>{'a', 'b', 0, 'c', 'd'}));

    std::istringstream empty;
    EXPECT_TRUE(StreamToBytes(empty).empty());

    // Larger than one read chunk.
    std::istringstream big(std::string(200000, 'x'));
    EXPECT_EQ(StreamToBytes(big).size(), 200000u);
}

// White space at both ends is trimmed before hashing, so "abc\n" and "  abc \r\n" give the digest
// of "abc". When nothing is left after trimming, the result is a fixed text and not the digest of
// an empty string.
TEST(AppUtilsMachine, DeviceIdIsTheMd5OfTheMachineId) {
    const struct {
        std::string machineId;
        std::string deviceId;
    } cases[] = {
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"abc\n", "900150983CD24FB0D6963F7D28E17F72"},
        {"  abc \r\n", "900150983CD24FB0D6963F7D28E17F72"},
        {"", "DEVICE_ID_NOT_AVAILABLE"},
        {" \n", "DEVICE_ID_NOT_AVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machineId);
        EXPECT_EQ(DeviceIdFromMachineId(c.machineId), c.deviceId);
    }
}

TEST(AppUtilsMachine, DeviceIdIsStable) {
    const std::string id = GetDeviceId();
    EXPECT_EQ(GetDeviceId(), id);
    // A machine without a usable id gives the fixed text, so the digest length is checked just for
    // a real id.
    if (id != kDeviceIdNotAvailable) {
        EXPECT_EQ(id.size(), 32u);
    }
}

TEST(AppUtilsMachine, LocalFacts) {
    // The expected value follows the account in use, so the test holds both for root and for an
    // ordinary user.
    EXPECT_EQ(IsUserAdmin(), geteuid() == 0);
    EXPECT_FALSE(GetLocalComputerName().empty());
    // Loopback is up on any machine that runs these tests.
    const auto addresses = GetLocalIPAddresses();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    for (const auto& address : addresses) {
        EXPECT_TRUE(IsIPv4Address(address)) << address;
    }
}

TEST(AppUtilsMachine, UserNameFromTheEnvironmentElseThePasswordDatabase) {
    {
        TEnvGuard user("USER", "someone");
        EXPECT_EQ(GetEnvUserName(), "someone");
    }
    // The fallback name depends on the account, so the test can ask no more than that there is
    // one.
    TEnvGuard user("USER", std::nullopt);
    EXPECT_FALSE(GetEnvUserName().empty());
}

TEST(AppUtilsMachine, ElevatedRunPassesArgumentsWithoutAShell) {
    test::TTempDir dir;
    const auto launcher = dir / "launcher";
    const auto out = dir / "out";
    // Stands in for pkexec: runs its arguments, as pkexec does once authorised.
    test::WriteFile(launcher, "#!/bin/sh\nexec \"$@\"\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    const auto writer = dir / "writer";
    // A bar after each argument makes the boundaries visible in the output. The exit code 3
    // matters too: the call below still returns true, so a started program's own failure does not
    // count as a refused run.
    test::WriteFile(writer, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$OUT\"\nexit 3\n");
    std::filesystem::permissions(writer, std::filesystem::perms::owner_all);

    // The output path travels in the environment, so the argument list holds just what is under
    // test. This relies on the child processes inheriting the environment.
    TEnvGuard outEnv("OUT", out.string());
    EXPECT_TRUE(RunElevatedVia(launcher, writer, {"-c", "a b; touch x", "$(id)"}));
    // Three arguments give three bars. A shell in between would have split the second at its
    // spaces and semicolon and replaced "$(id)" with the output of a command.
    EXPECT_EQ(test::ReadFile(out), "-c|a b; touch x|$(id)|");
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(AppUtilsMachine, ElevatedRunRefusedOrImpossibleIsFalse) {
    test::TTempDir dir;
    const auto refusing = dir / "refusing";
    // pkexec exits with 126 when the user dismisses the authorisation dialog, so this code has to
    // be told apart from the program's own codes, such as the 3 above.
    test::WriteFile(refusing, "#!/bin/sh\nexit 126\n");
    std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
    EXPECT_FALSE(RunElevatedVia(refusing, "/bin/true", {}));
    // A launcher that can't be started gives the same answer as a refusal, not an exception.
    EXPECT_FALSE(RunElevatedVia((dir / "no-such-launcher").string(), "/bin/true", {}));
}

TEST(AppUtilsReport, ExceptionReportStartsWithClassAndMessage) {
    const std::invalid_argument error("bad value");
    const std::string report = FormatExceptionReport(&error);
    EXPECT_TRUE(report.starts_with("Stacktrace:\r\n\r\nException class: std::invalid_argument\r\n"
                                   "Message: bad value\r\n"))
        << report;
    EXPECT_GT(report.size(), std::string("Stacktrace:\r\n\r\n").size() + 60);
}

TEST(AppUtilsReport, ReportWithoutExceptionHasOnlyTheFrames) {
    const std::string report = FormatExceptionReport(nullptr);
    ASSERT_TRUE(report.starts_with("Stacktrace:\r\n\r\n")) << report;
    EXPECT_EQ(report.find("Exception class"), std::string::npos);
    // The last line carries no line break, so a caller that appends text has to add its own.
    EXPECT_FALSE(report.ends_with("\r\n"));
}

}  // namespace
}  // namespace kalv

TEST(AppUtilsConversions, DecodeUtf8KeepsValidTextAndReplacesEachBadSequence) {
    struct TCase {
        std::string bytes;
        std::string text;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string bad = "\xEF\xBF\xBD";
    // The number of replacements follows the longest valid beginning. E2 82 could start a real
    // character, so the pair gives one; after ED the byte A0 is not allowed, so ED A0 80 gives
    // three. The literal "\xFF" "b" is split because a hex escape would otherwise take the b as
    // another digit.
    const TCase cases[] = {
        {"", ""},
        {"plain id", "plain id"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8"},
        {"a\xFF" "b", "a" + bad + "b"},
        {"\xC3", bad},                                  // cut short at the end
        {"\xC3" "(", bad + "("},                         // a lead byte without its continuation
        {"\xC0\xAF", bad + bad},                        // overlong "/"
        {"\xED\xA0\x80", bad + bad + bad},             // a surrogate half
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
        {"\xE2\x82", bad},                              // one maximal prefix, one replacement
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(kalv::DecodeUtf8(c.bytes), c.text);
    }
}

// What a page reads of a failure never names the library's source files.
TEST(AppUtilsMessages, PageMessagesLeaveOutLibrarySourceLocations) {
    // The plain message is taken from the library through the error code, so the test doesn't
    // depend on its wording.
    boost::system::error_code parseError;
    (void)boost::json::parse("{type", parseError);
    ASSERT_TRUE(parseError.failed());
    try {
        (void)boost::json::parse("{type");
        FAIL() << "parsed";
    } catch (const boost::system::system_error& error) {
        // This is the precondition of the next check: if what() held no source location, a page
        // message without one would prove nothing.
        ASSERT_NE(std::string(error.what()).find(".hpp"), std::string::npos) << "the library names its source";
        EXPECT_EQ(kalv::MessageForPage(error), parseError.message());
    }
    const boost::system::system_error withContext(parseError, "metadata.json");
    // The context given by the thrower is kept in front of the plain message.
    EXPECT_EQ(kalv::MessageForPage(withContext), "metadata.json: " + parseError.message());
    // An exception without an error code has nothing to strip, so its text passes unchanged.
    EXPECT_EQ(kalv::MessageForPage(std::runtime_error("Printer \"x\" doesn't exist.")), "Printer \"x\" doesn't exist.");
}
