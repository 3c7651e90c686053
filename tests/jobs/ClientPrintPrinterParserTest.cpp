// Targets made from a job header: the type picks the class, each class reads
// and checks its own keys, and a key of another JSON type counts as absent.
#include "jobs/BluetoothPrinter.h"
#include "jobs/DefaultPrinter.h"
#include "jobs/InstalledPrinter.h"
#include "jobs/NetworkPrinter.h"
#include "jobs/ParallelPrinter.h"
#include "jobs/SerialPrinter.h"
#include "jobs/UserSelectedPrinter.h"
#include "PrintTargetRig.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace kalv;
using namespace kalv::test;

namespace {

// A null error means the header must parse. Otherwise error is the full text the refusal must
// carry. Both pointers are borrowed, so the strings behind them have to outlive the row.
struct TParseCase {
    const char* header;
    const char* error;  // nullptr: accepted
};

// Parses one header and checks the outcome. A refusal has to be an EPrinterTarget with exactly the
// expected text; an exception of another type leaves this function and fails the calling test.
void ExpectParse(const TParseCase& row) {
    SCOPED_TRACE(row.header);
    if (!row.error) {
        EXPECT_NO_THROW(ParsePrinterTarget(Header(row.header)));
        return;
    }
    try {
        ParsePrinterTarget(Header(row.header));
        // Reached when no exception came. ADD_FAILURE records the failure without throwing, so the
        // handler below does not run for it.
        ADD_FAILURE() << "accepted";
    } catch (const EPrinterTarget& error) {
        // Wrapping what() in a std::string makes the comparison one of text and not of two
        // pointers.
        EXPECT_EQ(std::string(error.what()), row.error);
    }
}

}  // namespace

TEST(ClientPrintPrinterParserTest, TheTypeSelectsTheTarget) {
    // Rows hold pointers because std::type_info cannot be copied; the objects that typeid yields
    // live until the program ends. The last row gives the type as 4.0: a floating number with a
    // whole value counts as that integer, while 1.5 is refused in the next test.
    const std::pair<const char*, const std::type_info*> rows[] = {
        {R"({"type":0})", &typeid(TDefaultPrinter)},
        {R"({"type":1,"name":"x"})", &typeid(TInstalledPrinter)},
        {R"({"type":2,"port":"/dev/lp0"})", &typeid(TParallelPrinter)},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
         &typeid(TSerialPrinter)},
        {R"({"type":4,"ip":"127.0.0.1","port":9100})", &typeid(TNetworkPrinter)},
        {R"({"type":5})", &typeid(TUserSelectedPrinter)},
        {R"({"type":6,"address":"00:11:22:33:44:55","channel":1})", &typeid(TBluetoothPrinter)},
        {R"({"type":4.0,"ip":"127.0.0.1","port":9100})", &typeid(TNetworkPrinter)},
    };
    for (const auto& [header, type] : rows) {
        SCOPED_TRACE(header);
        auto target = ParsePrinterTarget(Header(header));
        // typeid reports the class of the object made, not the declared base, when given a
        // reference to a polymorphic object. The named reference also keeps the pointer's operator
        // call out of the typeid operand.
        const auto& made = *target;
        EXPECT_EQ(typeid(made), *type);
        // The three targets that name no port (default, installed, user selected) must answer
        // false, and the other four true. A new target class needs a row above and, if it has no
        // port, a place in this condition.
        EXPECT_EQ(target->IsPortTarget(), *type != typeid(TDefaultPrinter) && *type != typeid(TInstalledPrinter) &&
                                              *type != typeid(TUserSelectedPrinter));
        // A header without copies means one copy, and the job id stays 0 as nothing has been
        // printed yet.
        EXPECT_EQ(target->Copies(), 1);
        EXPECT_EQ(target->JobId(), 0);
    }
}

