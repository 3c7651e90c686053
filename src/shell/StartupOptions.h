// The command line of the service: its switches, the options that set or
// delete configuration keys, and what start-up does with them before the tray
// and the server come up.
//
// Switches: -v/--version, -c/--reinstall-certificates, -d/--debug, -q/--quiet,
// --verbose, -h/--help. Configuration options: --<Key>=<value> for the keys of
// kCommandLineConfigKeys; the value "delete" (any case) deletes the key.
// Anything else is refused, except the toolkit's own options, which Qt takes
// out of the command line before it is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::shell {

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
// A second instance, and the tray's Quit.
inline constexpr int kExitAnotherInstance = 200;
inline constexpr int kExitQuit = 200;

inline constexpr std::string_view kDeletedMark = "<deleted>";
inline constexpr std::string_view kPasswordMask = "********";
inline constexpr std::string_view kConfigurationsUpdated = "Configurations updated: \r\n\r\n";
inline constexpr std::string_view kPortChangeError = "Error trying to change server port: ";
inline constexpr std::string_view kProgramHalted = "Program halted, please review the logs for error details.";

class EStartupOption : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TConfigOption {
    std::string key;    // as kCommandLineConfigKeys spells it
    std::string value;  // as given; may be empty
};

struct TStartupOptions {
    bool version = false;
    bool reinstallCertificates = false;
    bool debug = false;
    bool quiet = false;
    bool verbose = false;
    // In the order of kCommandLineConfigKeys, one entry per key given; a key
    // given twice keeps its last value.
    std::vector<TConfigOption> configOptions;
    bool help = false;
    // The arguments that are none of the above, as typed.
    std::vector<std::string> unknown;
};

// The arguments after the program name. Words are matched in any case.
TStartupOptions ParseCommandLine(std::span<const std::string> arguments);
TStartupOptions ParseCommandLine(int argc, const char* const* argv);

// What --help prints: every switch and configuration option.
std::string UsageText(std::string_view programName);

// The error for arguments that are not options; it points at --help.
std::string UnknownOptionsText(const std::vector<std::string>& unknown, std::string_view programName);

// Raises EStartupOption when a value cannot be stored: Port takes 1 to 65535.
void ValidateConfigOptions(const TStartupOptions& options);

// Stores or deletes each given key in the configuration (which must be open)
// and returns one line per change: "Key=value", "Key<deleted>", and for
// ProxyPass the mask in place of the password. Empty values change nothing.
std::vector<std::string> ApplyCommandLineConfig(const TStartupOptions& options);

// --- Messages to the user -------------------------------------------------------

enum class TMessageIcon { Information, Error };
// A modal message box in the desktop program; ShowMessageOnConsole elsewhere.
using TShowMessage = std::function<void(TMessageIcon icon, const std::string& title, const std::string& text)>;
// Information to standard output, errors to standard error.
void ShowMessageOnConsole(TMessageIcon icon, const std::string& title, const std::string& text);

// --- Start-up -------------------------------------------------------------------

struct TStartupHooks {
    TShowMessage showMessage = ShowMessageOnConsole;
    // Installs the certificate authority into the trust stores, creating the
    // vault when it is missing; raises on failure.
    std::function<void()> installCertificates;
    std::function<bool()> vaultExists;
    // The debug switch: turns a log that is off on.
    std::function<void()> switchLogOn;
    // A line for the terminal that started the program (standard output).
    std::function<void(const std::string& line)> tellTerminal;
};

class TAppLog;

// The hooks of the running service: the certificate installation of this
// installation and user, the vault file's existence, and the given log.
TStartupHooks SystemStartupHooks(std::shared_ptr<TAppLog> log, TShowMessage showMessage);

struct TStartupDecision {
    bool startServer = false;
    int exitCode = kExitOk;         // when the server is not started
    std::uint16_t port = 0;         // the server's port when it is
};

// Acts on the command line once the configuration and the log are set up:
// --version and --reinstall-certificates act and end; otherwise --debug
// switches the log on, a missing vault is created, and the configuration
// options are applied, which ends the process when any key changed (with
// --verbose the changes are shown, else the terminal is told what was stored
// and that the next start uses it). Failures
// are shown (error icon, product name as title) and end the process, except
// that of the missing vault's installation: it is logged and start-up goes
// on, since the service checks the trust stores at every start and installs
// the authority where it is missing (certutil may be installed by then).
TStartupDecision HandleCommandLine(const TStartupOptions& options, const TStartupHooks& hooks,
                                   std::uint16_t currentPort);

// The server port from the configuration key Port; a value that is not a port
// number is logged and the current port kept.
std::uint16_t ReadConfiguredPort(std::uint16_t currentPort);

// --- Uncaught exceptions --------------------------------------------------------

// Logs "Program halted: " with the exception report and shows the halted
// message. The caller ends the process afterwards.
void AppExceptionHandler(const std::exception* error, const TShowMessage& showMessage);

// Routes exceptions that nothing caught, on any thread, to AppExceptionHandler
// and ends the process with kExitFailure. Qt shows windows on its GUI thread
// only: while a Qt application object exists, a thread other than the GUI
// thread hands the message to the GUI thread and waits until the user closed
// it; when the GUI thread has not taken it up within pickUp (it may be
// waiting for the very thread that failed), the process ends without it: the
// report is in the log.
inline constexpr std::chrono::milliseconds kHaltMessagePickUp{5000};
void InstallUncaughtExceptionHandler(TShowMessage showMessage,
                                     std::chrono::milliseconds pickUp = kHaltMessagePickUp);

}  // namespace kalv::shell
