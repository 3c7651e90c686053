// The spooler target of an installed printer named by the page, with the
// page's paper, tray, media type, duplex and trays per page.
#pragma once

#include "jobs/ClientPrintPrinterParser.h"

#include <string_view>
#include <vector>

namespace kalv {

inline constexpr std::string_view kInvalidValues = "Invalid values";
// The number is the element's place in the list, counted from 0.
inline constexpr std::string_view kPageTrayPageNotPositive = "page_trays[%d]: \"page\" must be a positive integer (1-based)";
// Takes the index first and the count second, both as int, like the tray message below;
// FormatIndexMessage relies on that order.
inline constexpr std::string_view kPaperIndexOutOfRange = "Paper index %d is out of range (supported papers count: %d)";
inline constexpr std::string_view kTrayIndexOutOfRange = "Tray index %d is out of range (supported bins count: %d)";
inline constexpr std::string_view kRawDataType = "RAW";
inline constexpr std::string_view kXpsPassDataType = "XPS_PASS";

// Create must run before Print, which reads only what Create stored. The accessors return the
// header's values, not what the printer finally accepted.
class TInstalledPrinter : public TClientPrintPrinterParser {
public:
    void Create(const boost::json::object& header) override;
    void Print(TPrintTargetFile& file, TPrinter& printer) override;
    bool IsPortTarget() const override { return false; }

    // The header's "name" (Name() is the printer actually used).
    const std::string& PrinterName() const { return printerName_; }
    const std::string& TrayName() const { return trayName_; }
    std::int32_t TrayIndex() const { return trayIndex_; }
    const std::string& PaperName() const { return paperName_; }
    std::int32_t PaperIndex() const { return paperIndex_; }
    bool UseDefaultIfNotExist() const { return useDefaultIfNotExist_; }
    std::int32_t Duplex() const { return duplex_; }
    bool AutoDetectRawModeDataType() const { return autoDetectRawModeDataType_; }
    std::int32_t DriverModel() const { return driverModel_; }
    const std::string& MediaType() const { return mediaType_; }
    const std::vector<TRequestedPageTray>& PageTrays() const { return pageTrays_; }
    bool AutoTrayByPageSize() const { return autoTrayByPageSize_; }

private:
    void SelectPrinter(TPrinter& printer);
    void SelectPaper(TPrinter& printer, TPrintTargetFile& file);
    void SelectTray(TPrinter& printer);
    std::string RawDataType(TPrinter& printer) const;

    std::string printerName_;
    std::string trayName_;
    // Negative means no index was given, and then trayName_ is looked at; paperIndex_ and
    // paperName_ work the same way.
    std::int32_t trayIndex_ = -1;
    std::string paperName_;
    std::int32_t paperIndex_ = -1;
    // Also lets a bad paper or tray index pass without stopping the job.
    bool useDefaultIfNotExist_ = false;
    std::int32_t duplex_ = 0;
    bool autoDetectRawModeDataType_ = false;
    // Only the value 4 makes a difference: it selects kXpsPassDataType.
    std::int32_t driverModel_ = 0;
    // Empty leaves the printer's media type untouched.
    std::string mediaType_;
    // Each entry has a page of at least 1, checked in Create. The order is that of the header, and
    // duplicates are kept.
    std::vector<TRequestedPageTray> pageTrays_;
    bool autoTrayByPageSize_ = false;
};

}  // namespace kalv