// Each row breaks one rule and expects the message of the class that owns the rule. A missing,
// unknown or fractional type is refused before any class is chosen, so those rows share one
// message.
TEST(ClientPrintPrinterParserTest, HeadersThatAreRefused) {
    const std::string invalidType(kInvalidPrinterType);
    const std::string network(kNetworkPrinterParametersMissing);
    const std::string serial(kSerialPrinterParametersInvalid);
    const std::string bluetooth(kBluetoothPrinterParametersMissing);
    // These keys are valid together, so the row that joins them to an empty port can fail only
    // because of the port.
    const std::string serialKeys = R"("baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0)";
    // The number in a page_trays message is the entry's zero-based position, while the page itself
    // counts from 1: with pages 1 and 0 the second entry is at fault and the text says
    // page_trays[1]. The numeric rows sit just outside a range, such as port 0 and 65536 for a
    // network printer, or parity 5 for a serial one.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({})", invalidType},
        {R"({"type":7})", invalidType},
        {R"({"type":-1})", invalidType},
        {R"({"type":"1"})", invalidType},
        {R"({"type":1.5})", invalidType},
        {R"({"type":null})", invalidType},
        {R"({"type":1,"duplex":4})", "Invalid values"},
        {R"({"type":1,"page_trays":[{"page":1},{"page":0,"tray_index":2}]})",
         "page_trays[1]: \"page\" must be a positive integer (1-based)"},
        {R"({"type":1,"page_trays":[{"tray_index":2}]})",
         "page_trays[0]: \"page\" must be a positive integer (1-based)"},
        {R"({"type":1,"page_trays":["x"]})", "page_trays[0]: \"page\" must be a positive integer (1-based)"},
        {R"({"type":2})", std::string(kParallelPortRequired)},
        {R"({"type":2,"port":""})", std::string(kParallelPortRequired)},
        {R"({"type":2,"port":1})", std::string(kParallelPortRequired)},
        {R"({"type":4,"port":9100})", network},
        {R"({"type":4,"ip":"","dns":"","port":9100})", network},
        {R"({"type":4,"ip":"127.0.0.1"})", network},
        {R"({"type":4,"ip":"127.0.0.1","port":0})", network},
        {R"({"type":4,"ip":"127.0.0.1","port":"9100"})", network},
        {R"({"type":4,"ip":"127.0.0.1","port":65536})", network},
        {R"({"type":4,"ip":"127.0.0.1","port":-1})", network},
        {R"({"type":3,"port":"",)" + serialKeys + "}", serial},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":0,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})", serial},
        {R"({"type":3,"port":"/dev/ttyS0","data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})", serial},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":4,"flow_control":0,"parity":0,"stop_bits":0})", serial},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":4,"parity":0,"stop_bits":0})", serial},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":5,"stop_bits":0})", serial},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":3})", serial},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":-1,"flow_control":0,"parity":0,"stop_bits":0})", serial},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"flow_control":0,"parity":0,"stop_bits":0})", serial},
        {R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":"0","flow_control":0,"parity":0,"stop_bits":0})", serial},
        {R"({"type":6,"channel":1})", bluetooth},
        {R"({"type":6,"address":"00:11:22:33:44:55"})", bluetooth},
        {R"({"type":6,"address":"00:11:22:33:44:55","channel":0})", bluetooth},
    };
    // The row borrows both texts through c_str(), which works because the strings in rows stay
    // alive and unchanged during the call.
    for (const auto& [header, error] : rows) ExpectParse({header.c_str(), error.c_str()});
}

