/*
 * Translates between what a page puts on the wire and the operation codes the dispatcher routes
 * by. Text requests are looked up by type name in one constant table, which also serves the
 * reverse lookup; binary frames are recognised by their leading bytes. Input that matches nothing
 * becomes kOpUnsupported, not an exception, and the dispatcher answers that with an error reply.
 * The certificate helper at the end is separate: it puts raw OpenSSL pointers under shared
 * ownership.
 */
#include "server/SubscriptionBase.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <utility>

namespace kalv::server {

namespace {

struct TOperationName {
    std::string_view name;
    TOperationCode code;
};

// The size must match the rows: a larger one would leave rows with an empty name, which an empty
// type would then match.
constexpr std::array<TOperationName, 37> kOperationNames{{
    {"scan_job", kOpScanJob},
    {"about", kOpAbout},
    {"update", kOpUpdate},
    {"printers_list", kOpPrintersList},
    {"printers_complete_list", kOpPrintersCompleteList},
    {"ping", kOpPing},
    {"fonts_list", kOpFontsList},
    {"serial", kOpSerial},
    {"serial_ports_list", kOpSerialPortsList},
    {"scanner_list", kOpScannerList},
    {"on_printer_creation", kOpOnPrinterCreation},
    {"on_printer_modification", kOpOnPrinterModification},
    {"refresh_printers", kOpRefreshPrinters},
    {"on_printer_deletion", kOpOnPrinterDeletion},
    {"session_certificate", kOpSessionCertificate},
    {"mac_address", kOpMacAddress},
    {"get_user", kOpGetUser},
    {"get_default_paper_name", kOpGetDefaultPaperName},
    {"get_default_tray_name", kOpGetDefaultTrayName},
    {"get_paper_info", kOpGetPaperInfo},
    {"get_papers", kOpGetPapers},
    {"get_trays", kOpGetTrays},
    {"tcp", kOpTcp},
    {"bt_devices_list", kOpBtDevicesList},
    {"bt", kOpBt},
    {"get_media_types", kOpGetMediaTypes},
    {"get_device_id", kOpGetDeviceId},
    {"printer_delete_jobs", kOpPrinterDeleteJobs},
    {"ipp_message", kOpIppMessage},
    {"sites_manager", kOpSitesManager},
    {"video_input_list", kOpVideoInputList},
    {"scanners_complete_list", kOpScannersCompleteList},
    {"get_app_instances", kOpGetAppInstances},
    {"usb_devices_list", kOpUsbDevicesList},
    {"usb", kOpUsb},
    {"hid_devices_list", kOpHidDevicesList},
    {"hid", kOpHid},
}};

// The dispatcher starts the payload at byte 4 or 5, so these lengths and its offsets must change
// together.
constexpr std::string_view kPrintJobMagic{"cpj\x02", 4};
constexpr std::string_view kPrintJobGroupMagic{"cpjg\x02", 5};

}  // namespace

// The match is exact and case-sensitive: "ping" gives kOpPing, "Ping" gives kOpUnsupported.
TOperationCode OperationCodeOf(std::string_view typeName) {
    for (const auto& entry : kOperationNames) {
        if (entry.name == typeName) {
            return entry.code;
        }
    }
    return kOpUnsupported;
}

// Empty for codes without a row, such as kOpPrintJob, which arrives only as a binary frame.
std::string_view OperationTypeName(TOperationCode code) {
    for (const auto& entry : kOperationNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return {};
}

TOperationCode BinaryCodeOf(std::string_view frame) {
    if (frame.size() < kMinBinaryFrameSize) {
        return kOpUnsupported;
    }
    if (frame.starts_with(kPrintJobMagic)) {
        return kOpPrintJob;
    }
    // The order of the two tests is free: the fourth byte is 'g' here but 2 in the shorter prefix,
    // so no frame matches both.
    if (frame.starts_with(kPrintJobGroupMagic)) {
        return kOpPrintJobGroup;
    }
    return kOpUnsupported;
}

// Takes over the caller's references, so the caller must not free them afterwards. A null pointer
// leaves its member empty.
TSessionCertificate TSessionCertificate::Adopt(X509* certificate, EVP_PKEY* privateKey) {
    TSessionCertificate result;
    if (certificate) {
        result.certificate.reset(certificate, X509_free);
    }
    if (privateKey) {
        result.privateKey.reset(privateKey, EVP_PKEY_free);
    }
    return result;
}

}  // namespace kalv::server
