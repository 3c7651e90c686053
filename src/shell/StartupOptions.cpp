/*
 * Turns the command line into options, carries them out, and sets up the last-resort handler for
 * uncaught exceptions. ParseCommandLine only sorts the arguments into switches, configuration
 * options and unknown ones; HandleCommandLine then acts on them through the hooks and decides
 * whether the service goes on, with which exit code and port. A run that stored or deleted a
 * setting ends instead of starting the service. The terminate handler works from the message
 * function and waiting time that InstallUncaughtExceptionHandler keeps in file-level state, and
 * passes the message to the GUI thread when another thread failed.
 */
#include "shell/StartupOptions.h"

#include "certs/CertificateInstaller.h"
#include "certs/LocalCertificates.h"
#include "core/AppIdentity.h"
#include "core/AppUtils.h"
#include "core/ConfigManager.h"
#include "shell/AppLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

namespace kalv::shell {
namespace {

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool SameWord(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

bool IsDeleteValue(std::string_view value) { return AsciiLower(value) == "delete"; }

// One row per switch: the member pointer names the flag to set, so ApplySwitch needs no branch of
// its own for a new switch.
struct TSwitch {
    char letter;  // 0: word only
    std::string_view word;
    bool TStartupOptions::*flag;
};

constexpr TSwitch kSwitches[] = {
    {'v', "version", &TStartupOptions::version},
    {'c', "reinstall-certificates", &TStartupOptions::reinstallCertificates},
    {'d', "debug", &TStartupOptions::debug},
    {'q', "quiet", &TStartupOptions::quiet},
    {0, "verbose", &TStartupOptions::verbose},
    {'h', "help", &TStartupOptions::help},
};

bool ApplySwitch(std::string_view argument, TStartupOptions& options) {
    for (const TSwitch& option : kSwitches) {
        // Letters match in either case but only alone: "-Q" sets quiet, while "-dq" has three
        // characters, matches no row and ends up among the unknown options.
        const bool letter = option.letter != 0 && argument.size() == 2 && argument[0] == '-' &&
                            std::tolower(static_cast<unsigned char>(argument[1])) == option.letter;
        const bool word = argument.starts_with("--") && SameWord(argument.substr(2), option.word);
        if (letter || word) {
            options.*option.flag = true;
            return true;
        }
    }
    return false;
}

// False when the argument is no configuration option.
bool ApplyConfigOption(std::string_view argument, std::vector<TConfigOption>& given) {
    if (!argument.starts_with("--")) return false;
    const std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos) return false;
    // The text starts with "--", so equals is at least 2 and the subtraction cannot wrap. Only the
    // first "=" separates: "--Name=a=b" gives the name "Name" and the value "a=b".
    const std::string_view name = argument.substr(2, equals - 2);
    for (const std::string_view key : kCommandLineConfigKeys) {
        if (!SameWord(name, key)) continue;
        const auto same = [key](const TConfigOption& option) { return option.key == key; };
        // The last of several values for one key wins. The entry carries the key as spelled in the
        // table, not as typed, so later code can compare keys exactly.
        given.erase(std::remove_if(given.begin(), given.end(), same), given.end());
        given.push_back({std::string(key), std::string(argument.substr(equals + 1))});
        return true;
    }
    return false;
}

// Accepts digits only, over the whole text: from_chars skips no blanks and takes no sign. "8080"
// gives 8080; "8080x" stops before the end, "70000" is out of range and "0" is too small, so these
// give nullopt.
std::optional<std::uint16_t> ParsePortNumber(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void ShowVersion(const TStartupHooks& hooks) {
    hooks.showMessage(TMessageIcon::Information, ProductName(), GetAppVersion());
}

std::string ChangesText(const std::vector<std::string>& changes) {
    std::string text(kConfigurationsUpdated);
    for (const auto& line : changes) text += line + "\r\n";
    return text;
}

// The port is 0 because no server starts after this decision.
TStartupDecision Ending(int exitCode) { return {false, exitCode, 0}; }

// Said on the terminal without --verbose: a run that only stores settings
// would otherwise end without a word, and nothing tells that the running
// service goes on with its old settings.
std::string StoredText(const std::vector<std::string>& changes) {
    std::string text = "Stored ";
    // Two changes "A=1" and "B=2" give "Stored A=1, B=2." followed by "uses them"; a single change
    // gets "uses it".
    for (std::size_t i = 0; i < changes.size(); ++i) text += (i == 0 ? "" : ", ") + changes[i];
    return text + ". " + ProductName() + " uses " + (changes.size() == 1 ? "it" : "them") + " from its next start.";
}

// The first start makes the vault and installs the authority. A store that
// cannot take it (certutil missing, a damaged database) does not keep the
// service from starting: it serves ws, and wss wherever the authority is
// trusted, and every start installs the authority where it is still missing.
void InstallAtFirstStart(const TStartupHooks& hooks) {
    try {
        hooks.installCertificates();
    } catch (const std::exception& error) {
        spdlog::error("Installing the certificates failed; the next start tries again: {}", error.what());
    }
}

}  // namespace

TStartupOptions ParseCommandLine(std::span<const std::string> arguments) {
    TStartupOptions options;
    std::vector<TConfigOption> given;
    for (const std::string& argument : arguments) {
        if (!ApplySwitch(argument, options) && !ApplyConfigOption(argument, given)) options.unknown.push_back(argument);
    }
    // The keys are applied in their fixed order, whatever the order typed.
    for (const std::string_view key : kCommandLineConfigKeys) {
        for (auto& option : given) {
            // ApplyConfigOption left at most one entry per key in given, so moving it out here
            // loses nothing.
            if (option.key == key) options.configOptions.push_back(std::move(option));
        }
    }
    return options;
}

TStartupOptions ParseCommandLine(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Starts at 1 because argv[0] holds the program name.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return ParseCommandLine(arguments);
}

std::string UsageText(std::string_view programName) {
    std::ostringstream text;
    text << "Usage: " << programName << " [option...]\n"
         << "Without options the service starts: the tray icon and the local WebSocket server.\n\n"
         << "  -v, --version                 show the version and end\n"
         << "  -c, --reinstall-certificates  install the certificate authority into the trust stores\n"
         << "                                again and end (also while the service runs)\n"
         << "  -d, --debug                   switch the log on where no log folder was usable\n"
         << "  -q, --quiet                   tell when another instance already runs\n"
         << "      --verbose                 list the configuration changes made by the options below\n"
         << "  -h, --help                    show this help and end\n\n"
         << "  --<Key>=<value>               store a setting and end; the value \"delete\" deletes it.\n"
         << "                                Keys:";
    // The list comes from the table ApplyConfigOption matches against, so the help names exactly
    // the keys that are accepted.
    for (const std::string_view key : kCommandLineConfigKeys) text << " " << key;
    text << "\n\nQt's own options (-platform, -display and the like) are accepted too.\n";
    return text.str();
}

std::string UnknownOptionsText(const std::vector<std::string>& unknown, std::string_view programName) {
    std::string text = unknown.size() == 1 ? "Unknown option:" : "Unknown options:";
    for (const std::string& argument : unknown) text += " " + argument;
    return text + "\n" + std::string(programName) + " --help lists the options.";
}

void ValidateConfigOptions(const TStartupOptions& options) {
    for (const auto& [key, value] : options.configOptions) {
        // Only the port has a format to check. An empty value and "delete" pass, because
        // ApplyCommandLineConfig skips the first and deletes the key for the second.
        if (key != config_key::kPort || value.empty() || IsDeleteValue(value)) continue;
        if (!ParsePortNumber(value)) {
            throw EStartupOption("Invalid value for " + key + ": \"" + value + "\" (a port number from 1 to 65535 is expected)");
        }
    }
}

// Returns one line per key written or deleted; HandleCommandLine ends the run when there is at
// least one. An empty value, as in "--Key=", leaves the stored setting alone and adds no line, so
// on its own it does not keep the service from starting.
std::vector<std::string> ApplyCommandLineConfig(const TStartupOptions& options) {
    std::vector<std::string> changes;
    for (const auto& [key, value] : options.configOptions) {
        if (IsDeleteValue(value)) {
            TConfigManager::DeleteKey(key);
            changes.push_back(key + std::string(kDeletedMark));
        } else if (!value.empty()) {
            TConfigManager::SetString(key, value);
            // These lines are shown in a message or on the terminal, so a secret's value is
            // replaced by the mask.
            changes.push_back(key + "=" + (TConfigManager::IsSecretKey(key) ? std::string(kPasswordMask) : value));
        }
    }
    return changes;
}

void ShowMessageOnConsole(TMessageIcon icon, const std::string& title, const std::string& text) {
    std::ostream& out = icon == TMessageIcon::Error ? std::cerr : std::cout;
    out << title << ": " << text << std::endl;
}

TStartupHooks SystemStartupHooks(std::shared_ptr<TAppLog> log, TShowMessage showMessage) {
    TStartupHooks hooks;
    hooks.showMessage = std::move(showMessage);
    hooks.installCertificates = [] { server::InstallCertificates(); };
    hooks.vaultExists = [] {
        std::error_code ec;
        // With an error code exists returns false instead of throwing, so a vault path that cannot
        // be examined counts as missing and leads to the first-start installation.
        return std::filesystem::exists(server::GetVaultFilePath(), ec);
    };
    // The hook holds its own share of the log, which keeps the object alive as long as the hook or
    // a copy of it; without a log the call does nothing.
    hooks.switchLogOn = [log = std::move(log)] {
        if (log) log->SwitchOn();
    };
    hooks.tellTerminal = [](const std::string& line) { std::cout << line << std::endl; };
    return hooks;
}

// Checks the stored text again, since ValidateConfigOptions sees only values from the command
// line. A missing, malformed or unreadable setting yields currentPort, the latter two with an
// error in the log, so a bad port does not stop the start.
std::uint16_t ReadConfiguredPort(std::uint16_t currentPort) {
    try {
        const std::string text = TConfigManager::GetString(config_key::kPort, "");
        if (text.empty()) return currentPort;
        if (const auto port = ParsePortNumber(text)) return *port;
        spdlog::error("{}\"{}\" is not a port number", kPortChangeError, text);
    } catch (const std::exception& error) {
        spdlog::error("{}{}", kPortChangeError, error.what());
    }
    return currentPort;
}

TStartupDecision HandleCommandLine(const TStartupOptions& options, const TStartupHooks& hooks,
                                   std::uint16_t currentPort) {
    try {
        // The order of the tests sets the precedence: with both --version and
        // --reinstall-certificates only the version is shown, and neither run touches the
        // settings.
        if (options.version) {
            ShowVersion(hooks);
            return Ending(kExitOk);
        }
        if (options.reinstallCertificates) {
            // Unlike InstallAtFirstStart, a failure here is not swallowed: it reaches the catch
            // below, is shown, and the run ends with kExitFailure.
            hooks.installCertificates();
            return Ending(kExitOk);
        }
        // Done before the installation and the settings, so that what they log comes after the
        // switch.
        if (options.debug && hooks.switchLogOn) hooks.switchLogOn();
        if (!hooks.vaultExists()) InstallAtFirstStart(hooks);
        // All values are checked before any is stored: a refused option changes nothing.
        ValidateConfigOptions(options);
        const std::vector<std::string> changes = ApplyCommandLineConfig(options);
        if (changes.empty()) return {true, kExitOk, ReadConfiguredPort(currentPort)};
        if (options.verbose) {
            hooks.showMessage(TMessageIcon::Information, ProductName(), ChangesText(changes));
        } else if (hooks.tellTerminal) {
            hooks.tellTerminal(StoredText(changes));
        }
        return Ending(kExitOk);
    } catch (const std::exception& error) {
        spdlog::error("{}", error.what());
        hooks.showMessage(TMessageIcon::Error, ProductName(), error.what());
        return Ending(kExitFailure);
    }
}

// A null error stands for a halt without a std::exception. The report goes to the log before the
// message is shown, as showing it may block or fail; the user sees only the fixed halt text.
void AppExceptionHandler(const std::exception* error, const TShowMessage& showMessage) {
    spdlog::error("Program halted: {}", FormatExceptionReport(error));
    if (showMessage) showMessage(TMessageIcon::Error, ProductName(), std::string(kProgramHalted));
}

namespace {
// A function-local static is constructed on first use, so it does not depend on the initialization
// order of other files.
TShowMessage& HaltMessage() {
    static TShowMessage showMessage;
    return showMessage;
}
std::chrono::milliseconds haltMessagePickUp = kHaltMessagePickUp;

// What the GUI thread tells the failed thread about the message it shows.
struct THaltMessageState {
    std::mutex mutex;
    std::condition_variable changed;
    bool shown = false;
    bool closed = false;

