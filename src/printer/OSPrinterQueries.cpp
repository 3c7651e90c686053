// The queries half of TCupsPrinter: the selected queue's state, status bits
// and properties, asked from the scheduler where they change.
#include "printer/OSPrinters.h"
#include "printer/PrinterCapabilities.h"
#include "printer/PrinterStatus.h"

#include <sys/socket.h>

namespace kalv {

namespace {

// How long a printer may take to tell what its trays hold.
constexpr int kDeviceQueryTimeoutMs = 5000;

// The printer behind an IPP queue, asked itself: the scheduler does not pass
// on which tray holds which paper. Nothing for another kind of device, or
// when the printer cannot be asked.
std::vector<TTrayPaper> AskIppDevice(const std::string& deviceUri) {
    char scheme[32] = "", user[256] = "", host[256] = "", resource[1024] = "";
    int port = 0;
    // Negative statuses are failures, including a part too long for its buffer. Positive ones are
    // mere warnings about a URI that was still split, so they pass.
    if (httpSeparateURI(HTTP_URI_CODING_ALL, deviceUri.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
        return {};
    const std::string kind = scheme;
    // Other schemes, such as a socket or USB device, do not speak IPP and end here without any
    // network traffic.
    if (kind != "ipp" && kind != "ipps") return {};
    // An ipps address must be encrypted from the start, while ipp upgrades only if the printer
    // asks. The timeout here bounds the connecting alone.
    const std::unique_ptr<http_t, decltype(&httpClose)> http(
        httpConnect2(host, port, nullptr, AF_UNSPEC,
                     kind == "ipps" ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1,
                     kDeviceQueryTimeoutMs, nullptr),
        httpClose);
    if (!http) return {};
    // Bounds each wait on the open connection as well, so a printer that accepts and then goes
    // silent cannot hold the caller. The unit is seconds here: 5000 ms becomes 5.0.
    httpSetTimeout(http.get(), kDeviceQueryTimeoutMs / 1000.0, nullptr, nullptr);
    // The request stays a raw pointer because cupsDoRequest frees it, whether or not the exchange
    // succeeds. Freeing it here as well would be a double free.
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, deviceUri.c_str());
    const std::vector<const char*>& wanted = TrayPaperAttributes();
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(wanted.size()), nullptr, wanted.data());
    const cups::TIpp response(cupsDoRequest(http.get(), request, resource));
    return response ? ReadTrayPapers(response.get()) : std::vector<TTrayPaper>{};
}

}  // namespace

// --- Queries ---

cups::TIpp TCupsPrinter::QueryQueue(const std::vector<const char*>& attributes, const char* failure) {
    // Every failure leaves as EPrinter with the caller's prefix in front, both for a missing
    // selection and for a scheduler error. LoadedBinPapers and GetPrinterStatus rely on this,
    // since EPrinter is the one type they catch.
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter(std::string(failure) + std::string(kPrinterHandleNotDefined));
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups::PrinterUri(device->Name()).c_str());
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(attributes.size()), nullptr, attributes.data());
    try {
        return cups::DoRequest(std::move(request));
    } catch (const cups::ECups& e) {
        throw EPrinter(std::string(failure) + e.what());
    }
}

// Asks the scheduler first and the printer itself only if that gave nothing, then translates tray
// sources into the bin names this class lists. Raw mode and no selected printer both give an empty
// result.
std::vector<TBinPaper> TCupsPrinter::LoadedBinPapers() {
    TPrinterDevice* device = RawMode() ? nullptr : SelectedDevice();
    if (!device) return {};
    std::vector<TTrayPaper> loaded;
    try {
        loaded = ReadTrayPapers(QueryQueue(TrayPaperAttributes(), "").get());
    } catch (const EPrinter&) {
        // Not knowing what the trays hold leaves every page on its tray.
    }
    // A failed query and a successful one that named no trays look the same here: both leave the
    // list empty and lead to the slower question to the device.
    if (loaded.empty()) loaded = AskIppDevice(device->Port());
    std::vector<TBinPaper> papers;
    // A source that matches no bin is dropped, and one that matches several yields an entry for
    // each. A bin without a keyword is compared by its name.
    for (const TTrayPaper& paper : loaded) {
        for (const TNamedCode& bin : GetBins())
            if (SameTray(bin.keyword.empty() ? bin.name : bin.keyword, paper.source))
                papers.push_back({bin.name, paper.width, paper.length});
    }
    return papers;
}

