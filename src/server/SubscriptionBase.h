// The dispatcher as request handlers see it, and the operation table that
// ties a request's "type" (or a binary frame's magic) to a fixed code.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/SharedBytes.h"

namespace kalv {
// The print dialog works on one; the server only passes the reference on.
class TPrinter;
}  // namespace kalv

namespace kalv::server {

// The certificate authority with its private key, as loaded from the vault.
struct TCertificateWithKey;

// Codes are fixed numbers that pages never see but handlers switch on.
using TOperationCode = std::int32_t;

inline constexpr TOperationCode kOpUnsupported = -1;
inline constexpr TOperationCode kOpPrintJob = 0;
inline constexpr TOperationCode kOpPrintJobGroup = 1;
inline constexpr TOperationCode kOpScanJob = 2;
inline constexpr TOperationCode kOpAbout = 3;
inline constexpr TOperationCode kOpUpdate = 4;
inline constexpr TOperationCode kOpPrintersList = 5;
inline constexpr TOperationCode kOpPrintersCompleteList = 6;
inline constexpr TOperationCode kOpPing = 8;
inline constexpr TOperationCode kOpFontsList = 9;
inline constexpr TOperationCode kOpSerial = 10;
inline constexpr TOperationCode kOpSerialPortsList = 11;
inline constexpr TOperationCode kOpScannerList = 12;
inline constexpr TOperationCode kOpOnPrinterCreation = 13;
inline constexpr TOperationCode kOpOnPrinterModification = 14;
inline constexpr TOperationCode kOpRefreshPrinters = 15;
inline constexpr TOperationCode kOpOnPrinterDeletion = 16;
inline constexpr TOperationCode kOpSessionCertificate = 17;
inline constexpr TOperationCode kOpMacAddress = 18;
inline constexpr TOperationCode kOpGetUser = 19;
inline constexpr TOperationCode kOpGetDefaultPaperName = 20;
inline constexpr TOperationCode kOpGetDefaultTrayName = 21;
inline constexpr TOperationCode kOpGetPaperInfo = 22;
inline constexpr TOperationCode kOpGetPapers = 23;
inline constexpr TOperationCode kOpGetTrays = 24;
inline constexpr TOperationCode kOpTcp = 25;
inline constexpr TOperationCode kOpBtDevicesList = 26;
inline constexpr TOperationCode kOpBt = 27;
inline constexpr TOperationCode kOpGetMediaTypes = 28;
inline constexpr TOperationCode kOpGetDeviceId = 29;
inline constexpr TOperationCode kOpPrinterDeleteJobs = 30;
inline constexpr TOperationCode kOpIppMessage = 31;
inline constexpr TOperationCode kOpSitesManager = 32;
inline constexpr TOperationCode kOpVideoInputList = 33;
inline constexpr TOperationCode kOpScannersCompleteList = 34;
inline constexpr TOperationCode kOpGetAppInstances = 35;
inline constexpr TOperationCode kOpUsbDevicesList = 36;
inline constexpr TOperationCode kOpUsb = 37;
inline constexpr TOperationCode kOpHidDevicesList = 38;
inline constexpr TOperationCode kOpHid = 39;

// The code of a text request's "type", compared exactly (letter case counts);
// kOpUnsupported for any other name.
TOperationCode OperationCodeOf(std::string_view typeName);
// The "type" of a text request's code; empty for the binary frames' codes and
// for numbers that are no code.
std::string_view OperationTypeName(TOperationCode code);

// The code of a binary frame from its first bytes: "cpj" 02 a print job,
// "cpjg" 02 a group; kOpUnsupported otherwise and for frames shorter than
// kMinBinaryFrameSize.
inline constexpr std::size_t kMinBinaryFrameSize = 15;
TOperationCode BinaryCodeOf(std::string_view frame);

// Modal message boxes, with the choices a desktop toolkit offers.
enum class TMsgDlgType { Warning, Error, Information, Confirmation, Custom };

using TMsgDlgButtons = std::uint32_t;
inline constexpr TMsgDlgButtons kMbYes = 1u << 0;
inline constexpr TMsgDlgButtons kMbNo = 1u << 1;
inline constexpr TMsgDlgButtons kMbOk = 1u << 2;
inline constexpr TMsgDlgButtons kMbCancel = 1u << 3;
inline constexpr TMsgDlgButtons kMbAbort = 1u << 4;
inline constexpr TMsgDlgButtons kMbRetry = 1u << 5;
inline constexpr TMsgDlgButtons kMbIgnore = 1u << 6;
inline constexpr TMsgDlgButtons kMbClose = 1u << 7;

enum class TModalResult : std::int32_t {
    None = 0, Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7, Close = 11
};

// One picture of a camera: `width` x `height` pixels, rows top-down, three
// bytes per pixel in the order blue, green, red.
struct TCameraFrame {
    int width = 0;
    int height = 0;
    std::string bgr;
};

// What the camera window shows: the camera's frame size and its latest frame.
// Both answer at once from any thread; the frames come from a thread of the feed's own.
class ICameraFeed {
public:
    virtual ~ICameraFeed() = default;
    virtual int FrameWidth() const = 0;
    virtual int FrameHeight() const = 0;
    // False while the camera has delivered no frame yet.
    virtual bool LatestFrame(TCameraFrame& frame) const = 0;
};

// What request handlers need of the main window: every dialog a handler shows
// goes through it (TSubscriber::OwnerForm). The shell's main window implements
// it, showing the box on the GUI thread and waiting for the answer; tests
// inject their own.
class IOwnerForm {
public:
    virtual ~IOwnerForm() = default;
    virtual TModalResult ShowMessageDlg(const std::string& caption, const std::string& text,
                                        TMsgDlgType type, TMsgDlgButtons buttons) = 0;
    // The print dialog for `printer` with its copies preset to `copies`; waits
    // for the user. Ok: the chosen printer and settings are left selected on
    // `printer`; Cancel: the user cancelled; None: nobody can answer (no
    // display). `printer` is the process-wide printer, whose lock the caller
    // holds: the dialog works on this reference and never takes it itself.
    virtual TModalResult ShowPrintDialog(TPrinter& printer, int copies) = 0;
    // The camera window with the feed's live picture; waits for the user.
    // Ok: `snapshot` holds the frame captured; Cancel: the window was closed;
    // None: nobody can answer (no display).
    virtual TModalResult ShowCameraDialog(const ICameraFeed& /*feed*/, TCameraFrame& /*snapshot*/) {
        return TModalResult::None;
    }
};

// A certificate with its private key, shared by whoever reads it.
struct TSessionCertificate {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> privateKey;