// Reads the installed printer three times: with no keys, with its keys set, and with keys of the
// wrong JSON type, which must end in the same defaults as no keys.
TEST(ClientPrintPrinterParserTest, InstalledPrinterKeysAndTheirDefaults) {
    auto target = ParsePrinterTarget(Header(R"({"type":1})"));
    const auto& empty = As<TInstalledPrinter>(target);
    EXPECT_EQ(empty.PrinterName(), "");
    // -1 means that no index was given. Zero cannot serve for this, as it is a valid tray index in
    // the page_trays list below.
    EXPECT_EQ(empty.TrayIndex(), -1);
    EXPECT_EQ(empty.PaperIndex(), -1);
    EXPECT_EQ(empty.Duplex(), 0);
    EXPECT_FALSE(empty.UseDefaultIfNotExist());
    EXPECT_EQ(empty.DriverModel(), 0);
    EXPECT_TRUE(empty.PageTrays().empty());

    // Assigning a new target replaces the one that the reference above points into, so empty must
    // not be read from here on.
    target = ParsePrinterTarget(Header(R"({"type":1,"name":"Lab","tray":"Manual","tray_index":2,"paper":"A5",
        "paper_index":3,"use_default":true,"duplex":-1,"auto_detect_raw_mode_data_type":true,"driver_model":4,
        "media_type":"Photo","auto_tray_by_page_size":true,
        "page_trays":[{"page":1,"tray_index":0},{"page":3,"tray_name":"Manual"}]})"));
    const auto& full = As<TInstalledPrinter>(target);
    EXPECT_EQ(full.PrinterName(), "Lab");
    EXPECT_EQ(full.TrayName(), "Manual");
    EXPECT_EQ(full.TrayIndex(), 2);
    EXPECT_EQ(full.PaperName(), "A5");
    EXPECT_EQ(full.PaperIndex(), 3);
    EXPECT_TRUE(full.UseDefaultIfNotExist());
    EXPECT_EQ(full.Duplex(), -1);  // accepted: leaves the printer's duplex alone
    EXPECT_TRUE(full.AutoDetectRawModeDataType());
    EXPECT_EQ(full.DriverModel(), 4);
    EXPECT_EQ(full.MediaType(), "Photo");
    EXPECT_TRUE(full.AutoTrayByPageSize());
    // A tray may be given by index or by name, and the half left out keeps its default: page 1 has
    // index 0 and an empty name, page 3 has index -1 and the name Manual.
    const std::vector<TRequestedPageTray> trays{{1, 0, ""}, {3, -1, "Manual"}};
    EXPECT_EQ(full.PageTrays(), trays);

    // Members of another JSON type are absent.
    target = ParsePrinterTarget(Header(R"({"type":1,"name":5,"tray_index":"2","use_default":1,"duplex":"4"})"));
    const auto& wrong = As<TInstalledPrinter>(target);
    EXPECT_EQ(wrong.PrinterName(), "");
    // The text "2" is not converted to a number, and the number 1 below is not taken as true.
    EXPECT_EQ(wrong.TrayIndex(), -1);
    EXPECT_FALSE(wrong.UseDefaultIfNotExist());
    // The number 4 would be refused with "Invalid values", but the text "4" counts as no duplex
    // key at all, so the header is accepted with 0.
    EXPECT_EQ(wrong.Duplex(), 0);
}

// The baud rate is taken as the number itself, while the other four settings are codes that become
// enum values: data_bits 1 is Seven, flow_control 3 is NoneToo, parity 3 is Mark and stop_bits 1
// is OneAndHalf. Changing the order of those enums would change what existing headers mean.
TEST(ClientPrintPrinterParserTest, SerialSettingsAreReadAsCodes) {
    auto target = ParsePrinterTarget(Header(
        R"({"type":3,"port":"/dev/ttyUSB0","baud_rate":115200,"data_bits":1,"flow_control":3,"parity":3,"stop_bits":1})"));
    const auto& serial = As<TSerialPrinter>(target);
    EXPECT_EQ(serial.SerialPort(), "/dev/ttyUSB0");
    EXPECT_EQ(serial.Settings().baudRate, 115200);
    EXPECT_EQ(serial.Settings().dataBits, TSerialDataBits::Seven);
    EXPECT_EQ(serial.Settings().flowControl, TSerialFlowControl::NoneToo);
    EXPECT_EQ(serial.Settings().parity, TSerialParity::Mark);
    EXPECT_EQ(serial.Settings().stopBits, TSerialStopBits::OneAndHalf);
}

TEST(ClientPrintPrinterParserTest, PortTargetKeys) {
    // A network printer needs an ip or a dns name, not both; the one left out reads as empty text.
    auto network = ParsePrinterTarget(Header(R"({"type":4,"dns":"printer.local","port":9100})"));
    EXPECT_EQ(As<TNetworkPrinter>(network).DNSName(), "printer.local");
    EXPECT_EQ(As<TNetworkPrinter>(network).IPAddr(), "");
    EXPECT_EQ(As<TNetworkPrinter>(network).Port(), 9100);
    // The key port holds a device path here but a number for a network printer, so each class
    // reads it with its own JSON type.
    auto parallel = ParsePrinterTarget(Header(R"({"type":2,"port":"/dev/usb/lp1"})"));
    EXPECT_EQ(As<TParallelPrinter>(parallel).Port(), "/dev/usb/lp1");
    auto bluetooth = ParsePrinterTarget(Header(R"({"type":6,"address":"AA:BB:CC:DD:EE:FF","channel":3})"));
    EXPECT_EQ(As<TBluetoothPrinter>(bluetooth).Address(), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(As<TBluetoothPrinter>(bluetooth).Channel(), 3);
}
