// A Bluetooth printer over RFCOMM. Without an adapter the socket itself is
// refused (EAFNOSUPPORT), which must come back as the printer's error.
#include "jobs/BluetoothPrinter.h"
#include "PrintTargetRig.h"
#include "printer/NoPrintersPrinter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using namespace kalv;
using namespace kalv::test;

namespace {
using TNoPrinter = test::TNoPrintersPrinter;
}  // namespace

TEST(BluetoothPrinterTest, WithoutAnAdapterTheSocketErrorIsReported) {
    const int probe = socket(AF_BLUETOOTH, SOCK_STREAM, 3);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "this machine has Bluetooth sockets";
    }
    ASSERT_EQ(errno, EAFNOSUPPORT);

    TTempDir dir;
    WriteFile(dir / "label.zpl", SampleBytes());
    TTestTargetFile file(dir / "label.zpl");
    auto target = ParsePrinterTarget(Header(R"({"type":6,"address":"00:1A:7D:DA:71:13","channel":1})"));
    TNoPrinter printer;
    try {
        target->Print(file, printer);
        FAIL() << "printed without Bluetooth";
    } catch (const EPrinterTarget& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Error while printing to bluetooth printer. Details: Could not connect to `00:1A:7D:DA:71:13` "
                  "Channel `1` - Error at Socket: 97");
    }
    EXPECT_EQ(target->Name(), "");
}

TEST(BluetoothPrinterTest, AddressText) {
    const std::pair<const char*, std::optional<std::uint64_t>> rows[] = {
        {"00:1A:7D:DA:71:13", 0x001A7DDA7113ull},
        {"aa:bb:cc:dd:ee:ff", 0xAABBCCDDEEFFull},
        {"$1:2:3:4:5:$FF", 0x0102030405FFull},
        {"0:0:0:0:0:0", 0ull},
        {"", std::nullopt},
        {"00:11:22:33:44", std::nullopt},
        {"00:11:22:33:44:55:66", std::nullopt},
        {"00:11:22:33:44:100", std::nullopt},
        {"00:11::33:44:55", std::nullopt},
        {"00-11-22-33-44-55", std::nullopt},
        {"0G:11:22:33:44:55", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(BluetoothAddressFromText(text), expected);
    }
}
