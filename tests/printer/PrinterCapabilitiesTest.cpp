// Reading what a queue offers from a PPD or from IPP attributes, and the names
// and codes given to IPP keywords.
#include "printer/PrinterCapabilities.h"
#include "printer/CupsIpp.h"
#include "printer/PwgMediaNames.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kalv;

namespace {

// A label printer's PPD: custom sizes, choices with and without texts of
// their own, two media types with one text, duplex under another option name.
constexpr const char* kLabelPrinterPpd = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "KALVTEST.PPD"
*Manufacturer: "Acme Labels"
*Product: "(Acme)"
*ModelName: "Acme Label 1"
*ShortNickName: "Acme Label 1"
*NickName: "Acme Label 1"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*DefaultResolution: 1200x600dpi
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: w288h432
*PageSize w288h432/4 x 6": "<</PageSize[288 432]>>setpagedevice"
*PageSize A6: "<</PageSize[297 420]>>setpagedevice"
*PageSize A6.Borderless: "<</PageSize[297 420]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: w288h432
*PageRegion w288h432/4 x 6": "<</PageSize[288 432]>>setpagedevice"
*PageRegion A6: "<</PageSize[297 420]>>setpagedevice"
*PageRegion A6.Borderless: "<</PageSize[297 420]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: w288h432
*ImageableArea w288h432/4 x 6": "9 9 279 423"
*ImageableArea A6: "0 0 297 420"
*ImageableArea A6.Borderless: "0 0 297 420"
*DefaultPaperDimension: w288h432
*PaperDimension w288h432/4 x 6": "288 432"
*PaperDimension A6: "297 420"
*PaperDimension A6.Borderless: "297 420"
*VariablePaperSize: True
*MaxMediaWidth: "864"
*MaxMediaHeight: "1296"
*HWMargins: 0 0 0 0
*CustomPageSize True: "pop pop pop pop pop"
*ParamCustomPageSize Width: 1 points 72 864
*ParamCustomPageSize Height: 2 points 72 1296
*ParamCustomPageSize WidthOffset: 3 points 0 0
*ParamCustomPageSize HeightOffset: 4 points 0 0
*ParamCustomPageSize Orientation: 5 int 0 0
*OpenUI *InputSlot/Media Source: PickOne
*OrderDependency: 10 AnySetup *InputSlot
*DefaultInputSlot: Roll
*InputSlot Roll/Label Roll: ""
*InputSlot Manual: ""
*InputSlot LargeCapacity: ""
*CloseUI: *InputSlot
*OpenUI *MediaType/Media Type: PickOne
*OrderDependency: 10 AnySetup *MediaType
*DefaultMediaType: Thermal
*MediaType Thermal/Direct Thermal: ""
*MediaType Transfer/Direct Thermal: ""
*MediaType Transparency: ""
*CloseUI: *MediaType
*OpenUI *EFDuplex/Two-sided: PickOne
*OrderDependency: 10 AnySetup *EFDuplex
*DefaultEFDuplex: DuplexNoTumble
*EFDuplex None/Off: ""
*EFDuplex DuplexNoTumble/Long Edge: ""
*EFDuplex DuplexTumble/Short Edge: ""
*CloseUI: *EFDuplex
)PPD";

// Writes choices as "name=code", so that comparing one list checks names, codes, order and number
// together, and a failure prints readable text.
std::vector<std::string> Names(const std::vector<TChoice>& choices) {
    std::vector<std::string> names;
    for (const auto& choice : choices) names.push_back(choice.name + "=" + std::to_string(choice.code));
    return names;
}

}  // namespace

