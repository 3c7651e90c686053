// A private SANE configuration for tests: only the test backend (devices
// test:0 and test:1, a feeder of 10 sheets, injectable read statuses and
// delays) and the pnm backend (pnm:0 scans /tmp/input.ppm). Without one,
// SANE would search the network for seconds. Readable by the program's test
// user; SANE reads it again at every operation, so a test may change it
// between requests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kalv::test {

class TSaneRig {
public:
    explicit TSaneRig(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        Write("dll.conf", "test\npnm\n");
        SetTestOptions({});
        namespace fs = std::filesystem;
        fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        for (fs::path up = folder_.parent_path(); up != up.root_path(); up = up.parent_path())
            fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
    }

    const std::filesystem::path& Folder() const { return folder_; }

    // Adds a backend to the ones dll.conf loads.
    void AddBackend(const std::string& name) const { Write("dll.conf", "test\npnm\n" + name + "\n"); }

    // test.conf: the system's, with room for an A4 page and `options` (such as
    // {"read-status-code", "\"SANE_STATUS_JAMMED\""}) in place of its own values.
    void SetTestOptions(const std::vector<std::pair<std::string, std::string>>& options) const {
        std::ifstream system("/etc/sane.d/test.conf");
        std::stringstream out;
        for (std::string line; std::getline(system, line);) {
            const std::string key = line.substr(0, line.find(' '));
            bool replaced = key == "geometry_max";
            for (const auto& option : options) replaced = replaced || key == option.first;
            if (!replaced) out << line << "\n";
        }
        out << "geometry_max 400.0\n";
        for (const auto& [key, value] : options) out << key << " " << value << "\n";
        Write("test.conf", out.str());
    }

private:
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(folder_ / name, std::ios::trunc) << text;
        std::filesystem::permissions(folder_ / name, std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);
    }

    std::filesystem::path folder_;
};

}  // namespace kalv::test
