// A binary WebSocket message as a page sends it: "cpj" 02 (one job) or
// "cpjg" 02 (a group), the payload, two spare bytes and the 8-byte request id.
// The dispatcher recognises the frame, reads the id and cuts out the payload;
// the handler it starts here parses the payload and writes the job's files as
// the print handlers do, then closes the request.
//
// Checked: every reply carries the id the dispatcher read, as UTF-8 (see
// TRecordingConnection), and no job folder outlives its parser.
#include "support/FuzzSupport.h"
#include "support/JobRun.h"
#include "support/RecordingConnection.h"

#include "core/AppUtils.h"
#include "server/Subscriber.h"
#include "server/SubscriberManager.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace kalv;

class TParseOnlyHandler : public server::TSubscriber {
public:
    using TSubscriber::TSubscriber;

    void Process() override {
        if (OperationCode() == server::kOpPrintJob) {
            fuzz::RunPrintJob(Payload());
        } else {
            fuzz::RunPrintJobGroup(Payload());
        }
        Send(boost::json::object{{"result", "done"}}, true);
    }
};

std::shared_ptr<const server::THandlerRegistry> ParseOnlyHandlers() {
    auto registry = std::make_shared<server::THandlerRegistry>();
    registry->RegisterStreamHandler<TParseOnlyHandler>({server::kOpPrintJob, server::kOpPrintJobGroup});
    return registry;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UsePrivateFolders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto handlers = ParseOnlyHandlers();
    auto connection = std::make_shared<fuzz::TRecordingConnection>();
    server::TDispatcherSetup setup;
    setup.log = fuzz::NullLogger();
    setup.handlers = handlers;
    auto dispatcher = server::TSubscriberManager::Create(connection, setup);

    auto frame = std::make_shared<const std::string>(fuzz::AsText(data, size));
    dispatcher->HandleBinaryMessage(frame);
    dispatcher->ConnectionClosed();
    dispatcher.reset();

    if (connection->ids.empty()) fuzz::Fail("a binary message got no answer");
    if (size >= server::kMinBinaryFrameSize) {
        const std::string id = DecodeUtf8(frame->substr(size - server::kBinaryIdSize));
        for (const std::string& sent : connection->ids) {
            if (sent != id) fuzz::Fail("a reply went to another id: " + sent);
        }
    }
    fuzz::CheckNoJobFolderLeft();
    return 0;
}