TEST(PrinterCapabilities, FromAPpd) {
    kalv::test::TTempDir dir;
    kalv::test::WriteFile(dir / "label.ppd", kLabelPrinterPpd);
    const TPrinterCapabilities caps = ReadPpdCapabilities((dir / "label.ppd").string());
    EXPECT_TRUE(caps.fromPpd);
    EXPECT_EQ(caps.manufacturer, "Acme Labels");

    // Papers have a type of their own with sizes and margins, so Names, which takes TChoice,
    // cannot list them.
    std::vector<std::string> papers;
    for (const auto& paper : caps.papers) papers.push_back(paper.name + "=" + std::to_string(paper.code));
    // A6 has a known code, 70. The other two listed sizes have none and are numbered from 257 in
    // PPD order, without A6 using up a number. Custom has the fixed code 256 and comes last.
    // A6.Borderless has no text in the PPD, so its name is made from the keyword, with the dot
    // turned into a space.
    const std::vector<std::string> expectedPapers{"4 x 6\"=257", "A6=70", "A6 Borderless=258", "Custom=256"};
    EXPECT_EQ(papers, expectedPapers);
    // Defaults are kept as PPD keywords, not as shown names, so they can be looked up with
    // FindPaper.
    EXPECT_EQ(caps.defaultPaper, "w288h432");
    const TPaperChoice* label = caps.FindPaper("w288h432");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->widthPt, 288);
    // 288 points are 4 inches, or 101.6 mm, which makes 10160 hundredths of a millimetre.
    EXPECT_EQ(label->width, 10160);
    EXPECT_EQ(label->left, 318);  // 9 points
    // The PPD measures its imageable area from the bottom edge: the upper limit is 423 on a page
    // 432 high, which leaves 9 points at the top. 9 / 72 x 2540 = 317.5, rounded up to 318.
    EXPECT_EQ(label->top, 318);
    EXPECT_TRUE(caps.FindPaper("Custom")->custom);

    // Trays are numbered separately from papers, so Roll, which has no known code, starts again at
    // 257. Manual and LargeCapacity have no text in the PPD and get both a friendly name and a
    // known code.
    const std::vector<std::string> expectedTrays{"Label Roll=257", "Manual Feed=4", "Large Capacity Tray=11"};
    EXPECT_EQ(Names(caps.trays), expectedTrays);
    EXPECT_EQ(caps.defaultTray, "Roll");
    // Two choices with one text stay apart by their keyword.
    const std::vector<std::string> expectedTypes{"Direct Thermal=257", "Direct Thermal (Transfer)=258",
                                                 "Transparency=2"};
    // The first of the equal texts stays as it is, and the later one has its keyword added in
    // brackets. Transparency is a known type with code 2 and takes no number from the run that
    // starts at 257.
    EXPECT_EQ(Names(caps.mediaTypes), expectedTypes);

    // The option's own name is kept along with its keywords, since this printer calls it EFDuplex
    // and not Duplex.
    EXPECT_EQ(caps.duplexOption, "EFDuplex");
    EXPECT_EQ(caps.simplexKeyword, "None");
    EXPECT_EQ(caps.longEdgeKeyword, "DuplexNoTumble");
    EXPECT_EQ(caps.shortEdgeKeyword, "DuplexTumble");
    // NoTumble means turning on the long edge, so DefaultEFDuplex becomes doDuplexLongEdge.
    EXPECT_EQ(caps.defaultDuplex, TDuplexOption::doDuplexLongEdge);
    // 1200x600dpi gives the horizontal resolution first.
    EXPECT_EQ(caps.xdpi, 1200);
    EXPECT_EQ(caps.ydpi, 600);
}

TEST(PrinterCapabilities, AFileThatIsNoPpdIsAnError) {
    kalv::test::TTempDir dir;
    // The text lacks the *PPD-Adobe line that a PPD starts with. Reading it must throw rather than
    // return empty capabilities.
    kalv::test::WriteFile(dir / "broken.ppd", "not a PPD\n");
    EXPECT_THROW(ReadPpdCapabilities((dir / "broken.ppd").string()), EPrinter);
}

