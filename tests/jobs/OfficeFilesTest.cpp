// Word and Excel documents through LibreOffice, and files the print system
// types itself: the job-file rows that describe them, the pages a workbook's
// sheets give, the converter kept running between documents (two at once, a
// stuck LibreOffice stopped at its limit, a dead one started again, a missing
// one named), and a password-protected document printed on the private cupsd.
#include "jobs/FileGeneric.h"
#include "jobs/FileWDOC.h"
#include "jobs/FileWXLS.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/OfficeConverter.h"
#include "../printer/NoPrintersPrinter.h"
#include "../printer/PrinterRig.h"

#include "printer/OSPrinters.h"
#include "support/PrivateCups.h"
#include "support/TestSupport.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cups/cups.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

using namespace kalv;
using namespace kalv::test;
namespace fs = std::filesystem;

namespace {

// --- What the pages of a workbook's sheets give ---

TEST(SheetPageListTest, EachChosenSheetFromItsFromPageToItsToPage) {
    // The page numbers in `from` and `to` count within each sheet, while the resulting list counts
    // through the whole document. With sheets of 2 and 3 pages, the second sheet holds pages 3 to
    // 5, so its own page 2 is page 4.
    struct TCase {
        std::vector<std::int32_t> sheetPages;
        std::int32_t from;
        std::int32_t to;
        TPageList pages;
    };
    // A bound of 0 or less leaves that end open, and a `to` past the sheet's end stops at its last
    // page. For {2, 3} from 3 to 9 the first sheet is too short, and the second gives 2 + 3 = 5
    // alone.
    const TCase cases[] = {
        {{2, 3}, 0, 0, {"1", "2", "3", "4", "5"}},  // every page of every sheet
        {{2, 3}, 2, 0, {"2", "4", "5"}},            // from page 2 of each sheet to its end
        {{2, 3}, 0, 1, {"1", "3"}},                 // the first page of each
        {{2, 3}, 2, 2, {"2", "4"}},
        {{2, 3}, 3, 9, {"5"}},                      // a sheet shorter than "from" prints nothing
        {{1}, -4, -1, {"1"}},                       // below 1: not given
        {{}, 0, 0, {}},                             // no sheet chosen
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to);
        EXPECT_EQ(SheetPageList(c.sheetPages, c.from, c.to), c.pages);
    }
}

// --- The job-file rows of these types ---

std::unique_ptr<TJobFileInfo> FromJson(const char* json) {
    // The factory and the parsed JSON are temporaries that end with this statement, so the
    // returned description has to hold its own copies. Malformed JSON, or a value that is no
    // object, throws here.
    return TJobFileInfoFactory().JobFileInfoFromJson(boost::json::parse(json).as_object());
}

TEST(OfficeFileRowsTest, EachTypeGetsItsDescription) {
    struct TCase {
        const char* json;
        // A reference, because type_info cannot be copied. What typeid refers to lives as long as
        // the program, so the member cannot dangle.
        const std::type_info& type;
    };
    // Types 3 and 4 choose the Word and Excel descriptions. Without a type the extension decides,
    // in any case: report.DOCX becomes a generic document while label.ps becomes a plain generic
    // file, though a .ps with type 2 is a document. An .xls of type 9 also ends as a generic
    // document.
    const TCase cases[] = {
        {R"({"file_name":"a.docx","copies":1,"file_type":3})", typeid(TJobFileDOCInfo)},
        {R"({"file_name":"a.xlsx","copies":1,"file_type":4})", typeid(TJobFileXLSInfo)},
        {R"({"file_name":"a.ps","copies":1,"file_type":2})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"report.DOCX","copies":1})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"book.xls","copies":1,"file_type":9})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"label.ps","copies":1})", typeid(TJobFileGenericInfo)},
        {R"({"file_name":"data.bin","copies":1,"file_type":1})", typeid(TJobFileGenericInfo)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.json);
        const auto info = FromJson(c.json);
        // Through a reference to a polymorphic class, typeid gives the class the factory really
        // built. The comparison is exact, so a class derived from the expected one would fail,
        // which a dynamic_cast would let pass.
        const TJobFileInfo& described = *info;
        EXPECT_EQ(typeid(described), c.type);
    }
}

