// The one-shot requests about the machine's printers: default paper and tray,
// papers, trays and media types, deleting a printer's jobs, and raw IPP
// messages to a device. Each is a row of the one-shot handler's table
// (server/MiscHandler.h), answered here because this room knows the printers.
#pragma once

#include "server/Subscriber.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kalv {

// Request members, reply members and texts of an IPP message.
inline constexpr std::string_view kMemberDeviceUri = "device_uri";
inline constexpr std::string_view kMemberIppMessage = "ipp_message";
inline constexpr std::string_view kMemberIppData = "data";
inline constexpr std::string_view kMemberUserName = "user_name";
inline constexpr std::string_view kMemberPassword = "password";
inline constexpr std::string_view kMemberResponseCode = "responseCode";
inline constexpr std::string_view kMemberResponseData = "responseData";
inline constexpr std::string_view kIppUriNotSpecified = "The IPP Device URI was not specified.";
inline constexpr std::string_view kIppMessageNotSpecified = "The IPP Message was not specified.";
inline constexpr std::string_view kIppMessageNotValid = "The IPP Message is not valid.";
inline constexpr std::int32_t kIppTimeoutMs = 20000;

// Posts the request's IPP message to its device URI, which the site lists must
// allow, and answers {"result": {"responseCode", "responseData"}}. Each element
// of "data" gives one byte (its low 8 bits). Raises the page's error texts.
boost::json::object SendIppMessage(const boost::json::object& data);

// Adds the printer queries' rows.
void RegisterPrinterQueriesHandler(server::THandlerRegistry& registry);

}  // namespace kalv