TEST(PrinterCapabilities, FromIppAttributesWithCustomSizes) {
    cups::TIpp attributes(ippNew());
    // The custom_min and custom_max keywords are the limits of a size range, not papers. Together
    // they become the single Custom entry.
    const char* media[] = {"iso_a4_210x297mm", "custom_min_25.4x25.4mm", "custom_max_215.9x355.6mm", "na_letter_8.5x11in"};
    // The count is passed by hand here and in the calls below. It must match the array, because
    // CUPS reads that many pointers.
    ippAddStrings(attributes.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-supported", 4, nullptr, media);
    ippAddString(attributes.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-default", nullptr, "iso_a4_210x297mm");
    const char* sources[] = {"tray-1", "manual", "main"};
    ippAddStrings(attributes.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-source-supported", 3, nullptr, sources);
    const char* sides[] = {"one-sided"};
    ippAddStrings(attributes.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "sides-supported", 1, nullptr, sides);
    ippAddResolution(attributes.get(), IPP_TAG_PRINTER, "printer-resolution-default", IPP_RES_PER_CM, 118, 118);

    const TPrinterCapabilities caps = ReadIppCapabilities(attributes.get());
    std::vector<std::string> papers;
    for (const auto& paper : caps.papers) papers.push_back(paper.name + "=" + std::to_string(paper.code));
    // Four keywords yield three papers: A4 and Letter keep their order, and Custom moves to the
    // end although its limits stood between them.
    EXPECT_EQ(papers, (std::vector<std::string>{"A4=9", "Letter=1", "Custom=256"}));
    EXPECT_EQ(Names(caps.trays), (std::vector<std::string>{"Tray 1=257", "Manual Feed=4", "Main Tray=1"}));
    EXPECT_EQ(caps.defaultTray, "");
    EXPECT_TRUE(caps.mediaTypes.empty());
    EXPECT_EQ(caps.simplexKeyword, "one-sided");
    // With one-sided as the sole value of sides-supported, the long edge keyword stays empty,
    // which shows that the queue cannot print that way.
    EXPECT_EQ(caps.longEdgeKeyword, "");
    // 118 x 2.54 = 299.72, rounded to 300 dots per inch.
    EXPECT_EQ(caps.xdpi, 300);  // 118 dots per centimetre
}

// A media collection of `source` (none when empty) and a size.
void AddMediaCol(ipp_t* attributes, ipp_attribute_t*& list, const char* name, const char* source, int x, int y) {
    // CUPS counts references to collections: adding one to another message keeps it alive, so both
    // can be released here when the function returns.
    cups::TIpp col(ippNew());
    cups::TIpp size(ippNew());
    // Members of a collection carry IPP_TAG_ZERO, since the group is set on the outer attribute
    // that holds the collection.
    ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", x);
    ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", y);
    ippAddCollection(col.get(), IPP_TAG_ZERO, "media-size", size.get());
    if (*source) ippAddString(col.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, source);
    // A null `list` means the attribute does not exist yet, so the first call creates it. Later
    // calls write at index ippGetCount, one past the last value, which extends it. CUPS may move
    // the attribute as it grows and then updates the pointer, hence the reference parameter. Use a
    // separate variable, starting at null, for each attribute name.
    if (!list)
        list = ippAddCollection(attributes, IPP_TAG_PRINTER, name, col.get());
    else
        ippSetCollection(attributes, &list, ippGetCount(list), col.get());
}

TEST(PrinterCapabilities, WhatTheTraysHold) {
    cups::TIpp attributes(ippNew());
    ipp_attribute_t* database = nullptr;
    AddMediaCol(attributes.get(), database, "media-col-database", "manual", 21000, 29700);
    AddMediaCol(attributes.get(), database, "media-col-database", "", 14800, 21000);
    // Without what is ready, the database's entries that name a tray.
    EXPECT_EQ(ReadTrayPapers(attributes.get()), (std::vector<TTrayPaper>{{"manual", 21000, 29700}}));
    ipp_attribute_t* ready = nullptr;
    // The database entries remain in the same message, so the second result shows that
    // media-col-ready replaces them: "manual" is gone, not merged in.
    AddMediaCol(attributes.get(), ready, "media-col-ready", "main", 21590, 27940);
    // An entry without a source says nothing about which tray holds it, so it is missing from the
    // expected list.
    AddMediaCol(attributes.get(), ready, "media-col-ready", "", 21000, 29700);
    AddMediaCol(attributes.get(), ready, "media-col-ready", "photo", 10160, 15240);
    EXPECT_EQ(ReadTrayPapers(attributes.get()),
              (std::vector<TTrayPaper>{{"main", 21590, 27940}, {"photo", 10160, 15240}}));

    struct TCase {
        const char* trayName;
        const char* source;
        bool same;
    };
    // The tray name may be spelled as a PPD keyword or as an IPP one. The whole name has to match,
    // so Tray1 is not tray-10, and two empty names do not count as the same tray.
    const TCase cases[] = {{"Main", "main", true},   {"Tray1", "tray-1", true}, {"tray-1", "tray-1", true},
                           {"Photo", "main", false}, {"Tray1", "tray-10", false}, {"", "", false}};
    for (const TCase& c : cases) EXPECT_EQ(SameTray(c.trayName, c.source), c.same) << c.trayName << " " << c.source;
}

TEST(PwgMediaNames, FriendlyNamesAndCodes) {
    // The function pointers let one table cover papers, trays and media types. A code of 0 means
    // that none is known; the readers then hand out numbers from 257, as for tray-1 above.
    struct TCase {
        const char* keyword;
        std::string (*friendly)(std::string_view);
        std::int32_t (*code)(std::string_view);
        const char* name;
        std::int32_t known;
    };
    // A name can be friendly and still have no code, as with B6. For an unknown paper the part
    // before the first underscore and the size are dropped, so oe_unheard-of_7x9in becomes
    // "Unheard of".
    const TCase cases[] = {
        {"iso_a4_210x297mm", FriendlyPaperName, KnownPaperCode, "A4", 9},
        {"na_letter_8.5x11in", FriendlyPaperName, KnownPaperCode, "Letter", 1},
        {"iso_a5_148x210mm", FriendlyPaperName, KnownPaperCode, "A5", 11},
        {"iso_b6_125x176mm", FriendlyPaperName, KnownPaperCode, "B6", 0},
        {"oe_unheard-of_7x9in", FriendlyPaperName, KnownPaperCode, "Unheard of", 0},
        {"roll-paper", FriendlyPaperName, KnownPaperCode, "Roll paper", 0},
        {"manual", FriendlyTrayName, KnownTrayCode, "Manual Feed", 4},
        {"auto", FriendlyTrayName, KnownTrayCode, "Automatic", 7},
        {"tray-3", FriendlyTrayName, KnownTrayCode, "Tray 3", 0},
        {"stationery", FriendlyMediaTypeName, KnownMediaTypeCode, "Plain Paper", 1},
        {"photographic-glossy", FriendlyMediaTypeName, KnownMediaTypeCode, "Glossy Photo Paper", 3},
        {"tab-stock", FriendlyMediaTypeName, KnownMediaTypeCode, "Tab stock", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        EXPECT_EQ(c.friendly(c.keyword), c.name);
        EXPECT_EQ(c.code(c.keyword), c.known);
    }
    // A hyphen goes before a capital inside the word but not before the first letter, and
    // everything is made lower case. The result has the form of the IPP keywords in the table
    // above.
    EXPECT_EQ(PpdKeywordToIpp("PhotographicGlossy"), "photographic-glossy");
    EXPECT_EQ(PpdKeywordToIpp("Main"), "main");
}

TEST(PrinterCapabilities, ResolutionTexts) {
    struct TCase {
        const char* text;
        bool ok;
        int x, y;
    };
    // A single number stands for both directions. Dots per centimetre are refused here, not
    // converted, unlike the IPP resolution above, which comes with a unit of its own.
    for (const auto& c : {TCase{"600dpi", true, 600, 600}, TCase{"1200x600dpi", true, 1200, 600},
                          TCase{"300dpcm", false, 0, 0}, TCase{"", false, 0, 0}, TCase{"-5dpi", false, 0, 0}}) {
        SCOPED_TRACE(c.text);
        // Both start at 0 and the refused texts expect 0, so a failed parse must not leave a
        // half-read value such as 300 or -5 behind.
        int x = 0, y = 0;
        EXPECT_EQ(ParseResolution(c.text, x, y), c.ok);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}
