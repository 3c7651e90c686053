// The port target of a network printer: the file's bytes over a raw TCP
// connection (the printer's port 9100 service, typically).
#pragma once

#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/DeviceOutput.h"

#include <chrono>
#include <string_view>

namespace kalv {

inline constexpr std::string_view kNetworkPrinterParametersMissing =
    "NetworkPrinter required parameters were not specified.";
inline constexpr std::string_view kNetworkConnectFailed = "Could not connect to the network printer. Connection Error: ";
inline constexpr std::string_view kNetworkPrintFailed = "Error while printing to network printer. Details: ";

class TNetworkPrinter : public TClientPrintPrinterParser, public TDeviceTarget {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{1500};
    static constexpr std::size_t kChunkSize = 10485760;

    void Create(const boost::json::object& header) override;
    void Print(TPrintTargetFile& file, TPrinter& printer) override;
    bool IsPortTarget() const override { return true; }

    const std::string& DNSName() const { return dnsName_; }
    const std::string& IPAddr() const { return ipAddr_; }
    std::int32_t Port() const { return port_; }

private:
    std::string dnsName_;
    std::string ipAddr_;
    std::int32_t port_ = 0;
};

// A connected, non-blocking TCP socket to `host`:`port` (each address the name
// resolves to is tried in turn), or -1 with the errno of the last failure in
// `error`; the connect gives up after `timeout` per address, and at once
// (ECANCELED) when the job is cancelled.
int ConnectTcp(const std::string& host, int port, std::chrono::milliseconds timeout, const TDeviceJobControl& control,
               int& error);

}  // namespace kalv
