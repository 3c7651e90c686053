/*
 * Tests how an authority certificate gets into the places that browsers and the system read: NSS
 * databases, the system certificate folder and Firefox's policy file. The first tests feed small
 * texts and folder trees to the parsers and finders. The fixture then runs the real certutil on a
 * temporary home and reads the databases back through ListDatabase, ParseNssNicknames and Lists,
 * so results are judged by what certutil itself reports. TTrustStores carries the target folders
 * and commands; tests change it between two calls to simulate a later start, a missing tool or a
 * failing update command. The last test works on the real system paths inside a forked child.
 */
#include "certs/CertificateInstaller.h"

#include "core/AppIdentity.h"
#include "support/TestSupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
namespace json = boost::json;
using kalv::test::ReadFile;
using kalv::test::TEnvGuard;
using kalv::test::TTempDir;
using kalv::test::WriteFile;

namespace kalv::server {
namespace {

// Returns the subject's common name, which the tests below use as the database nickname. The
// zeroed buffer makes a certificate without a common name come back as an empty string; a name
// longer than 255 bytes is cut.
std::string CommonName(const X509& cert) {
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(&cert), NID_commonName, name, sizeof name);
    return name;
}

// `certutil -L` of a database, as a user would look.
std::string ListDatabase(const fs::path& folder) {
    // Error output is merged into the listing, so an expectation that prints the listing also
    // shows why certutil failed.
    const std::string command = "certutil -L -d sql:" + folder.string() + " 2>&1";
    std::string out;
    // If the pipe cannot be opened the listing stays empty, and Lists then finds no nickname in
    // it.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 512> buffer{};
        while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
        pclose(pipe);
    }
    return out;
}

// Compares whole nicknames after parsing. A plain text search in the listing would also accept a
// nickname that is merely part of a longer one.
bool Lists(const std::string& listing, const std::string& nickname) {
    const auto names = ParseNssNicknames(listing);
    return std::find(names.begin(), names.end(), nickname) != names.end();
}

