// A printer back end for tests: a system without printers. Every operation
// gives the answer of an empty print system, so a test back end overrides
// only what its case is about, and tests of print targets that never touch
// the printer have one to hand over.
#pragma once

#include "printer/OstPrinters.h"

namespace kalv::test {

// Answers each query with a constant and keeps no state, so a value passed to a setter is not read
// back: after DoSetCopies(3), DoGetCopies still gives 1. The hooks that fill a list leave it as
// they got it. Tests call the public methods of TPrinter, which reach the protected Do hooks here.
// Placing a PDF page is the one operation that throws instead of giving a quiet answer.
class TNoPrintersPrinter : public TPrinter {
public:
    // The count is set even though the call fails, so a caller that reads it after a false result
    // finds 0 and not an old value.
    bool Write(const void*, std::size_t, std::size_t& written) override {
        written = 0;
        return false;
    }

    TPrinterState GetPrinterState() override { return TPrinterState::Undefined; }
    std::string GetPort() override { return {}; }
    bool GetShared() override { return false; }
    TPrinterType GetPrinterType() override { return TPrinterType::Local; }
    bool GetCanPrint() override { return true; }
    bool GetCanRenderCopies() override { return true; }
    // One and not zero, so that a division by the resolution stays defined.
    int GetXDPI() override { return 1; }
    int GetYDPI() override { return 1; }
    std::string GetManufacturer() override { return {}; }
    bool GetIsFax() override { return false; }
    bool GetIsConnected() override { return false; }
    bool GetIsBidi() override { return false; }
    bool GetIsRaw() override { return false; }
    std::uint32_t GetPrinterStatus() override { return 0; }

    std::string DoGetDefaultPaperName() override { return {}; }
    void DoSetDuplex(TDuplexOption) override {}

protected:
    void DoResetPrintersList() override {}
    void DoEnumPrinters(std::vector<std::string>&) override {}
    // Positions in the printer list start at 0, so -1 cannot be mistaken for an entry.
    int DoSetPrinter(const std::string&) override { return -1; }

    void DoBeginDoc() override {}
    std::int32_t DoEndDoc(bool) override { return 0; }
    void DoAbort() override {}
    void DoBeginPage() override {}
    void DoEndPage() override {}
    // Throws so that a caller cannot take the page for placed.
    void DoPlacePdfPage(const TPdfPagePlacement&) override { throw EPrinter("No printer to place a PDF page on"); }

    void DoEnumPapers(TNameList&) override {}
    void DoEnumBins(TNameList&) override {}
    void DoEnumMediaTypes(TNameList&) override {}
    int DoGetCopies() override { return 1; }
    void DoSetCopies(int) override {}
    int DoGetOrientation() override { return kPortrait; }
    void DoSetOrientation(int) override {}
    std::string DoGetPaperName() override { return {}; }
    void DoSetPaperName(const std::string&) override {}
    std::string DoGetDefaultBinName() override { return {}; }
    std::string DoGetBinName() override { return {}; }
    void DoSetBinName(const std::string& name) override { IgnoreUnofferedBin(name); }
    std::string DoGetMediaTypeName() override { return {}; }
    void DoSetMediaTypeName(const std::string& name) override { IgnoreUnofferedMediaType(name); }
    TDuplexOption DoGetDefaultDuplex() override { return TDuplexOption::doSimplex; }
    TDuplexOption DoGetDuplex() override { return TDuplexOption::doSimplex; }
    // The rectangle is left untouched, so after -1 its contents are whatever the caller put there.
    int DoGetPaperRect(const std::string&, TPaperRect&) override { return -1; }
};

}  // namespace kalv::test
