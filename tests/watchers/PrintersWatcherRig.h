// What the printer-list and printer-event tests share: the calling thread
// pointed at a cupsd, a user folder of the test's own (lpoptions -d writes
// there), and a cupsd of the test's own for changes that other tests running
// at the same time must not see.
#pragma once

#include "printer/CupsIpp.h"
#include "support/PrivateCups.h"
#include "support/TestSupport.h"

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace kalv::test {

// libcups keeps the server per thread; new threads read the environment.
inline void PointCupsAt(const std::string& server) {
    setenv("CUPS_SERVER", server.c_str(), 1);
    cupsSetServer(nullptr);
    cups::ResetThreadConnection();
}

// HOME and the system options folder of the test's own, so that the user's
// default printer is the scheduler's unless the test sets one.
class TUserFolders {
public:
    TUserFolders() {
        std::filesystem::create_directories(dir_ / "etc");
        setenv("HOME", dir_.Path().c_str(), 1);
        setenv("CUPS_SERVERROOT", (dir_ / "etc").c_str(), 1);
    }
    const std::filesystem::path& Home() const { return dir_.Path(); }

private:
    TTempDir dir_;
};

// A cupsd started with the rig's scripts (queues capture, rawsock, everywhere;
// default capture) and stopped at the end.
class TEventsCups {
public:
    TEventsCups() {
        // The scheduler runs as lp, which must reach its folder.
        std::filesystem::permissions(dir_.Path(), std::filesystem::perms(0755));
        try {
            cups_ = std::make_unique<TPrivateCups>(Base());
        } catch (const std::exception&) {
            return;
        }
        PointCupsAt(cups_->Server());
    }
    bool Started() const { return cups_ != nullptr; }
    pid_t CupsdPid() const { return cups_->CupsdPid(); }
    std::string Base() const { return (dir_ / "cups").string(); }
    // A CUPS command line against this cupsd; its exit code.
    int Run(const std::string& command) const { return std::system((command + " >/dev/null 2>&1").c_str()); }
    // A new queue that captures into a file.
    int AddQueue(const std::string& name) const {
        return Run("lpadmin -p " + name + " -E -v file:/dev/null -m raw");
    }

    // Makes the scheduler refuse `operation` to everyone, as a site's policy
    // may (only a user that does not exist may use it), and waits until it
    // has reloaded its configuration. False when it did not reload in time.
    bool RefuseOperation(const std::string& operation) const {
        std::string text = ReadFile(ConfigFile());
        const std::string policy = "<Policy default>\n";
        const auto at = text.find(policy);
        if (at == std::string::npos) return false;
        text.insert(at + policy.size(),
                    "  <Limit " + operation + ">\n    Require user kalv-nobody\n    Order deny,allow\n  </Limit>\n");
        return Reconfigure(text);
    }

    // Makes the scheduler log every request it answers (AccessLogCount), and
    // waits until it has reloaded its configuration.
    bool LogEveryRequest() const { return Reconfigure("AccessLogLevel all\n" + ReadFile(ConfigFile())); }

    // How many requests of the access log contain every one of `texts`.
    std::size_t AccessLogCount(std::initializer_list<std::string_view> texts) const {
        std::istringstream log(ReadFile(std::filesystem::path(Base()) / "log" / "access_log"));
        std::size_t count = 0;
        for (std::string line; std::getline(log, line);)
            if (std::all_of(texts.begin(), texts.end(),
                            [&](std::string_view text) { return line.find(text) != std::string::npos; }))
                ++count;
        return count;
    }

    // Writes the scheduler's configuration and waits until it has reloaded
    // it; false when it did not in time.
    bool Reconfigure(const std::string& text) const {
        const std::size_t reloads = ErrorLogCount("Full reload complete");
        WriteFile(ConfigFile(), text);
        if (kill(CupsdPid(), SIGHUP) != 0) return false;
        for (int i = 0; i < 400; ++i) {
            if (ErrorLogCount("Full reload complete") > reloads) return Listening();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // The scheduler logs its reload before it listens again: until then a
    // request is refused.
    bool Listening() const {
        for (int i = 0; i < 400; ++i) {
            if (http_t* http = httpConnect2(cups_->Server().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 0,
                                            1000, nullptr)) {
                httpClose(http);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    std::filesystem::path ConfigFile() const { return std::filesystem::path(Base()) / "etc" / "cupsd.conf"; }

    // How many lines of the scheduler's error log contain `text`.
    std::size_t ErrorLogCount(const std::string& text) const {
        const std::string log = ReadFile(std::filesystem::path(Base()) / "log" / "error_log");
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    }

private:
    TTempDir dir_;
    std::unique_ptr<TPrivateCups> cups_;
};

// How many event subscriptions, of any user, the calling thread's scheduler holds.
inline std::size_t LiveSubscriptions() {
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-subscriptions", 0);
    cups::TIpp response;
    try {
        response = cups::DoRequest(std::move(request));
    } catch (const cups::ECups& e) {
        if (e.Status() == IPP_STATUS_ERROR_NOT_FOUND) return 0;  // "No subscriptions found."
        throw;
    }
    std::size_t count = 0;
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get()))
        if (const char* name = ippGetName(attr); name && std::string_view(name) == "notify-subscription-id") ++count;
    return count;
}

}  // namespace kalv::test
