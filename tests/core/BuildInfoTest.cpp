/*
 * Checks that the version text has three dots, hence four dot-separated parts.
 */
#include "core/BuildInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(BuildInfo, VersionHasFourNumbers) {
    const std::string version = kalv::build::kVersion;
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
}
