/*
 * Checks which port names and attributes count as a redirected printer, how the spooler error is
 * worded, and what a query by printer name does when the CUPS scheduler is missing or reachable.
 * The first two tests are pure calls. The last two stand in for a scheduler with bare sockets and
 * point libcups at them through TSchedulerGuard, so they need no running cupsd.
 */
#include "printer/SpoolerSession.h"

#include "support/TestSupport.h"

#include <cups/cups.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kalv {
namespace {

// The attribute bit decides on its own, even with an empty port. Otherwise the name must match
// from its start once outer blanks are cut and case is ignored: "  ts12 " passes, " X TS1" does
// not. Prefixes such as TS, NX and PRN need a number after them, so "TS" and "NXA" fail.
TEST(SpoolerSession, RedirectedPortNames) {
    const struct {
        const char* port;
        std::uint32_t attributes;
        bool redirected;
    } cases[] = {
        {"TS001", 0, true},
        {"  ts12 ", 0, true},
        {"\tTS1\r\n", 0, true},
        {"TS", 0, false},
        {"TSX1", 0, false},
        {"NX-3", 0, true},
        {"NX7", 0, true},
        {"NXA", 0, false},
        {"NX", 0, false},
        {"USB001", kPrinterAttributeTs, true},
        {"USB001", 0, false},
        {"", kPrinterAttributeTs, true},
        {"ICA-", 0, true},
        {"ica-client:7", 0, true},
        {"VPRINT", 0, true},
        {"TPVM:", 0, true},
        {"ThinPrint01", 0, true},
        {"TPV1", 0, true},
        {"TPVX", 0, false},
        {"PRN3", 0, true},
        {"PRN", 0, false},
        {"HPRGS", 0, true},
        {"LPT1:", 0, false},
        {"ipp://localhost/printers/capture", 0, false},
        {"", 0, false},
        {"   ", 0, false},
        {" X TS1", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.port << "\" attributes " << c.attributes);
        EXPECT_EQ(IsRedirectedPrinterPort(c.port, c.attributes), c.redirected);
    }
}

TEST(SpoolerSession, SpoolerMessageCarriesTheCodeAndPrinterName) {
    // The name holds a %s on purpose: it must come out unchanged, which fails if the name is ever
    // used as a format string.
    const ESpoolerUnavailable error(111, "Office %s Printer");
    EXPECT_STREQ(error.what(),
                 "Print Spooler is unavailable or failed (OS Error: 111). Cannot open printer: "
                 "`Office %s Printer`.");
    EXPECT_EQ(error.ErrorCode(), 111);
}

// Points libcups at a scheduler address for one scope. libcups keeps the
// server name per thread, so it is dropped on the way in and out.
class TSchedulerGuard {
public:
    // env_ is built before the body runs, so the cached name is dropped with the new CUPS_SERVER
    // already in place and the next libcups call reads it.
    explicit TSchedulerGuard(const std::string& server) : env_("CUPS_SERVER", server) { cupsSetServer(nullptr); }
    ~TSchedulerGuard() { cupsSetServer(nullptr); }

private:
    test::TEnvGuard env_;
};

class TSocketFd {
public:
    explicit TSocketFd(int domain) : fd_(socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~TSocketFd() {
        if (fd_ >= 0) close(fd_);
    }
    int Fd() const { return fd_; }

private:
    int fd_;
};

TEST(SpoolerSession, UnreachableSchedulerRaisesTheSpoolerMessageWithErrno) {
    test::TTempDir dir;
    // A TCP port that is bound but not listening refuses every connection.
    TSocketFd bound(AF_INET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
    // address.
    ASSERT_EQ(bind(bound.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(bound.Fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    const struct {
        std::string server;
        int errorCode;
    } cases[] = {
        {(dir / "no-cupsd.sock").string(), ENOENT},
        {"127.0.0.1:" + std::to_string(ntohs(address.sin_port)), ECONNREFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        TSchedulerGuard scheduler(c.server);
        try {
            IsPrinterRedirected("capture");
            // Without this line a call that returns normally would let the case pass with nothing
            // checked.
            ADD_FAILURE() << "no error raised";
        } catch (const ESpoolerUnavailable& error) {
            EXPECT_EQ(error.ErrorCode(), c.errorCode);
            EXPECT_EQ(std::string(error.what()),
                      "Print Spooler is unavailable or failed (OS Error: " + std::to_string(c.errorCode) +
                          "). Cannot open printer: `capture`.");
        }
    }
}

// The socket listens but nobody accepts or replies. The kernel still completes the connection from
// the backlog, so a query that waited for an answer would hang here. "TS001" would count as
// redirected as a port name, but here it is a printer name and gives false.
TEST(SpoolerSession, PrintersOfAReachableSchedulerAreNeverRedirected) {
    test::TTempDir dir;
    const std::string path = (dir / "cups.sock").string();
    TSocketFd listening(AF_UNIX);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating zero that strcpy writes into the fixed-size
    // sun_path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listening.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening.Fd(), 4), 0);

    TSchedulerGuard scheduler(path);
    EXPECT_FALSE(IsPrinterRedirected("capture"));
    EXPECT_FALSE(IsPrinterRedirected("TS001"));
}

}  // namespace
}  // namespace kalv
