// What a CUPS queue offers: papers with their geometry, trays, media types,
// duplex and resolution, read from the queue's PPD when it has one (names are
// the PPD's choice texts) or else from its IPP attributes (names from our
// table of IPP keywords). Codes are given here, in list order, so they stay the
// same for a printer as long as its offer does not change.
#pragma once

#include "printer/OstPrinters.h"

#include <cups/cups.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

// One paper, tray or media type: the name pages see, our code and the print
// system's keyword (PPD choice or IPP keyword).
struct TChoice {
    std::string name;
    std::int32_t code = 0;
    std::string keyword;
};

struct TPaperChoice : TChoice {
    // In hundredths of a millimetre, as IPP gives them.
    std::int32_t width = 0, length = 0;
    std::int32_t left = 0, bottom = 0, right = 0, top = 0;  // margins
    // The size in points as the PPD states it (PDF pages are made this size).
    double widthPt = 0, lengthPt = 0;
    bool custom = false;  // the entry for sizes of the page's choosing
};

struct TPrinterCapabilities {
    bool fromPpd = false;
    std::vector<TPaperChoice> papers;
    std::string defaultPaper;  // keyword
    std::vector<TChoice> trays;
    std::string defaultTray;
    std::vector<TChoice> mediaTypes;
    std::string defaultMediaType;
    // The option that chooses duplex ("Duplex" or another PPD option, "sides"
    // for IPP) and its keywords; an empty keyword is not offered.
    std::string duplexOption;
    std::string simplexKeyword, longEdgeKeyword, shortEdgeKeyword;
    TDuplexOption defaultDuplex = TDuplexOption::doSimplex;
    int xdpi = 0, ydpi = 0;  // 0 when the queue does not say
    std::string manufacturer;

    const TPaperChoice* FindPaper(const std::string& keyword) const;
};

// Throws EPrinter when the file is not a readable PPD.
TPrinterCapabilities ReadPpdCapabilities(const std::string& ppdPath);
// From a Get-Printer-Attributes response.
TPrinterCapabilities ReadIppCapabilities(ipp_t* attributes);
// The attributes ReadIppCapabilities reads, for the request.
const std::vector<const char*>& IppCapabilityAttributes();

// A tray and the size of the paper in it, in hundredths of a millimetre.
struct TTrayPaper {
    std::string source;  // the IPP media-source keyword
    std::int32_t width = 0, length = 0;
    bool operator==(const TTrayPaper&) const = default;
};

// The papers the trays hold, from a Get-Printer-Attributes response:
// "media-col-ready", else the "media-col-database" entries that name a tray.
// Entries without a tray or a size are left out.
std::vector<TTrayPaper> ReadTrayPapers(ipp_t* attributes);
// What ReadTrayPapers reads, for the request.
const std::vector<const char*>& TrayPaperAttributes();

// A printer's tray name (an IPP keyword or a PPD InputSlot choice) and an IPP
// media-source keyword name the same tray: "tray-1" is the PPD's "Tray1".
bool SameTray(std::string_view trayName, std::string_view source);

// "600dpi" or "600x300dpi"; false for anything else.
bool ParseResolution(const std::string& text, int& xdpi, int& ydpi);

}  // namespace kalv
