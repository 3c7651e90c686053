#include "printer/WinUtilPrn.h"

#include "printer/CupsIpp.h"
#include "printer/CupsQueueCache.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/ppd.h>

#include <unistd.h>

#include <cstdlib>

namespace kalv {

namespace {

// What the user saved with lpoptions (or the queue's own *-default) wins over
// the PPD's or printer's default, as every CUPS client shows it.
template <typename T>
void ApplySavedDefault(const cups_dest_t& dest, const char* option, const std::vector<T>& choices,
                       std::string& defaultKeyword) {
    const std::string saved = DestOption(dest, option);
    if (saved.empty()) return;
    for (const auto& choice : choices)
        if (choice.keyword == saved) defaultKeyword = saved;
}

void ApplySavedDuplex(const cups_dest_t& dest, TPrinterCapabilities& caps) {
    const std::string saved = DestOption(dest, caps.duplexOption.c_str());
    if (saved.empty()) return;
    if (saved == caps.simplexKeyword) caps.defaultDuplex = TDuplexOption::doSimplex;
    if (saved == caps.longEdgeKeyword) caps.defaultDuplex = TDuplexOption::doDuplexLongEdge;
    if (saved == caps.shortEdgeKeyword) caps.defaultDuplex = TDuplexOption::doDuplexShortEdge;
}

// The name the scheduler knows the destination's queue by, from its
// printer-uri-supported: a temporary queue's name is made from the printer's
// network name (other characters than letters and digits become "_").
std::string SchedulerQueueName(const cups_dest_t& dest, const std::string& listedName) {
    const char* uri = cupsGetOption("printer-uri-supported", dest.num_options, dest.options);
    std::string name = uri ? cups::QueueNameOfUri(uri) : std::string();
    return name.empty() ? listedName : name;
}

}  // namespace

std::string DestOption(const cups_dest_t& dest, const char* name) {
    const char* value = cupsGetOption(name, dest.num_options, dest.options);
    return value ? value : "";
}

bool IsLocalQueue(const TQueueListing& queue) {
    return (queue.printerType & (CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED)) == 0 && !queue.temporary;
}

std::shared_ptr<const TQueueListing> MakeQueueListing(const cups_dest_t& dest) {
    auto queue = std::make_shared<TQueueListing>();
    queue->name = dest.name;
    queue->info = DestOption(dest, "printer-info");
    queue->location = DestOption(dest, "printer-location");
    queue->makeAndModel = DestOption(dest, "printer-make-and-model");
    queue->deviceUri = DestOption(dest, "device-uri");
    queue->printerType =
        static_cast<std::uint32_t>(std::strtoul(DestOption(dest, "printer-type").c_str(), nullptr, 10));
    queue->temporary = DestOption(dest, "printer-is-temporary") == "true";
    queue->isDefault = dest.is_default != 0;
    cups_dest_t* copy = nullptr;
    cupsCopyDest(const_cast<cups_dest_t*>(&dest), 0, &copy);
    queue->dest.reset(copy);
    return queue;
}

std::shared_ptr<const TQueueDetails> LookUpQueueDetails(http_t* http, const TQueueListing& queue) {
    auto details = std::make_shared<TQueueDetails>();
    // For a printer found on the network, cupsCopyDestInfo has CUPS make its
    // temporary queue and notes the queue's URI in the destination it is
    // given: a copy, since the listing is shared between threads.
    cups_dest_t* lookedUp = nullptr;
    cupsCopyDest(queue.dest.get(), 0, &lookedUp);
    const std::unique_ptr<cups_dest_t, TDestDeleter> copy(lookedUp);
    details->destInfo.reset(cupsCopyDestInfo(http, copy.get()));
    // In the scheduler's words; a connection it closed unanswered says so
    // (libcups' own text would be "Success").
    if (!details->destInfo) throw EPrinter(std::string(kOpenPrinterFailed) + cups::LastFailure(http));
    const cups_dest_t& dest = *queue.dest;
    const std::string queueName = SchedulerQueueName(*copy, queue.name);
    char ppdPath[1024] = "";
    time_t modified = 0;
    TPrinterCapabilities& caps = details->capabilities;
    if (cupsGetPPD3(http, queueName.c_str(), &modified, ppdPath, sizeof(ppdPath)) == HTTP_STATUS_OK) {
        try {
            caps = ReadPpdCapabilities(ppdPath);
        } catch (...) {
            unlink(ppdPath);
            throw;
        }
        unlink(ppdPath);
        ApplySavedDefault(dest, "PageSize", caps.papers, caps.defaultPaper);
        ApplySavedDefault(dest, "InputSlot", caps.trays, caps.defaultTray);
        ApplySavedDefault(dest, "MediaType", caps.mediaTypes, caps.defaultMediaType);
    } else {
        cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     cups::PrinterUri(queueName).c_str());
        const auto& wanted = IppCapabilityAttributes();
        ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(wanted.size()), nullptr, wanted.data());
        try {
            cups::TIpp response = cups::DoRequest(std::move(request));
            caps = ReadIppCapabilities(response.get());
        } catch (const cups::ECups& e) {
            throw EPrinter(std::string(kOpenPrinterFailed) + e.what());
        }
        ApplySavedDefault(dest, "media", caps.papers, caps.defaultPaper);
        ApplySavedDefault(dest, "media-source", caps.trays, caps.defaultTray);
        ApplySavedDefault(dest, "media-type", caps.mediaTypes, caps.defaultMediaType);
    }
    if (!caps.duplexOption.empty()) ApplySavedDuplex(dest, caps);
    return details;
}

TPrinterDevice::TPrinterDevice(std::shared_ptr<const TQueueListing> queue) : queue_(std::move(queue)) {}

const TQueueDetails& TPrinterDevice::Details(http_t* http) {
    if (!details_) details_ = TCupsQueueCache::Instance().Details(http, queue_);
    return *details_;
}

void TPrinterDevice::ResetSettings() { settings_ = TPrintSettings{}; }

}  // namespace kalv

#pragma GCC diagnostic pop