TEST(OfficeFileRowsTest, WordKeepsItsPageOptionsAndPassword) {
    const auto info = FromJson(R"({"file_name":"a.docx","copies":2,"file_type":3,"range":"2-3","reverse":true,
                                   "manual_duplex":true,"duplex_message":"Turn","password":"ZW52"})");
    // The reference form of dynamic_cast throws on a wrong class, so the checks below cannot run
    // on another description. The object still belongs to `info`.
    const auto& doc = dynamic_cast<TJobFileDOCInfo&>(*info);
    EXPECT_EQ(doc.Range(), "2-3");
    EXPECT_TRUE(doc.Reverse());
    EXPECT_TRUE(doc.ManualDuplex());
    EXPECT_EQ(doc.DuplexMessage(), "Turn");
    // The password comes back just as the row gave it; decrypting is left to the OnDecryptPassword
    // callback, which the later tests set.
    EXPECT_EQ(doc.Password(), "ZW52");
    EXPECT_TRUE(doc.SupportsPassword());
}

TEST(OfficeFileRowsTest, ExcelKeepsItsSheetsAndPageSpan) {
    const auto info = FromJson(R"({"file_name":"a.xlsx","copies":1,"file_type":4,"from_page":2,"to_page":3.4,
                                   "sheet_names":["Summary",7,"data"],"sheet_indexes":[2,"3",4.6],
                                   "password":"ZW52"})");
    const auto& xls = dynamic_cast<TJobFileXLSInfo&>(*info);
    EXPECT_EQ(xls.FromPage(), 2);
    EXPECT_EQ(xls.ToPage(), 3);
    // Elements of another type than the list's are left out; numbers are rounded.
    EXPECT_EQ(xls.SheetNames(), (std::vector<std::string>{"Summary", "data"}));
    // 2 stays, "3" is dropped for being a string, and 4.6 becomes 5; cutting off the fraction
    // would give 4 and fail.
    EXPECT_EQ(xls.SheetIndexes(), (std::vector<std::int32_t>{2, 5}));
    EXPECT_EQ(xls.Password(), "ZW52");
    EXPECT_TRUE(xls.SupportsPassword());

    // A lone string in place of the list is not taken as a list of one: it gives no names and no
    // error. The absent page numbers read as 0, which SheetPageList takes as an open end.
    const auto plain = FromJson(R"({"file_name":"a.xlsx","copies":1,"file_type":4,"sheet_names":"Summary"})");
    const auto& none = dynamic_cast<TJobFileXLSInfo&>(*plain);
    EXPECT_TRUE(none.SheetNames().empty());
    EXPECT_EQ(none.FromPage(), 0);
    EXPECT_EQ(none.ToPage(), 0);
}

// --- The converter ---

constexpr const char* kFlatTextHeader =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2" )";

// A text document of `pages` pages, one paragraph each.
std::string FlatText(int pages) {
    // The shared header stops inside the root element's opening tag, so each builder must first
    // add its own mimetype attribute and close the tag.
    std::string xml = std::string(kFlatTextHeader) + R"(office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:style style:name="B" style:family="paragraph">
<style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>
<office:body><office:text>)";
    // Style B breaks the page before its paragraph, so only the paragraphs after the first carry
    // it: three pages need two breaks.
    for (int page = 1; page <= pages; ++page)
        xml += std::string("<text:p") + (page > 1 ? " text:style-name=\"B\"" : "") + ">Page " +
               std::to_string(page) + "</text:p>";
    return xml + "</office:text></office:body></office:document>";
}

