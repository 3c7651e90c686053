// The CUPS back end's printer list and settings against the private cupsd: what
// it offers for each test queue must be what CUPS's own tools show.
#include "printer/OSPrinters.h"
#include "printer/PrinterRig.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>
#include <set>
#include <sstream>

using namespace kalv;
using kalv::test::LpOptions;
using kalv::test::RunCommand;

namespace {

// Order and repeats are dropped, so two lists compare equal when they offer the same choices,
// however each tool sorts them.
std::set<std::string> Keywords(const TNameList& list) {
    std::set<std::string> keywords;
    for (const auto& entry : list) keywords.insert(entry.keyword);
    return keywords;
}

// Goes from a shown name back to the keyword CUPS uses. A name the list lacks gives an empty
// string instead of an index of -1; that is also what a queue without the option comes to, such as
// "capture" with its media types.
std::string KeywordOf(const TNameList& list, const std::string& name) {
    const int index = list.IndexOf(name);
    return index < 0 ? "" : list[index].keyword;
}

class CupsPrinterQueriesTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test queries some other
    // scheduler. The private cupsd is chosen first; clearing the server name then sends libcups
    // back to its default lookup, and the reset comes last so that the next connection is made
    // under these settings.
    void SetUp() override {
        ASSERT_TRUE(kalv::test::UsePrivateCups()) << "the private cupsd is not running";
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
    }
};

}  // namespace

TEST_F(CupsPrinterQueriesTest, TheListHasTheLocalQueuesWithTheDefaultFirst) {
    TCupsPrinter printer;
    const auto& printers = printer.Printers();
    for (const char* queue : {"capture", "rawsock", "everywhere"})
        EXPECT_NE(std::find(printers.begin(), printers.end(), queue), printers.end()) << queue;
    // A null name asks CUPS for the user's default destination, which gives an independent answer
    // to compare with the front of the list.
    std::unique_ptr<cups_dest_t, TDestDeleter> byDefault(cupsGetNamedDest(cups::ThreadConnection(), nullptr, nullptr));
    ASSERT_TRUE(byDefault);
    ASSERT_FALSE(printers.empty());
    EXPECT_EQ(printers.front(), byDefault->name);
    EXPECT_EQ(printer.PrinterIndex(), 0);
    // Leaves the default first: otherwise "*" would pass even if it selected nothing.
    printer.SetPrinter("everywhere");
    printer.SetPrinter("*");
    EXPECT_EQ(printer.PrinterName(), byDefault->name);
}

TEST_F(CupsPrinterQueriesTest, TheProcessWidePrinterIsOneThreadAtATime) {
    std::atomic<bool> otherGotIt{false};
    // Declared outside the block so that it outlives the lock: the thread starts while the printer
    // is held and is joined after it is released.
    std::thread other;
    {
        TLockedPrinter printer = Printer();
        EXPECT_NE(dynamic_cast<TCupsPrinter*>(&*printer), nullptr);
        other = std::thread([&] {
            TLockedPrinter again = Printer();
            otherGotIt = true;
        });
        // Gives the second thread time to reach Printer(). One that starts late leaves the flag
        // false, so a slow machine cannot fail the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(otherGotIt) << "a second thread used the printer while it was held";
    }
    // Joining inside the block would deadlock, as the other thread waits for the printer this one
    // holds.
    other.join();
    EXPECT_TRUE(otherGotIt);
}

