#include "core/SharedBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace kalv {
namespace {

// Whatever holds the bytes, they are read in place, and they stay while any
// copy of the holder does.
TEST(SharedBytes, TheBytesAreSharedInPlaceAndOutliveTheirSource) {
    auto text = std::make_shared<const std::string>("a message");
    const char* const where = text->data();
    TSharedBytes fromText = text;
    text.reset();
    EXPECT_EQ(fromText.data(), where);
    EXPECT_EQ(fromText.View(), "a message");

    std::shared_ptr<char[]> block(new char[16]);
    std::memcpy(block.get(), "0123456789abcdef", 16);
    TSharedBytes fromBlock(block, 10);  // the rest of the block is no part of it
    const char* const blockStart = block.get();
    block.reset();
    const TSharedBytes copy = fromBlock;
    fromBlock = TSharedBytes();
    EXPECT_EQ(copy.data(), blockStart);
    EXPECT_EQ(copy.View(), "0123456789");
}

TEST(SharedBytes, NothingToHoldIsEmpty) {
    const TSharedBytes cases[] = {
        TSharedBytes(),
        TSharedBytes(std::shared_ptr<const std::string>()),
        TSharedBytes(std::make_shared<const std::string>()),
        TSharedBytes(std::shared_ptr<const char[]>(), 100),
    };
    for (const TSharedBytes& bytes : cases) {
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(bytes.size(), 0u);
        EXPECT_TRUE(bytes.View().empty());
    }
}

}  // namespace
}  // namespace kalv
