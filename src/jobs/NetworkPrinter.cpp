#include "jobs/NetworkPrinter.h"

#include "core/SiteLists.h"
#include "core/UniqueFd.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalv {

int ConnectTcp(const std::string& host, int port, std::chrono::milliseconds timeout, const TDeviceJobControl& control,
               int& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        error = resolved == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return -1;
    }
    error = EHOSTUNREACH;
    int connected = -1;
    for (addrinfo* entry = found; entry && connected < 0 && error != ECANCELED; entry = entry->ai_next) {
        TUniqueFd socket(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        if (socket.Get() < 0) {
            error = errno;
            continue;
        }
        error = ConnectDevice(socket.Get(), entry->ai_addr, entry->ai_addrlen, timeout, control);
        if (error == 0) connected = socket.Release();
    }
    freeaddrinfo(found);
    return connected;
}

void TNetworkPrinter::Create(const boost::json::object& header) {
    dnsName_ = GetString(header, "dns");
    ipAddr_ = GetString(header, "ip");
    port_ = GetInt(header, "port", 0);
    // A port beyond TCP's range would silently become another port.
    if ((ipAddr_.empty() && dnsName_.empty()) || port_ <= 0 || port_ > 65535)
        throw EPrinterTarget(std::string(kNetworkPrinterParametersMissing));
}

void TNetworkPrinter::Print(TPrintTargetFile& file, TPrinter& /*printer*/) {
    const std::string& address = ipAddr_.empty() ? dnsName_ : ipAddr_;
    SetName(address + ":" + std::to_string(port_));
    SetJobId(0);
    // A page reaches only the endpoints the user allowed, as through a tcp
    // session: the very host and port connected to are checked.
    if (CheckSiteHost({address, static_cast<std::uint32_t>(port_)}) != kSiteAllowed)
        throw EPrinterTarget(NotInAllowListMessage(Name()));
    int error = 0;
    TUniqueFd socket(ConnectTcp(address, port_, kConnectTimeout, JobControl(), error));
    if (socket.Get() < 0) throw EPrinterTarget(std::string(kNetworkConnectFailed) + std::to_string(error));
    SendFileCopies(file.Path(), Copies(), kChunkSize, [&](const char* data, std::size_t size) {
        try {
            WriteToDevice(socket.Get(), data, size, JobControl());
        } catch (const EDeviceWrite& failure) {
            // A failed send ends the job with its cause: "errno - text", or the stall in words.
            const std::string code = failure.Code() != 0 ? std::to_string(failure.Code()) + " - " : std::string();
            throw EPrinterTarget(std::string(kNetworkPrintFailed) + code + failure.what());
        }
    });
    // The printer has all the data before we say so.
    shutdown(socket.Get(), SHUT_WR);
}

}  // namespace kalv
