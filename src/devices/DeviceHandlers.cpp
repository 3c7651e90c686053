/*
 * Ties operation codes to the code that answers them. One-shot queries go through a table of
 * functions that each build a complete reply, while sessions are registered as handler classes
 * together with their options. Before that, one budget is written into the limits of all the
 * session kinds, so they draw on the same bounds.
 */
#include "devices/DeviceHandlers.h"

#include "devices/BluetoothDevicesList.h"
#include "devices/LocalDevices.h"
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

// May wait up to kBluezAnswerLimit for bluetoothd; without an answer the page gets an empty list.
boost::json::value BtDevicesReply(const server::TMiscRequest&) {
    return server::misc::BuildResultReply(BtDevicesToJson(ListBluetoothDevices()));
}

boost::json::value UsbDevicesReply(const server::TMiscRequest&) {
    return server::misc::BuildResultReply(UsbDevicesToJson(ListUsbDevices()));
}

boost::json::value HidDevicesReply(const server::TMiscRequest&) {
    return server::misc::BuildResultReply(HidDevicesToJson(ListHidDevices()));
}

constexpr server::TRequestKind kDeviceQueries[] = {
    {server::kOpSerialPortsList, SerialPortsReply},
    {server::kOpMacAddress, MacAddressReply},
    {server::kOpBtDevicesList, BtDevicesReply},
    {server::kOpUsbDevicesList, UsbDevicesReply},
    {server::kOpHidDevicesList, HidDevicesReply},
};

}  // namespace

void RegisterDeviceHandlers(server::THandlerRegistry& registry, const TDeviceServices& given) {
    // Works on a copy, since the budget is written into the limits below and the caller's services
    // must stay unchanged.
    TDeviceServices services = given;
    // The settings are read only when the caller brought no budget.
    auto budget = services.budget ? services.budget
                                  : std::make_shared<TDeviceSessionBudget>(DeviceSessionBoundsFromSettings());
    // This replaces a budget already set in any of these limits. A new session kind with limits of
    // its own has to be added here to share the budget; USB and HID both use the local one.
    for (TDeviceSessionLimits* limits :
         {&services.serial.limits, &services.tcp, &services.bluetooth.limits, &services.local.limits})
        limits->budget = budget;
    server::RegisterOneShotRequests(registry, kDeviceQueries);
    registry.RegisterJsonHandler<TSerialHandler>({server::kOpSerial}, services.serial);
    registry.RegisterJsonHandler<TTcpHandler>({server::kOpTcp}, services.tcp);
    registry.RegisterJsonHandler<TBluetoothHandler>({server::kOpBt}, services.bluetooth);
    registry.RegisterJsonHandler<TUsbHandler>({server::kOpUsb}, services.local);
    registry.RegisterJsonHandler<THidHandler>({server::kOpHid}, services.local);
}

}  // namespace kalv::devices