TEST_F(CupsPrinterQueriesTest, PapersTraysMediaTypesAndDuplexAgreeWithLpoptions) {
    for (const char* queue : {"capture", "everywhere"}) {
        SCOPED_TRACE(queue);
        auto lp = LpOptions(queue);
        TCupsPrinter printer;
        printer.SetPrinter(queue);
        const TNameList& papers = printer.PaperSize().SupportedPapers();
        EXPECT_EQ(Keywords(papers), lp["PageSize"].choices);
        // The defaults are names on our side and keywords in lpoptions, so they are translated
        // before comparing.
        EXPECT_EQ(KeywordOf(papers, printer.PaperSize().DefaultPaperName()), lp["PageSize"].defaultChoice);
        EXPECT_EQ(Keywords(printer.GetBins()), lp["InputSlot"].choices);
        EXPECT_EQ(KeywordOf(printer.GetBins(), printer.DefaultBinName()), lp["InputSlot"].defaultChoice);
        EXPECT_EQ(Keywords(printer.GetMediaTypes()), lp["MediaType"].choices);
        EXPECT_EQ(KeywordOf(printer.GetMediaTypes(), printer.MediaTypeName()), lp["MediaType"].defaultChoice);

        const TPrinterCapabilities& caps = printer.SelectedDevice()->Capabilities(cups::ThreadConnection());
        EXPECT_EQ(caps.duplexOption, "Duplex");
        // Comparing as a set needs three distinct keywords: if two were the same, the set would
        // shrink and no longer match a queue with three duplex choices.
        EXPECT_EQ((std::set<std::string>{caps.simplexKeyword, caps.longEdgeKeyword, caps.shortEdgeKeyword}),
                  lp["Duplex"].choices);
        EXPECT_EQ(printer.GetDefaultDuplex(), TDuplexOption::doSimplex);

        // A set keeps one of each code, so two papers sharing a code would make it smaller than
        // the list.
        std::set<std::int32_t> codes;
        for (const auto& paper : papers) codes.insert(paper.code);
        EXPECT_EQ(codes.size(), papers.Count()) << "paper codes are unique";
    }
}

TEST_F(CupsPrinterQueriesTest, PpdChoiceTextsAreTheNamesAndKnownPapersKeepTheirCodes) {
    TCupsPrinter printer;
    printer.SetPrinter("capture");
    const TNameList& papers = printer.PaperSize().SupportedPapers();
    EXPECT_EQ(papers.Names(), (std::vector<std::string>{"A4", "US Letter"}));
    // The code belongs to the paper, not to its place in the list: A4 comes first with 9, US
    // Letter second with 1.
    EXPECT_EQ(papers[0].code, 9);
    EXPECT_EQ(papers[1].code, 1);
    EXPECT_EQ(printer.GetBins().Names(), (std::vector<std::string>{"Tray 1", "Manual Feed"}));
    EXPECT_EQ(printer.GetBins()[1].code, 4);
    EXPECT_EQ(printer.DefaultBinName(), "Tray 1");
    EXPECT_EQ(printer.PaperSize().DefaultPaperName(), "A4");
    // A queue that names no media types offers an empty list and an empty name, not an invented
    // default.
    EXPECT_TRUE(printer.GetMediaTypes().Empty());
    EXPECT_EQ(printer.MediaTypeName(), "");
    EXPECT_EQ(printer.GetManufacturer(), "Kalv");
    EXPECT_EQ(printer.GetPort(), std::string("file:") + std::getenv("KALV_CUPS_BASE") + "/out/capture.prn");
}

TEST_F(CupsPrinterQueriesTest, ChoicesWithoutTextGetFriendlyNames) {
    // cupsd writes the IPP Everywhere queue's PPD with bare keywords.
    TCupsPrinter printer;
    printer.SetPrinter("everywhere");
    EXPECT_EQ(printer.GetBins().Names(), (std::vector<std::string>{"Automatic", "Main Tray", "Photo Tray"}));
    EXPECT_EQ(printer.DefaultBinName(), "Main Tray");
    EXPECT_EQ(printer.MediaTypeName(), "Plain Paper");
    const TNameList& papers = printer.PaperSize().SupportedPapers();
    // IndexOf takes the shown name, so this also proves that the paper's keyword was turned into
    // "A5".
    EXPECT_GE(papers.IndexOf("A5"), 0);
    EXPECT_EQ(printer.PaperSize().DefaultPaperName(), "Letter");
    EXPECT_EQ(printer.GetXDPI(), 600);
}