    // The flag changes under the mutex so that the waiting thread cannot miss the notification
    // between testing the flag and going to sleep.
    void Set(bool& flag) {
        {
            std::lock_guard lock(mutex);
            flag = true;
        }
        changed.notify_all();
    }
};

// Shows the message on the GUI thread and waits until it is closed; false
// when the GUI thread did not take it up within haltMessagePickUp.
bool ShowOnGuiThread(const TShowMessage& show, TMessageIcon icon, const std::string& title, const std::string& text) {
    // Shared with the queued call, which may still run after this function has given up and
    // returned. The lambda copies the function and the texts for the same reason.
    auto state = std::make_shared<THaltMessageState>();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [show, icon, title, text, state] {
            state->Set(state->shown);
            show(icon, title, text);
            state->Set(state->closed);
        },
        Qt::QueuedConnection);
    std::unique_lock lock(state->mutex);
    // Only the pick-up is limited in time, since a blocked event loop would never run the call.
    // Once the message is shown, the second wait lasts until the user closes it.
    if (!state->changed.wait_for(lock, haltMessagePickUp, [&] { return state->shown; })) return false;
    state->changed.wait(lock, [&] { return state->closed; });
    return true;
}

// The halt message, shown where Qt allows it.
void ShowHaltMessage(TMessageIcon icon, const std::string& title, const std::string& text) {
    const TShowMessage& show = HaltMessage();
    if (!show) return;
    const QCoreApplication* application = QCoreApplication::instance();
    // On the GUI thread the message must be shown directly: a queued call could not run while this
    // same thread waits for it. Without an application there is no event loop to queue to.
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        show(icon, title, text);
    } else if (!ShowOnGuiThread(show, icon, title, text)) {
        spdlog::error("Program halted without a message: the GUI thread did not take it up");
    }
}
}  // namespace

void InstallUncaughtExceptionHandler(TShowMessage showMessage, std::chrono::milliseconds pickUp) {
    // The function and the waiting time are stored before the handler is set, because a halt may
    // use them from then on.
    HaltMessage() = std::move(showMessage);
    haltMessagePickUp = pickUp;
    std::set_terminate([] {
        try {
            // Rethrowing is how the exception's type is recovered. Without a current exception, as
            // when std::terminate is called directly, the next line reports a null error.
            if (const std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
            AppExceptionHandler(nullptr, ShowHaltMessage);
        } catch (const std::exception& error) {
            AppExceptionHandler(&error, ShowHaltMessage);
        } catch (...) {
            AppExceptionHandler(nullptr, ShowHaltMessage);
        }
        // _exit runs no destructors or atexit handlers, so log lines still buffered would be lost
        // without this flush. Ending the process here also keeps the handler from returning, which
        // a terminate handler must not do.
        spdlog::default_logger_raw()->flush();
        _exit(kExitFailure);
    });
}

}  // namespace kalv::shell
