// The per-printer record of the printer list. On Linux it holds one CUPS queue:
// what cupsGetDests2 tells about it and the destination's info and
// capabilities (both shared through the process's queue cache), and the
// working settings of the next document — the role the printer's working
// DEVMODE has on Windows.
#pragma once

#include "printer/OstPrinters.h"
#include "printer/PrinterCapabilities.h"

#include <cups/cups.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kalv {

// The settings a document is printed with. Paper, tray and media type are the
// capability keywords; empty means the queue's own default.
struct TPrintSettings {
    std::string paper;
    std::int32_t customWidth = 0;   // tenths of a millimetre, for the custom paper entry
    std::int32_t customLength = 0;
    std::string tray;
    std::string mediaType;
    int copies = 1;
    int orientation = kPortrait;
    TDuplexOption duplex = TDuplexOption::doDefault;
};

struct TDestDeleter {
    void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
struct TDestInfoDeleter {
    void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};

// What the printer list tells about a queue, with a copy of its destination.
// Shared read-only between printer objects: libcups takes the destination as
// non-const but only reads it.
struct TQueueListing {
    std::string name;
    std::string info;
    std::string location;
    std::string makeAndModel;  // printer-make-and-model
    std::string deviceUri;
    std::uint32_t printerType = 0;  // CUPS_PRINTER_* bits
    // A queue CUPS made for a printer found on the network, removed when idle.
    bool temporary = false;
    bool isDefault = false;
    std::unique_ptr<cups_dest_t, TDestDeleter> dest;
};

// What selecting a queue looks up: the destination's info (which every job of
// the queue is created with) and its capabilities. Shared read-only as well:
// jobs only read the info, and nothing here is a document's setting.
struct TQueueDetails {
    std::unique_ptr<cups_dinfo_t, TDestInfoDeleter> destInfo;
    TPrinterCapabilities capabilities;
};

// A queue of this machine's own: not another server's (remote), not found on
// the network (discovered), not a temporary queue made for such a printer.
bool IsLocalQueue(const TQueueListing& queue);

std::shared_ptr<const TQueueListing> MakeQueueListing(const cups_dest_t& dest);
// Asks the scheduler; throws EPrinter when the queue cannot be looked up.
std::shared_ptr<const TQueueDetails> LookUpQueueDetails(http_t* http, const TQueueListing& queue);

class TPrinterDevice {
public:
    explicit TPrinterDevice(std::shared_ptr<const TQueueListing> queue);

    const std::string& Name() const { return queue_->name; }
    const std::string& Driver() const { return queue_->makeAndModel; }
    const std::string& Port() const { return queue_->deviceUri; }  // device-uri
    const std::string& Info() const { return queue_->info; }
    const std::string& Location() const { return queue_->location; }
    bool IsDefault() const { return queue_->isDefault; }
    std::uint32_t PrinterType() const { return queue_->printerType; }  // CUPS_PRINTER_* bits
    bool IsLocal() const { return IsLocalQueue(*queue_); }

    cups_dest_t* Dest() const { return queue_->dest.get(); }
    // Taken from the process's queue cache on first use and kept by this
    // printer object: every job it runs reuses them.
    cups_dinfo_t* DestInfo(http_t* http) { return Details(http).destInfo.get(); }
    // The PPD's offer when the queue has one, else its IPP attributes.
    const TPrinterCapabilities& Capabilities(http_t* http) { return Details(http).capabilities; }

    // The working settings, this printer object's own; Reset starts again
    // from the queue's defaults.
    TPrintSettings& Settings() { return settings_; }
    void ResetSettings();

private:
    const TQueueDetails& Details(http_t* http);

    std::shared_ptr<const TQueueListing> queue_;
    std::shared_ptr<const TQueueDetails> details_;
    TPrintSettings settings_;
};

// A destination option as text; empty when absent.
std::string DestOption(const cups_dest_t& dest, const char* name);

}  // namespace kalv
