// Every operation a page can ask for is either served by the registry the
// program ships or named on the one list of what is not built yet.
#include "app/KalvService.h"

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
    const auto registry = ShippedHandlers();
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
    const auto registry = ShippedHandlers();
    for (const TOperationCode code : {kOpPrintJob, kOpPrintJobGroup}) {
        EXPECT_NE(registry->FindStream(code), nullptr);
        EXPECT_EQ(registry->FindJson(code), nullptr);
    }
}

}  // namespace
}  // namespace kalv::app
