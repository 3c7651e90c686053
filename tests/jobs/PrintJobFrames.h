// Binary print-job frames and zip archives built by the tests themselves, and a
// printer object that records what a raw document receives.
#pragma once

#include "core/OstFileStream.h"
#include "printer/NoPrintersPrinter.h"
#include "printer/OstPrinters.h"

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalv::test {

inline std::string UInt32LE(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// N, the data area (prefix + file data), then the JSON header.
inline std::string JobPayload(std::string_view dataArea, std::string_view header = R"({"type":0})") {
    return UInt32LE(static_cast<std::uint32_t>(dataArea.size())) + std::string(dataArea) + std::string(header);
}

// The payload as the dispatcher hands it over: a window behind the frame's
// magic inside the received message.
inline std::shared_ptr<TStream> PayloadStream(const std::string& payload, std::string_view magic = "cpj\x02") {
    auto message = std::make_shared<const std::string>(std::string(magic) + payload);
    auto buffer = std::make_shared<TSharedBufferStream>(message);
    return std::make_shared<TOstFileStream>(buffer, static_cast<std::int64_t>(magic.size()),
                                            static_cast<std::int64_t>(message->size()));
}

// A zip archive of the given members, made with libzip in a scratch file.
inline std::string ZipArchive(const std::vector<std::pair<std::string, std::string>>& members,
                              const std::filesystem::path& scratch) {
    int error = 0;
    zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) return {};
    for (const auto& [name, content] : members) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    zip_close(archive);
    std::ifstream file(scratch, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A printer with one queue whose raw documents land in memory.
class TRecordingPrinter : public TNoPrintersPrinter {
public:
    bool Write(const void* buffer, std::size_t count, std::size_t& written) override {
        if (stalled_) {
            written = 0;
            return false;
        }
        document_.append(static_cast<const char*>(buffer), count);
        written = count;
        return true;
    }

    void Stall() { stalled_ = true; }
    const std::string& Document() const { return document_; }
    int Documents() const { return documents_; }
    bool WasAborted() const { return aborted_; }

protected:
    void DoEnumPrinters(std::vector<std::string>& list) override { list = {"recorder"}; }
    int DoSetPrinter(const std::string&) override { return 0; }
    void DoBeginDoc() override {
        document_.clear();
        ++documents_;
    }
    std::int32_t DoEndDoc(bool aborted) override { return aborted ? 0 : 42; }
    void DoAbort() override { aborted_ = true; }

private:
    std::string document_;
    int documents_ = 0;
    bool stalled_ = false;
    bool aborted_ = false;
};

}  // namespace kalv::test
