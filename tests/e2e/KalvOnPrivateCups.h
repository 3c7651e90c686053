// The program kalv itself against the private cupsd, with pages of page.test
// allowed; the test's own CUPS calls reach the same cupsd.
#pragma once

#include "printer/CupsIpp.h"
#include "support/KalvProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace kalv::test {

class KalvOnPrivateCups : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running";
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        server_ = std::make_unique<TKalvProcess>(home_ / "kalv");
        ASSERT_NE(server_->Port(), 0);
        WriteFile(std::filesystem::path(server_->SitesFolder()) / "allow_list", "page.test:*\n");
    }

    TTempDir home_;
    std::unique_ptr<TKalvProcess> server_;
};

}  // namespace kalv::test
