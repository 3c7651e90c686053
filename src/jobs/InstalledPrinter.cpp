/*
 * Reads a print job's printer settings from a JSON header and applies them to a printer before
 * sending a file to it. Create fills the fields, and Print uses them in a fixed order: the queue
 * first, then paper, tray, media type and duplex, then the job's own properties. For paper and
 * tray a non-negative index is used in place of the name. The use_default flag decides whether a
 * missing queue or a failed index stops the job.
 */
#include "jobs/InstalledPrinter.h"

#include "jobs/DefaultPrinter.h"
#include "printer/OSPrinters.h"
#include "printer/PrinterQueries.h"

#include <boost/json/array.hpp>

#include <cmath>
#include <cstdio>
#include <exception>

namespace kalv {

namespace {

// The view is copied into a string because snprintf needs a terminated format. `text` must hold
// exactly two %d, and a result beyond 159 characters is cut.
std::string FormatIndexMessage(std::string_view text, int first, int second) {
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer), std::string(text).c_str(), first, second);
    return buffer;
}

}  // namespace

void TInstalledPrinter::Create(const boost::json::object& header) {
    printerName_ = GetString(header, "name");
    trayName_ = GetString(header, "tray");
    trayIndex_ = GetInt(header, "tray_index", -1);
    paperName_ = GetString(header, "paper");
    paperIndex_ = GetInt(header, "paper_index", -1);
    useDefaultIfNotExist_ = GetBool(header, "use_default", false);
    duplex_ = GetInt(header, "duplex", 0);
    // Only the upper end is refused here; a negative value passes on purpose, since Print gives it
    // a meaning of its own.
    if (duplex_ > static_cast<int>(TDuplexOption::doDuplexShortEdge)) throw EPrinterTarget(std::string(kInvalidValues));
    autoDetectRawModeDataType_ = GetBool(header, "auto_detect_raw_mode_data_type", false);
    driverModel_ = GetInt(header, "driver_model", 0);
    mediaType_ = GetString(header, "media_type");
    autoTrayByPageSize_ = GetBool(header, "auto_tray_by_page_size", false);

    // Without this a second Create would add its rows to those of the first.
    pageTrays_.clear();
    const auto* trays = header.if_contains("page_trays");
    if (trays && trays->is_array()) {
        int index = 0;
        for (const auto& element : trays->get_array()) {
            TRequestedPageTray tray;
            if (element.is_object()) {
                const auto& item = element.get_object();
                tray.page = GetInt(item, "page", 0);
                tray.trayIndex = GetInt(item, "tray_index", -1);
                tray.trayName = GetString(item, "tray_name");
            }
            // A missing "page" reads as 0 and is refused as well. The message counts elements from
            // 0 while pages count from 1: a bad second element is reported as page_trays[1].
            if (tray.page < 1) {
                char buffer[128];
                std::snprintf(buffer, sizeof(buffer), std::string(kPageTrayPageNotPositive).c_str(), index);
                throw EPrinterTarget(buffer);
            }
            pageTrays_.push_back(std::move(tray));
            ++index;
        }
    }
}

void TInstalledPrinter::Print(TPrintTargetFile& file, TPrinter& printer) {
    // Drops a custom size left by an earlier print; SelectPaper sets one again only for a custom
    // paper name.
    file.SetCustomPaperSize(std::nullopt);
    SelectPrinter(printer);
    // Taken from the printer after selection, because the fallback may have chosen another queue
    // than the header named.
    SetName(printer.PrinterName());
    // In raw mode the paper, tray, media type and duplex settings are all left alone.
    if (!printer.RawMode()) {
        SelectPaper(printer, file);
        SelectTray(printer);
        if (!mediaType_.empty()) {
            try {
                printer.SetMediaTypeName(mediaType_);
            } catch (const std::exception&) {
                // A media type the printer does not know leaves its own.
            }
        }
        // A negative value keeps the printer's duplex setting.
        if (duplex_ >= 0) printer.SetDuplex(static_cast<TDuplexOption>(duplex_));
    }
    printer.SetCopies(Copies());
    printer.SetTitle(file.DocumentName().empty() ? file.FileName() : file.DocumentName());
    printer.SetRawDataType(RawDataType(printer));
    // Trays listed per page win; choosing trays by page size is considered only when there are
    // none.
    if (!pageTrays_.empty())
        file.SetPageTrays(pageTrays_);
    else
        file.SetTraysByPageSize(autoTrayByPageSize_);
    SetJobId(PrintFileOnPrinter(file, printer));
}

