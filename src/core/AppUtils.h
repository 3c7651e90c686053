// Version texts, data folders and small system helpers shared by every subsystem.
// Plain functions without state: safe to call from any thread.
#pragma once

#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalv {

// --- Version and product -------------------------------------------------------

// Four decimal numbers, major first (for example 2.1.0.17).
std::string GetAppVersion();
// The first two numbers of GetAppVersion (for example 2.1).
std::string GetAppVersionShort();
// {"version": GetAppVersion(), "os": "Linux", "arch": the machine's architecture}.
boost::json::object GetClientAppInfo();

bool IsMainProductMode();
bool IsSiblingProductMode();

// --- Folders -----------------------------------------------------------------------

// "/.<short company>/<internal name>/", both lower-cased.
std::string GetDataSubFolder();

// $XDG_DATA_HOME, or $HOME/.local/share when it is unset, empty or not absolute.
std::string GetLocalAppDataDir();

// The machine-wide data folder: /var/lib.
std::string GetProgramDataDir();

// The per-user data folder (configuration file, site lists, certificate names):
// GetLocalAppDataDir() + GetDataSubFolder(). Not created here.
std::string GetUserDataDir();

// The machine-wide data folder of this product: GetProgramDataDir() + GetDataSubFolder().
std::string GetMachineDataDir();

// Replaces the file's content so that readers see either the old or the new
// content, never a part: a temporary file in the same folder, flushed to disk,
// then renamed over the target. The folder must exist. Throws
// std::filesystem::filesystem_error on failure and leaves the target untouched.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view content);

// --- Machine and user ------------------------------------------------------------

// The login name ($USER, else the password database); empty when unknown.
std::string GetEnvUserName();
// The host name; empty when it cannot be read.
std::string GetLocalComputerName();
// The IPv4 addresses, dotted, of the network interfaces that are up.
std::vector<std::string> GetLocalIPAddresses();
// True when the process runs with root rights.
bool IsUserAdmin();

// Runs the program with root rights through pkexec (polkit asks the user) and
// waits until it ends. The arguments go to the program as they are; no shell is
// involved. False when pkexec cannot be started or the user refused.
bool RunElevated(const std::string& program, const std::vector<std::string>& arguments);
// RunElevated with another launcher in place of pkexec.
bool RunElevatedVia(const std::string& launcher, const std::string& program,
                    const std::vector<std::string>& arguments);

inline constexpr std::string_view kDeviceIdNotAvailable = "DEVICE_ID_NOT_AVAILABLE";
// MD5 of the machine id (/etc/machine-id), 32 upper-case hex digits, or
// kDeviceIdNotAvailable.
std::string GetDeviceId();
// The device id formed from a machine-id text: blanks and line ends around it
// are ignored; an empty text gives kDeviceIdNotAvailable.
std::string DeviceIdFromMachineId(std::string_view machineId);

// "Stacktrace:", CR LF CR LF, the exception's class and message when one is
// given, then one line per frame of the calling thread's stack. Called from a
// terminate handler the stack still holds the frames of the throw.
std::string FormatExceptionReport(const std::exception* error);

// An exception's message as a page may read it: a Boost error (the JSON
// parser's, for one) without the library source file and line its what() ends with.
std::string MessageForPage(const std::exception& error);

// --- Small conversions ---------------------------------------------------------------

// Four dot-separated decimal numbers 0..255; blanks around each number are allowed.
bool IsIPv4Address(std::string_view text);
// The path of a request URI: a URI beginning with "/" as it is, otherwise the
// path of the URL ("/" when it has none).
std::string GetRequestPath(std::string_view uri);
std::string BoolToLowerStr(bool value);
std::array<std::uint8_t, 8> Int64ToBytesLE(std::int64_t value);
// 0 unless exactly four bytes are given.
std::uint32_t BytesToUInt32LE(std::span<const std::uint8_t> bytes);
// The prefix ("tmp" when empty) and 32 upper-case hex digits of a new random id.
std::string MakeTempName(std::string_view prefix);
// The whole content of the stream from its start.
std::vector<std::uint8_t> StreamToBytes(std::istream& stream);

// Bytes from outside read as UTF-8 text: each byte sequence that is not valid
// UTF-8 becomes U+FFFD, so the result can always travel in a JSON text frame.
std::string DecodeUtf8(std::string_view bytes);

}  // namespace kalv
