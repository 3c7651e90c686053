/*
 * Turns the header's "type" number into a target object and supplies the shared helpers: tolerant
 * reads of header values and a loop that streams a file in chunks. ParsePrinterTarget reads the
 * number through GetInt, picks the class, then runs Create, so a caller receives only a target
 * that has accepted its header. The helpers keep no state between calls. A value of the wrong kind
 * quietly gives the fallback, whereas a bad type or an unreadable file throws EPrinterTarget.
 */
#include "jobs/ClientPrintPrinterParser.h"

#include "jobs/BluetoothPrinter.h"
#include "jobs/DefaultPrinter.h"
#include "jobs/InstalledPrinter.h"
#include "jobs/NetworkPrinter.h"
#include "jobs/ParallelPrinter.h"
#include "jobs/SerialPrinter.h"
#include "jobs/UserSelectedPrinter.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

namespace kalv {

std::string TClientPrintPrinterParser::GetString(const boost::json::object& header, std::string_view key,
                                                 const std::string& fallback) {
    const auto* value = header.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : fallback;
}

std::optional<std::int32_t> TClientPrintPrinterParser::GetInt(const boost::json::object& header,
                                                              std::string_view key) {
    const auto* value = header.if_contains(key);
    if (!value) return std::nullopt;
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (value->is_int64()) {
        const std::int64_t number = value->get_int64();
        if (number >= kMin && number <= kMax) return static_cast<std::int32_t>(number);
    } else if (value->is_uint64()) {
        // An unsigned value needs no lower check; 2147483648 is one too many and falls through to
        // nullopt.
        if (value->get_uint64() <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int32_t>(value->get_uint64());
    } else if (value->is_double()) {
        const double number = value->get_double();
        // A whole number written as a double counts, so 3.0 gives 3 and 3.5 gives nothing. NaN
        // fails the equality and infinity fails the range, which must be tested before the cast
        // because converting an out-of-range double is undefined.
        if (std::trunc(number) == number && number >= kMin && number <= kMax) return static_cast<std::int32_t>(number);
    }
    return std::nullopt;
}

std::int32_t TClientPrintPrinterParser::GetInt(const boost::json::object& header, std::string_view key,
                                               std::int32_t fallback) {
    return GetInt(header, key).value_or(fallback);
}

bool TClientPrintPrinterParser::GetBool(const boost::json::object& header, std::string_view key, bool fallback) {
    const auto* value = header.if_contains(key);
    return value && value->is_bool() ? value->get_bool() : fallback;
}

void TClientPrintPrinterParser::SendFileCopies(const std::filesystem::path& path, std::int32_t copies,
                                               std::size_t chunkSize,
                                               const std::function<void(const char*, std::size_t)>& send) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EPrinterTarget("Could not open file \"" + path.filename().string() + "\"");
    std::vector<char> buffer(chunkSize);
    for (std::int32_t copy = 0; copy < copies; ++copy) {
        // The previous copy ended with the end and fail flags set, and seekg does nothing while
        // the fail flag stands.
        in.clear();
        in.seekg(0);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            // The last short read fails the stream but still delivers bytes, so the count is
            // tested instead of the stream. A 10-byte file with chunks of 4 is sent as 4, 4 and 2;
            // with 8 bytes the third read gets 0 and sends nothing.
            if (got > 0) send(buffer.data(), got);
        }
        if (in.bad()) throw EPrinterTarget("Could not read file \"" + path.filename().string() + "\"");
    }
}

std::unique_ptr<TClientPrintPrinterParser> ParsePrinterTarget(const boost::json::object& header) {
    const std::optional<std::int32_t> kind = TClientPrintPrinterParser::GetInt(header, "type");
    std::unique_ptr<TClientPrintPrinterParser> target;
    // A missing type, a string such as "1" or a fraction all arrive here as -1 and end in the
    // default case.
    switch (kind.value_or(-1)) {
        case 0: target = std::make_unique<TDefaultPrinter>(); break;
        case 1: target = std::make_unique<TInstalledPrinter>(); break;
        case 2: target = std::make_unique<TParallelPrinter>(); break;
        case 3: target = std::make_unique<TSerialPrinter>(); break;
        case 4: target = std::make_unique<TNetworkPrinter>(); break;
        case 5: target = std::make_unique<TUserSelectedPrinter>(); break;
        case 6: target = std::make_unique<TBluetoothPrinter>(); break;
        default: throw EPrinterTarget(std::string(kInvalidPrinterType));
    }
    target->Create(header);
    return target;
}

}  // namespace kalv
