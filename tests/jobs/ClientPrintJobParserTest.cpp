#include "jobs/ClientPrintJobParser.h"

#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/FileRAW.h"

#include "core/ConfigManager.h"
#include "core/SiteLists.h"
#include "PrintJobFrames.h"
#include "SmallDisk.h"
#include "support/TestSupport.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>

namespace kalv {
namespace {

namespace fs = std::filesystem;
using test::JobPayload;
using test::PayloadStream;
using test::ReadFile;
using test::TEnvGuard;
using test::TTempDir;
using test::UInt32LE;
using test::WriteFile;
using test::ZipArchive;

// Every test gets its own temporary folder, so a job folder left behind shows.
class ClientPrintJobParserTest : public ::testing::Test {
protected:
    std::unique_ptr<TClientPrintJobParser> Parse(const std::string& payload) {
        return std::make_unique<TClientPrintJobParser>(PayloadStream(payload));
    }
    std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
        return ZipArchive(members, scratch_ / "archive.zip");
    }
    std::string ErrorOf(const std::string& payload) {
        try {
            Parse(payload);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }
    bool TempIsEmpty() const { return fs::is_empty(temp_.Path()); }

    TTempDir temp_;
    TTempDir scratch_;
    TEnvGuard tmpdir_{"TMPDIR", temp_.Path().string()};
};

TEST_F(ClientPrintJobParserTest, PrefixesAndRawFileData) {
    struct TCase {
        std::string dataArea;
        std::int32_t copies;
        std::string docName;
        std::string fileData;
    };
    const TCase cases[] = {
        {"PCC=3|\x01\x02\x03\x04", 3, "", "\x01\x02\x03\x04"},
        {"PCC=1234|data", 1234, "", "data"},
        {"PCC=12xdata", 12, "", "data"},
        {"PCC=0|data", 0, "", "data"},
        {"PCC=007|", 7, "", ""},
        {R"(PCTAGS={"copies":2,"doc_name":"Label"}|^XA^XZ)", 2, "Label", "^XA^XZ"},
        {"PCTAGS=|^XA", 1, "", "^XA"},
        {R"(PCTAGS={"copies":"2"}|^XA)", 1, "", "^XA"},
        {"plain raw bytes", 1, "", "plain raw bytes"},
        {"PCC", 1, "", "PCC"},
        {std::string("PK\x03\x05rest", 8), 1, "", std::string("PK\x03\x05rest", 8)},
        {"PK", 1, "", "PK"},
        {"", 1, "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.dataArea);
        auto parser = Parse(JobPayload(c.dataArea));
        EXPECT_EQ(parser->FileType(), TFileType::ftRaw);
        EXPECT_EQ(parser->Copies(), c.copies);
        EXPECT_EQ(parser->DocumentName(), c.docName);
        ASSERT_EQ(parser->Files().size(), 1u);
        const TJobFileInfo& raw = *parser->Files()[0];
        EXPECT_NE(dynamic_cast<const TJobFileRAW*>(&raw), nullptr);
        EXPECT_EQ(raw.Copies(), c.copies);
        EXPECT_EQ(raw.DocName(), c.docName);
        EXPECT_EQ(raw.FileName().rfind("raw", 0), 0u);
        EXPECT_EQ(raw.FileName().size(), 35u);

        const std::string folder = parser->PrepareJobFile("ignored", 4);
        EXPECT_EQ(folder, parser->JobFolder().string() + "/");
        EXPECT_EQ(raw.Folder(), folder);
        EXPECT_EQ(ReadFile(folder + raw.FileName()), c.fileData);
    }
}

TEST_F(ClientPrintJobParserTest, TheJobFolderIsPrivateAndGoesWithTheParser) {
    fs::path folder;
    {
        auto parser = Parse(JobPayload("PCC=2|abc"));
        folder = parser->JobFolder();
        EXPECT_EQ(folder.parent_path(), temp_.Path());
        EXPECT_EQ(folder.filename().string().rfind("pfg", 0), 0u);
        EXPECT_EQ(folder.filename().string().size(), 35u);
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // A link planted in the folder is removed, not followed.
        WriteFile(scratch_ / "keep.txt", "keep");
        fs::create_directory_symlink(scratch_.Path(), folder / "link");
        parser->PrepareJobFile({}, 0);
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(ReadFile(scratch_ / "keep.txt"), "keep");
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(ClientPrintJobParserTest, AMissingTemporaryFolderIsCreated) {
    TEnvGuard tmpdir("TMPDIR", (temp_.Path() / "not" / "yet").string());
    auto parser = Parse(JobPayload("x"));
    EXPECT_EQ(parser->JobFolder().parent_path(), temp_.Path() / "not" / "yet");
}

TEST_F(ClientPrintJobParserTest, TheHeaderGivesTheTarget) {
    auto parser = Parse(JobPayload("x", R"({"type":0,"extra":[1,2]})"));
    EXPECT_EQ(parser->Header().at("type").as_int64(), 0);
    EXPECT_FALSE(parser->PrinterInfo().IsPortTarget());
}

TEST_F(ClientPrintJobParserTest, MalformedPayloadsFailAndLeaveNothingBehind) {
    const std::string json = "Invalid ClientPrintJob: JSON data is invalid: ";
    const std::string valid = JobPayload("data");
    struct TCase {
        const char* name;
        std::string payload;
        std::string error;  // "*" + text: the message starts with the text
    };
    const TCase cases[] = {
        // The error names the index that is wrong.
        {"N one past the end", UInt32LE(static_cast<std::uint32_t>(valid.size() - 4 + 1)) + valid.substr(4),
         JobLengthPastEndText(static_cast<std::uint32_t>(valid.size() - 3),
                              static_cast<std::int64_t>(valid.size() - 4))},
        {"N far past the end", UInt32LE(0xFFFFFFFFu) + "data{}",
         "Invalid ClientPrintJob: The data indexes are not consistent: the data area's length 4294967295 runs past "
         "the frame's end (6 bytes follow the length field)"},
        {"frame shorter than its length field", "\x02",
         "Invalid ClientPrintJob: The data indexes are not consistent: the frame ends inside the data area's length "
         "field"},
        {"empty frame", "", std::string(kJobIndexesNotConsistent) + std::string(kJobLengthFieldCut)},
        {"empty header", UInt32LE(4) + "data", "*" + json},
        {"header not JSON", JobPayload("data", "{type"), "*" + json},
        {"header not UTF-8", JobPayload("data", "{\"type\":0,\"a\":\"\xff\"}"), "*" + json},
        {"header not an object", JobPayload("data", "[0]"), json + std::string(kJobHeaderNotObject)},
        {"no printer type", JobPayload("data", "{}"), std::string(kInvalidPrinterType)},
        {"unknown printer type", JobPayload("data", R"({"type":7})"), std::string(kInvalidPrinterType)},
        {"copies without digits", JobPayload("PCC=|data"), "\"\" is an invalid integer"},
        {"copies beyond 32 bits", JobPayload("PCC=2147483648|data"), "\"2147483648\" is an invalid integer"},
        {"copies prefix running into the header", JobPayload("PCC=12"), std::string(kJobPrefixUnterminated)},
        {"copies above what CUPS allows", JobPayload("PCC=10000|data"), std::string(kCopiesAboveMax)},
        {"tags copies far above it", JobPayload(R"(PCTAGS={"copies":2000000000}|data)"), std::string(kCopiesAboveMax)},
        {"zip member copies above it",
         JobPayload(Zip({{"metadata.json", R"([{"file_name":"a.pdf","copies":10000}])"}})),
         std::string(kCopiesAboveMax)},
        {"tags prefix running into the header", JobPayload(R"(PCTAGS={"copies":2})", R"({"type":0}|)"),
         std::string(kJobPrefixUnterminated)},
        {"tags not an object", JobPayload("PCTAGS=[2]|data"), std::string(kJobTagsNotObject)},
        {"tags not JSON", JobPayload("PCTAGS={copies|data"), "*"},
        {"zip that is no zip", JobPayload(std::string("PK\x03\x04", 4) + "not really a zip"),
         "*" + std::string(kPrintFileGroupCorrupt)},
        {"zip without metadata.json", JobPayload(Zip({{"a.pdf", "%PDF"}})), std::string(kInvalidZipFile)},
        {"metadata names a parent folder",
         JobPayload(Zip({{"metadata.json", R"([{"file_name":"../a.pdf","copies":1}])"}})),
         std::string(kFileNameNotPlain)},
        {"metadata names a sub-folder",
         JobPayload(Zip({{"metadata.json", R"([{"file_name":"sub/a.pdf","copies":1}])"}})),
         std::string(kFileNameNotPlain)},
        {"metadata not a list", JobPayload(Zip({{"metadata.json", R"({"file_name":"a.pdf"})"}})),
         std::string(kFileInfoListNotArray)},
        {"metadata not JSON", JobPayload(Zip({{"metadata.json", "[{"}})), "*"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = ErrorOf(c.payload);
        EXPECT_NE(error, "no error");
        if (c.error.starts_with("*")) {
            EXPECT_EQ(error.rfind(c.error.substr(1), 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_TRUE(TempIsEmpty());
    }
}

TEST_F(ClientPrintJobParserTest, ZipJobsListTheirFilesAndExtractThemOneByOne) {
    const std::string pdf = "%PDF-1.4 not much of a document";
    const std::string text = std::string("line one\r\nline two\0", 19);
    auto parser = Parse(JobPayload(
        "PCC=5|" + Zip({{"metadata.json", R"([{"file_name":"a.pdf","copies":2,"file_type":5,"doc_name":"A"},)"
                                          R"({"file_name":"b.txt","copies":1,"file_type":6}])"},
                        {"a.pdf", pdf},
                        {"b.txt", text}})));
    EXPECT_EQ(parser->FileType(), TFileType::ftZIP);
    ASSERT_EQ(parser->Files().size(), 2u);
    EXPECT_EQ(parser->Files()[0]->FileName(), "a.pdf");
    EXPECT_EQ(parser->Files()[0]->Copies(), 2);  // the prefix's copies belong to raw jobs
    EXPECT_EQ(parser->Files()[0]->DocName(), "A");
    EXPECT_EQ(parser->Files()[1]->FileName(), "b.txt");

    const fs::path folder = parser->JobFolder();
    EXPECT_FALSE(fs::exists(folder / "a.pdf"));
    EXPECT_EQ(parser->PrepareJobFile("a.pdf", -1), folder.string() + "/");
    EXPECT_EQ(ReadFile(folder / "a.pdf"), pdf);
    EXPECT_FALSE(fs::exists(folder / "b.txt"));
    parser->PrepareJobFile("b.txt", -1);
    EXPECT_EQ(ReadFile(folder / "b.txt"), text);
}

TEST_F(ClientPrintJobParserTest, ZipMembersThatCannotBePrepared) {
    auto parser = Parse(JobPayload(
        Zip({{"metadata.json", R"([{"file_name":"a.pdf","copies":1}])"}, {"../evil.txt", "x"}, {"n.url", "[1]"}})));
    struct TCase {
        std::string name;
        std::int32_t contentType;
        std::string error;
    };
    const TCase cases[] = {
        {"missing.pdf", -1, FormatPrinterMessage(kZipMemberMissing, "missing.pdf")},
        {"../evil.txt", -1, std::string(kFileNameNotPlain)},
        {"n.url", kContentTypeUrl, FormatPrinterMessage(kUrlFileNotObject, "n.url")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parser->PrepareJobFile(c.name, c.contentType);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
    EXPECT_FALSE(fs::exists(parser->JobFolder().parent_path() / "evil.txt"));
}

constexpr std::uint64_t kMiB = 1 << 20;

// A pretend disk of 100 MiB with 15 MiB free: the margin is 5 MiB, so a job
// may write 10 MiB. Whatever is refused is named with its size and is not
// left behind, and what fits is still written.
class ClientPrintJobDiskSpaceTest : public ClientPrintJobParserTest {
protected:
    // The settings lie outside the job folders' temporary folder.
    void SetUp() override { TConfigManager::Open(scratch_ / "kalv.config"); }

    std::unique_ptr<TClientPrintJobParser> ParseOnDisk(const std::string& payload) {
        return std::make_unique<TClientPrintJobParser>(PayloadStream(payload), disk_);
    }

    TDiskSpaceProbe disk_ = test::PretendDisk(temp_.Path(), 100 * kMiB, 15 * kMiB);
};

TEST_F(ClientPrintJobDiskSpaceTest, FilesAndCopiesThatWouldFillTheDiskAreRefused) {
    const std::string megabyte(kMiB, 'R');
    const std::string metadata = R"([{"file_name":"big.txt","copies":1,"file_type":6}])";
    struct TCase {
        std::string label;
        std::string dataArea;
        std::uint64_t refusedBytes;  // 0: it fits
    };
    const TCase cases[] = {
        {"a zip member that expands past the room", "PCC=1|" + Zip({{"metadata.json", metadata},
                                                                    {"big.txt", std::string(12 * kMiB, 'A')}}),
         12 * kMiB},
        {"a zip member that fits", Zip({{"metadata.json", metadata}, {"big.txt", std::string(9 * kMiB, 'A')}}), 0},
        {"raw data times its copies", "PCC=11|" + megabyte, 11 * kMiB},
        {"raw data times the copies of its tags", R"(PCTAGS={"copies":2000}|)" + megabyte, 2000 * kMiB},
        {"raw data whose copies fit", "PCC=10|" + megabyte, 0},
        {"raw data without copies", "PCC=0|" + megabyte, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto parser = ParseOnDisk(JobPayload(c.dataArea));
        const std::string name = parser->Files()[0]->FileName();
        if (c.refusedBytes == 0) {
            EXPECT_FALSE(ReadFile(parser->PrepareJobFile(name, -1) + name).empty());
            continue;
        }
        try {
            parser->PrepareJobFile(name, -1);
            ADD_FAILURE() << "written";
        } catch (const EJobDiskSpace& error) {
            EXPECT_NE(std::string(error.what()).find("Not enough disk space for \"" + name + "\" (" +
                                                     std::to_string(c.refusedBytes) + " bytes)"),
                      std::string::npos)
                << error.what();
        }
        EXPECT_FALSE(fs::exists(parser->JobFolder() / name));
    }
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(ClientPrintJobDiskSpaceTest, AListOfFilesThatWouldFillTheDiskFailsTheParse) {
    const std::string padded = "[" + std::string(12 * kMiB, ' ') + R"({"file_name":"a.pdf","copies":1}])";
    try {
        ParseOnDisk(JobPayload(Zip({{"metadata.json", padded}, {"a.pdf", "%PDF"}})));
        ADD_FAILURE() << "parsed";
    } catch (const EJobDiskSpace& error) {
        EXPECT_NE(std::string(error.what()).find("\"metadata.json\" (" + std::to_string(padded.size()) + " bytes)"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(TempIsEmpty());
}

// The test web server of the rig, for files a job names by URL.
class TWebServer {
public:
    TWebServer() {
        const std::string scripts = KALV_PROXY_RIG_SCRIPTS;
        started_ = std::system(("'" + scripts + "/start-proxy.sh' '" + base_.Path().string() + "' >/dev/null").c_str()) == 0;
        std::ifstream env(base_ / "rig.env");
        for (std::string line; std::getline(env, line);) {
            const std::size_t equals = line.find('=');
            if (line.rfind("export ", 0) == 0 && equals != std::string::npos) {
                values_[line.substr(7, equals - 7)] = line.substr(equals + 1);
            }
        }
    }
    ~TWebServer() {
        (void)std::system(("'" + std::string(KALV_PROXY_RIG_SCRIPTS) + "/stop-proxy.sh' '" + base_.Path().string() +
                           "' >/dev/null 2>&1").c_str());
    }
    bool Started() const { return started_ && values_.contains("KALV_HTTP_PORT"); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + values_.at("KALV_HTTP_PORT") + path; }
    fs::path WebRoot() const { return values_.at("KALV_HTTP_ROOT"); }

private:
    TTempDir base_;
    bool started_ = false;
    std::map<std::string, std::string> values_;
};

// Downloads go straight to the web server: no proxy from settings or environment.
class ClientPrintJobDownloadTest : public ClientPrintJobParserTest {
protected:
    static void SetUpTestSuite() { server_ = new TWebServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->Started()) << "the test web server did not start";
        TConfigManager::Open(data_ / "kalv.config");
        AddSite("127.0.0.1:*", true);
    }

    TTempDir data_;
    TEnvGuard dataHome_{"XDG_DATA_HOME", data_.Path().string()};
    TEnvGuard httpProxy_{"http_proxy", std::nullopt};
    TEnvGuard upperHttpProxy_{"HTTP_PROXY", std::nullopt};
    TEnvGuard allProxy_{"all_proxy", std::nullopt};
    static TWebServer* server_;
};

TWebServer* ClientPrintJobDownloadTest::server_ = nullptr;

TEST_F(ClientPrintJobDownloadTest, UrlMembersAreReplacedByTheirDownload) {
    WriteFile(server_->WebRoot() / "label.zpl", "^XA^FDfrom the web^XZ");
    struct TCase {
        std::string member;
        std::string printed;
    };
    const TCase cases[] = {
        {R"({"url":")" + server_->Url("/files/label.zpl") + R"("})", "^XA^FDfrom the web^XZ"},
        {R"({"url":""})", R"({"url":""})"},
        {R"({"other":1})", R"({"other":1})"},
        {"", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.member);
        auto parser = Parse(JobPayload(Zip({{"metadata.json", R"([{"file_name":"label.zpl","copies":1,"file_content_type":4}])"},
                                            {"label.zpl", c.member}})));
        ASSERT_EQ(parser->Files()[0]->ContentType(), kContentTypeUrl);
        const std::string folder = parser->PrepareJobFile("label.zpl", kContentTypeUrl);
        EXPECT_EQ(ReadFile(folder + "label.zpl"), c.printed);
    }
}

TEST_F(ClientPrintJobDownloadTest, AFailedDownloadFailsTheFileAndLeavesNoBody) {
    const std::string missing = server_->Url("/files/missing.pdf");
    const std::string closedPort = "http://127.0.0.1:1/x.pdf";
    struct TCase {
        std::string url;
        std::string error;
    };
    const TCase cases[] = {
        {missing, FormatPrinterMessage(kDownloadFailed, missing) + "HTTP status 404"},
        {server_->Url("/status/500"), FormatPrinterMessage(kDownloadFailed, server_->Url("/status/500")) + "HTTP status 500"},
        {closedPort, FormatPrinterMessage(kDownloadFailed, closedPort) + "no response"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.url);
        auto parser = Parse(JobPayload(Zip({{"metadata.json", R"([{"file_name":"a.pdf","copies":1,"file_content_type":4}])"},
                                            {"a.pdf", R"({"url":")" + c.url + R"("})"}})));
        try {
            parser->PrepareJobFile("a.pdf", kContentTypeUrl);
            ADD_FAILURE() << "no error";
        } catch (const EClientPrintJob& error) {
            EXPECT_EQ(error.what(), c.error);
        }
        EXPECT_FALSE(fs::exists(parser->JobFolder() / "a.pdf"));
    }
}

// A download has no size to check beforehand: it is stopped as it would pass
// the margin, and what came of it is deleted.
TEST_F(ClientPrintJobDownloadTest, ADownloadThatWouldFillTheDiskIsStoppedAndDeleted) {
    WriteFile(server_->WebRoot() / "huge.pdf", std::string(12 * kMiB, 'D'));
    WriteFile(server_->WebRoot() / "small.pdf", std::string(kMiB, 'd'));
    const TDiskSpaceProbe disk = test::PretendDisk(temp_.Path(), 100 * kMiB, 15 * kMiB);
    const auto job = [&](const std::string& path) {
        return std::make_unique<TClientPrintJobParser>(
            PayloadStream(JobPayload(Zip({{"metadata.json", R"([{"file_name":"a.pdf","copies":1,"file_content_type":4}])"},
                                          {"a.pdf", R"({"url":")" + server_->Url(path) + R"("})"}}))),
            disk);
    };
    auto huge = job("/files/huge.pdf");
    try {
        huge->PrepareJobFile("a.pdf", kContentTypeUrl);
        ADD_FAILURE() << "downloaded";
    } catch (const EJobDiskSpace& error) {
        EXPECT_NE(std::string(error.what()).find("Not enough disk space for \"a.pdf\" ("), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find(" bytes so far)"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(huge->JobFolder() / "a.pdf"));

    auto small = job("/files/small.pdf");
    EXPECT_EQ(ReadFile(small->PrepareJobFile("a.pdf", kContentTypeUrl) + "a.pdf"), std::string(kMiB, 'd'));
}

}  // namespace
}  // namespace kalv
