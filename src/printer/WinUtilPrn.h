// The per-printer record of the printer list. On Linux it holds one CUPS queue:
// what cupsGetDests2 tells about it, the destination and its info looked up
// once when the queue is first selected (kept for every job after), the queue's
// capabilities, and the working settings of the next document — the role the
// printer's working DEVMODE has on Windows.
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

class TPrinterDevice {
public:
    // Copies what the list entry tells; the destination is copied too.
    explicit TPrinterDevice(const cups_dest_t& dest);

    const std::string& Name() const { return name_; }
    const std::string& Driver() const { return makeAndModel_; }  // printer-make-and-model
    const std::string& Port() const { return deviceUri_; }       // device-uri
    const std::string& Info() const { return info_; }
    const std::string& Location() const { return location_; }
    bool IsDefault() const { return isDefault_; }
    std::uint32_t PrinterType() const { return printerType_; }  // CUPS_PRINTER_* bits

    cups_dest_t* Dest() const { return dest_.get(); }
    // Looked up on first use and kept: every job of this queue reuses it.
    cups_dinfo_t* DestInfo(http_t* http);
    // Read on first use: the PPD when the queue has one, else its IPP attributes.
    const TPrinterCapabilities& Capabilities(http_t* http);

    // The working settings; Reset starts again from the queue's defaults.
    TPrintSettings& Settings() { return settings_; }
    void ResetSettings();

private:
    std::string name_;
    std::string info_;
    std::string location_;
    std::string makeAndModel_;
    std::string deviceUri_;
    std::uint32_t printerType_ = 0;
    bool isDefault_ = false;
    std::unique_ptr<cups_dest_t, TDestDeleter> dest_;
    std::unique_ptr<cups_dinfo_t, TDestInfoDeleter> destInfo_;
    std::optional<TPrinterCapabilities> capabilities_;
    TPrintSettings settings_;
};

// A destination option as text; empty when absent.
std::string DestOption(const cups_dest_t& dest, const char* name);

}  // namespace kalv
