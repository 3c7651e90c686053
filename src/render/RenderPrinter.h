// The printer the renderer draws a file on: it has the service's chosen queue
// as its papers, trays and resolution (TRenderPrinterState), and writes each
// document it is given as a PDF file into the output folder instead of a
// print job. The service submits those files afterwards, in the order the
// steps name them.
#pragma once

#include "jobs/RenderRequest.h"
#include "printer/OstPrinters.h"

#include <filesystem>
#include <memory>

namespace kalv {

class TJobFileWriter;

class TRenderPrinter : public TPrinter {
public:
    // Documents and the steps that print them are added to `steps`.
    TRenderPrinter(TRenderPrinterState state, std::filesystem::path outputFolder, std::vector<TRenderStep>& steps);
    ~TRenderPrinter() override;

    void SetDocumentWriterFactory(TDocumentWriterFactory factory) override { writerFactory_ = std::move(factory); }
    bool Write(const void*, std::size_t, std::size_t& written) override {
        written = 0;
        return false;
    }

    TPrinterState GetPrinterState() override { return TPrinterState::Ready; }
    std::string GetPort() override { return {}; }
    bool GetShared() override { return false; }
    TPrinterType GetPrinterType() override { return TPrinterType::Local; }
    bool GetCanPrint() override { return true; }
    bool GetCanRenderCopies() override { return true; }
    int GetXDPI() override { return state_.xdpi; }
    int GetYDPI() override { return state_.ydpi; }
    std::string GetManufacturer() override { return {}; }
    bool GetIsFax() override { return false; }
    bool GetIsConnected() override { return true; }
    bool GetIsBidi() override { return false; }
    bool GetIsRaw() override { return false; }
    std::uint32_t GetPrinterStatus() override { return 0; }
    std::string DoGetDefaultPaperName() override { return state_.paper; }
    void DoSetDuplex(TDuplexOption) override {}
    std::vector<TBinPaper> LoadedBinPapers() override { return state_.loadedPapers; }

protected:
    void DoResetPrintersList() override {}
    void DoEnumPrinters(std::vector<std::string>& list) override { list.assign(1, "renderer"); }
    int DoSetPrinter(const std::string&) override { return 0; }
    void DoBeginDoc() override;
    std::int32_t DoEndDoc(bool aborted) override;
    void DoAbort() override {}
    void DoBeginPage() override;
    void DoEndPage() override;
    void DoPlacePdfPage(const TPdfPagePlacement& placement) override;
    void DoEnumPapers(TNameList& list) override;
    void DoEnumBins(TNameList& list) override;
    void DoEnumMediaTypes(TNameList&) override {}
    int DoGetCopies() override { return 1; }
    void DoSetCopies(int) override {}
    int DoGetOrientation() override { return state_.orientation; }
    void DoSetOrientation(int orientation) override;
    std::string DoGetPaperName() override { return state_.paper; }
    void DoSetPaperName(const std::string& name) override { state_.paper = name; }
    std::string DoGetDefaultBinName() override { return defaultTray_; }
    std::string DoGetBinName() override { return state_.tray; }
    void DoSetBinName(const std::string& name) override { state_.tray = name; }
    std::string DoGetMediaTypeName() override { return {}; }
    void DoSetMediaTypeName(const std::string&) override {}
    TDuplexOption DoGetDefaultDuplex() override { return TDuplexOption::doSimplex; }
    TDuplexOption DoGetDuplex() override { return TDuplexOption::doSimplex; }
    int DoGetPaperRect(const std::string& name, TPaperRect& rect) override;

private:
    static constexpr std::size_t kFlushBytes = 1 << 20;
    // Writes what the writer handed over so far; false when the file refused it.
    bool Flush();

    TRenderPrinterState state_;
    std::string defaultTray_;
    std::filesystem::path outputFolder_;
    std::vector<TRenderStep>& steps_;
    TDocumentWriterFactory writerFactory_;
    std::unique_ptr<TJobFileWriter> file_;
    std::unique_ptr<TPrintDocumentWriter> writer_;
    std::string pending_;
    TAffine canvasToPage_;
    std::uint32_t documents_ = 0;
};

}  // namespace kalv
