// Small helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kalv::test {

// A fresh folder under the system temporary folder, removed with everything in it.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope and puts
// the old value back afterwards.
class TEnvGuard {
public:
    TEnvGuard(std::string name, const std::optional<std::string>& value);
    ~TEnvGuard();
    TEnvGuard(const TEnvGuard&) = delete;
    TEnvGuard& operator=(const TEnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points libcups at the private cupsd that the "cups" test fixture started
// (CUPS_SERVER and the KALV_* port variables from its rig.env). Returns false
// when no such cupsd runs.
bool UsePrivateCups();

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// A loopback port where nothing listens: a connection to it is refused.
int ClosedPort();

// A listening loopback socket on a free port: its descriptor and `port`, or
// -1 and port 0 when none could be made.
int ListenOnLoopback(int backlog, std::uint16_t& port);
// The next connection to the listening socket within `ms` milliseconds, or -1.
int AcceptWithin(int listener, int ms);

}  // namespace kalv::test
