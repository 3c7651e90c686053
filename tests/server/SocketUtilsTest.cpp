/*
 * Checks two decisions with tables of inputs and expected results: which port a worker binds, and
 * what kind of connection the first received byte announces. The port walk gets a callback in
 * place of a real bind, so no socket is opened and the order of attempts can be compared exactly.
 */
#include "server/SocketUtils.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace kalv::server {
namespace {

TEST(SocketUtilsTest, WorkerPortWalkStartsAtRandomWrapsAndSkipsTheMainPort) {
    struct TCase {
        const char* name;
        TPortRange range;
        std::uint16_t mainPort;
        std::uint32_t randomStart;
        std::set<std::uint16_t> free;
        std::optional<std::uint16_t> chosen;
        std::vector<std::uint16_t> tried;
    };
    // The start is an offset taken modulo the size of the inclusive range: with 100 to 104, five
    // ports, 7 becomes 2 and the walk begins at 102. The main port is passed over without calling
    // the callback.
    const TCase cases[] = {
        {"first try", {100, 104}, 0, 2, {102}, 102, {102}},
        {"wraps around", {100, 104}, 0, 3, {101}, 101, {103, 104, 100, 101}},
        {"start beyond the range", {100, 104}, 0, 7, {104}, 104, {102, 103, 104}},
        {"main port never tried", {100, 102}, 101, 1, {101}, std::nullopt, {102, 100}},
        {"main port skipped", {100, 102}, 101, 1, {100, 101}, 100, {102, 100}},
        {"every port taken", {100, 101}, 0, 0, {}, std::nullopt, {100, 101}},
        {"empty range", {101, 100}, 0, 0, {100, 101}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> tried;
        const auto chosen = BindWorkerPortInRange(c.range, c.mainPort, c.randomStart, [&](std::uint16_t port) {
            tried.push_back(port);
            return c.free.count(port) > 0;
        });
        EXPECT_EQ(chosen, c.chosen);
        EXPECT_EQ(tried, c.tried);
    }
}

TEST(SocketUtilsTest, FirstByteChoosesTheConnectionKind) {
    struct TCase {
        std::uint8_t byte;
        TConnectionKind workerPlain;  // worker port, UseSSL off
        TConnectionKind workerTls;    // worker port, UseSSL on
        TConnectionKind mainPort;
    };
    using K = TConnectionKind;
    // 0x16 opens a TLS handshake record. The main port takes the upper-case letters as HTTP and
    // refuses 'g', while a worker port accepts either.
    const TCase cases[] = {
        {0x02, K::InstanceProtocol, K::InstanceProtocol, K::InstanceProtocol},
        {0x16, K::TlsWithoutTls, K::Tls, K::Tls},
        {'G', K::PlainHttp, K::Tls, K::PlainHttp},
        {'Z', K::PlainHttp, K::Tls, K::PlainHttp},
        {'g', K::PlainHttp, K::Tls, K::Refused},
        {0x00, K::PlainHttp, K::Tls, K::Refused},
        {0x01, K::PlainHttp, K::Tls, K::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(ClassifyWorkerFirstByte(c.byte, false), c.workerPlain);
        EXPECT_EQ(ClassifyWorkerFirstByte(c.byte, true), c.workerTls);
        EXPECT_EQ(ClassifyMainPortFirstByte(c.byte), c.mainPort);
    }
}

}  // namespace
}  // namespace kalv::server