TEST_F(CupsPrinterQueriesTest, IppAttributesOfThePrinterItselfGiveTheSameOffer) {
    // Read the IPP Everywhere printer directly, as a queue without PPD is read.
    const int port = std::atoi(std::getenv("KALV_IPP_PRINTER_PORT"));
    std::unique_ptr<http_t, void (*)(http_t*)> http(
        httpConnect2("localhost", port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr),
        httpClose);
    ASSERT_TRUE(http);
    const std::string uri = "ipp://localhost:" + std::to_string(port) + "/ipp/print";
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    const auto& wanted = IppCapabilityAttributes();  // media-col-database is never part of "all"
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(wanted.size()), nullptr, wanted.data());
    // cupsDoRequest frees the request whatever the outcome, hence release(); keeping ownership
    // would free it twice. The response is ours to free.
    cups::TIpp response(cupsDoRequest(http.get(), request.release(), "/ipp/print"));
    ASSERT_TRUE(response);

    const TPrinterCapabilities caps = ReadIppCapabilities(response.get());
    // A vector, unlike the sets used for lpoptions, also checks that the papers keep the order in
    // which the printer sent them.
    std::vector<std::string> mediaKeywords;
    for (const auto& paper : caps.papers) mediaKeywords.push_back(paper.keyword);
    EXPECT_EQ(mediaKeywords, cups::GetStrings(response.get(), "media-supported"));
    const TPaperChoice* a5 = caps.FindPaper("iso_a5_148x210mm");
    ASSERT_NE(a5, nullptr);
    EXPECT_EQ(a5->name, "A5");
    EXPECT_EQ(a5->code, 11);
    // Sizes and margins are in hundredths of a millimetre: 148 mm is 14800, and the left margin of
    // 635 is 6.35 mm.
    EXPECT_EQ(a5->width, 14800);
    EXPECT_EQ(a5->length, 21000);
    EXPECT_EQ(a5->left, 635);  // the margins of its media-col-database entry
    EXPECT_EQ(caps.defaultPaper, cups::GetString(response.get(), "media-default"));

    std::vector<std::string> trays, trayKeywords;
    for (const auto& tray : caps.trays) {
        trays.push_back(tray.name);
        trayKeywords.push_back(tray.keyword);
    }
    EXPECT_EQ(trayKeywords, cups::GetStrings(response.get(), "media-source-supported"));
    EXPECT_EQ(trays, (std::vector<std::string>{"Automatic", "Main Tray", "Photo Tray"}));
    EXPECT_EQ(caps.defaultTray, "main");
    EXPECT_EQ(caps.mediaTypes.size(), cups::GetStrings(response.get(), "media-type-supported").size());
    EXPECT_EQ(caps.defaultMediaType, "stationery");
    // Read over IPP, the option and its values carry IPP keywords, where the same printer's queue
    // with a PPD has "Duplex".
    EXPECT_EQ(caps.duplexOption, "sides");
    EXPECT_EQ(caps.longEdgeKeyword, "two-sided-long-edge");
    EXPECT_EQ(caps.shortEdgeKeyword, "two-sided-short-edge");
    EXPECT_EQ(caps.defaultDuplex, TDuplexOption::doSimplex);
    EXPECT_EQ(caps.xdpi, 600);
}

TEST_F(CupsPrinterQueriesTest, SettingsChangeOnlyToWhatTheQueueOffers) {
    TCupsPrinter printer;
    printer.SetPrinter("capture");
    // Names match without regard to case, and the offered spelling is what reads back.
    printer.PaperSize().SetPaperName("us letter");
    EXPECT_EQ(printer.PaperSize().PaperName(), "US Letter");
    // An unknown paper throws, while an unknown tray below is passed over; both leave the earlier
    // choice in place.
    EXPECT_THROW(printer.PaperSize().SetPaperName("A5"), EPrinter);
    printer.SetBinName("Manual Feed");
    printer.SetBinName("Tray 9");  // not offered: a logged warning, no change
    EXPECT_EQ(printer.BinName(), "Manual Feed");
    printer.SetDuplex(TDuplexOption::doDuplexLongEdge);
    printer.SetCopies(2);
    const auto options = printer.JobOptions();
    // Jobs carry keywords, not shown names: "US Letter" goes out as Letter and "Manual Feed" as
    // Manual. The vectors compare in order, so the sequence of the options counts too.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"copies", "2"}, {"PageSize", "Letter"}, {"InputSlot", "Manual"}, {"Duplex", "DuplexNoTumble"}};
    EXPECT_EQ(options, expected);

    // Selecting another printer and coming back starts from the queue's defaults.
    printer.SetPrinter("everywhere");
    printer.SetPrinter("capture");
    EXPECT_EQ(printer.BinName(), "Tray 1");
    EXPECT_EQ(printer.Duplex(), TDuplexOption::doSimplex);
}