// Writes each ini to its own folder and compares the resolved paths in order. In the first row
// Profile1 stands before Profile0 and is expected first, so the order follows the file and not the
// section numbers.
TEST(ReadFirefoxProfiles, EntriesInFileOrder) {
    struct TRow {
        const char* name;
        std::string ini;
        std::vector<std::string> expected;  // "@" stands for the ini's folder
    };
    // A missing IsRelative counts as relative: "Path=p" gives "@/p". With "IsRelative=true" the
    // value is not 1, so "/abs" is taken as written. The Install section has a Default key but no
    // Path, and so adds no entry.
    const std::vector<TRow> rows = {
        {"relative by flag and by default, absolute as written",
         "[General]\nStartWithLastProfile=1\n\n[Profile1]\nName=work\nIsRelative=1\nPath=abcd.work\n\n"
         "[Profile0]\nName=default\nPath=efgh.default-release\n\n[Profile2]\nIsRelative=0\nPath=/srv/ff/p2\n",
         {"@/abcd.work", "@/efgh.default-release", "/srv/ff/p2"}},
        {"keys in any case, blanks around, CR LF lines",
         "[Profile0]\r\n  path = x.one \r\n ISRELATIVE=1\r\n[Install4F96D1932A9F858E]\r\nDefault=x.one\r\n",
         {"@/x.one"}},
        {"IsRelative other than 1 means absolute", "[Profile0]\nIsRelative=true\nPath=/abs\n", {"/abs"}},
        {"lines without a key are skipped", "[Profile0]\n=orphan\nPath\nPath=p\n", {"@/p"}},
        {"sections without a path add nothing", "[General]\nVersion=2\n", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TTempDir dir;
        WriteFile(dir / "profiles.ini", row.ini);
        std::vector<std::string> got;
        for (const auto& path : ReadFirefoxProfiles(dir / "profiles.ini")) {
            std::string text = path.string();
            // The folder's name differs on each run, so its prefix is turned into "@" before
            // comparing: the folder plus "/x.one" becomes "@/x.one". A path outside it, such as
            // "/srv/ff/p2", stays whole.
            if (text.starts_with(dir.Path().string())) text = "@" + text.substr(dir.Path().string().size());
            got.push_back(text);
        }
        EXPECT_EQ(got, row.expected);
    }
    // A missing list means no profiles rather than an error, as on a machine where Firefox was
    // never started.
    EXPECT_TRUE(ReadFirefoxProfiles("/nonexistent/profiles.ini").empty());
}

// Writes just the list. The profile folders it names are the caller's to create, which lets a test
// name one that does not exist.
void AddProfileList(const fs::path& root, const std::string& profiles) {
    fs::create_directories(root);
    WriteFile(root / "profiles.ini", profiles);
}

// Each row puts one existing profile under one root, then searches from "home" and, if the row
// asks for it, with "xdg" as the configuration folder. The rows marked not found guard against
// searching too widely.
TEST(FindFirefoxProfiles, EveryPlaceFirefoxKeepsThem) {
    struct TRow {
        const char* name;
        std::string root;  // under the test folder, which holds "home" and "xdg"
        bool xdgConfigHome;
        bool found;
    };
    const std::vector<TRow> rows = {
        {"classic", "home/.mozilla/firefox", false, true},
        {"configuration folder of newer releases", "home/.config/mozilla/firefox", false, true},
        {"configuration folder named by XDG_CONFIG_HOME", "xdg/mozilla/firefox", true, true},
        {"~/.config is not Firefox's when XDG_CONFIG_HOME names another", "home/.config/mozilla/firefox", true, false},
        {"snap", "home/snap/firefox/common/.mozilla/firefox", false, true},
        {"flatpak, classic", "home/.var/app/org.mozilla.firefox/.mozilla/firefox", false, true},
        {"flatpak, configuration folder", "home/.var/app/org.mozilla.firefox/config/mozilla/firefox", false, true},
        {"some other folder", "home/.firefox", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TTempDir dir;
        const fs::path profile = dir / (row.root + "/ab12.default-release");
        fs::create_directories(profile);
        AddProfileList(dir / row.root, "[Profile0]\nName=default\nIsRelative=1\nPath=ab12.default-release\n");
        // An empty path stands for XDG_CONFIG_HOME not being in force, and the search then falls
        // back to .config under the home folder.
        const fs::path configDir = row.xdgConfigHome ? dir / "xdg" : fs::path();
        const auto expected = row.found ? std::vector<fs::path>{profile} : std::vector<fs::path>{};
        EXPECT_EQ(FindFirefoxProfiles(dir / "home", configDir), expected);
    }
}

// The profile a.default can be reached in three ways: through the classic link, through the
// configuration folder and by its full path in the flatpak list. Comparing path texts alone would
// report it more than once.
TEST(FindFirefoxProfiles, AFolderReachedTwiceIsGivenOnceAndAMissingOneNever) {
    TTempDir dir;
    const fs::path home = dir / "home";
    const fs::path config = home / ".config/mozilla/firefox";
    fs::create_directories(config / "a.default");
    AddProfileList(config, "[Profile0]\nPath=a.default\n[Profile1]\nPath=gone.default\n");
    // The classic folder as a link to the new one, and a second list naming
    // the same profile by its full path.
    fs::create_directory(home / ".mozilla");
    fs::create_directory_symlink(config, home / ".mozilla/firefox");
    AddProfileList(home / ".var/app/org.mozilla.firefox/config/mozilla/firefox",
                   "[Profile0]\nIsRelative=0\nPath=" + (config / "a.default").string() + "\n");

    // One entry remains, spelled through the classic link. The listed gone.default has no folder
    // and is dropped.
    EXPECT_EQ(FindFirefoxProfiles(home), std::vector<fs::path>{home / ".mozilla/firefox/a.default"});
}

// A relative, empty or unset variable leaves configDir empty, which is the value that makes the
// profile search use .config under the home folder.
TEST(SystemTrustStores, ConfigFolderFromXdgConfigHomeWhenAbsolute) {
    struct TRow {
        std::optional<std::string> xdgConfigHome;
        fs::path configDir;
    };
    const std::vector<TRow> rows = {
        {"/srv/u/conf", "/srv/u/conf"},
        {"relative/conf", ""},
        {"", ""},
        {std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.xdgConfigHome.value_or("(unset)"));
        // The guard has to be in place before SystemTrustStores is called, because the variable is
        // read during that call.
        const TEnvGuard xdg("XDG_CONFIG_HOME", row.xdgConfigHome);
        EXPECT_EQ(SystemTrustStores().configDir, row.configDir);
    }
}

// The heading line with "SSL,S/MIME,JAR/XPI" also contains commas and must not pass for a
// certificate. Nicknames may hold blanks and commas themselves, so "My Bank, Inc. Root" has to
// survive whole while the trust column and the padding before it are cut off.
TEST(ParseNssNicknames, CertificateLinesOnly) {
    const std::string listing =
        "\n"
        "Certificate Nickname                                         Trust Attributes\n"
        "                                                             SSL,S/MIME,JAR/XPI\n"
        "\n"
        "Calvane CA Root - 0aB3xYz9                                   C,,  \n"
        "My Bank, Inc. Root                                           CT,C,C\n"
        "server                                                       u,u,u\n";
    EXPECT_EQ(ParseNssNicknames(listing),
              (std::vector<std::string>{"Calvane CA Root - 0aB3xYz9", "My Bank, Inc. Root", "server"}));
}

// Both sides are parsed before comparing, so spacing and the order of keys do not matter, while
// the order inside Install does: the new file goes after "other.der". A path that is already
// listed is not added twice.
TEST(FirefoxPolicies, TheCertificateIsAddedAndEverythingElseKept) {
    struct TRow {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::vector<TRow> rows = {
        {"empty document", "{}", R"({"policies":{"Certificates":{"Install":["/ca.cer"]}}})"},
        {"other policies and the enterprise roots flag stay",
         R"({"policies":{"DisableAppUpdate":true,"Certificates":{"ImportEnterpriseRoots":false}}})",
         R"({"policies":{"DisableAppUpdate":true,"Certificates":{"ImportEnterpriseRoots":false,"Install":["/ca.cer"]}}})"},
        {"appended to other files", R"({"policies":{"Certificates":{"Install":["other.der"]}}})",
         R"({"policies":{"Certificates":{"Install":["other.der","/ca.cer"]}}})"},
        {"already there", R"({"policies":{"Certificates":{"Install":["/ca.cer"]}}})",
         R"({"policies":{"Certificates":{"Install":["/ca.cer"]}}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json::parse(AddCertificateToPolicies(row.before, "/ca.cer")), json::parse(row.after));
    }
    // Valid JSON whose policies or Install has the wrong type is refused with an exception.
    // Replacing the value would throw away settings that somebody made.
    for (const char* wrong : {R"({"policies":[]})", R"({"policies":{"Certificates":{"Install":"x"}}})"}) {
        SCOPED_TRACE(wrong);
        EXPECT_THROW(AddCertificateToPolicies(wrong, "/ca.cer"), ECertificateInstall);
    }
}

// Follows one policy file through three states: absent, unreadable as JSON, and readable but of
// the wrong shape. The first two end with a usable file, the third with an error and the file
// unchanged.
TEST(FirefoxPolicies, FileIsCreatedOrRepairedWithABackup) {
    TTempDir dir;
    const fs::path file = dir / "etc/firefox/policies/policies.json";
    // None of the parent folders exist yet, so this call also has to create them.
    InstallCAInFirefoxPolicies(file, "/var/lib/ca.cer");
    EXPECT_EQ(json::parse(ReadFile(file)), json::parse(R"({"policies":{"Certificates":{"Install":["/var/lib/ca.cer"]}}})"));

    WriteFile(file, "{ not json");
    InstallCAInFirefoxPolicies(file, "/var/lib/ca.cer");
    EXPECT_EQ(json::parse(ReadFile(file)), json::parse(R"({"policies":{"Certificates":{"Install":["/var/lib/ca.cer"]}}})"));
    // Eight digits and the closing zero fit in 16 bytes. The backup takes the local date, so the
    // expected name is the file name, a dot, the date and ".bak".
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&now));
    EXPECT_EQ(ReadFile(file.string() + "." + today + ".bak"), "{ not json");

    WriteFile(file, R"({"policies":{"Certificates":[]}})");
    try {
        InstallCAInFirefoxPolicies(file, "/var/lib/ca.cer");
        // Reached only when the call above did not throw; without it the test would pass silently
        // on an overwritten policy.
        ADD_FAILURE() << "a policy of the wrong type must not be overwritten";
    } catch (const ECertificateInstall& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with(kFirefoxPoliciesError)) << error.what();
    }
    EXPECT_EQ(ReadFile(file), R"({"policies":{"Certificates":[]}})");
}

// A fresh home folder with a Firefox profile list and the certificate vault of
// the test, the way a new user's machine looks.
class CertificateInstallerTest : public testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running. With homeDir inside the temporary
    // folder, the databases are created there and not in the home of whoever runs the tests.
    void SetUp() override {
        if (system("command -v certutil >/dev/null") != 0) GTEST_SKIP() << "certutil (libnss3-tools) is missing";
        stores_.homeDir = dir_ / "home";
        fs::create_directories(stores_.homeDir);
    }

    // Creates the profile folder and a list naming it. The list is written anew each time, so a
    // second profile under the same root would push the first one out; tests that need several
    // profiles use different roots.
    fs::path AddFirefoxProfile(const fs::path& root, const std::string& name) {
        fs::create_directories(root / name);
        WriteFile(root / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=" + name + "\n");
        return root / name;
    }

    // A certutil that notes each of its command lines in the returned file.
    fs::path UseCertutilLog() {
        const fs::path log = dir_ / "certutil.log";
        const fs::path wrapper = dir_ / "certutil";
        // "$*" joins the arguments with blanks for the log, so a nickname with blanks appears
        // there without quotes. "$@" then hands the arguments on with their boundaries intact, and
        // exec lets the real certutil's output and exit status reach the caller unchanged.
        WriteFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec certutil \"$@\"\n");
        // The script is started like a program, so it needs the execute permission.
        fs::permissions(wrapper, fs::perms::owner_all);
        stores_.certutil = wrapper.string();
        return log;
    }

    // Keeps the vault and the certificate copies inside the test folder. The callbacks are fixed
    // answers: rights are present, an elevated reinstall reports failure, and no local addresses
    // are given, so the result does not depend on the user or network of the machine.
    TCertificateOptions VaultOptions() {
        TCertificateOptions options;
        options.vaultFilePath = dir_ / "vault/vault.db";
        options.vaultPassword = "test password";
        options.caCopyFilePath = dir_ / "vault/kalv_ca.cer";
        options.serverCertFilePath = dir_ / "vault/kalv_server.cer";
        options.extraNamesFilePath = dir_ / "vault/san";
        options.hasVaultRights = [] { return true; };
        options.runElevatedReinstall = [] { return false; };
        options.localIPAddresses = [] { return std::vector<std::string>{}; };
        return options;
    }

    TTempDir dir_;
    // Passed to every install call of the fixture's tests that work on the temporary home. Tests
    // edit it between calls, so the order of those edits and calls matters.
    TTrustStores stores_;
};

