// Word and Excel documents turned into PDF by LibreOffice. One converter per
// process (so per user) is kept running between jobs: a small python3-uno
// helper that starts LibreOffice headless with a private profile, listening on
// a private pipe, and converts one document at a time on request. Requests go
// to the helper's standard input, so a document's password never shows in a
// process list or the log. Every conversion has a time limit; a helper that
// ran over it, or died, is ended with its LibreOffice and started again for
// the next document.
#pragma once

#include "jobs/FileBase.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kalv {

// LibreOffice (or python3 with its UNO bridge) is not on this machine.
class EOfficeMissing : public EJobFile {
public:
    using EJobFile::EJobFile;
};

// LibreOffice could not convert the document; the message says why.
class EOfficeConversion : public EJobFile {
public:
    using EJobFile::EJobFile;
    // The document needs another password than the one given (or one at all).
    bool WrongPassword() const { return wrongPassword_; }
    void SetWrongPassword() { wrongPassword_ = true; }

private:
    bool wrongPassword_ = false;
};

inline constexpr std::string_view kOfficeNotInstalled =
    "LibreOffice is not installed on this machine (no \"soffice\" program was found)";
inline constexpr std::string_view kOfficeBridgeNotInstalled =
    "LibreOffice's Python bridge is not installed on this machine (python3 cannot import uno)";

enum class TOfficeDocumentKind { Text, Workbook, Any };

struct TOfficeRequest {
    std::filesystem::path input;
    std::filesystem::path output;
    TOfficeDocumentKind kind = TOfficeDocumentKind::Any;
    std::string password;
    // Workbooks only: the sheets to print, by name (any case) or number from 1;
    // both empty means every sheet.
    std::vector<std::string> sheetNames;
    std::vector<std::int32_t> sheetIndexes;
};

struct TOfficeResult {
    // Workbooks: the PDF's pages of each printed sheet, in order; empty when no
    // sheet was chosen (and no PDF was written).
    std::vector<std::int32_t> sheetPages;
};

struct TOfficeConverterOptions {
    // A name looked up on PATH, or a path.
    std::string soffice = "soffice";
    std::string python = "/usr/bin/python3";
    // LibreOffice's own profile, kept between starts: made with mode 0700.
    std::filesystem::path profileFolder;
    // From the helper's start to LibreOffice answering (a first start with a
    // new profile takes a few seconds).
    std::chrono::milliseconds startLimit{60000};
    // One document, from the request to the answer.
    std::chrono::milliseconds convertLimit{120000};
    // LibreOffice's address space in MiB (setting OfficeMemoryMB).
    int memoryMb = 2048;
};

// The options the service uses: the profile under the user's cache folder.
TOfficeConverterOptions DefaultOfficeConverterOptions();

class TOfficeConverter {
public:
    explicit TOfficeConverter(TOfficeConverterOptions options);
    ~TOfficeConverter();
    TOfficeConverter(const TOfficeConverter&) = delete;
    TOfficeConverter& operator=(const TOfficeConverter&) = delete;

    // Converts one document; requests from several threads are taken one after
    // the other. Throws EOfficeMissing, or EOfficeConversion.
    TOfficeResult Convert(const TOfficeRequest& request);

    // The helper's process id while one runs, else 0 (for tests).
    pid_t HelperPid() const;

private:
    class THelper;

    THelper& RunningHelper();
    void DropHelper();

    TOfficeConverterOptions options_;
    mutable std::mutex lock_;
    std::unique_ptr<THelper> helper_;
};

// The process's converter, made on first use.
TOfficeConverter& OfficeConverter();

}  // namespace kalv