// A workbook with one page on each of the named sheets.
std::string FlatWorkbook(const std::vector<std::string>& sheets) {
    // The sheet names go into the XML unescaped, so they must not contain `&`, `<` or a double
    // quote.
    std::string xml = std::string(kFlatTextHeader) +
                      R"(office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet>)";
    for (const auto& sheet : sheets)
        xml += "<table:table table:name=\"" + sheet + "\"><table:table-row><table:table-cell office:value-type=\"string\">"
               "<text:p>Sheet " + sheet + "</text:p></table:table-cell></table:table-row></table:table>";
    return xml + "</office:spreadsheet></office:body></office:document>";
}

class OfficeConverterTest : public ::testing::Test {
protected:
    // The fixture does not create this folder; it has to come into being during a conversion. As
    // it lies in the test's own temporary folder, no run shares a profile with another or with the
    // user's own LibreOffice.
    TOfficeConverterOptions Options() const {
        TOfficeConverterOptions options;
        options.profileFolder = dir_ / "cache" / "office" / "profile";
        return options;
    }

    // The `-` makes pdftotext write to standard output, which is what RunCommand hands back.
    std::string PdfText(const fs::path& pdf) { return RunCommand({"pdftotext", pdf.string(), "-"}).output; }

    TTempDir dir_;
};

