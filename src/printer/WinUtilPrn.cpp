#include "printer/WinUtilPrn.h"

#include "printer/CupsIpp.h"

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

}  // namespace

std::string DestOption(const cups_dest_t& dest, const char* name) {
    const char* value = cupsGetOption(name, dest.num_options, dest.options);
    return value ? value : "";
}

TPrinterDevice::TPrinterDevice(const cups_dest_t& dest)
    : name_(dest.name),
      info_(DestOption(dest, "printer-info")),
      location_(DestOption(dest, "printer-location")),
      makeAndModel_(DestOption(dest, "printer-make-and-model")),
      deviceUri_(DestOption(dest, "device-uri")),
      printerType_(static_cast<std::uint32_t>(std::strtoul(DestOption(dest, "printer-type").c_str(), nullptr, 10))),
      isDefault_(dest.is_default != 0) {
    cups_dest_t* copy = nullptr;
    cupsCopyDest(const_cast<cups_dest_t*>(&dest), 0, &copy);
    dest_.reset(copy);
}

cups_dinfo_t* TPrinterDevice::DestInfo(http_t* http) {
    if (!destInfo_) {
        destInfo_.reset(cupsCopyDestInfo(http, dest_.get()));
        if (!destInfo_) {
            const char* text = cupsLastErrorString();
            throw EPrinter(std::string(kOpenPrinterFailed) + (text && *text ? text : "unknown error"));
        }
    }
    return destInfo_.get();
}

const TPrinterCapabilities& TPrinterDevice::Capabilities(http_t* http) {
    if (capabilities_) return *capabilities_;
    char ppdPath[1024] = "";
    time_t modified = 0;
    TPrinterCapabilities caps;
    if (cupsGetPPD3(http, name_.c_str(), &modified, ppdPath, sizeof(ppdPath)) == HTTP_STATUS_OK) {
        try {
            caps = ReadPpdCapabilities(ppdPath);
        } catch (...) {
            unlink(ppdPath);
            throw;
        }
        unlink(ppdPath);
        ApplySavedDefault(*dest_, "PageSize", caps.papers, caps.defaultPaper);
        ApplySavedDefault(*dest_, "InputSlot", caps.trays, caps.defaultTray);
        ApplySavedDefault(*dest_, "MediaType", caps.mediaTypes, caps.defaultMediaType);
    } else {
        cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     cups::PrinterUri(name_).c_str());
        const auto& wanted = IppCapabilityAttributes();
        ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(wanted.size()), nullptr, wanted.data());
        try {
            cups::TIpp response = cups::DoRequest(std::move(request));
            caps = ReadIppCapabilities(response.get());
        } catch (const cups::ECups& e) {
            throw EPrinter(std::string(kOpenPrinterFailed) + e.what());
        }
        ApplySavedDefault(*dest_, "media", caps.papers, caps.defaultPaper);
        ApplySavedDefault(*dest_, "media-source", caps.trays, caps.defaultTray);
        ApplySavedDefault(*dest_, "media-type", caps.mediaTypes, caps.defaultMediaType);
    }
    if (!caps.duplexOption.empty()) ApplySavedDuplex(*dest_, caps);
    capabilities_ = std::move(caps);
    return *capabilities_;
}

void TPrinterDevice::ResetSettings() { settings_ = TPrintSettings{}; }

}  // namespace kalv

#pragma GCC diagnostic pop
