/*
 * Turns a failure into one line of text and picks the log it goes to. Both Report overloads and
 * ReportLine end in Deliver, which chooses by weight and by whether a callback was given. An error
 * code that is unset or an expected ending is dropped before a line is built.
 */
#include "server/ErrorReporter.h"

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <spdlog/spdlog.h>

#include <utility>

namespace kalv::server {

TErrorReporter::TErrorReporter(TLogEvent onLog) : onLog_(std::move(onLog)) {}

void TErrorReporter::Report(std::string_view label, std::string_view error, TErrorWeight weight) const {
    std::string line(label);
    line += ": ";
    line += error;
    Deliver(line, weight);
}

void TErrorReporter::Report(std::string_view label, const boost::system::error_code& error,
                            TErrorWeight weight) const {
    if (!error || IsExpectedEnding(error)) {
        return;
    }
    Report(label, error.message(), weight);
}

void TErrorReporter::ReportLine(const std::string& line) const {
    Deliver(line, TErrorWeight::Serious);
}

bool TErrorReporter::IsExpectedEnding(const boost::system::error_code& error) {
    return error == boost::asio::error::operation_aborted || error == boost::beast::websocket::error::closed;
}

void TErrorReporter::Deliver(const std::string& line, TErrorWeight weight) const {
    if (weight == TErrorWeight::Routine) {
        // The line is passed as an argument, not as the format, so braces in an error text are
        // harmless.
        spdlog::debug("{}", line);
    } else if (onLog_) {
        onLog_(line);
    } else {
        spdlog::error("{}", line);
    }
}

}  // namespace kalv::server