TEST_F(OfficeConverterTest, TwoDocumentsAtOnceBothConvertOnOneKeptConverter) {
    TOfficeConverter converter(Options());
    WriteFile(dir_ / "three.fodt", FlatText(3));
    WriteFile(dir_ / "book.fods", FlatWorkbook({"Summary", "Data"}));
    // This first conversion starts the helper, so there is a process id to compare with after the
    // two parallel ones.
    converter.Convert({dir_ / "three.fodt", dir_ / "warm.pdf", TOfficeDocumentKind::Text, {}, {}, {}});
    const pid_t helper = converter.HelperPid();
    ASSERT_GT(helper, 0);

    // The lambdas borrow the converter and the fixture by reference. That holds even if a check
    // throws, since a future from std::async waits for its thread when destroyed, and both futures
    // are destroyed before the converter.
    auto text = std::async(std::launch::async, [&] {
        return converter.Convert({dir_ / "three.fodt", dir_ / "three.pdf", TOfficeDocumentKind::Text, {}, {}, {}});
    });
    auto book = std::async(std::launch::async, [&] {
        return converter.Convert(
            {dir_ / "book.fods", dir_ / "book.pdf", TOfficeDocumentKind::Workbook, {}, {"data"}, {}});
    });
    text.get();
    // One entry for each sheet chosen: "data" matches the sheet Data whatever the case, and that
    // sheet has one page. Summary adds no entry.
    EXPECT_EQ(book.get().sheetPages, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(converter.HelperPid(), helper) << "the converter was kept, not started again";
    EXPECT_EQ(PdfPageCount((dir_ / "three.pdf").string()), 3);
    EXPECT_NE(PdfText(dir_ / "book.pdf").find("Sheet Data"), std::string::npos);
    // An empty text would pass this check too, so it has meaning only together with the one above
    // that finds Sheet Data.
    EXPECT_EQ(PdfText(dir_ / "book.pdf").find("Summary"), std::string::npos);

    // LibreOffice's own profile is a private folder of ours.
    struct stat info {};
    ASSERT_EQ(::stat(Options().profileFolder.c_str(), &info), 0);
    // The mask leaves out the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(Options().profileFolder / "user"));
}

TEST_F(OfficeConverterTest, ADeadConverterIsStartedAgain) {
    TOfficeConverter converter(Options());
    WriteFile(dir_ / "one.fodt", FlatText(1));
    converter.Convert({dir_ / "one.fodt", dir_ / "a.pdf", TOfficeDocumentKind::Any, {}, {}, {}});
    const pid_t first = converter.HelperPid();
    // The negated id below signals the whole process group led by the helper. An id of 0 would
    // turn that into the test's own group, so the test must stop here first.
    ASSERT_GT(first, 0);
    ::kill(-first, SIGKILL);
    // The kill call may return before the processes are gone; the pause makes the next conversion
    // meet a dead helper and not a dying one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    converter.Convert({dir_ / "one.fodt", dir_ / "b.pdf", TOfficeDocumentKind::Any, {}, {}, {}});
    EXPECT_NE(converter.HelperPid(), first);
    EXPECT_EQ(PdfPageCount((dir_ / "b.pdf").string()), 1);
}

TEST_F(OfficeConverterTest, AStuckOfficeIsStoppedAtItsTimeLimit) {
    // An "office" that never answers, known by its unique command line (it
    // runs in the converter's sandbox, where it can neither write nor know
    // its own process id as seen here).
    const std::string sleepFor = "600." + std::to_string(::getpid());
    // With exec the shell becomes the sleep itself, so the process to look for has `sleep` and
    // this number as its command line.
    WriteFile(dir_ / "stuck-office", "#!/bin/sh\nexec sleep " + sleepFor + "\n");
    fs::permissions(dir_ / "stuck-office", fs::perms::owner_all);
    TOfficeConverterOptions options = Options();
    options.soffice = (dir_ / "stuck-office").string();
    options.startLimit = std::chrono::milliseconds(1500);
    TOfficeConverter converter(options);
    WriteFile(dir_ / "one.fodt", FlatText(1));

    const auto start = std::chrono::steady_clock::now();
    try {
        converter.Convert({dir_ / "one.fodt", dir_ / "a.pdf", TOfficeDocumentKind::Any, {}, {}, {}});
        FAIL() << "a stuck office converted";
    } catch (const EOfficeConversion& error) {
        EXPECT_NE(std::string(error.what()).find("time limit"), std::string::npos) << error.what();
    }
    // The limit is 1.5 s and the rest is slack for stopping the process; the sleep would take ten
    // minutes to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(converter.HelperPid(), 0);
    // Gone, or a zombie waiting for whoever adopted it.
    const auto running = [&sleepFor] {
        // /proc also lists entries that are no processes, and processes can end during the scan,
        // so the loop relies on ReadFile giving text without a match for a file it cannot read.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string command = ReadFile(entry.path() / "cmdline");
            // The kernel separates the arguments with NUL bytes; as spaces they can be searched
            // for as one string.
            std::replace(command.begin(), command.end(), '\0', ' ');
            if (command.find("sleep " + sleepFor) == std::string::npos) continue;
            const std::string stat = ReadFile(entry.path() / "stat");
            // The line reads like `4321 (sleep) S 1`. The name in parentheses may itself hold
            // spaces or a `)`, so the last one is taken; here it is at index 11 and the state
            // letter at 13.
            const std::size_t state = stat.rfind(')');
            if (state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z') return true;
        }
        return false;
    };
    // Waits at most 40 times 50 ms, 2 s in all, for the process to disappear.
    for (int i = 0; i < 40 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(running()) << "the stuck office was left running";
}

TEST_F(OfficeConverterTest, AMissingLibreOfficeIsNamed) {
    TOfficeConverterOptions options = Options();
    options.soffice = (dir_ / "no-such-office").string();
    TOfficeConverter converter(options);
    try {
        // a.docx was never written, so this also shows that the missing program is reported ahead
        // of the missing document.
        converter.Convert({dir_ / "a.docx", dir_ / "a.pdf", TOfficeDocumentKind::Text, {}, {}, {}});
        FAIL() << "converted without LibreOffice";
    } catch (const EOfficeMissing& error) {
        EXPECT_EQ(std::string(error.what()), kOfficeNotInstalled);
    }
}

// Nothing to print is no success: the page learns that no sheet matched.
TEST_F(OfficeConverterTest, AWorkbookWithNoMatchingSheetIsAClearError) {
    // CreatePrintFile takes no converter options, so the environment is what points its cache into
    // the test's folder. The guard must last until the second call below.
    const TEnvGuard cache("XDG_CACHE_HOME", (dir_ / "cache").string());
    WriteFile(dir_ / "book.fods", FlatWorkbook({"Summary", "Data"}));
    TJobFileXLSInfo info;
    info.SetFolder(dir_.Path().string() + "/");
    info.SetFileName("book.fods");
    info.SetSheetNames({"Totals"});
    // Sheets count from 1, so 3 lies past the two in the workbook. Both the name and the index
    // have to miss, because one match is enough to print.
    info.SetSheetIndexes({3});
    TNoPrintersPrinter printer;
    try {
        info.CreatePrintFile(printer);
        FAIL() << "a workbook with no matching sheet printed";
    } catch (const EJobFile& error) {
        EXPECT_EQ(std::string(error.what()), std::string(kExcelPrintError) + std::string(kNoMatchingSheet));
    }
    // The sheets it has still print.
    info.SetSheetNames({"data"});
    // Index 3 is still set and still matches nothing; the name alone now selects a sheet. The same
    // description can be used again after a failed attempt.
    EXPECT_NE(info.CreatePrintFile(printer), nullptr);
}

TEST_F(OfficeConverterTest, AWorkbookWithoutLibreOfficeGivesTheNotInstalledText) {
    // The process's converter looks LibreOffice up on PATH when it starts.
    const TEnvGuard path("PATH", (dir_ / "empty").string());
    TJobFileXLSInfo info;
    info.SetFolder(dir_.Path().string() + "/");
    // No such workbook is written, so the expected text has to come before the file is opened.
    info.SetFileName("book.xlsx");
    TNoPrintersPrinter printer;
    try {
        info.CreatePrintFile(printer);
        FAIL() << "a workbook opened without LibreOffice";
    } catch (const EJobFile& error) {
        // The description wraps the converter's error in an EJobFile whose text keeps the name of
        // the original exception class.
        EXPECT_EQ(std::string(error.what()),
                  "Microsoft Excel seems not to be installed in this machine. \r\n EOfficeMissing: " +
                      std::string(kOfficeNotInstalled));
    }
}

// --- A password-protected Word document on the private cupsd ---

class PasswordDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running";
        // A null name returns libcups to its default server, and the reset drops a connection this
        // thread may still hold to an earlier one. Both must come before any printing.
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        base_ = std::getenv("KALV_CUPS_BASE");
        // LibreOffice writes the encrypted Word 97 document itself.
        const TCommandResult made =
            RunCommand({"/usr/bin/python3", KALV_OFFICE_FIXTURES, "writer", (dir_ / "secret.doc").string(), "2",
                        "s3cret", "calc", (dir_ / "secret.xls").string(), "Summary,Data", "s3cret"});
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    // The document the IPP printer's hook kept for the job named `jobName`.
    fs::path IppDocument(const std::string& jobName) {
        // The job reaches the printer some time after printing returns, so this looks up to 600
        // times 50 ms apart, about 30 s. The newline in the search keeps a name from matching a
        // longer one that starts with it.
        for (int i = 0; i < 600; ++i) {
            for (const auto& entry : fs::directory_iterator(base_ / "ipp-spool")) {
                if (entry.path().extension() != ".env") continue;
                if (ReadFile(entry.path()).find("IPP_JOB_NAME=" + jobName + "\n") != std::string::npos)
                    return fs::path(entry.path()).replace_extension(".doc");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // An empty path means the job never arrived; the callers assert on it before they use the
        // path.
        return {};
    }

    // Prints the document with the password a page's envelope decrypts to.
    void PrintWith(const std::string& password, const std::string& jobName) {
        TJobFileDOCInfo info;
        info.SetFolder(dir_.Path().string() + "/");
        info.SetFileName("secret.doc");
        info.SetPassword("envelope");
        // The callback stands in for the real decryption: whatever it returns is the password
        // tried on the document.
        info.OnDecryptPassword = [password](const std::string&) { return password; };
        TCupsPrinter printer;
        printer.SetPrinter("everywhere");
        printer.SetTitle(jobName);
        // Declared after the description and the printer, the file is destroyed before them, so
        // both outlive it.
        const std::unique_ptr<TFileBase> file = info.CreatePrintFile(printer);
        PrintPageRanges(*file);
    }

    // Must stay ahead of `cache_`, whose initializer uses this folder: members are built in the
    // order they are declared.
    TTempDir dir_;
    // The process's converter keeps its profile under the cache folder.
    TEnvGuard cache_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
    fs::path base_;
};

TEST_F(PasswordDocumentTest, OpensWithItsPasswordAndFailsClearlyWithAWrongOne) {
    // Used as the job's title here, not as a queue, so that IppDocument finds this run's document.
    const std::string name = UniqueQueueName("office-secret");
    PrintWith("s3cret", name);
    const fs::path document = IppDocument(name);
    ASSERT_FALSE(document.empty()) << "the document did not reach the printer";
    // Despite its .doc extension, the document that reached the printer is a PDF, so pdfinfo can
    // count its pages.
    EXPECT_EQ(RunCommand({"pdfinfo", document.string()}).output.find("Pages:           2") != std::string::npos,
              true);

    const std::string wrong = UniqueQueueName("office-wrong");
    try {
        PrintWith("not-it", wrong);
        FAIL() << "a wrong password opened the document";
    } catch (const EOfficeConversion& error) {
        // The flag lets a caller tell a wrong password from other failed conversions without
        // reading the message.
        EXPECT_TRUE(error.WrongPassword());
        EXPECT_NE(std::string(error.what()).find("password"), std::string::npos) << error.what();
    }
    // No converted document is left behind in the job folder.
    for (const auto& entry : fs::directory_iterator(dir_.Path()))
        EXPECT_NE(entry.path().extension(), ".pdf") << entry.path();
}

TEST_F(PasswordDocumentTest, AWorkbookWithAWrongPasswordSaysSoInItsOwnWords) {
    const auto workbook = [this](const std::string& password) {
        auto info = std::make_unique<TJobFileXLSInfo>();
        info->SetFolder(dir_.Path().string() + "/");
        info->SetFileName("secret.xls");
        info->SetPassword("envelope");
        // The password is captured by copy because the callback outlives this lambda's parameter.
        info->OnDecryptPassword = [password](const std::string&) { return password; };
        return info;
    };
    TCupsPrinter printer;
    try {
        // The Excel description turns the failure into an EJobFile with its own prefix, whereas
        // the Word one lets EOfficeConversion through. No queue has been set yet, so the error
        // comes before one is needed.
        workbook("not-it")->CreatePrintFile(printer);
        FAIL() << "a wrong password opened the workbook";
    } catch (const EJobFile& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Error on printing Excel sheet: The document could not be opened with the password given");
    }

    const auto info = workbook("s3cret");
    info->SetSheetIndexes({2});
    // With no last page given, printing runs from here to the end of the sheet.
    info->SetFromPage(2);
    const std::string name = UniqueQueueName("office-book");
    printer.SetPrinter("everywhere");
    printer.SetTitle(name);
    const std::unique_ptr<TFileBase> file = info->CreatePrintFile(printer);
    PrintPageRanges(*file);
    const fs::path document = IppDocument(name);
    ASSERT_FALSE(document.empty()) << "the workbook did not reach the printer";
    const std::string text = RunCommand({"pdftotext", document.string(), "-"}).output;
    // Data's second page alone: from page 2 of the one chosen sheet.
    EXPECT_NE(text.find("End of Data"), std::string::npos) << text;
    // This absence shows that the sheet's first page was skipped; the next shows that the other
    // sheet was left out.
    EXPECT_EQ(text.find("Sheet Data"), std::string::npos) << text;
    EXPECT_EQ(text.find("Summary"), std::string::npos) << text;
}

}  // namespace
