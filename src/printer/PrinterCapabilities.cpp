/*
 * Builds one description of a printer's choices from either a PPD or an IPP response. Both readers
 * work alike: they gather keywords and names, fill in paper geometry, let AssignCodes number every
 * choice whose code is still 0, and then make the shown names unique. Defaults are kept as
 * keywords, so renaming a choice does not cut it off from its default. Results hold copies of the
 * CUPS data, which lets the PPD be closed as soon as it is read. What the trays hold is read
 * separately, from its own list of attributes.
 */
#include "printer/PrinterCapabilities.h"

#include "printer/CupsIpp.h"
#include "printer/PwgMediaNames.h"

// The PPD interface is marked deprecated in favour of IPP-only drivers, but
// queues with driver PPDs are what Debian's CUPS runs, and their choice texts
// are what users know their papers and trays by.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/ppd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

namespace kalv {

namespace {

// Lets unique_ptr close the PPD, also when an exception ends the reading early.
struct TPpdCloser {
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};

// Known codes where still free, our own numbers for the rest, in list order.
template <typename T>
void AssignCodes(std::vector<T>& choices, std::int32_t (*known)(std::string_view), bool ppdKeywords) {
    // Codes set beforehand, such as the custom paper's, are reserved before any are given out, so
    // an earlier entry cannot take them.
    std::set<std::int32_t> used;
    for (auto& choice : choices)
        if (choice.code != 0) used.insert(choice.code);
    std::int32_t next = kFirstOwnCode;
    for (auto& choice : choices) {
        if (choice.code != 0) continue;
        // The lookup gives 0 for a keyword it has no code for.
        std::int32_t code = known(ppdKeywords ? PpdKeywordToIpp(choice.keyword) : choice.keyword);
        // When two keywords share a known code, the first in the list keeps it and the second gets
        // a free number from kFirstOwnCode up. The number just given is not stepped over here;
        // inserting it into the used set makes the next search pass it.
        if (code == 0 || used.count(code)) {
            while (used.count(next)) ++next;
            code = next;
        }
        used.insert(code);
        choice.code = code;
    }
}

// Two keywords with the same shown name would be indistinguishable to a page.
template <typename T>
void MakeNamesUnique(std::vector<T>& choices) {
    // Each name is compared with those before it, so the first holder keeps the plain name. If
    // "A4" and "A4.Fullbleed" are both shown as "A4", the second becomes "A4 (A4.Fullbleed)".
    for (std::size_t i = 0; i < choices.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (SameTextIgnoringCase(choices[i].name, choices[j].name)) {
                choices[i].name += " (" + choices[i].keyword + ")";
                break;
            }
}

// An inch is 72 points or 2540 hundredths of a millimetre: 612 points give 21590, and 595 points
// give 20990.28, rounded to 20990.
std::int32_t PointsToHundredthsMm(double points) { return static_cast<std::int32_t>(std::lround(points * 2540.0 / 72.0)); }

// A PPD choice without a text of its own has the keyword as its text.
bool HasOwnText(const ppd_choice_t& choice) { return choice.text[0] && std::strcmp(choice.text, choice.choice) != 0; }

// Goes from the PPD name through the PWG name to the code; 0 makes AssignCodes choose a number of
// our own. The copy is needed because a string_view need not end in the zero that CUPS expects.
std::int32_t PaperCodeOfPpdKeyword(std::string_view keyword) {
    const std::string ppdName(keyword);
    pwg_media_t* media = pwgMediaForPPD(ppdName.c_str());
    return media ? KnownPaperCode(media->pwg) : 0;
}

// The part before the dot is looked up alone and the variant is put back afterwards:
// "A4.Borderless" becomes the friendly name of "A4" plus " Borderless". A base name CUPS does not
// know is shown as it is.
std::string PpdPaperFallbackName(const std::string& keyword) {
    std::string base = keyword, suffix;
    if (auto dot = keyword.find('.'); dot != std::string::npos) {
        base = keyword.substr(0, dot);
        suffix = " " + keyword.substr(dot + 1);  // "Borderless", "Fullbleed"
    }
    pwg_media_t* media = pwgMediaForPPD(base.c_str());
    return (media ? FriendlyPaperName(media->pwg) : base) + suffix;
}

// Works on a lower-cased copy, since PPDs differ in how they write these keywords. doDefault here
// means that the keyword was not recognised.
TDuplexOption ClassifyDuplexChoice(std::string choice) {
    for (char& c : choice) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Must come before the "tumble" test: "DuplexNoTumble" contains "tumble" too and would
    // otherwise be taken for short edge.
    if (choice.find("notumble") != std::string::npos || choice.find("longedge") != std::string::npos)
        return TDuplexOption::doDuplexLongEdge;
    if (choice.find("tumble") != std::string::npos || choice.find("shortedge") != std::string::npos)
        return TDuplexOption::doDuplexShortEdge;
    if (choice == "none" || choice == "off" || choice == "false" || choice == "simplex") return TDuplexOption::doSimplex;
    return TDuplexOption::doDefault;
}

// The first of these options present in the PPD decides alone. With none present, caps keeps its
// initial state: no duplex option and a simplex default.
void ReadPpdDuplex(ppd_file_t* ppd, TPrinterCapabilities& caps) {
    for (const char* name : {"Duplex", "EFDuplex", "ARDuplex", "KD03Duplex", "JCLDuplex"}) {
        ppd_option_t* option = ppdFindOption(ppd, name);
        if (!option) continue;
        caps.duplexOption = name;
        for (int i = 0; i < option->num_choices; ++i) {
            const std::string keyword = option->choices[i].choice;
            switch (ClassifyDuplexChoice(keyword)) {
                case TDuplexOption::doSimplex: caps.simplexKeyword = keyword; break;
                case TDuplexOption::doDuplexLongEdge: caps.longEdgeKeyword = keyword; break;
                case TDuplexOption::doDuplexShortEdge: caps.shortEdgeKeyword = keyword; break;
                // An unrecognised choice is passed over, so its keyword is not offered.
                case TDuplexOption::doDefault: break;
            }
        }
        // A default that cannot be classified counts as simplex, so doDefault never reaches the
        // capabilities.
        const TDuplexOption byDefault = ClassifyDuplexChoice(option->defchoice);
        caps.defaultDuplex = byDefault == TDuplexOption::doDefault ? TDuplexOption::doSimplex : byDefault;
        return;
    }
}

// Codes stay 0 for AssignCodes to fill in. Without the option the list is empty and defaultKeyword
// is left untouched.
template <typename T>
std::vector<T> ReadPpdChoices(ppd_file_t* ppd, const char* optionName, std::string& defaultKeyword,
                              std::string (*fallbackName)(const std::string&)) {
    std::vector<T> choices;
    ppd_option_t* option = ppdFindOption(ppd, optionName);
    if (!option) return choices;
    defaultKeyword = option->defchoice;
    for (int i = 0; i < option->num_choices; ++i) {
        const ppd_choice_t& choice = option->choices[i];
        T entry;
        entry.keyword = choice.choice;
        entry.name = HasOwnText(choice) ? choice.text : fallbackName(entry.keyword);
        choices.push_back(std::move(entry));
    }
    return choices;
}

std::string TrayFallbackName(const std::string& keyword) { return FriendlyTrayName(PpdKeywordToIpp(keyword)); }
std::string MediaTypeFallbackName(const std::string& keyword) { return FriendlyMediaTypeName(PpdKeywordToIpp(keyword)); }

}  // namespace

// The pointer leads into papers, so it holds only while that vector is unchanged and this object
// lives.
const TPaperChoice* TPrinterCapabilities::FindPaper(const std::string& keyword) const {
    for (const auto& paper : papers)
        if (paper.keyword == keyword) return &paper;
    return nullptr;
}

// xdpi and ydpi are written only on success, so a caller's earlier values survive a text that does
// not parse.
bool ParseResolution(const std::string& text, int& xdpi, int& ydpi) {
    int x = 0, y = 0;
    char unit[8] = {};
    // For "600dpi" this pattern stops at the missing "x", and the single-number pattern below then
    // sets both axes to 600. The width of 7 leaves room in unit for the closing zero.
    if (std::sscanf(text.c_str(), "%dx%d%7s", &x, &y, unit) == 3 && std::strcmp(unit, "dpi") == 0) {
    } else if (std::sscanf(text.c_str(), "%d%7s", &x, unit) == 2 && std::strcmp(unit, "dpi") == 0) {
        y = x;
    } else {
        return false;
    }
    if (x <= 0 || y <= 0) return false;
    xdpi = x;
    ydpi = y;
    return true;
}

TPrinterCapabilities ReadPpdCapabilities(const std::string& ppdPath) {
    std::unique_ptr<ppd_file_t, TPpdCloser> ppd(ppdOpenFile(ppdPath.c_str()));
    if (!ppd) {
        int line = 0;
        throw EPrinter(std::string("Unable to read the printer's PPD: ") + ppdErrorString(ppdLastError(&line)));
    }
    // Has to precede the reading of choices, because it replaces their texts in place with those
    // of the current locale.
    ppdLocalize(ppd.get());
    TPrinterCapabilities caps;
    caps.fromPpd = true;
    if (ppd->manufacturer) caps.manufacturer = ppd->manufacturer;

    caps.papers = ReadPpdChoices<TPaperChoice>(ppd.get(), "PageSize", caps.defaultPaper, PpdPaperFallbackName);
    for (auto& paper : caps.papers) {
        // The custom entry has no fixed size, so its geometry stays 0; its code is set here so
        // that AssignCodes leaves it alone.
        if (paper.keyword == "Custom") {
            paper.custom = true;
            paper.code = kCustomPaperCode;
        } else if (ppd_size_t* size = ppdPageSize(ppd.get(), paper.keyword.c_str())) {
            paper.widthPt = size->width;
            paper.lengthPt = size->length;
            paper.width = PointsToHundredthsMm(size->width);
            paper.length = PointsToHundredthsMm(size->length);
            paper.left = PointsToHundredthsMm(size->left);
            paper.bottom = PointsToHundredthsMm(size->bottom);
            // A PPD measures all four edges of the printable area from the lower left corner,
            // while we keep margins. A width of 595 with a right edge at 577 leaves 18 points, or
            // 635.
            paper.right = PointsToHundredthsMm(size->width - size->right);
            paper.top = PointsToHundredthsMm(size->length - size->top);
        }
    }
    // Passes false because PaperCodeOfPpdKeyword needs the PPD's own keyword; trays and media
    // types are translated to IPP keywords first.
    AssignCodes(caps.papers, PaperCodeOfPpdKeyword, false);
    caps.trays = ReadPpdChoices<TChoice>(ppd.get(), "InputSlot", caps.defaultTray, TrayFallbackName);
    AssignCodes(caps.trays, KnownTrayCode, true);
    caps.mediaTypes = ReadPpdChoices<TChoice>(ppd.get(), "MediaType", caps.defaultMediaType, MediaTypeFallbackName);
    AssignCodes(caps.mediaTypes, KnownMediaTypeCode, true);
    MakeNamesUnique(caps.papers);
    MakeNamesUnique(caps.trays);
    MakeNamesUnique(caps.mediaTypes);
    ReadPpdDuplex(ppd.get(), caps);

    // A missing or unreadable value leaves both resolutions at 0.
    if (ppd_attr_t* attr = ppdFindAttr(ppd.get(), "DefaultResolution", nullptr); attr && attr->value)
        ParseResolution(attr->value, caps.xdpi, caps.ydpi);
    return caps;
}

// --- IPP attributes ---

namespace {

// The collection returned still belongs to the response and must not be freed. Null when no entry
// names this size.
ipp_t* FindMediaCol(ipp_t* attributes, const std::string& sizeName) {
    ipp_attribute_t* database = ippFindAttribute(attributes, "media-col-database", IPP_TAG_BEGIN_COLLECTION);
    for (int i = 0, n = database ? ippGetCount(database) : 0; i < n; ++i) {
        ipp_t* col = ippGetCollection(database, i);
        if (cups::GetString(col, "media-size-name") == sizeName) return col;
    }
    return nullptr;
}

std::string MediaColMember(ipp_t* attributes, const char* member) {
    ipp_attribute_t* col = ippFindAttribute(attributes, "media-col-default", IPP_TAG_BEGIN_COLLECTION);
    return col ? cups::GetString(ippGetCollection(col, 0), member) : std::string();
}

template <typename T>
std::vector<T> ReadKeywords(ipp_t* attributes, const char* name, std::string (*friendly)(std::string_view)) {
    std::vector<T> choices;
    for (const std::string& keyword : cups::GetStrings(attributes, name)) {
        T entry;
        entry.keyword = keyword;
        entry.name = friendly(keyword);
        choices.push_back(std::move(entry));
    }
    return choices;
}

}  // namespace

// Stops at the first attribute that yields a usable entry, so papers from the two sources are
// never mixed.
std::vector<TTrayPaper> ReadTrayPapers(ipp_t* attributes) {
    std::vector<TTrayPaper> found;
    for (const char* name : TrayPaperAttributes()) {
        ipp_attribute_t* list = ippFindAttribute(attributes, name, IPP_TAG_BEGIN_COLLECTION);
        for (int i = 0, n = list ? ippGetCount(list) : 0; i < n; ++i) {
            ipp_t* col = ippGetCollection(list, i);
            ipp_attribute_t* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
            // The size is a collection nested in the entry; without it both dimensions become 0
            // and the entry is dropped below.
            ipp_t* dimensions = size ? ippGetCollection(size, 0) : nullptr;
            TTrayPaper paper{cups::GetString(col, "media-source"), dimensions ? cups::GetInteger(dimensions, "x-dimension") : 0,
                             dimensions ? cups::GetInteger(dimensions, "y-dimension") : 0};
            if (!paper.source.empty() && paper.width > 0 && paper.length > 0) found.push_back(std::move(paper));
        }
        if (!found.empty()) break;
    }
    return found;
}

// The order is the order of preference in ReadTrayPapers.
const std::vector<const char*>& TrayPaperAttributes() {
    static const std::vector<const char*> kAttributes{"media-col-ready", "media-col-database"};
    return kAttributes;
}

// Compares only letters and digits, in lower case: "By-Pass Tray" and "by-pass-tray" both become
// "bypasstray". An empty source matches nothing.
bool SameTray(std::string_view trayName, std::string_view source) {
    const auto letters = [](std::string_view text) {
        std::string kept;
        for (const char c : text)
            if (std::isalnum(static_cast<unsigned char>(c))) kept += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return kept;
    };
    return !source.empty() && letters(trayName) == letters(source);
}

// An attribute newly read in ReadIppCapabilities has to be added here as well, or the request will
// not ask for it.
const std::vector<const char*>& IppCapabilityAttributes() {
    static const std::vector<const char*> kAttributes{
        "media-supported",        "media-default",      "media-col-database", "media-col-default",
        "media-source-supported", "media-type-supported", "sides-supported",  "sides-default",
        "printer-resolution-default", "printer-make-and-model"};
    return kAttributes;
}

TPrinterCapabilities ReadIppCapabilities(ipp_t* attributes) {
    TPrinterCapabilities caps;
    bool customSizes = false;
    for (const std::string& keyword : cups::GetStrings(attributes, "media-supported")) {
        // These keywords give the limits of custom sizes, not papers; however many there are, they
        // become one "Custom" entry at the end of the list.
        if (keyword.rfind("custom_min_", 0) == 0 || keyword.rfind("custom_max_", 0) == 0) {
            customSizes = true;
            continue;
        }
        TPaperChoice paper;
        paper.keyword = keyword;
        paper.name = FriendlyPaperName(keyword);
        // PWG sizes are already in hundredths of a millimetre, so only the points are computed:
        // 21000 gives about 595.28. A keyword CUPS cannot resolve keeps a size of 0.
        if (pwg_media_t* media = pwgMediaForPWG(keyword.c_str())) {
            paper.width = media->width;
            paper.length = media->length;
            paper.widthPt = media->width * 72.0 / 2540.0;
            paper.lengthPt = media->length * 72.0 / 2540.0;
        }
        // Without a matching database entry the margins stay 0.
        if (ipp_t* col = FindMediaCol(attributes, keyword)) {
            paper.left = cups::GetInteger(col, "media-left-margin");
            paper.bottom = cups::GetInteger(col, "media-bottom-margin");
            paper.right = cups::GetInteger(col, "media-right-margin");
            paper.top = cups::GetInteger(col, "media-top-margin");
        }
        caps.papers.push_back(std::move(paper));
    }
    if (customSizes) {
        TPaperChoice custom;
        custom.name = "Custom";
        custom.keyword = "custom";
        custom.code = kCustomPaperCode;
        custom.custom = true;
        caps.papers.push_back(std::move(custom));
    }
    caps.defaultPaper = cups::GetString(attributes, "media-default");
    AssignCodes(caps.papers, KnownPaperCode, false);

    caps.trays = ReadKeywords<TChoice>(attributes, "media-source-supported", FriendlyTrayName);
    // IPP states the default tray and media type only inside "media-col-default"; without it they
    // stay empty.
    caps.defaultTray = MediaColMember(attributes, "media-source");
    AssignCodes(caps.trays, KnownTrayCode, false);
    caps.mediaTypes = ReadKeywords<TChoice>(attributes, "media-type-supported", FriendlyMediaTypeName);
    caps.defaultMediaType = MediaColMember(attributes, "media-type");
    AssignCodes(caps.mediaTypes, KnownMediaTypeCode, false);
    MakeNamesUnique(caps.papers);
    MakeNamesUnique(caps.trays);
    MakeNamesUnique(caps.mediaTypes);

    for (const std::string& sides : cups::GetStrings(attributes, "sides-supported")) {
        caps.duplexOption = "sides";
        if (sides == "one-sided") caps.simplexKeyword = sides;
        if (sides == "two-sided-long-edge") caps.longEdgeKeyword = sides;
        if (sides == "two-sided-short-edge") caps.shortEdgeKeyword = sides;
    }
    const std::string sidesDefault = cups::GetString(attributes, "sides-default");
    // Anything else, a missing attribute included, counts as simplex.
    caps.defaultDuplex = sidesDefault == "two-sided-long-edge"    ? TDuplexOption::doDuplexLongEdge
                         : sidesDefault == "two-sided-short-edge" ? TDuplexOption::doDuplexShortEdge
                                                                  : TDuplexOption::doSimplex;

    if (ipp_attribute_t* resolution = ippFindAttribute(attributes, "printer-resolution-default", IPP_TAG_RESOLUTION)) {
        ipp_res_t units;
        int y = 0;
        const int x = ippGetResolution(resolution, 0, &y, &units);
        // Values that are not positive leave the resolution at 0. A printer stating 118 dots per
        // centimetre gets 299.72, rounded to 300.
        if (x > 0 && y > 0) {
            // Dots per centimetre become dots per inch.
            caps.xdpi = units == IPP_RES_PER_CM ? static_cast<int>(std::lround(x * 2.54)) : x;
            caps.ydpi = units == IPP_RES_PER_CM ? static_cast<int>(std::lround(y * 2.54)) : y;
        }
    }
    const std::string model = cups::GetString(attributes, "printer-make-and-model");
    // Takes the first word of the model; a text without a space is taken whole, as find then
    // returns npos.
    caps.manufacturer = model.substr(0, model.find(' '));
    return caps;
}

}  // namespace kalv

#pragma GCC diagnostic pop
