// A D-Bus daemon of the test's own in place of the system bus: while it lives,
// DBUS_SYSTEM_BUS_ADDRESS names it (the old value comes back after).
#pragma once

#include "support/TestSupport.h"

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace kalv::test {

class TPrivateBus {
public:
    TPrivateBus() {
        daemon_ = popen("exec dbus-daemon --session --nofork --print-address=1 --print-pid=1 2>/dev/null", "r");
        char address[512] = {};
        char pid[32] = {};
        if (!daemon_ || !std::fgets(address, sizeof address, daemon_) || !std::fgets(pid, sizeof pid, daemon_)) return;
        pid_ = std::atoi(pid);
        address_ = address;
        while (!address_.empty() && address_.back() == '\n') address_.pop_back();
        environment_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_);
    }
    ~TPrivateBus() {
        Kill();
        if (daemon_) pclose(daemon_);
    }
    TPrivateBus(const TPrivateBus&) = delete;
    TPrivateBus& operator=(const TPrivateBus&) = delete;

    bool Running() const { return pid_ > 0; }
    const std::string& Address() const { return address_; }
    // The bus goes away, as when its daemon stops.
    void Kill() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        pid_ = -1;
    }

private:
    FILE* daemon_ = nullptr;
    pid_t pid_ = -1;
    std::string address_;
    std::optional<TEnvGuard> environment_;
};

}  // namespace kalv::test
