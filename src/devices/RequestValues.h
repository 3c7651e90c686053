// Reading a session's parameters from the request's data object: a member
// counts only when it has the expected JSON type, else the default is taken.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kalv::devices {

// A whole number that fits 32 bits (a number written as 9600.0 too).
std::int32_t ReadInt(const boost::json::object& data, std::string_view name, std::int32_t fallback);
std::string ReadString(const boost::json::object& data, std::string_view name, std::string_view fallback);
// A JSON true; anything else is false.
bool IsTrue(const boost::json::object& data, std::string_view name);

}  // namespace kalv::devices
