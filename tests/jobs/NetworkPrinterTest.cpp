// A network printer is a raw TCP connection: the file's bytes, once per copy,
// reach a local sink exactly; a refused connection is a clear error, and so is
// a printer that stops taking data.
#include "jobs/NetworkPrinter.h"
#include "PrintTargetRig.h"
#include "SilentListener.h"
#include "../printer/PrinterRig.h"

#include "printer/NoPrintersPrinter.h"
#include "printer/OstPrinters.h"

#include "core/AppUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

using namespace kalv;
using namespace kalv::test;

namespace {

class NetworkPrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = SampleBytes(300000);
        WriteFile(file_.Path(), data_);
    }

    // Waits (at most 10 s) for the sink to finish a connection.
    static std::vector<std::string> Received(TTcpSink& sink) {
        for (int i = 0; i < 200 && sink.Received().empty(); ++i) usleep(50000);
        return sink.Received();
    }

    TLoopbackSitesAllowed sites_;
    // Printing on a port target never touches the printer object.
    test::TNoPrintersPrinter printer_;
    TTempDir dir_;
    TTestTargetFile file_{dir_ / "label.zpl"};
    std::string data_;
};

}  // namespace

TEST_F(NetworkPrinterTest, CopiesReachThePrinterByteForByte) {
    struct TRow {
        const char* addressKeys;
        const char* expectedName;
    };
    // With both, the IP address is used: the name below does not resolve.
    const TRow rows[] = {
        {R"("ip":"127.0.0.1")", "127.0.0.1"},
        {R"("dns":"localhost")", "localhost"},
        {R"("ip":"127.0.0.1","dns":"no-such-printer.invalid")", "127.0.0.1"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.addressKeys);
        TTcpSink sink;
        const std::string header =
            std::string(R"({"type":4,)") + row.addressKeys + R"(,"port":)" + std::to_string(sink.Port()) + "}";
        auto target = ParsePrinterTarget(Header(header.c_str()));
        target->SetCopies(2);
        target->Print(file_, printer_);
        EXPECT_EQ(target->Name(), std::string(row.expectedName) + ":" + std::to_string(sink.Port()));
        EXPECT_EQ(target->JobId(), 0);
        const std::vector<std::string> received = Received(sink);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_TRUE(received[0] == data_ + data_) << "got " << received[0].size() << " bytes";
    }
}

// Like a tcp session, a network printer is reached only when the lists admit
// its very host and port; the refusal names the entry to add.
TEST_F(NetworkPrinterTest, APrinterTheListsDoNotAdmitIsNeverConnectedTo) {
    TTcpSink sink;
    const std::string port = std::to_string(sink.Port());
    struct TCase {
        std::string allowList;
        std::string addressKeys;
        std::string refusal;  // empty: printed
    };
    const TCase cases[] = {
        {"127.0.0.1:1\r\n", R"("ip":"127.0.0.1")", "Cannot connect to `127.0.0.1:" + port + "` because it's not in the allow list."},
        {"localhost:*\r\n", R"("ip":"127.0.0.1","dns":"localhost")", "Cannot connect to `127.0.0.1:" + port + "` because it's not in the allow list."},
        {"127.0.0.1:*\r\n", R"("dns":"localhost")", "Cannot connect to `localhost:" + port + "` because it's not in the allow list."},
        {"127.0.0.1:" + port + "\r\n", R"("ip":"127.0.0.1")", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.allowList + " " + c.addressKeys);
        WriteFile(std::filesystem::path(GetUserDataDir()) / kAllowListFile, c.allowList);
        auto target = ParsePrinterTarget(Header((R"({"type":4,)" + c.addressKeys + R"(,"port":)" + port + "}").c_str()));
        if (c.refusal.empty()) {
            target->Print(file_, printer_);
            continue;
        }
        try {
            target->Print(file_, printer_);
            ADD_FAILURE() << "printed";
        } catch (const EPrinterTarget& error) {
            EXPECT_EQ(std::string(error.what()), c.refusal);
        }
    }
    const std::vector<std::string> received = Received(sink);
    ASSERT_EQ(received.size(), 1u) << "only the admitted job connected";
    EXPECT_EQ(received[0], data_);
}

TEST_F(NetworkPrinterTest, ARefusedConnectionIsAClearError) {
    const int port = ClosedPort();
    auto target = ParsePrinterTarget(Header((R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(port) + "}").c_str()));
    try {
        target->Print(file_, printer_);
        FAIL() << "printed to a closed port";
    } catch (const EPrinterTarget& error) {
        EXPECT_EQ(std::string(error.what()), std::string(kNetworkConnectFailed) + std::to_string(ECONNREFUSED));
    }
    EXPECT_EQ(target->Name(), "127.0.0.1:" + std::to_string(port));
}

TEST_F(NetworkPrinterTest, AMissingFileFailsBeforeAnythingIsSent) {
    TTcpSink sink;
    auto target = ParsePrinterTarget(Header((R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(sink.Port()) + "}").c_str()));
    TTestTargetFile missing(dir_ / "gone.zpl");
    EXPECT_THROW(target->Print(missing, printer_), EPrinterTarget);
    const std::vector<std::string> received = Received(sink);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "");
}

// A printer that takes the connection and then no data fails the job once the
// stall limit has passed without progress.
TEST_F(NetworkPrinterTest, APrinterThatTakesNoDataFailsTheJobAfterTheStallLimit) {
    TSilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    WriteFile(file_.Path(), std::string(kMoreThanSocketBuffers, 'x'));
    auto target = ParsePrinterTarget(Header((R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(silent.Port()) + "}").c_str()));
    As<TNetworkPrinter>(target).SetJobControl(std::make_shared<TDeviceJobControl>(std::chrono::milliseconds(300)));
    try {
        target->Print(file_, printer_);
        FAIL() << "a printer that reads nothing took the whole job";
    } catch (const EPrinterTarget& error) {
        EXPECT_EQ(std::string(error.what()), std::string(kNetworkPrintFailed) + "The printer took no data for 300 ms");
    }
}

// However long the stall limit, a cancelled job ends its send at once.
TEST_F(NetworkPrinterTest, ACancelledJobEndsItsStalledSend) {
    TSilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    WriteFile(file_.Path(), std::string(kMoreThanSocketBuffers, 'x'));
    auto target = ParsePrinterTarget(Header((R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(silent.Port()) + "}").c_str()));
    auto control = std::make_shared<TDeviceJobControl>(std::chrono::hours(1));
    As<TNetworkPrinter>(target).SetJobControl(control);
    std::thread canceller([control] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        control->Cancel();
    });
    try {
        target->Print(file_, printer_);
        ADD_FAILURE() << "a printer that reads nothing took the whole job";
    } catch (const EPrinterTarget& error) {
        // Cancelled while sending, or (on a slow machine) while connecting.
        const std::string text = error.what();
        EXPECT_TRUE(text == std::string(kNetworkPrintFailed) + std::string(kDeviceJobCancelled) ||
                    text == std::string(kNetworkConnectFailed) + std::to_string(ECANCELED))
            << text;
    }
    canceller.join();
}