// Runs the whole path from a new vault to three databases: Chromium's, which does not exist
// beforehand, and those of two Firefox profiles in different roots.
TEST_F(CertificateInstallerTest, FreshHomeGetsTheAuthorityInChromiumAndFirefoxDatabases) {
    const fs::path profile = AddFirefoxProfile(stores_.homeDir / ".mozilla/firefox", "ab12.default-release");
    const fs::path snapProfile =
        AddFirefoxProfile(stores_.homeDir / "snap/firefox/common/.mozilla/firefox", "cd34.default");
    TLocalCertificates certificates(VaultOptions());

    InstallCertificates(certificates, stores_);

    const std::string nickname = CommonName(*certificates.getCertificateStorage().certificate);
    ASSERT_TRUE(nickname.starts_with(ProductName() + " CA Root - ")) << nickname;
    for (const fs::path& database : {stores_.homeDir / ".pki/nssdb", profile, snapProfile}) {
        SCOPED_TRACE(database.string());
        const std::string listing = ListDatabase(database);
        EXPECT_TRUE(Lists(listing, nickname)) << listing;
        // "C,," trusts the authority for issuing server certificates and leaves the mail and code
        // signing columns empty.
        EXPECT_NE(listing.find("C,,"), std::string::npos) << listing;
    }
    // The folder is created by the install, and nobody but its owner may enter it. The mask drops
    // the set-id and sticky bits, leaving the nine ordinary permission bits to compare.
    EXPECT_EQ(fs::status(stores_.homeDir / ".pki/nssdb").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Installs one authority, adds a foreign one by hand, then installs a second authority twice. The
// earlier one of ours must go, the new one must appear once, and the foreign one must stay.
TEST_F(CertificateInstallerTest, ANewAuthorityReplacesOnlyTheEarlierOnesOfOurs) {
    const fs::path database = stores_.homeDir / ".pki/nssdb";
    const TCertificateWithKey first = GenerateCACertificate();
    InstallCA(*first.certificate, dir_ / "ca.cer", stores_);
    // Someone else's authority in the same database stays.
    const TCertificateWithKey foreign = GenerateCACertificate();
    // This authority comes from the same generator as ours, so the nickname "Other Root" is what
    // marks it as foreign. certutil reads binary DER unless told otherwise.
    WriteFile(dir_ / "foreign.der", CertificateToDer(*foreign.certificate));
    ASSERT_EQ(system(("certutil -A -d sql:" + database.string() + " -t C,, -n 'Other Root' -i " +
                      (dir_ / "foreign.der").string())
                         .c_str()),
              0);

    const TCertificateWithKey second = GenerateCACertificate();
    InstallCA(*second.certificate, dir_ / "ca.cer", stores_);
    InstallCA(*second.certificate, dir_ / "ca.cer", stores_);  // again: no error, no duplicate

    const auto names = ParseNssNicknames(ListDatabase(database));
    EXPECT_EQ(std::count(names.begin(), names.end(), CommonName(*second.certificate)), 1);
    EXPECT_FALSE(Lists(ListDatabase(database), CommonName(*first.certificate)));
    EXPECT_TRUE(Lists(ListDatabase(database), "Other Root"));
}

// The error must surface only after the remaining stores were served. Throwing at the first
// failing database would leave the Firefox profile without the authority.
TEST_F(CertificateInstallerTest, FailuresNameTheCommandAndTheOtherStoresStillGetIt) {
    const fs::path profile = AddFirefoxProfile(stores_.homeDir / ".mozilla/firefox", "ok.default");
    // A file where the Chromium database folder would be.
    fs::create_directories(stores_.homeDir / ".pki");
    WriteFile(stores_.homeDir / ".pki/nssdb", "");
    const TCertificateWithKey ca = GenerateCACertificate();
    try {
        InstallCA(*ca.certificate, dir_ / "ca.cer", stores_);
        ADD_FAILURE() << "the failure must be reported";
    } catch (const ECertificateInstall& error) {
        EXPECT_NE(std::string(error.what()).find((stores_.homeDir / ".pki/nssdb").string()), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(Lists(ListDatabase(profile), CommonName(*ca.certificate)));

    // The profile's database exists by now, so the command expected in the message is the add
    // itself, "-A", and not the creation of a database.
    stores_.certutil = "/nonexistent/certutil";
    try {
        InstallCA(*ca.certificate, dir_ / "ca.cer", stores_);
        ADD_FAILURE() << "a missing certutil must be reported";
    } catch (const ECertificateInstall& error) {
        EXPECT_NE(std::string(error.what()).find("/nonexistent/certutil -A -d sql:" + profile.string()),
                  std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("cannot be started"), std::string::npos) << error.what();
    }
}

// Splits at line ends. A closing line end adds no empty entry: "a\nb\n" gives two lines, which
// lets the log be compared with an exact list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Plays three starts with one authority: the first fills two databases, the second finds a new
// profile, and the third finds everything in place. The command log shows what the second and
// third really did.
TEST_F(CertificateInstallerTest, EachStartReachesAProfileMadeLaterAndOnlyLooksAtTheRest) {
    const fs::path nssdb = stores_.homeDir / ".pki/nssdb";
    const fs::path first = AddFirefoxProfile(stores_.homeDir / ".mozilla/firefox", "ab12.default-release");
    const TCertificateWithKey ca = GenerateCACertificate();
    const std::string nickname = CommonName(*ca.certificate);
    EnsureCAInstalled(*ca.certificate, dir_ / "ca.cer", stores_);
    ASSERT_TRUE(Lists(ListDatabase(nssdb), nickname));
    ASSERT_TRUE(Lists(ListDatabase(first), nickname));

    const fs::path later = AddFirefoxProfile(stores_.homeDir / ".config/mozilla/firefox", "cd34.default-esr");
    // Logging begins after the first start, so its add commands do not count below.
    const fs::path log = UseCertutilLog();
    EnsureCAInstalled(*ca.certificate, dir_ / "ca.cer", stores_);
    EXPECT_TRUE(Lists(ListDatabase(later), nickname));
    std::vector<std::string> added;
    for (const std::string& line : Lines(ReadFile(log))) {
        if (line.starts_with("-A ")) added.push_back(line);
    }
    ASSERT_EQ(added.size(), 1u) << ReadFile(log);
    // The blank after the path makes the match end where the path ends, so a longer path with the
    // same beginning does not satisfy it.
    EXPECT_NE(added[0].find("-d sql:" + later.string() + " "), std::string::npos) << added[0];

    // Everything in place: one look per database, nothing written.
    fs::remove(log);
    EnsureCAInstalled(*ca.certificate, dir_ / "ca.cer", stores_);
    std::vector<std::string> expected;
    for (const fs::path& database : {nssdb, first, later}) {
        // The order is part of the expectation: Chromium's database, the classic Firefox folder,
        // then the configuration folder. The nickname contains blanks and stands unquoted because
        // the log joins the arguments.
        expected.push_back("-L -d sql:" + database.string() + " -n " + nickname);
    }
    EXPECT_EQ(Lines(ReadFile(log)), expected);

    // What that costs each start, without the noting wrapper (see the XML report).
    stores_.certutil = "certutil";
    const auto started = std::chrono::steady_clock::now();
    EnsureCAInstalled(*ca.certificate, dir_ / "ca.cer", stores_);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The time is recorded and not checked, so a slow machine does not fail the test.
    RecordProperty("checkMilliseconds", static_cast<int>(took.count()));
}

// Prepares one profile that already has the authority and one without a database before certutil
// is taken away, so that both kinds of command can fail. The machine stores need no certutil and
// must be written in spite of those failures.
TEST_F(CertificateInstallerTest, EachStartWithoutCertutilNamesItAndStillWritesTheMachineStores) {
    const fs::path installed = AddFirefoxProfile(stores_.homeDir / ".mozilla/firefox", "ab12.default-release");
    const TCertificateWithKey ca = GenerateCACertificate();
    InstallCA(*ca.certificate, dir_ / "ca.cer", stores_);
    const fs::path fresh = AddFirefoxProfile(stores_.homeDir / ".config/mozilla/firefox", "cd34.default-esr");
    stores_.certutil = "/nonexistent/certutil";
    stores_.machineWide = true;
    stores_.systemCADir = dir_ / "ca-certificates";
    // The command succeeds without doing anything, which leaves the copy in systemCADir as the
    // thing to check.
    stores_.updateCACommand = {"true"};
    stores_.firefoxPoliciesFile = dir_ / "policies/policies.json";

    try {
        EnsureCAInstalled(*ca.certificate, dir_ / "ca.cer", stores_);
        ADD_FAILURE() << "a missing certutil must be reported";
    } catch (const ECertificateInstall& error) {
        const std::string message = error.what();
        // An existing database is first looked at with "-L", while a profile without one first
        // needs "-N" to create it. Both failures must stand in the one message, which shows that
        // the first did not end the run.
        for (const std::string& command : {"/nonexistent/certutil -L -d sql:" + installed.string(),
                                           "/nonexistent/certutil -N -d sql:" + fresh.string()}) {
            EXPECT_NE(message.find(command + " "), std::string::npos) << command << "\n" << message;
        }
        EXPECT_NE(message.find("cannot be started"), std::string::npos) << message;
    }
    // The stem of the authority's file name gets the ending ".crt", so "x.cer" becomes "x.crt",
    // and the content is PEM. update-ca-certificates picks up files with that ending.
    EXPECT_EQ(ReadFile(stores_.systemCADir / (fs::path(GetCAFileName()).stem().string() + ".crt")),
              CertificateToPem(*ca.certificate));
    EXPECT_EQ(json::parse(ReadFile(stores_.firefoxPoliciesFile)),
              json::parse(R"({"policies":{"Certificates":{"Install":[")" + (dir_ / "ca.cer").string() + R"("]}}})"));
}

// The machine's store and Firefox's policy as root sees them, in folders of the test.
TEST(EnsureCAInstalled, MachineStoresThatHoldTheAuthorityAreLeftAlone) {
    const TCertificateWithKey ca = GenerateCACertificate();
    const std::string pem = CertificateToPem(*ca.certificate);
    struct TRow {
        const char* name;
        std::optional<std::string> systemCopy;
        std::optional<std::string> policies;  // "@" stands for the authority copy
        bool written;
    };
    // The first policy text has its own spacing and line breaks on purpose: a rewrite with the
    // same meaning would still change its bytes and be noticed. The second row holds a different
    // authority under the same file name, so the mere presence of the file must not count as
    // installed.
    const std::vector<TRow> rows = {
        {"both hold it", pem, "{\n  \"policies\": {\"Certificates\": {\"Install\": [\"other.der\", \"@\"]}}\n}\n",
         false},
        {"an earlier authority, another file installed", CertificateToPem(*GenerateCACertificate().certificate),
         R"({"policies":{"Certificates":{"Install":["other.der"]}}})", true},
        {"nothing yet", std::nullopt, std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TTempDir dir;
        TTrustStores stores;
        stores.machineWide = true;
        stores.systemCADir = dir / "ca-certificates";
        // Each run of the command adds a line to the log, so the log's existence tells whether the
        // system store was updated.
        stores.updateCACommand = {"sh", "-c", "echo update >> '" + (dir / "updates.log").string() + "'"};
        stores.firefoxPoliciesFile = dir / "policies.json";
        const fs::path systemCopy = stores.systemCADir / (fs::path(GetCAFileName()).stem().string() + ".crt");
        const fs::path caCopy = dir / "kalv_ca.cer";
        std::string policiesBefore;
        fs::create_directories(stores.systemCADir);
        if (row.systemCopy) WriteFile(systemCopy, *row.systemCopy);
        if (row.policies) {
            policiesBefore = *row.policies;
            const std::size_t at = policiesBefore.find('@');
            // The path of the copy is known once the temporary folder exists, so the placeholder
            // is filled in here.
            if (at != std::string::npos) policiesBefore.replace(at, 1, caCopy.string());
            WriteFile(stores.firefoxPoliciesFile, policiesBefore);
        }

        EnsureCAInstalled(*ca.certificate, caCopy, stores);

        EXPECT_EQ(ReadFile(systemCopy), pem);
        EXPECT_EQ(fs::exists(dir / "updates.log"), row.written);
        const json::value policies = json::parse(ReadFile(stores.firefoxPoliciesFile));
        const json::array& install = policies.at_pointer("/policies/Certificates/Install").as_array();
        EXPECT_NE(std::find(install.begin(), install.end(), json::value(caCopy.string())), install.end());
        if (!row.written) {
            // Compared as text and not as JSON, because leaving the file alone means that no byte
            // of it changes.
            EXPECT_EQ(ReadFile(stores.firefoxPoliciesFile), policiesBefore);
        }
    }
}

// The first start fails in the update command, possibly after the certificate was already copied.
// If that copy alone counted as done, the second start would skip the command and the system
// bundle would never get the authority.
TEST(EnsureCAInstalled, AFailedSystemStoreUpdateIsTriedAgainAtTheNextStart) {
    TTempDir dir;
    TTrustStores stores;
    stores.machineWide = true;
    stores.systemCADir = dir / "ca-certificates";
    stores.updateCACommand = {"false"};
    const TCertificateWithKey ca = GenerateCACertificate();
    EXPECT_THROW(EnsureCAInstalled(*ca.certificate, dir / "ca.cer", stores), ECertificateInstall);

    stores.updateCACommand = {"sh", "-c", "echo update >> '" + (dir / "updates.log").string() + "'"};
    EnsureCAInstalled(*ca.certificate, dir / "ca.cer", stores);
    // Exactly one line: the second start ran the command, and ran it once.
    EXPECT_EQ(ReadFile(dir / "updates.log"), "update\n");
}

// The root path: the machine's store and Firefox's machine-wide policy. It
// runs in a child with private mounts, tmpfs over the store folders, so the
// machine's own store is never touched.
TEST_F(CertificateInstallerTest, RootInstallsIntoTheSystemStoreAndTheFirefoxPolicy) {
    // Exit code with which the child reports that the mounts were refused. It must differ from 0
    // and from the failure codes 2 to 5.
    constexpr int kSkip = 77;
    const fs::path caDir = "/usr/local/share/ca-certificates";
    const fs::path certsDir = "/etc/ssl/certs";
    if (geteuid() != 0 || !fs::is_directory(caDir) || !fs::is_directory(certsDir)) {
        GTEST_SKIP() << "needs root and the ca-certificates folders";
    }
    // Made before the fork, so parent and child hold the same certificate and the same expected
    // texts.
    const TCertificateWithKey ca = GenerateCACertificate();
    const std::string pem = CertificateToPem(*ca.certificate);
    const fs::path policies = dir_ / "etc/firefox/policies/policies.json";
    const fs::path caCopy = dir_ / "kalv_ca.cer";
    const std::string installed = fs::path(GetCAFileName()).stem().string();

    const pid_t child = fork();
    if (child == 0) {
        // The order matters. The child first gets its own mount namespace, then makes its mounts
        // private so that nothing spreads back to the parent, and only then covers the two
        // folders. The chain stops at the first failure, so the install is not reached with a real
        // folder uncovered.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", caDir.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            mount("tmpfs", certsDir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            // _exit ends the child without running destructors or the test runner's own exit work.
            // A normal return would go on with the tests in a second process and delete the
            // temporary folder the parent still needs.
            _exit(kSkip);
        }
        TTrustStores stores;
        stores.machineWide = true;
        // Lies in the test folder, outside the covered ones, so the parent can read it after the
        // child and its mounts are gone.
        stores.firefoxPoliciesFile = policies;
        try {
            InstallCA(*ca.certificate, caCopy, stores);
        } catch (const std::exception& error) {
            std::cerr << error.what() << std::endl;
            _exit(2);
        }
        // Each check has its own code: 3 for the copy in the local folder, 4 for the bundle, 5 for
        // the link in the certs folder. The parent's failure message shows the number and so tells
        // which step went wrong.
        if (ReadFile(caDir / (installed + ".crt")) != pem) _exit(3);
        if (ReadFile(certsDir / "ca-certificates.crt").find(pem) == std::string::npos) _exit(4);
        if (!fs::is_symlink(certsDir / (installed + ".pem"))) _exit(5);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "private mounts are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(json::parse(ReadFile(policies)),
              json::parse(R"({"policies":{"Certificates":{"Install":[")" + caCopy.string() + R"("]}}})"));
    // Looks at the real folder from the parent's side, where the child's tmpfs was never visible.
    EXPECT_FALSE(fs::exists(caDir / (installed + ".crt"))) << "the machine's own store was touched";
}

}  // namespace
}  // namespace kalv::server
