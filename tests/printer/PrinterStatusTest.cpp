// The one reading of CUPS printer states and facts in the spooler's terms.
#include "printer/PrinterStatus.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalv {
namespace {

// Checks how CUPS printer states, reason keywords, device URIs and driver names are turned into
// the spooler's terms. The first test sends a state and its reasons through PrinterStatusFromCups
// and compares the resulting bits as text. The others check the yes-or-no questions asked of those
// bits and of a queue's type, driver and device. The functions work on plain values, so no
// scheduler is needed.
TEST(PrinterStatus, CupsStatesAndReasonsBecomeTheSpoolersBits) {
    struct TCase {
        int state;
        std::vector<std::string> reasons;
        const char* text;
    };
    // State and reasons add up: stopped with "media-jam-error" gives PAPER_JAM,PAUSED. An unknown
    // reason counts by its ending, so "other-error" becomes ERROR while "other-warning" sets
    // nothing.
    const TCase cases[] = {
        {IPP_PSTATE_IDLE, {"none"}, ""},
        {IPP_PSTATE_STOPPED, {"paused"}, "PAUSED"},
        {IPP_PSTATE_PROCESSING, {}, "PRINTING"},
        // The printer waits for paper: paper out, as the job watcher has it.
        {IPP_PSTATE_IDLE, {"media-needed-error"}, "PAPER_OUT"},
        {IPP_PSTATE_IDLE, {"media-needed"}, "PAPER_OUT"},
        {IPP_PSTATE_IDLE, {"media-empty-error", "toner-low-warning"}, "PAPER_OUT,TONER_LOW"},
        {IPP_PSTATE_IDLE, {"input-tray-missing-error"}, "PAPER_PROBLEM"},
        // A reason with a bit of its own is not also a general error.
        {IPP_PSTATE_STOPPED, {"media-jam-error"}, "PAPER_JAM,PAUSED"},
        {IPP_PSTATE_IDLE, {"other-error"}, "ERROR"},
        {IPP_PSTATE_IDLE, {"other-warning"}, ""},
        {IPP_PSTATE_IDLE, {"connecting-to-device"}, "WAITING"},
        {IPP_PSTATE_IDLE, {"shutdown"}, "NOT_AVAILABLE"},
        {IPP_PSTATE_IDLE, {"offline-report"}, "OFFLINE"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PrinterStatusText(PrinterStatusFromCups(c.state, c.reasons)), c.text);
    }
}

TEST(PrinterStatus, OfflineUnavailableOrUnknownIsNotConnected) {
    EXPECT_TRUE(IsPrinterConnected(0));
    EXPECT_TRUE(IsPrinterConnected(kPrinterStatusPaperOut | kPrinterStatusWaiting | kPrinterStatusError));
    // Each bit is joined with paused, so the answer must come from testing the bit, not from
    // comparing the whole value.
    for (const std::uint32_t bit : {kPrinterStatusOffline, kPrinterStatusNotAvailable, kPrinterStatusServerUnknown})
        EXPECT_FALSE(IsPrinterConnected(bit | kPrinterStatusPaused)) << bit;
}

TEST(PrinterStatus, FactsFromTheDeviceTypeAndDriver) {
    for (const char* uri : {"ipp://printer/ipp/print", "ipps://printer", "usb://HP/LaserJet",
                            "dnssd://Lobby._ipp._tcp.local/", "implicitclass://x/"})
        EXPECT_TRUE(IsBidirectionalDevice(uri)) << uri;
    // The scheme is matched in lower case only, so "IPP:x" does not count.
    for (const char* uri : {"socket://10.0.0.5:9100", "lpd://host/q", "file:/dev/null", "", "IPP:x"})
        EXPECT_FALSE(IsBidirectionalDevice(uri)) << uri;

    // The type flag, the driver name in any case, or the shrfax: scheme is enough by itself; "fax"
    // in a host name is not.
    EXPECT_TRUE(IsFaxPrinter(CUPS_PRINTER_FAX, "", ""));
    EXPECT_TRUE(IsFaxPrinter(0, "Generic FAX Driver", "socket://x"));
    EXPECT_TRUE(IsFaxPrinter(0, "", "shrfax:"));
    EXPECT_FALSE(IsFaxPrinter(0, "HP LaserJet", "socket://fax.example:9100/x"));

    EXPECT_TRUE(IsRawQueue("Local Raw Printer"));
    // The raw driver's name must match in full, not just at its start.
    EXPECT_FALSE(IsRawQueue("Local Raw Printer 2"));
}

}  // namespace
}  // namespace kalv
