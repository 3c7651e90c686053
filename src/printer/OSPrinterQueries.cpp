// The queries half of TCupsPrinter: the selected queue's state, status bits
// and properties, asked from the scheduler where they change.
#include "printer/OSPrinters.h"

#include <cstring>

namespace kalv {

namespace {

// Windows spooler status bits for CUPS printer-state-reasons (suffixes
// -report/-warning/-error are ignored when matching).
struct TReasonBits {
    const char* reason;
    std::uint32_t bits;
};
constexpr TReasonBits kReasonBits[] = {
    {"paused", 0x1},         {"media-jam", 0x8},         {"media-empty", 0x10},     {"media-needed", 0x40},
    {"offline", 0x80},       {"output-area-full", 0x800}, {"toner-low", 0x20000},    {"marker-supply-low", 0x20000},
    {"toner-empty", 0x40000}, {"marker-supply-empty", 0x40000}, {"door-open", 0x400000}, {"cover-open", 0x400000},
    {"shutdown", 0x1000},    {"connecting-to-device", 0x1000},
};

std::string WithoutSeveritySuffix(std::string reason) {
    for (const char* suffix : {"-report", "-warning", "-error"}) {
        const std::size_t n = std::strlen(suffix);
        if (reason.size() > n && reason.compare(reason.size() - n, n, suffix) == 0) return reason.substr(0, reason.size() - n);
    }
    return reason;
}

}  // namespace

// --- Queries ---

cups::TIpp TCupsPrinter::QueryQueue(const std::vector<const char*>& attributes, const char* failure) {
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

TPrinterState TCupsPrinter::GetPrinterState() {
    cups::TIpp response = QueryQueue({"printer-state", "queued-job-count"}, "GetPrinterState failed : ");
    switch (cups::GetInteger(response.get(), "printer-state", IPP_TAG_ENUM)) {
        case IPP_PSTATE_IDLE:
            return cups::GetInteger(response.get(), "queued-job-count") > 0 ? TPrinterState::Printing
                                                                              : TPrinterState::Ready;
        case IPP_PSTATE_PROCESSING: return TPrinterState::Printing;
        case IPP_PSTATE_STOPPED: return TPrinterState::Stopped;
        default: return TPrinterState::Undefined;
    }
}

std::uint32_t TCupsPrinter::GetPrinterStatus() {
    try {
        cups::TIpp response = QueryQueue({"printer-state", "printer-state-reasons"}, "");
        std::uint32_t bits = 0;
        const int state = cups::GetInteger(response.get(), "printer-state", IPP_TAG_ENUM);
        if (state == IPP_PSTATE_STOPPED) bits |= 0x1;
        if (state == IPP_PSTATE_PROCESSING) bits |= 0x400;
        for (const std::string& reason : cups::GetStrings(response.get(), "printer-state-reasons")) {
            const std::string base = WithoutSeveritySuffix(reason);
            for (const auto& entry : kReasonBits)
                if (base == entry.reason) bits |= entry.bits;
            if (reason.size() > 6 && reason.compare(reason.size() - 6, 6, "-error") == 0) bits |= 0x2;
        }
        return bits;
    } catch (const EPrinter&) {
        return 0;
    }
}

bool TCupsPrinter::GetCanPrint() { return GetPrinterState() != TPrinterState::Stopped; }

bool TCupsPrinter::GetIsConnected() {
    cups::TIpp response = QueryQueue({"printer-state-reasons"}, "GetIsConnected failed : ");
    for (const std::string& reason : cups::GetStrings(response.get(), "printer-state-reasons"))
        if (WithoutSeveritySuffix(reason) == "offline") return false;
    return true;
}

std::string TCupsPrinter::GetPort() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetPort failed : Printer handle not defined");
    return device->Port();
}

bool TCupsPrinter::GetShared() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetShared failed : Printer handle not defined");
    return DestOption(*device->Dest(), "printer-is-shared") == "true";
}

TPrinterType TCupsPrinter::GetPrinterType() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetPrinterType failed : Printer handle not defined");
    return (device->PrinterType() & CUPS_PRINTER_REMOTE) ? TPrinterType::Network : TPrinterType::Local;
}

bool TCupsPrinter::GetIsFax() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetIsFax failed : Printer handle not defined");
    return (device->PrinterType() & CUPS_PRINTER_FAX) != 0;
}

bool TCupsPrinter::GetIsBidi() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetIsBidi failed : Printer handle not defined");
    // The back ends that read status back from the printer.
    const std::string& uri = device->Port();
    for (const char* scheme : {"ipp:", "ipps:", "usb:", "dnssd:", "implicitclass:"})
        if (uri.rfind(scheme, 0) == 0) return true;
    return false;
}

bool TCupsPrinter::GetIsRaw() {
    TPrinterDevice* device = SelectedDevice();
    if (!device) throw EPrinter("GetIsRaw failed : Printer handle not defined");
    // What lpadmin -m raw makes: a queue that passes every job on unfiltered.
    return device->Driver() == "Local Raw Printer";
}

std::string TCupsPrinter::GetManufacturer() {
    const TPrinterCapabilities* caps = SelectedCapabilities();
    if (!caps) throw EPrinter(std::string(kPrinterHandleNotDefined));
    return caps->manufacturer;
}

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
