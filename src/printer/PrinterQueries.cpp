#include "printer/PrinterQueries.h"

#include "printer/CupsIpp.h"
#include "printer/OSPrinters.h"
#include "printer/PwgMediaNames.h"
#include "printer/WMIUtils.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <memory>

namespace kalv {

namespace {

// A member counts only when it is a JSON string; anything else is absent.
const boost::json::string* FindString(const boost::json::object& data, std::string_view name) {
    const boost::json::value* member = data.if_contains(name);
    return member ? member->if_string() : nullptr;
}

// A printer object of the query's own with the named printer selected.
std::unique_ptr<TPrinter> SelectPrinter(std::string_view name) {
    std::unique_ptr<TPrinter> printer = MakeSystemPrinter();
    // Without any printer the abstraction would keep its built-in papers and
    // answer for a printer that is not there; a list that could not be read
    // is reported as such, not as a missing printer.
    if (printer->Printers().empty()) {
        printer->ThrowIfListFailed(std::string(name));
        throw EPrinter(name == kDefaultPrinterName ? std::string(kNoPrintersDefined)
                                                   : FormatPrinterMessage(kPrinterDoesNotExist, name));
    }
    if (name == kDefaultPrinterName)
        printer->SetPrinterIndex(-1);
    else
        printer->SetPrinter(std::string(name));
    return printer;
}

boost::json::array NameArray(const TNameList& list) {
    boost::json::array names;
    names.reserve(list.Count());
    for (const TNamedCode& entry : list) names.emplace_back(entry.name);
    return names;
}

// {member: [names]} of the selected printer, or {} without "printer_name".
template <typename ReadList>
boost::json::object NameListQuery(const boost::json::object& data, std::string_view member, ReadList read) {
    boost::json::object result;
    const boost::json::string* name = FindString(data, kMemberPrinterName);
    if (!name) return result;
    std::unique_ptr<TPrinter> printer = SelectPrinter(*name);
    result[member] = NameArray(read(*printer));
    return result;
}

// --- Clearing a queue ---

const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// A page's request must never wait for a password typed on a terminal: a
// refusal that wants one is a refusal.
class TNoPasswordPrompt {
public:
    TNoPasswordPrompt() { cupsSetPasswordCB2(NoPassword, nullptr); }
    ~TNoPasswordPrompt() { cupsSetPasswordCB2(nullptr, nullptr); }
    TNoPasswordPrompt(const TNoPasswordPrompt&) = delete;
    TNoPasswordPrompt& operator=(const TNoPasswordPrompt&) = delete;
};

ipp_status_t SendQueueOperation(ipp_op_t operation, const std::string& queue, const char* resource) {
    cups::TIpp request = cups::NewRequest(operation);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups::PrinterUri(queue).c_str());
    try {
        cups::DoRequest(std::move(request), resource);
        return IPP_STATUS_OK;
    } catch (const cups::ECups& e) {
        return e.Status();
    }
}

// Whether jobs of any user are still waiting or printing on the queue; true
// when that cannot be asked, since the queue is then not known to be empty.
bool QueueHoldsJobs(const std::string& queue) {
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_JOBS);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups::PrinterUri(queue).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-jobs", 0);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", 1);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-id");
    try {
        const cups::TIpp response = cups::DoRequest(std::move(request));
        return ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER) != nullptr;
    } catch (const cups::ECups&) {
        return true;
    }
}

bool IsRefusal(ipp_status_t status) {
    return status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
           status == IPP_STATUS_ERROR_NOT_AUTHORIZED || status == IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED ||
           status == IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED;
}

}  // namespace

// --- Request queries ---

std::string GetDefaultPaperName(const boost::json::object& data) {
    const boost::json::string* name = FindString(data, kMemberPrinterName);
    if (!name) return {};
    return SelectPrinter(*name)->PaperSize().DefaultPaperName();
}

std::string GetDefaultTrayName(const boost::json::object& data) {
    const boost::json::string* name = FindString(data, kMemberPrinterName);
    if (!name) return {};
    return SelectPrinter(*name)->DefaultBinName();
}

