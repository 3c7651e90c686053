#include "core/LazyLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kalv {
namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;

// What a caller reads when a library or one of its functions is not there:
// which library, which function, and the loader's own reason after the colon.
TEST(LazyLibrary, AMissingLibraryOrFunctionIsNamedInTheError) {
    struct TCase {
        const char* soname;
        const char* symbol;
        std::string expected;
    };
    const TCase cases[] = {
        {"libkalv-not-installed.so.7", "strlen", "Cannot load libkalv-not-installed.so.7: "},
        {"libc.so.6", "kalv_not_a_function", "Cannot find kalv_not_a_function in libc.so.6: "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.expected);
        TLazyLibrary library(c.soname);
        for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is reported again, not remembered as success
            try {
                library.Symbol(c.symbol);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                const std::string text = error.what();
                EXPECT_THAT(text, StartsWith(c.expected));
                EXPECT_THAT(text.substr(c.expected.size()), ::testing::Not(SizeIs(0u))) << "the loader's reason";
            }
        }
    }
}

TEST(LazyLibrary, AFunctionFoundIsTheLibrarysOwn) {
    TLazyLibrary libm("libm.so.6");
    const auto cubeRoot = reinterpret_cast<double (*)(double)>(libm.Symbol("cbrt"));
    ASSERT_NE(cubeRoot, nullptr);
    EXPECT_DOUBLE_EQ(cubeRoot(27.0), 3.0);
}

}  // namespace
}  // namespace kalv
