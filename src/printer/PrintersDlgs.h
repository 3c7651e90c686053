// The print dialogs for the process-wide printer (Printer()): the system print
// dialog, its print-setup variant and the page-setup dialog. On Linux they are
// Qt's print dialogs (QPrintDialog, QPageSetupDialog), which list the CUPS
// queues themselves. The user's choice is written back into the process-wide
// printer: the chosen queue, its paper, orientation, duplex and copies.
//
// Execute may be called from any thread: the dialog always runs on the GUI
// thread while the calling thread waits for it. Without a Qt application there
// is nobody to ask, and Execute answers false.
#pragma once

#include <cstdint>
#include <set>
#include <string>

class QWidget;

namespace kalv {

class TPrinter;

enum class TPrintDialogOption {
    poPrintToFile,
    poPageNums,
    poSelection,
    poWarning,
    poHelp,
    poDisablePrintToFile,
    poBeforeBeginDoc
};
using TPrintDialogOptions = std::set<TPrintDialogOption>;

enum class TPrintRange { prAllPages, prSelection, prPageNums, prCurrentPage };

enum class TPageMeasureUnits { pmDefault, pmMillimeters, pmInches };

enum class TPageSetupDialogOption {
    psoDefaultMinMargins,
    psoDisableMargins,
    psoDisableOrientation,
    psoDisablePagePainting,
    psoDisablePaper,
    psoDisablePrinter,
    psoMargins,
    psoMinMargins,
    psoShowHelp,
    psoWarning,
    psoNoNetworkButton
};
using TPageSetupDialogOptions = std::set<TPageSetupDialogOption>;

// What the three dialogs share: the caption and the window they belong to.
class TCommonDialog {
public:
    explicit TCommonDialog(QWidget* owner = nullptr) : owner_(owner) {}
    virtual ~TCommonDialog() = default;

    // The dialog's caption; empty keeps the system's own.
    const std::string& Title() const { return title_; }
    void SetTitle(std::string title) { title_ = std::move(title); }
    // The window the dialog is modal for; null: the application's active window.
    QWidget* Owner() const { return owner_; }

    // True when the user confirmed; false when cancelled or when there is no
    // printer to choose. Choosing a printer that has gone since raises EPrinter.
    // Execute() works on the process-wide printer, holding its lock meanwhile;
    // Execute(printer) on a printer object the caller holds (the print target
    // that already holds the process-wide one). Neither touches the printer
    // from the GUI thread.
    virtual bool Execute() = 0;
    virtual bool Execute(TPrinter& printer) = 0;

private:
    QWidget* owner_;
    std::string title_;
};

class TPrintDialog : public TCommonDialog {
public:
    using TCommonDialog::TCommonDialog;
    bool Execute() override;
    bool Execute(TPrinter& printer) override;

    std::uint32_t fromPage = 0;
    std::uint32_t toPage = 0;
    bool collate = false;
    TPrintDialogOptions options;
    // When chosen, the document goes to the file the user named (the process-wide
    // printer's FileName) instead of the queue.
    bool printToFile = false;
    TPrintRange printRange = TPrintRange::prAllPages;
    std::uint32_t minPage = 0;
    std::uint32_t maxPage = 0;
    int copies = 1;
};

class TPrinterSetupDialog : public TCommonDialog {
public:
    using TCommonDialog::TCommonDialog;
    // After a confirmed dialog the printer must be drawing, not taking raw
    // data: raises "Printer is in Raw Mode" otherwise.
    bool Execute() override;
    bool Execute(TPrinter& printer) override;
};

class TPageSetupDialog : public TCommonDialog {
public:
    using TCommonDialog::TCommonDialog;
    bool Execute() override;
    bool Execute(TPrinter& printer) override;

    int pageWidth = 0;
    int pageHeight = 0;
    // In hundredths of a millimetre (pmMillimeters) or thousandths of an inch
    // (pmInches); pmDefault follows the user's locale.
    int marginLeft = 0;
    int marginTop = 0;
    int marginRight = 0;
    int marginBottom = 0;
    int minMarginLeft = 400;
    int minMarginTop = 400;
    int minMarginRight = 400;
    int minMarginBottom = 400;
    TPageMeasureUnits units = TPageMeasureUnits::pmDefault;
    TPageSetupDialogOptions options{TPageSetupDialogOption::psoDefaultMinMargins};
};

// Where a dialog of `width` x `height` goes on a monitor with the given
// bounds: centred on it.
struct TDialogPlace {
    int x = 0;
    int y = 0;
};
TDialogPlace CentreOnMonitor(int monitorLeft, int monitorTop, int monitorWidth, int monitorHeight, int width,
                             int height);

}  // namespace kalv
