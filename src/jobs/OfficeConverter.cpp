#include "jobs/OfficeConverter.h"

#include "core/ConfigManager.h"
#include "core/UniqueFd.h"
#include "jobs/HelperProcess.h"
#include "jobs/OfficeConverterScript.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

extern char** environ;

namespace kalv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An answer longer than this is not one the helper writes.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
// How long a helper asked to stop may take before it and its LibreOffice are killed.
constexpr std::chrono::milliseconds kStopPatience{5000};

void MakePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
}

// The helper's own source, written beside the profile at every start so that
// it always matches this program.
fs::path WriteHelperScript(const fs::path& folder) {
    const fs::path script = folder / "office-converter.py";
    const fs::path temporary = folder / ("office-converter.py." + std::to_string(::getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << kOfficeConverterScript;
        if (!out) throw EOfficeConversion("Cannot write the office converter into " + folder.string());
    }
    fs::rename(temporary, script);
    return script;
}

std::string PrivatePipeName() {
    std::random_device random;
    char name[64];
    std::snprintf(name, sizeof(name), "kalv-office-%u-%d-%08x%08x", static_cast<unsigned>(::getuid()), ::getpid(),
                  random(), random());
    return name;
}

// A LibreOffice that was killed leaves its pipe's socket file behind, where
// its pipe library keeps them.
void RemovePipe(const std::string& name) {
    if (name.empty()) return;
    const std::string file = "OSL_PIPE_" + std::to_string(::getuid()) + "_" + name;
    for (const char* folder : {"/tmp/", "/var/tmp/"}) ::unlink((folder + file).c_str());
}

std::string_view KindName(TOfficeDocumentKind kind) {
    switch (kind) {
        case TOfficeDocumentKind::Text: return "writer";
        case TOfficeDocumentKind::Workbook: return "calc";
        case TOfficeDocumentKind::Any: break;
    }
    return "any";
}

std::string RequestLine(const TOfficeRequest& request) {
    boost::json::object line{{"input", request.input.string()},
                             {"output", request.output.string()},
                             {"kind", KindName(request.kind)},
                             {"password", request.password}};
    boost::json::array names;
    for (const auto& name : request.sheetNames) names.emplace_back(name);
    boost::json::array indexes;
    for (const auto index : request.sheetIndexes) indexes.emplace_back(index);
    line["sheet_names"] = std::move(names);
    line["sheet_indexes"] = std::move(indexes);
    return boost::json::serialize(line) + "\n";
}

// A document the converter may read: a copy in a fresh folder of its inbox,
// beside which it writes the PDF; the folder goes with the object.
class TInboxDocument {
public:
    TInboxDocument(const fs::path& inbox, const TOfficeRequest& request) : request_(request) {
        MakePrivateFolder(inbox);
        std::string folder = (inbox / "XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
            throw EOfficeConversion("Cannot make a folder for the office converter: " + std::string(std::strerror(errno)));
        folder_ = folder;
        std::error_code error;
        request_.input = folder_ / request.input.filename();
        request_.output = folder_ / "converted.pdf";
        fs::copy_file(request.input, request_.input, error);
        if (error) throw EOfficeConversion("Cannot hand the document to the office converter: " + error.message());
    }
    ~TInboxDocument() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    TInboxDocument(const TInboxDocument&) = delete;
    TInboxDocument& operator=(const TInboxDocument&) = delete;

    const TOfficeRequest& Request() const { return request_; }
    // The PDF written, if any, to where the caller asked for it.
    void Deliver(const fs::path& output) const {
        std::error_code error;
        if (!fs::exists(request_.output, error)) return;
        fs::copy_file(request_.output, output, fs::copy_options::overwrite_existing, error);
        if (error) throw EOfficeConversion("Cannot write the converted document: " + error.message());
    }

private:
    TOfficeRequest request_;
    fs::path folder_;
};

std::string AnswerText(const boost::json::object& answer, std::string_view key) {
    const auto* value = answer.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

// --- The helper process ---

// One running helper: its process group (the helper and its LibreOffice) and
// the socket that is its standard input and output.
class TOfficeConverter::THelper {
public:
    THelper(const TOfficeConverterOptions& options, const std::string& soffice)
        : THelper(options, soffice, SocketPair()) {}
    ~THelper();

    bool Alive();
    // Sends one line and reads one answer line within the limit. Throws
    // EOfficeConversion when the helper is gone or too slow.
    boost::json::object Ask(const std::string& line, std::chrono::milliseconds limit);
    pid_t Pid() const { return pid_; }

private:
    // Our end and the helper's end of its standard input and output.
    static std::pair<int, int> SocketPair();
    THelper(const TOfficeConverterOptions& options, const std::string& soffice, std::pair<int, int> ends);
    boost::json::object ReadAnswer(Clock::time_point deadline);
    void Kill();

    pid_t pid_ = 0;
    TUniqueFd socket_;
    std::string buffer_;
    std::string pipe_;
};

std::pair<int, int> TOfficeConverter::THelper::SocketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw EOfficeConversion(std::string("Cannot start the office converter: ") + std::strerror(errno));
    return {ends[0], ends[1]};
}

TOfficeConverter::THelper::THelper(const TOfficeConverterOptions& options, const std::string& soffice,
                                   std::pair<int, int> ends)
    : socket_(ends.first) {
    TUniqueFd childEnd(ends.second);
    MakePrivateFolder(options.profileFolder);
    const fs::path script = WriteHelperScript(options.profileFolder.parent_path());

    pipe_ = PrivatePipeName();
    const std::string& pipe = pipe_;
    const std::string profile = options.profileFolder.string();
    // -I: the helper ignores the user's Python environment and the current folder.
    // The helper and its LibreOffice see the system's programs and their own
    // folder (profile, script, inbox) only: no network, no user files, so a
    // document's linked pictures or pages cannot be fetched.
    TSandboxMounts mounts;
    mounts.writable.push_back(options.profileFolder.parent_path());
    // A LibreOffice installed outside the system's programs is shown as well.
    if (soffice.rfind("/usr/", 0) != 0) mounts.readable.push_back(fs::path(soffice).parent_path());
    mounts.tmpSizeBytes = 512ull << 20;
    const std::string memory = std::to_string(options.memoryMb);
    const std::vector<std::string> argv =
        SandboxedCommand(mounts, {options.python, "-I", script.string(), soffice, profile, pipe, memory});
    const int error = SpawnInOwnGroup(argv, childEnd.Get(), childEnd.Get(), pid_);
    if (error != 0) {
        pid_ = 0;
        throw EOfficeMissing(std::string(kOfficeBridgeNotInstalled) + ": " + std::strerror(error));
    }
    spdlog::info("Office converter: started (process {}) with its profile in {}", pid_, profile);

    const boost::json::object ready = ReadAnswer(Clock::now() + options.startLimit);
    if (!ready.contains("ready")) {
        const std::string reason = AnswerText(ready, "reason");
        const std::string text = AnswerText(ready, "error");
        Kill();
        if (reason == "bridge") throw EOfficeMissing(std::string(kOfficeBridgeNotInstalled) + ": " + text);
        throw EOfficeConversion("LibreOffice could not be started: " + text);
    }
}

TOfficeConverter::THelper::~THelper() {
    if (pid_ == 0) return;
    // End of input asks the helper to close LibreOffice and leave.
    ::shutdown(socket_.Get(), SHUT_RDWR);
    const auto deadline = Clock::now() + kStopPatience;
    while (Clock::now() < deadline && ::waitpid(pid_, nullptr, WNOHANG) == 0) ::usleep(20000);
    // Whatever of the group is left (LibreOffice itself, or a helper that hung).
    Kill();
}

bool TOfficeConverter::THelper::Alive() {
    if (pid_ == 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    // The helper is gone; a LibreOffice it left behind goes too.
    ::kill(-pid_, SIGKILL);
    pid_ = 0;
    RemovePipe(pipe_);
    return false;
}

void TOfficeConverter::THelper::Kill() {
    if (pid_ == 0) return;
    ::kill(-pid_, SIGKILL);
    // Reaps the helper, or finds it reaped already. Nothing is logged: this
    // also runs while the process exits.
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    RemovePipe(pipe_);
}

boost::json::object TOfficeConverter::THelper::Ask(const std::string& line, std::chrono::milliseconds limit) {
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t count = ::send(socket_.Get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            Kill();
            throw EOfficeConversion(std::string("The office converter ended: ") + std::strerror(errno));
        }
        sent += static_cast<std::size_t>(count);
    }
    return ReadAnswer(Clock::now() + limit);
}

boost::json::object TOfficeConverter::THelper::ReadAnswer(Clock::time_point deadline) {
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            boost::system::error_code error;
            const boost::json::value value = boost::json::parse(line, error);
            if (error || !value.is_object()) {
                Kill();
                throw EOfficeConversion("The office converter gave an answer that is not JSON");
            }
            return value.get_object();
        }
        if (buffer_.size() > kMaxAnswerBytes) {
            Kill();
            throw EOfficeConversion("The office converter's answer is too long");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            Kill();
            throw EOfficeConversion("LibreOffice did not finish within its time limit; it was stopped");
        }
        pollfd waiting{socket_.Get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        char chunk[4096];
        const ssize_t count = ready < 0 ? -1 : ::recv(socket_.Get(), chunk, sizeof(chunk), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            Kill();
            throw EOfficeConversion("The office converter ended while converting");
        }
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

// --- TOfficeConverter ---

TOfficeConverterOptions DefaultOfficeConverterOptions() {
    TOfficeConverterOptions options;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    fs::path base = cache != nullptr && cache[0] == '/' ? fs::path(cache)
                    : home != nullptr && home[0] == '/' ? fs::path(home) / ".cache"
                                                        : fs::temp_directory_path() / ("kalv-" + std::to_string(::getuid()));
    options.profileFolder = base / "kalv" / "office" / "profile";
    const int memoryMb = TConfigManager::GetInt(config_key::kOfficeMemoryMB, options.memoryMb);
    if (memoryMb > 0) options.memoryMb = memoryMb;
    return options;
}

TOfficeConverter::TOfficeConverter(TOfficeConverterOptions options) : options_(std::move(options)) {}

TOfficeConverter::~TOfficeConverter() = default;

TOfficeConverter::THelper& TOfficeConverter::RunningHelper() {
    if (helper_ && helper_->Alive()) return *helper_;
    if (helper_) spdlog::warn("Office converter: the converter had ended; starting it again");
    helper_.reset();
    const std::string soffice = FindProgram(options_.soffice);
    if (soffice.empty()) throw EOfficeMissing(std::string(kOfficeNotInstalled));
    if (FindProgram(options_.python).empty()) throw EOfficeMissing(std::string(kOfficeBridgeNotInstalled));
    helper_ = std::make_unique<THelper>(options_, soffice);
    return *helper_;
}

void TOfficeConverter::DropHelper() { helper_.reset(); }

TOfficeResult TOfficeConverter::Convert(const TOfficeRequest& request) {
    std::lock_guard guard(lock_);
    THelper& helper = RunningHelper();
    const TInboxDocument staged(options_.profileFolder.parent_path() / "inbox", request);
    boost::json::object answer;
    try {
        answer = helper.Ask(RequestLine(staged.Request()), options_.convertLimit);
    } catch (...) {
        DropHelper();
        throw;
    }
    if (!answer.contains("ok")) {
        EOfficeConversion failure(AnswerText(answer, "error"));
        if (AnswerText(answer, "reason") == "password") failure.SetWrongPassword();
        // A helper that gave up on LibreOffice leaves; the next document starts a new one.
        if (AnswerText(answer, "reason") == "office") DropHelper();
        throw failure;
    }
    staged.Deliver(request.output);
    TOfficeResult result;
    if (const auto* pages = answer.if_contains("sheet_pages"); pages != nullptr && pages->is_array()) {
        for (const auto& count : pages->get_array())
            result.sheetPages.push_back(count.is_int64() ? static_cast<std::int32_t>(count.get_int64()) : 0);
    }
    return result;
}

pid_t TOfficeConverter::HelperPid() const {
    std::lock_guard guard(lock_);
    return helper_ ? helper_->Pid() : 0;
}

TOfficeConverter& OfficeConverter() {
    static TOfficeConverter converter(DefaultOfficeConverterOptions());
    return converter;
}

}  // namespace kalv
