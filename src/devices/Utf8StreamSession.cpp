#include "devices/Utf8StreamSession.h"

#include "devices/RequestValues.h"

namespace kalv::devices {

void TUtf8StreamSession::OnFollowUp(const boost::json::object& data) {
    if (IsTrue(data, session::kMemberClose)) {
        CloseAfterWrites();
        return;
    }
    const std::string text = ReadString(data, session::kMemberData, "");
    if (text.empty()) return;
    if (!QueueWrite(text)) SendErrorToPage(QueueFullText(), true);
}

void TUtf8StreamSession::OnDeviceBytes(std::string_view bytes) {
    const std::string text = received_.Decode(bytes);
    if (!text.empty()) SendToPage(boost::json::object{{session::kMemberData, text}});
}

// The peer closed, the connection broke or the device went away: what was on
// its way, then the closing message alone.
void TUtf8StreamSession::OnDeviceEnded(int) {
    const std::string rest = received_.Flush();
    if (!rest.empty()) SendToPage(boost::json::object{{session::kMemberData, rest}});
    FinishSession();
}

void TUtf8StreamSession::OnDeviceWriteFailed(int error) { SendErrorToPage(WriteFailedText(error), true); }

}  // namespace kalv::devices