boost::json::object GetPaperInfo(const boost::json::object& data) {
    boost::json::object result;
    const boost::json::string* printerName = FindString(data, kMemberPrinterName);
    const boost::json::string* paperName = FindString(data, kMemberPaperName);
    if (!printerName || !paperName) return result;
    std::unique_ptr<TPrinter> printer = SelectPrinter(*printerName);
    TPaperSize& paper = printer->PaperSize();
    paper.SetPaperName(std::string(*paperName));
    result[kMemberDpi] = printer->GetXDPI();
    result[kMemberWidth] = paper.PhysicalWidth();
    result[kMemberHeight] = paper.PhysicalHeight();
    const TRect work = paper.PaperRect().workRect;
    boost::json::object area;
    area[kMemberLeft] = work.left;
    area[kMemberTop] = work.top;
    area[kMemberRight] = work.right;
    area[kMemberBottom] = work.bottom;
    result[kMemberPrintableArea] = std::move(area);
    return result;
}

boost::json::object GetPapers(const boost::json::object& data) {
    return NameListQuery(data, kMemberPapers,
                         [](TPrinter& printer) -> const TNameList& { return printer.PaperSize().SupportedPapers(); });
}

boost::json::object GetTrays(const boost::json::object& data) {
    return NameListQuery(data, kMemberTrays, [](TPrinter& printer) -> const TNameList& { return printer.GetBins(); });
}

boost::json::object GetMediaTypes(const boost::json::object& data) {
    return NameListQuery(data, kMemberMediaTypes,
                         [](TPrinter& printer) -> const TNameList& { return printer.GetMediaTypes(); });
}

void DeletePrinterJobs(const boost::json::object& data) {
    const boost::json::string* name = FindString(data, kMemberPrinterName);
    if (!name) return;
    const std::string queue = SelectPrinter(*name)->PrinterName();
    const TNoPasswordPrompt noPrompt;
    // Every job of the queue where the user may administer it, else the
    // user's own; when other users' jobs then remain, the queue could not be
    // emptied, and that is the refusal the page hears.
    const ipp_status_t purged = SendQueueOperation(IPP_OP_PURGE_JOBS, queue, "/admin/");
    ipp_status_t status = purged;
    if (IsRefusal(purged)) {
        status = SendQueueOperation(IPP_OP_CANCEL_MY_JOBS, queue, "/jobs/");
        if (status == IPP_STATUS_OK && QueueHoldsJobs(queue)) status = purged;
    }
    if (status == IPP_STATUS_OK) return;
    const std::string code = std::to_string(static_cast<int>(status));
    // A user who may not administer the queue cannot open it for that.
    if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_NOT_FOUND || IsRefusal(status))
        throw EPrinter(std::string(kCouldNotOpenPrinter) + queue + std::string(kErrorCodeSeparator) + code);
    throw EPrinter(std::string(kCouldNotDeletePrintJobs) + code);
}

// --- Helpers ---

bool PrinterSupportsDuplex(TPrinter& printer) {
    if (printer.Printers().empty()) return false;
    auto* cupsPrinter = dynamic_cast<TCupsPrinter*>(&printer);
    return cupsPrinter && cupsPrinter->SupportsDuplex();
}

std::string GetPrinterDriverName(const std::string& printerName) {
    if (printerName.empty()) return {};
    try {
        return GetPrinterMakeAndModel(printerName);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(kDriverNameFailed) + e.what());
    }
}

int GetPrinterDriverVersion(const std::string& /*driverName*/) { return kDefaultDriverVersion; }

std::int32_t FindCustomPaperCode(TPrinter& printer) {
    try {
        for (const TNamedCode& paper : printer.PaperSize().SupportedPapers())
            if (paper.code == kCustomPaperCode || paper.code == kCustomPaperCodeAlt) return paper.code;
    } catch (const std::exception&) {
        // No list, no custom size.
    }
    return 0;
}

bool SetDefaultPrinterViaIni(const std::string& printerName) {
    if (printerName.empty()) return false;
    const cups::TConnectionLease lease;
    http_t* http = nullptr;
    try {
        http = cups::ThreadConnection();
    } catch (const cups::ECups&) {
        return false;
    }
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(http, &dests);
    cups_dest_t* chosen = cupsGetDest(printerName.c_str(), nullptr, count, dests);
    bool changed = false;
    if (chosen) {
        for (int i = 0; i < count; ++i) dests[i].is_default = 0;
        chosen->is_default = 1;
        changed = cupsSetDests2(http, count, dests) == 0;
    }
    cupsFreeDests(count, dests);
    return changed;
}

}  // namespace kalv