TEST_F(CupsPrinterQueriesTest, PaperRectanglesInPrinterDots) {
    TCupsPrinter printer;
    printer.SetPrinter("everywhere");  // 600 dpi
    const TPaperRect a4 = printer.PaperSize().PaperRectOf("A4");
    // 210 mm at 600 dpi is 210 / 25.4 * 600 = 4960.6, rounded to 4961; 297 mm gives 7015.7, so
    // 7016.
    EXPECT_EQ(a4.physicalRect, (TRect{0, 0, 4961, 7016}));
    // Margins 3.4 mm left and right, 1.02 mm top, 11.68 mm bottom.
    EXPECT_EQ(a4.workRect, (TRect{80, 24, 4961 - 80, 7016 - 276}));
    printer.SetOrientation(kLandscape);
    const TPaperRect turned = printer.PaperSize().PaperRectOf("A4");
    EXPECT_EQ(turned.physicalRect, (TRect{0, 0, 7016, 4961}));
    // The margins turn with the sheet: the bottom one (276) is now on the left, the top one (24)
    // on the right, and the side margins (80) lie above and below.
    EXPECT_EQ(turned.workRect, (TRect{276, 80, 7016 - 24, 4961 - 80}));
    // Raw mode reports 72 dpi in place of the queue's 600.
    printer.SetRawMode(true);
    EXPECT_EQ(printer.GetXDPI(), 72);
}

TEST_F(CupsPrinterQueriesTest, CustomPaperSizesInTenthsOfAMillimetre) {
    TCupsPrinter printer;
    printer.SetPrinter("capture");
    const auto sizes = printer.GetSupportedPaperSizes();
    ASSERT_EQ(sizes.size(), 2u);
    // 595 points are 595 / 72 * 254 = 2099.03 tenths, hence 2099 and not the 2100 of nominal A4;
    // 842 points give 2970.4.
    EXPECT_EQ(sizes[0].x, 2099);  // A4 in the PPD: 595 x 842 points
    EXPECT_EQ(sizes[0].y, 2970);
    // 1000 x 1500 tenths must reach the job as 100.00 x 150.00 mm.
    ASSERT_TRUE(printer.SetCustomPaperSize(9, 1000, 1500));
    // Stays 0 when the job has no PageSize option at all, so a missing option fails like a wrong
    // one.
    std::int32_t found = 0;
    for (const auto& [name, value] : printer.JobOptions())
        if (name == "PageSize") found = value == "Custom.100.00x150.00mm";
    EXPECT_TRUE(found);
}

TEST_F(CupsPrinterQueriesTest, QueueQueries) {
    TCupsPrinter printer;
    printer.SetPrinter("rawsock");
    EXPECT_TRUE(printer.GetIsRaw());
    EXPECT_FALSE(printer.SupportsDuplex());
    EXPECT_TRUE(printer.PaperSize().SupportedPapers().Names() == (std::vector<std::string>{"Letter", "A4", "Legal"}))
        << "a queue without papers of its own gets the built-in ones";
    EXPECT_EQ(printer.GetPrinterType(), TPrinterType::Local);
    EXPECT_FALSE(printer.GetIsFax());
    EXPECT_TRUE(printer.GetIsConnected());
    EXPECT_TRUE(printer.GetCanPrint());
    // Only Stopped is ruled out, since the queue may be idle or busy at this moment.
    EXPECT_NE(printer.GetPrinterState(), TPrinterState::Stopped);
    // The same object is asked again after the switch: its answers must follow the selected queue
    // and not stay those of "rawsock".
    printer.SetPrinter("everywhere");
    EXPECT_FALSE(printer.GetIsRaw());
    EXPECT_TRUE(printer.SupportsDuplex());
    EXPECT_TRUE(printer.GetIsBidi());
}
