// The server's one way to report a failure: labelled by the operation that
// failed ("TLS handshake", "WebSocket read"), so that a log line says where it
// happened, and weighed, so that a peer going away does not read like the
// service failing.
#pragma once

#include <boost/system/error_code.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace kalv::server {

enum class TErrorWeight {
    // A peer went away, reset or misbehaved: usual in a server's life. Kept in
    // the process log at debug level, so that it can be looked up.
    Routine,
    // The service cannot serve something it should (no descriptor, no thread,
    // a failing handler, settings it cannot apply): a line of the service log.
    Serious,
};

class TErrorReporter {
public:
    using TLogEvent = std::function<void(const std::string& line)>;

    // Serious reports go to onLog (the service log) when it is given,
    // otherwise to the process log as errors.
    explicit TErrorReporter(TLogEvent onLog = {});

    // "<label>: <error>".
    void Report(std::string_view label, std::string_view error, TErrorWeight weight = TErrorWeight::Routine) const;
    // "<label>: <message of the code>". Expected endings are no failures and
    // are not reported (see IsExpectedEnding).
    void Report(std::string_view label, const boost::system::error_code& error,
                TErrorWeight weight = TErrorWeight::Routine) const;
    // A serious line whose whole text is fixed, because callers and tests look
    // for it (the texts beside THTTPSServerListeningThread).
    void ReportLine(const std::string& line) const;

    // Our own cancellation or close (operation_aborted) and the peer's closing
    // handshake end an operation as intended.
    static bool IsExpectedEnding(const boost::system::error_code& error);

private:
    void Deliver(const std::string& line, TErrorWeight weight) const;

    TLogEvent onLog_;
};

}  // namespace kalv::server