void TInstalledPrinter::SelectPrinter(TPrinter& printer) {
    // A named queue needs only itself checked, not the scheduler's every queue.
    if (auto* cups = dynamic_cast<TCupsPrinter*>(&printer); cups && printerName_ != kDefaultPrinterName)
        cups->ListForQueue(printerName_);
    // A print system that cannot be reached has no default to fall back on.
    printer.ThrowIfListFailed(printerName_);
    try {
        if (printerName_ == kDefaultPrinterName)
            printer.SetPrinterIndex(-1);
        else
            printer.SetPrinter(printerName_);
    } catch (const std::exception& error) {
        // Whatever type was thrown, the caller gets an EPrinter with the same text.
        if (!useDefaultIfNotExist_) throw EPrinter(error.what());
        printer.SetPrinterIndex(-1);
    }
}

void TInstalledPrinter::SelectPaper(TPrinter& printer, TPrintTargetFile& file) {
    TPaperSize& papers = printer.PaperSize();
    if (paperIndex_ >= 0) {
        try {
            const TNameList& list = papers.SupportedPapers();
            // Indexes count from 0, so index 5 with 5 papers is already out of range. The sign was
            // checked above, which makes the cast harmless.
            if (static_cast<std::size_t>(paperIndex_) >= list.Count())
                throw EPrinter(FormatIndexMessage(kPaperIndexOutOfRange, paperIndex_, static_cast<int>(list.Count())));
            papers.SetPaperName(list[paperIndex_].name);
        } catch (const std::exception&) {
            // With use_default the failure is swallowed and the job goes on; the paper name is not
            // tried instead.
            if (!useDefaultIfNotExist_) throw;
        }
        return;
    }
    if (paperName_.empty()) return SelectDefaultPaper(printer);
    try {
        if (!TCustomPaperSize::IsCustomPaperName(paperName_)) return papers.SetPaperName(paperName_);
        auto* cups = dynamic_cast<TCupsPrinter*>(&printer);
        const std::int32_t code = FindCustomPaperCode(printer);
        // A custom size needs a CUPS printer and a positive code for custom paper; otherwise the
        // paper stays as it is.
        if (!cups || code <= 0) return;
        TCustomPaperSize size(paperName_);
        // Converted before both uses below, so the file receives its size in millimetres.
        size.ConvertUnit(TPaperUnit::Millimetres);
        const TPaperTenthsOfMm tenths = size.InTenthsOfMm();
        file.SetCustomPaperSize(size);
        cups->SetCustomPaperSize(code, tenths.width, tenths.height);
    } catch (const std::exception&) {
        // An unknown or unusable paper leaves the paper as it was.
    }
}

void TInstalledPrinter::SelectTray(TPrinter& printer) {
    if (trayIndex_ >= 0) {
        try {
            const TNameList& bins = printer.GetBins();
            if (static_cast<std::size_t>(trayIndex_) >= bins.Count())
                throw EPrinter(FormatIndexMessage(kTrayIndexOutOfRange, trayIndex_, static_cast<int>(bins.Count())));
            printer.SetBinName(bins[trayIndex_].name);
        } catch (const std::exception&) {
            if (!useDefaultIfNotExist_) throw;
        }
        return;
    }
    if (trayName_.empty()) return SelectDefaultBin(printer);
    // Unlike a paper name, a tray name that fails is not ignored here: the exception leaves Print,
    // whatever use_default says.
    printer.SetBinName(trayName_);
}

std::string TInstalledPrinter::RawDataType(TPrinter& printer) const {
    // Detection replaces the header's driver_model altogether. It asks about the printer in use,
    // so SelectPrinter must have run before.
    const int model =
        autoDetectRawModeDataType_ ? GetPrinterDriverVersion(GetPrinterDriverName(printer.PrinterName())) : driverModel_;
    return std::string(model == 4 ? kXpsPassDataType : kRawDataType);
}

}  // namespace kalv
