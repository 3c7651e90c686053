// The program's own handlers for the session tests, with device seams.
#pragma once

#include "app/KalvService.h"

#include <memory>

namespace kalv::test {

// The program's one set of handlers, with these device connectors and enumerations.
inline std::shared_ptr<const server::THandlerRegistry> ShippedHandlersWith(const devices::TDeviceServices& devices = {}) {
    app::THandlerServices services;
    services.devices = devices;
    return app::ShippedHandlers(services);
}

}  // namespace kalv::test
