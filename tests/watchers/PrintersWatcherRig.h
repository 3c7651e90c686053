// What the printer-list and printer-event tests share: the calling thread
// pointed at a cupsd, a user folder of the test's own (lpoptions -d writes
// there), and a cupsd of the test's own for changes that other tests running
// at the same time must not see.
#pragma once

#include "printer/CupsIpp.h"
#include "support/PrivateCups.h"
#include "support/TestSupport.h"

#include <cups/cups.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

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
    std::string Base() const { return (dir_ / "cups").string(); }
    // A CUPS command line against this cupsd; its exit code.
    int Run(const std::string& command) const { return std::system((command + " >/dev/null 2>&1").c_str()); }
    // A new queue that captures into a file.
    int AddQueue(const std::string& name) const {
        return Run("lpadmin -p " + name + " -E -v file:/dev/null -m raw");
    }

private:
    TTempDir dir_;
    std::unique_ptr<TPrivateCups> cups_;
};

}  // namespace kalv::test
