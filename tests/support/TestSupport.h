// Small helpers shared by the test programs.
#pragma once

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

}  // namespace kalv::test
