#include "devices/DeviceHandlers.h"

#include "devices/MacAddress.h"
#include "devices/SerialPortsList.h"
#include "devices/TcpHandler.h"
#include "server/MiscHandler.h"

namespace kalv::devices {

namespace {

boost::json::value SerialPortsReply(const server::TMiscRequest&) {
    return server::misc::BuildNameListReply(ListSerialPorts());
}

boost::json::value MacAddressReply(const server::TMiscRequest&) {
    return server::misc::BuildResultReply(boost::json::string(FirstMacAddress()));
}

constexpr server::TRequestKind kDeviceQueries[] = {
    {server::kOpSerialPortsList, SerialPortsReply},
    {server::kOpMacAddress, MacAddressReply},
};

}  // namespace

void RegisterDeviceHandlers(server::THandlerRegistry& registry, const TDeviceServices& services) {
    server::RegisterOneShotRequests(registry, kDeviceQueries);
    registry.RegisterJsonHandler<TSerialHandler>({server::kOpSerial}, services.serial);
    registry.RegisterJsonHandler<TTcpHandler>({server::kOpTcp}, services.tcp);
}

}  // namespace kalv::devices