// Makes a new request on each call. A failed query throws, so Undefined means that the scheduler
// answered with a state not handled below.
TPrinterState TCupsPrinter::GetPrinterState() {
    cups::TIpp response = QueryQueue({"printer-state", "queued-job-count"}, "GetPrinterState failed : ");
    switch (cups::GetInteger(response.get(), "printer-state", IPP_TAG_ENUM)) {
        case IPP_PSTATE_IDLE:
            // An idle queue that still holds jobs is reported as busy: idle with a
            // queued-job-count of 2 gives Printing, with 0 gives Ready.
            return cups::GetInteger(response.get(), "queued-job-count") > 0 ? TPrinterState::Printing
                                                                              : TPrinterState::Ready;
        case IPP_PSTATE_PROCESSING: return TPrinterState::Printing;
        case IPP_PSTATE_STOPPED: return TPrinterState::Stopped;
        default: return TPrinterState::Undefined;
    }
}

// The forgiving form of QueueStatus: a queue that cannot be asked gives 0, the same value as no
// status bits. Callers who must tell the two apart need the throwing form, as GetIsConnected uses.
std::uint32_t TCupsPrinter::GetPrinterStatus() {
    try {
        return QueueStatus("");
    } catch (const EPrinter&) {
        return 0;
    }
}

std::uint32_t TCupsPrinter::QueueStatus(const char* failure) {
    cups::TIpp response = QueryQueue({"printer-state", "printer-state-reasons"}, failure);
    return PrinterStatusFromCups(cups::GetInteger(response.get(), "printer-state", IPP_TAG_ENUM),
                                 cups::GetStrings(response.get(), "printer-state-reasons"));
}

// Only a stopped queue says no. Printing and Undefined both count as able to print, and a failed
// query throws instead of returning false.
bool TCupsPrinter::GetCanPrint() { return GetPrinterState() != TPrinterState::Stopped; }

bool TCupsPrinter::GetIsConnected() { return IsPrinterConnected(QueueStatus("GetIsConnected failed : ")); }

std::string TCupsPrinter::GetPort() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetPort failed : Printer handle not defined");
    return device->Port();
}

bool TCupsPrinter::GetShared() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetShared failed : Printer handle not defined");
    // Read from the destination record the device already holds, not through QueryQueue. Anything
    // but the exact text "true" counts as not shared.
    return DestOption(*device->Dest(), "printer-is-shared") == "true";
}

TPrinterType TCupsPrinter::GetPrinterType() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetPrinterType failed : Printer handle not defined");
    return device->IsLocal() ? TPrinterType::Local : TPrinterType::Network;
}

bool TCupsPrinter::GetIsFax() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetIsFax failed : Printer handle not defined");
    return IsFaxPrinter(device->PrinterType(), device->Driver(), device->Port());
}

bool TCupsPrinter::GetIsBidi() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetIsBidi failed : Printer handle not defined");
    return IsBidirectionalDevice(device->Port());
}

bool TCupsPrinter::GetIsRaw() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetIsRaw failed : Printer handle not defined");
    return IsRawQueue(device->Driver());
}

std::string TCupsPrinter::GetManufacturer() {
    // Null capabilities mean that no printer is selected. A printer whose capabilities cannot be
    // fetched throws from SelectedCapabilities instead.
    const TPrinterCapabilities* caps = SelectedCapabilities();
    if (!caps) throw EPrinter(std::string(kPrinterHandleNotDefined));
    return caps->manufacturer;
}

// Never returns zero, so callers may divide by it. Raw mode or no printer gives 72, one dot per
// point, and a printer that reports no resolution gives 300. GetYDPI follows the same rule for the
// vertical axis.
int TCupsPrinter::GetXDPI() {
    const TPrinterCapabilities* caps = RawMode() ? nullptr : SelectedCapabilities();
    if (!caps) return 72;
    return caps->xdpi > 0 ? caps->xdpi : 300;
}

int TCupsPrinter::GetYDPI() {
    const TPrinterCapabilities* caps = RawMode() ? nullptr : SelectedCapabilities();
    if (!caps) return 72;
    return caps->ydpi > 0 ? caps->ydpi : 300;
}

}  // namespace kalv