    // Takes ownership of both (either may be null).
    static TSessionCertificate Adopt(X509* certificate, EVP_PKEY* privateKey);
};

// The per-connection dispatcher. Replies, errors and closing messages may be
// sent from any thread; messages arrive on the connection thread only.
class SubscriberManager {
public:
    virtual ~SubscriberManager() = default;

    virtual void HandleBinaryMessage(TSharedBytes message) = 0;
    virtual void HandleTextMessage(std::string_view text) = 0;
    virtual TOperationCode ParseMessageKind(const boost::json::object& request) const = 0;
    virtual TOperationCode ParseBinaryKind(std::string_view message) const = 0;
    virtual void SetSessionCertificate(TSessionCertificate certificate) = 0;

    // The value is copied into the message; the caller keeps its own.
    virtual void SendReply(const std::string& id, const boost::json::value& data) = 0;
    virtual void SendBinaryReply(const std::string& id, std::string_view bytes) = 0;
    // Logs the error and sends it; finishing is the handler's decision.
    virtual void SendErrorReply(const std::string& id, const std::string& message) = 0;
    // Sends the closing message and retires the handler of that id.
    virtual void CloseSubscription(const std::string& id) = 0;
    // The plain text of a Base64 CMS enveloped-data message for the session
    // certificate; on failure an error goes to the page and the result is empty.
    virtual std::string DecryptEnvelope(const std::string& envelope) = 0;
    // The window handlers' dialogs go to; null where there is none.
    virtual IOwnerForm* GetOwnerForm() const = 0;

    // The certificate with its key, or null when none has been set.
    virtual std::shared_ptr<X509> SessionCertificate() const = 0;
    // The Origin header of the page this connection serves.
    virtual std::string Origin() const = 0;
    // What has been sent to the page and has not reached its socket yet.
    virtual std::size_t UnsentBytes() const { return 0; }
};

}  // namespace kalv::server
