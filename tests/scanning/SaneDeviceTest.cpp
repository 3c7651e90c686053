// The resolutions a scanner with a range of them offers a page.
#include <gtest/gtest.h>

#include <vector>

#include "scanning/SaneDevice.h"

namespace kalv::scanning {
namespace {

// A step of 0 leaves every usual value allowed. With a step of 7 from 100 none of the usual ones
// is hit (150 is 50 away, 200 is 100), so only the ends remain, the maximum included although it
// is off the steps too. A minimum above the maximum offers nothing.
TEST(OfferedResolutions, FewStepsAreEachOfferedManyGiveTheEndsAndTheUsualOnesOnAStep) {
    const struct {
        TNumberConstraint range;
        std::vector<double> offered;
    } cases[] = {
        {{1, 1200, 1, {}}, {1, 75, 100, 150, 200, 300, 400, 600, 1200}},
        {{1, 1200, 0.01, {}}, {1, 75, 100, 150, 200, 300, 400, 600, 1200}},
        {{75, 300, 75, {}}, {75, 150, 225, 300}},
        {{50, 600, 0, {}}, {50, 75, 100, 150, 200, 300, 400, 600}},
        {{100, 1200, 7, {}}, {100, 1200}},
        {{300, 300, 0, {}}, {300}},
        {{600, 300, 1, {}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.range.min << ".." << c.range.max << " step " << c.range.step);
        EXPECT_EQ(OfferedResolutions(c.range), c.offered);
    }
}

}  // namespace
}  // namespace kalv::scanning
