// The queries half of TCupsPrinter: the selected queue's state, status bits
// and properties, asked from the scheduler where they change.
#include "printer/OSPrinters.h"
#include "printer/PrinterStatus.h"

namespace kalv {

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
