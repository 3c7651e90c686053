#include "jobs/ParallelPrinter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace kalv {

bool IsPrinterPortDevice(const std::string& path) {
    static const std::regex kPrinterDevice("/dev/(usb/)?lp[0-9]+");
    if (!std::regex_match(path, kPrinterDevice)) return false;
    struct stat info{};
    return lstat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

void TParallelPrinter::Create(const boost::json::object& header) {
    port_ = GetString(header, "port");
    if (port_.empty()) throw EPrinterTarget(std::string(kParallelPortRequired));
}

void TParallelPrinter::Print(TPrintTargetFile& file, TPrinter& /*printer*/) {
    SetName(port_);
    SetJobId(0);
    const std::string refused = FormatPrinterMessage(kCouldNotPrintToPort, port_);
    if (!IsPortAllowed(port_)) throw EPrinterTarget(refused);
    // Non-blocking, so that a busy printer never holds the open or a write.
    const int fd = open(port_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw EPrinterTarget(refused + ": " + std::strerror(errno));
    struct TCloser {
        int fd;
        ~TCloser() { close(fd); }
    } closer{fd};
    // Nobody else writes into the middle of our document.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) throw EPrinterTarget(refused + ": " + std::strerror(errno));

    SendFileCopies(file.Path(), Copies(), kChunkSize, [&](const char* data, std::size_t size) {
        // A failed or stalled write ends the job: dropping the chunk would
        // print a corrupted document as if nothing had happened.
        try {
            WriteToDevice(fd, data, size, JobControl());
        } catch (const EDeviceWrite& failure) {
            throw EPrinterTarget(refused + ": " + failure.what());
        }
    });
}

}  // namespace kalv
