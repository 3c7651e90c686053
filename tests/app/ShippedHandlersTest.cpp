// Every operation a page can ask for is either served by the registry the
// program ships or named on the one list of what is not built yet.
#include "app/KalvService.h"
#include "watchers/PrintJobsWatcher.h"
#include "watchers/PrintersWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kalv::app {
namespace {

using namespace server;

bool NotYetBuilt(TOperationCode code) {
    const auto& codes = OperationsNotYetBuilt();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST(ShippedHandlers, EveryOperationHasARowOrIsListedAsNotYetBuilt) {
    const auto registry = ShippedHandlers({});
    for (TOperationCode code = kOpPrintJob; code <= kOpHid; ++code) {
        const bool binary = code == kOpPrintJob || code == kOpPrintJobGroup;
        if (!binary && OperationTypeName(code).empty()) continue;  // a number that is no operation
        SCOPED_TRACE(binary ? std::to_string(code) : std::string(OperationTypeName(code)));
        const bool hasRow = binary ? registry->FindStream(code) != nullptr : registry->FindJson(code) != nullptr;
        EXPECT_NE(hasRow, NotYetBuilt(code)) << (hasRow ? "served, but listed as not yet built"
                                                        : "neither served nor listed as not yet built");
    }
}

TEST(ShippedHandlers, PrintJobsAreServedFromBinaryFrames) {
    const auto registry = ShippedHandlers({});
    for (const TOperationCode code : {kOpPrintJob, kOpPrintJobGroup}) {
        EXPECT_NE(registry->FindStream(code), nullptr);
        EXPECT_EQ(registry->FindJson(code), nullptr);
    }
}

TEST(ShippedHandlers, EachPrintRequestTakesTheWatcherCurrentAtItsStart) {
    int asked = 0;
    THandlerServices services;
    services.printJobsWatcher = [&asked] {
        ++asked;
        return std::shared_ptr<TPrintJobsWatcher>();
    };
    const auto registry = ShippedHandlers(services);
    EXPECT_EQ(asked, 0) << "building the rows asks for nothing";
    int requests = 0;
    for (const TOperationCode code : {kOpPrintJob, kOpPrintJobGroup}) {
        for (const char* id : {"job00001", "job00002"}) {
            const auto handler = (*registry->FindStream(code))(nullptr, code, id, nullptr);
            ASSERT_TRUE(handler);
            EXPECT_EQ(asked, ++requests) << "once per request, not per connection";
        }
    }
}

TEST(ShippedHandlers, TheRowsDoNotKeepThePrintersWatcherAlive) {
    auto watcher = MakeSharedThreadOwner<TPrintersWatcher>(nullptr);
    const std::weak_ptr<TPrintersWatcher> seen = watcher;
    THandlerServices services;
    services.printersWatcher = watcher;
    const auto registry = ShippedHandlers(services);
    // The service stops its watcher once its server has stopped; rows that
    // outlive the server a moment must not hold it.
    watcher.reset();
    EXPECT_TRUE(seen.expired());
    EXPECT_NE(registry->FindJson(kOpOnPrinterCreation), nullptr);
}

}  // namespace
}  // namespace kalv::app
