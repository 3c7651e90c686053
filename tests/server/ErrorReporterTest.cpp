// The server's failures: each reported once, with the label of the operation
// that failed, in the log its weight chooses.
#include "server/ErrorReporter.h"

#include "server/ServerThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalv::server {
namespace {

using namespace std::chrono_literals;

// Keeps each formatted line; the sink's own lock guards the list.
class TLineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> Lines() {
        // Server threads may be logging meanwhile, so the list is copied under the lock that
        // base_sink holds while it writes.
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // base_sink calls this with mutex_ already held; locking it here again would deadlock, as
    // std::mutex is not recursive.
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t text;
        formatter_->format(message, text);
        // The formatter ends each message with a line break, which is stripped so that tests can
        // compare whole lines.
        std::string line = fmt::to_string(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// The process log (spdlog's default logger) as lines "<level> <text>", at
// every level, for the life of the object. Whatever logs to it must have
// stopped before it goes.
class TProcessLog {
public:
    // The former default logger is saved before it is replaced, and the destructor puts it back; a
    // copy of this object would restore it a second time, so copying is deleted.
    TProcessLog() : previous_(spdlog::default_logger()), sink_(std::make_shared<TLineSink>()) {
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("error-reporter-test", sink_);
        // A new spdlog logger starts at info, which would drop the debug lines that routine
        // failures produce.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~TProcessLog() { spdlog::set_default_logger(previous_); }
    TProcessLog(const TProcessLog&) = delete;
    TProcessLog& operator=(const TProcessLog&) = delete;

    std::vector<std::string> Lines() const { return sink_->Lines(); }
    // Polls for a line equal to the given one, level included, since the server logs from its own
    // threads. The log is read at least once, even with a timeout of zero.
    bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            for (const std::string& seen : Lines()) {
                if (seen == line) return true;
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<TLineSink> sink_;
};

struct TReportCase {
    const char* what;
    TErrorWeight weight;
    bool withLogEvent;
    std::vector<std::string> logEvent;    // lines the service log event gets
    std::vector<std::string> processLog;  // "<level> <line>"
};

TEST(ErrorReporter, EachReportIsOneLabelledLineInTheLogOfItsWeight) {
    // Routine failures go to the process log at debug level whether or not there is a log event.
    // Serious ones go to the event alone, and fall back to the process log as errors when there is
    // none, so they are not lost.
    const TReportCase cases[] = {
        {"routine", TErrorWeight::Routine, true, {}, {"debug WebSocket write: Broken pipe"}},
        {"routine without event", TErrorWeight::Routine, false, {}, {"debug WebSocket write: Broken pipe"}},
        {"serious", TErrorWeight::Serious, true, {"WebSocket write: Broken pipe"}, {}},
        {"serious without event", TErrorWeight::Serious, false, {}, {"error WebSocket write: Broken pipe"}},
    };
    for (const TReportCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> logEvent;
        std::optional<TProcessLog> processLog(std::in_place);
        // Both arms are spelled as TLogEvent because a lambda and an empty function have no common
        // type for the conditional; the empty one stands for a reporter without a service log.
        const TErrorReporter errors(c.withLogEvent ? TErrorReporter::TLogEvent([&](const std::string& line) {
            logEvent.push_back(line);
        })
                                                   : TErrorReporter::TLogEvent());
        errors.Report("WebSocket write", "Broken pipe", c.weight);
        EXPECT_EQ(logEvent, c.logEvent);
        EXPECT_EQ(processLog->Lines(), c.processLog);
    }
}

TEST(ErrorReporter, ErrorCodesAreReportedByMessageButExpectedEndingsAreNot) {
    namespace asio_error = boost::asio::error;
    // The first row is a default error_code, which means success and leaves no line. The others
    // show that only endings this side or the protocol asked for are silent: a reset or an end of
    // file from the peer is still reported.
    const struct {
        boost::system::error_code error;
        std::vector<std::string> lines;
    } cases[] = {
        {{}, {}},
        {asio_error::operation_aborted, {}},  // our own cancel or close
        {boost::beast::websocket::error::closed, {}},  // the peer's closing handshake
        {asio_error::connection_reset, {"debug TLS handshake: Connection reset by peer"}},
        {asio_error::eof, {"debug TLS handshake: End of file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        TProcessLog processLog;
        // No weight is given, and the expected lines are at debug level, so a bare error code
        // counts as routine.
        TErrorReporter().Report("TLS handshake", c.error);
        EXPECT_EQ(processLog.Lines(), c.lines);
    }
}

TEST(ErrorReporter, FixedLinesAreServiceLogLinesAsGiven) {
    std::vector<std::string> logEvent;
    TProcessLog processLog;
    // The line arrives without a label or level added, and with an event present it must not
    // appear in the process log as well.
    TErrorReporter([&](const std::string& line) { logEvent.push_back(line); })
        .ReportLine(std::string(kLogTlsWithoutTls));
    EXPECT_EQ(logEvent, std::vector<std::string>{std::string(kLogTlsWithoutTls)});
    EXPECT_TRUE(processLog.Lines().empty());
}

// A peer that connects and hangs up before its first byte used to leave no
// trace; now the connection thread says why it closed.
TEST(ErrorReporterInTheServer, PeerThatHangsUpBeforeItsFirstByteIsLogged) {
    // Declared outside the block that holds the server, as are the service log and its mutex, so
    // that all three outlive the threads that write to them.
    TProcessLog processLog;
    std::vector<std::string> serviceLog;
    std::mutex serviceLogMutex;
    std::optional<std::uint16_t> port;
    {
        TServerSettings settings;
        settings.useTls = false;
        TServerEvents events;
        events.OnLog = [&](const std::string& line) {
            std::lock_guard lock(serviceLogMutex);
            serviceLog.push_back(line);
        };
        // Port 0 lets the system choose a free one; WorkerPort stays 0 until it is known, so the
        // loop below waits for it, 500 times 10 ms or about 5 seconds at most.
        THTTPSServerListeningThread server(0, std::move(settings), std::move(events));
        server.Start();
        for (int tries = 0; tries < 500 && server.WorkerPort() == 0; ++tries) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(server.WorkerPort(), 0);

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.WorkerPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Closing right after the connect, with nothing sent, makes the server's first read meet
        // the end of the stream.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);

        // Waited for before Stop, so that the connection thread has time to notice the hang-up
        // while the server is still running.
        EXPECT_TRUE(processLog.WaitFor("debug First byte read: End of file"));
        EXPECT_TRUE(server.Stop());
    }
    // A peer going away is routine: nothing for the service log.
    std::lock_guard lock(serviceLogMutex);
    EXPECT_TRUE(serviceLog.empty());
}

}  // namespace
}  // namespace kalv::server
