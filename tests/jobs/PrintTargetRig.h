// Helpers for printer-target tests: a file that stands for a job file's
// description (raw bytes sent as they are, other files drawn as one page of
// text), and a binary file with bytes of every value.
#pragma once

#include "jobs/ClientPrintPrinterParser.h"

#include "core/SiteLists.h"

#include "support/TestSupport.h"

#include <boost/json/parse.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalv::test {

class TTestTargetFile : public TPrintTargetFile {
public:
    TTestTargetFile(std::filesystem::path path, std::string documentName = {})
        : path_(std::move(path)), documentName_(std::move(documentName)) {}

    std::filesystem::path Path() const override { return path_; }
    std::string FileName() const override { return path_.filename().string(); }
    std::string DocumentName() const override { return documentName_; }
    void SetCustomPaperSize(std::optional<TCustomPaperSize> size) override { customSize = std::move(size); }
    void SetPageTrays(const std::vector<TRequestedPageTray>& trays) override { pageTrays = trays; }
    void SetTraysByPageSize(bool value) override { traysByPageSize = value; }

    void PrintOn(TPrinter& printer) override {
        ++printed;
        printer.BeginDoc();
        try {
            if (printer.RawMode()) {
                // Raw data carries its copies itself.
                const std::string data = ReadFile(path_);
                for (int copy = 0; copy < printer.Copies(); ++copy) {
                    std::size_t written = 0;
                    printer.Write(data.data(), data.size(), written);
                }
            } else {
                printer.BeginPage();
                printer.Canvas().TextOut(100, 100, FileName());
                printer.EndPage();
            }
        } catch (...) {
            printer.Abort();
            throw;
        }
        printer.EndDoc();
    }

    std::optional<TCustomPaperSize> customSize;
    std::vector<TRequestedPageTray> pageTrays;
    std::optional<bool> traysByPageSize;
    int printed = 0;

private:
    std::filesystem::path path_;
    std::string documentName_;
};

// Site lists of the test's own that admit the loopback listeners a test
// prints to, as the user would admit a network printer.
class TLoopbackSitesAllowed {
public:
    TLoopbackSitesAllowed() {
        AddSite("127.0.0.1:*", true);
        AddSite("localhost:*", true);
    }

private:
    TTempDir data_;
    TEnvGuard dataHome_{"XDG_DATA_HOME", data_.Path().string()};
};

// Every byte value, then some text: what a label printer's data looks like to a port.
inline std::string SampleBytes(std::size_t size = 3000) {
    std::string data;
    for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(i * 7 % 256));
    return data + "^XA^FO50,50^FDKalv^FS^XZ";
}

inline boost::json::object Header(const char* json) { return boost::json::parse(json).as_object(); }

template <typename T>
T& As(std::unique_ptr<TClientPrintPrinterParser>& target) {
    return dynamic_cast<T&>(*target);
}

}  // namespace kalv::test
