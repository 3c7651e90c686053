/*
 * Gives tests temporary folders, scoped environment changes, whole-file access and loopback
 * sockets. TTempDir and TEnvGuard do their work in the constructor and undo it in the destructor,
 * so each must live as long as the test needs its effect. The rest are free functions with no
 * shared state of their own, though UsePrivateCups leaves its variables set in the process.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace kalv::test {

TTempDir::TTempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and path_ is taken
    // only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kalv-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TTempDir::~TTempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TEnvGuard::TEnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied before setenv, which may invalidate getenv's pointer. A variable that was unset
    // leaves old_ empty, so the destructor unsets it again instead of setting it to "".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

TEnvGuard::~TEnvGuard() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

bool UsePrivateCups() {
    const char* rig = std::getenv("KALV_CUPS_RIG");
    if (!rig) return false;
    std::ifstream env(std::filesystem::path(rig) / "rig.env");
    if (!env) return false;
    std::string line;
    while (std::getline(env, line)) {
        constexpr std::string_view kExport = "export ";
        if (line.rfind(kExport, 0) != 0) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // For "export CUPS_SERVER=x" the '=' is at 18 and the prefix takes 7, so the name is the
        // 11 characters from 7 and the value is "x". Later '=' signs stay in the value.
        setenv(line.substr(kExport.size(), equals - kExport.size()).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    return std::getenv("CUPS_SERVER") != nullptr;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int ListenOnLoopback(int backlog, std::uint16_t& port) {
    port = 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 lets the kernel choose a free port at bind; getsockname then reads the choice back
    // into address.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

int AcceptWithin(int listener, int ms) {
    pollfd waiting{listener, POLLIN, 0};
    // poll gives 0 on a time-out and -1 on an error; both become -1 here.
    if (poll(&waiting, 1, ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace kalv::test
