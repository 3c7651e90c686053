// The per-user settings of the service: one XML file whose root element CONFIG
// holds one attribute per key. Every change is written to the file at once.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace kalv {

// The keys of the configuration file, named exactly as their attributes.
namespace config_key {
inline constexpr std::string_view kPort = "Port";
inline constexpr std::string_view kUseSSL = "UseSSL";
inline constexpr std::string_view kSslTlsVersions = "SslTlsVersions";
inline constexpr std::string_view kCipherSuites = "CipherSuites";
inline constexpr std::string_view kProxyHost = "ProxyHost";
inline constexpr std::string_view kProxyPort = "ProxyPort";
inline constexpr std::string_view kProxyUser = "ProxyUser";
inline constexpr std::string_view kProxyPass = "ProxyPass";
inline constexpr std::string_view kProxyAuth = "ProxyAuth";
inline constexpr std::string_view kProxyAutoDetect = "ProxyAutoDetect";
inline constexpr std::string_view kAutoRestart = "AutoRestart";
inline constexpr std::string_view kPrintJobsWatcherMaxThreads = "PrintJobsWatcherMaxThreads";
inline constexpr std::string_view kVaultFilePath = "VaultFilePath";
inline constexpr std::string_view kVaultPassword = "VaultPassword";
// MiB a print job must leave free on its folder's file system (at most 5% of
// that file system); 1024 when absent.
inline constexpr std::string_view kJobDiskMarginMB = "JobDiskMarginMB";
// Seconds a printer port or network printer may take none of a job's data
// before the job fails; 60 when absent.
inline constexpr std::string_view kDeviceWriteTimeout = "DeviceWriteTimeout";
// Pages one print job's page range may ask for, repeats included; 10000 when
// absent.
inline constexpr std::string_view kMaxPagesPerJob = "MaxPagesPerJob";
// Device sessions a page may hold open or opening (64 when absent), the
// service in all (256), and the MiB their buffers share (512).
inline constexpr std::string_view kDeviceSessionsPerPage = "DeviceSessionsPerPage";
inline constexpr std::string_view kDeviceSessionsTotal = "DeviceSessionsTotal";
inline constexpr std::string_view kDeviceSessionsMemoryMB = "DeviceSessionsMemoryMB";
// The bounds of the helper process that draws one print file: MiB of memory
// (1024 when absent), seconds of processor and of waiting (120), and how many
// draw at once in the whole service (4).
inline constexpr std::string_view kRenderMemoryMB = "RenderMemoryMB";
inline constexpr std::string_view kRenderTimeLimit = "RenderTimeLimit";
inline constexpr std::string_view kRenderConcurrency = "RenderConcurrency";
// MiB of memory LibreOffice may take to convert a document (2048 when absent).
inline constexpr std::string_view kOfficeMemoryMB = "OfficeMemoryMB";
}  // namespace config_key

// The keys that command-line options may set or delete, in the order the
// command line, the HTTP client and the settings window walk them.
inline constexpr std::array<std::string_view, 7> kCommandLineConfigKeys = {
    config_key::kProxyHost, config_key::kProxyPort, config_key::kProxyUser, config_key::kProxyPass,
    config_key::kProxyAuth, config_key::kPort,      config_key::kProxyAutoDetect,
};

// Static operations over the one configuration document of the process.
// Reads may come from any thread; changes and their writes are serialised.
class TConfigManager {
public:
    TConfigManager() = delete;

    // Opens the user's configuration file in the per-user data folder, creating
    // the folder when it is missing. A file that is not a well-formed CONFIG
    // document is logged and moved aside, and the store starts empty.
    static void InitConfig();
    // The same, over a file of the caller's choice (its folder is created too).
    static void Open(const std::filesystem::path& configFile);

    // The file name: the lower-cased internal name and ".config".
    static std::string GetConfigFileName();
    // The file the store was opened over (empty before it is opened).
    static std::filesystem::path GetConfigFilePath();

    static std::string GetString(std::string_view key, std::string_view defaultValue);
    // Decimal text only: absent or anything else (also "12a") gives the default.
    static int GetInt(std::string_view key, int defaultValue);
    // "true"/"false" in any case; anything else gives the default.
    static bool GetBool(std::string_view key, bool defaultValue);

    // Setters and DeleteKey write the whole file before they return, and only
    // when the document changed. A failed write raises and leaves the stored
    // value as it was.
    static void SetString(std::string_view key, std::string_view value);
    static void SetBool(std::string_view key, bool value);
    static void DeleteKey(std::string_view key);

    // Keys whose values never reach the file in the clear.
    static bool IsSecretKey(std::string_view key);
};

}  // namespace kalv
