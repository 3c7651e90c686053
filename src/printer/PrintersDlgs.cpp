#include "printer/PrintersDlgs.h"

#include "printer/OSPrinters.h"

#include <QApplication>
#include <QLocale>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSetupDialog>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace kalv {

namespace {

// A paper of the printer as the dialogs see it: its name and size.
struct TDialogPaper {
    std::string name;
    double widthMm = 0;
    double heightMm = 0;
};

// The process-wide printer's state, read under its lock and handed to the GUI
// thread as plain values: the dialog never touches the printer object itself.
struct TDialogState {
    std::string queue;
    std::vector<TDialogPaper> papers;
    std::string paper;
    int orientation = kPortrait;
    TDuplexOption duplex = TDuplexOption::doSimplex;
    int copies = 1;
};

// What the user chose.
struct TDialogChoice {
    std::string queue;
    std::string outputFile;
    double paperWidthMm = 0;
    double paperHeightMm = 0;
    std::string paperName;
    bool landscape = false;
    QPrinter::DuplexMode duplex = QPrinter::DuplexNone;
    int copies = 1;
    QPageLayout layout;
    // The page came back exactly as the queue's defaults: see PageLeftAlone.
    bool pageLeftAlone = false;
};

// Null when there are no printers to choose from.
std::optional<TDialogState> ReadPrinterState(TPrinter& printerObject) {
    TPrinter* printer = &printerObject;
    if (printer->Printers().empty()) return std::nullopt;
    TDialogState state;
    state.queue = printer->PrinterName();
    if (auto* cupsPrinter = dynamic_cast<TCupsPrinter*>(printer)) {
        const TNameList& names = cupsPrinter->PaperSize().SupportedPapers();
        const TPoints sizes = cupsPrinter->GetSupportedPaperSizes();
        for (std::size_t i = 0; i < names.Count() && i < sizes.size(); ++i)
            state.papers.push_back({names[i].name, sizes[i].x / 10.0, sizes[i].y / 10.0});
    }
    state.paper = printer->PaperSize().PaperName();
    state.orientation = printer->Orientation();
    state.duplex = printer->Duplex();
    state.copies = printer->Copies();
    return state;
}

void LoadIntoQPrinter(const TDialogState& state, QPrinter& qprinter) {
    qprinter.setPrinterName(QString::fromStdString(state.queue));
    for (const TDialogPaper& paper : state.papers) {
        if (paper.name != state.paper || paper.widthMm <= 0 || paper.heightMm <= 0) continue;
        const QSizeF size(paper.widthMm, paper.heightMm);
        const QPageSize::PageSizeId id = QPageSize::id(size, QPageSize::Millimeter, QPageSize::FuzzyMatch);
        qprinter.setPageSize(id != QPageSize::Custom ? QPageSize(id)
                                                     : QPageSize(size, QPageSize::Millimeter,
                                                                 QString::fromStdString(paper.name)));
    }
    const bool landscape = state.orientation == kLandscape || state.orientation == kReverseLandscape;
    qprinter.setPageOrientation(landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
    qprinter.setDuplex(state.duplex == TDuplexOption::doDuplexLongEdge    ? QPrinter::DuplexLongSide
                       : state.duplex == TDuplexOption::doDuplexShortEdge ? QPrinter::DuplexShortSide
                                                                          : QPrinter::DuplexNone);
    qprinter.setCopyCount(state.copies);
}

// Qt's dialogs start their page settings from the queue's defaults rather than
// from the printer they are given, so a page that comes back exactly at those
// defaults is taken as left alone: the paper, orientation and margins handed
// to the dialog stay.
bool PageLeftAlone(const QPageLayout& layout, const QString& queue) {
    QPrinter fresh(QPrinter::HighResolution);
    fresh.setPrinterName(queue);
    const QPageLayout defaults = fresh.pageLayout();
    // The margins come back as the queue's default or as its smallest ones.
    const QMarginsF margins = layout.margins(QPageLayout::Point);
    return layout.pageSize().isEquivalentTo(defaults.pageSize()) && layout.orientation() == defaults.orientation() &&
           (margins == defaults.margins(QPageLayout::Point) || margins == defaults.minimumMargins());
}

TDialogChoice ReadFromQPrinter(const QPrinter& qprinter) {
    TDialogChoice choice;
    choice.queue = qprinter.printerName().toStdString();
    choice.outputFile = qprinter.outputFileName().toStdString();
    choice.layout = qprinter.pageLayout();
    const QSizeF size = choice.layout.pageSize().size(QPageSize::Millimeter);
    choice.paperWidthMm = size.width();
    choice.paperHeightMm = size.height();
    choice.paperName = choice.layout.pageSize().name().toStdString();
    choice.landscape = choice.layout.orientation() == QPageLayout::Landscape;
    choice.duplex = qprinter.duplex();
    choice.copies = qprinter.copyCount();
    choice.pageLeftAlone = !choice.queue.empty() && PageLeftAlone(choice.layout, qprinter.printerName());
    return choice;
}

// The paper of the printer the dialog's page size stands for: same name, or
// the same size within a millimetre; else the printer's default paper.
std::string MatchPaper(TPrinter& printer, const TDialogChoice& choice) {
    TPaperSize& papers = printer.PaperSize();
    const TNameList& names = papers.SupportedPapers();
    if (names.IndexOf(choice.paperName) >= 0) return names[names.IndexOf(choice.paperName)].name;
    if (auto* cupsPrinter = dynamic_cast<TCupsPrinter*>(&printer)) {
        const TPoints sizes = cupsPrinter->GetSupportedPaperSizes();
        for (std::size_t i = 0; i < names.Count() && i < sizes.size(); ++i)
            if (std::abs(sizes[i].x - choice.paperWidthMm * 10) <= 10 &&
                std::abs(sizes[i].y - choice.paperHeightMm * 10) <= 10)
                return names[i].name;
    }
    return papers.DefaultPaperName();
}

// Selects the chosen printer and takes over its duplex, and its paper and
// orientation unless the page was left alone; whether the page was taken over.
bool ApplyChoice(TPrinter& printer, const TDialogChoice& choice) {
    const bool sameQueue = choice.queue.empty() || SameTextIgnoringCase(choice.queue, printer.PrinterName());
    if (!choice.queue.empty()) printer.SetPrinter(choice.queue);
    switch (choice.duplex) {
        case QPrinter::DuplexLongSide: printer.SetDuplex(TDuplexOption::doDuplexLongEdge); break;
        case QPrinter::DuplexShortSide: printer.SetDuplex(TDuplexOption::doDuplexShortEdge); break;
        case QPrinter::DuplexNone: printer.SetDuplex(TDuplexOption::doSimplex); break;
        default: break;
    }
    if (sameQueue && choice.pageLeftAlone) return false;
    printer.PaperSize().SetPaperName(MatchPaper(printer, choice));
    const int orientation = printer.Orientation();
    const bool wasLandscape = orientation == kLandscape || orientation == kReverseLandscape;
    // A reverse orientation the dialog cannot show stays as long as its side does.
    if (choice.landscape != wasLandscape) printer.SetOrientation(choice.landscape ? kLandscape : kPortrait);
    return true;
}

// The monitor of the owner, else of the active window, else the primary one.
QScreen* MonitorFor(QWidget* owner) {
    QWidget* window = owner ? owner->window() : QApplication::activeWindow();
    if (window && window->screen()) return window->screen();
    return QGuiApplication::primaryScreen();
}

void PrepareDialog(QDialog& dialog, const std::string& title, QWidget* owner) {
    if (!title.empty()) dialog.setWindowTitle(QString::fromStdString(title));
    dialog.adjustSize();
    if (QScreen* screen = MonitorFor(owner)) {
        const QRect bounds = screen->geometry();
        const TDialogPlace place = CentreOnMonitor(bounds.left(), bounds.top(), bounds.width(), bounds.height(),
                                                   dialog.width(), dialog.height());
        dialog.move(place.x, place.y);
    }
}

// Runs `show` on the GUI thread and waits for it; a failure there is raised
// again here. False without a Qt application.
template <typename TShow>
bool OnGuiThread(TShow show) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(app)) return false;
    bool result = false;
    std::string failure;
    auto run = [&] {
        try {
            result = show();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    };
    if (QThread::currentThread() == app->thread())
        run();
    else
        QMetaObject::invokeMethod(app, run, Qt::BlockingQueuedConnection);
    if (!failure.empty()) throw EPrinter(failure);
    return result;
}

// Execute on the process-wide printer, holding it for the whole dialog as the
// print target that follows will. The GUI thread never takes it: Qt's dialog
// works on plain values, never on the printer object.
template <typename TDialog>
bool ExecuteOnSharedPrinter(TDialog& dialog) {
    TLockedPrinter printer = Printer();
    return dialog.Execute(*printer);
}

}  // namespace

TDialogPlace CentreOnMonitor(int monitorLeft, int monitorTop, int monitorWidth, int monitorHeight, int width,
                             int height) {
    return {monitorLeft + (monitorWidth - width) / 2, monitorTop + (monitorHeight - height) / 2};
}

bool TPrintDialog::Execute() { return ExecuteOnSharedPrinter(*this); }

bool TPrintDialog::Execute(TPrinter& printer) {
    const std::optional<TDialogState> state = ReadPrinterState(printer);
    if (!state) return false;
    TDialogState initial = *state;
    initial.copies = copies;
    TDialogChoice choice;
    QAbstractPrintDialog::PrintRange range = QAbstractPrintDialog::AllPages;
    int from = 0, to = 0, first = 0, last = 0;
    const bool confirmed = OnGuiThread([&] {
        QPrinter qprinter(QPrinter::HighResolution);
        LoadIntoQPrinter(initial, qprinter);
        qprinter.setCollateCopies(collate);
        QPrintDialog dialog(&qprinter, Owner());
        QAbstractPrintDialog::PrintDialogOptions shown =
            QAbstractPrintDialog::PrintCollateCopies | QAbstractPrintDialog::PrintShowPageSize;
        const bool fileAllowed = options.count(TPrintDialogOption::poPrintToFile) &&
                                 !options.count(TPrintDialogOption::poDisablePrintToFile);
        if (fileAllowed) shown |= QAbstractPrintDialog::PrintToFile;
        if (options.count(TPrintDialogOption::poPageNums)) shown |= QAbstractPrintDialog::PrintPageRange;
        if (options.count(TPrintDialogOption::poSelection)) shown |= QAbstractPrintDialog::PrintSelection;
        dialog.setOptions(shown);
        if (maxPage >= minPage && maxPage > 0)
            dialog.setMinMax(static_cast<int>(minPage), static_cast<int>(maxPage));
        if (printRange == TPrintRange::prPageNums && fromPage > 0 && fromPage <= toPage) {
            qprinter.setPrintRange(QPrinter::PageRange);
            qprinter.setFromTo(static_cast<int>(fromPage), static_cast<int>(toPage));
        } else if (printRange == TPrintRange::prSelection) {
            qprinter.setPrintRange(QPrinter::Selection);
        }
        PrepareDialog(dialog, Title(), Owner());
        if (dialog.exec() != QDialog::Accepted) return false;
        choice = ReadFromQPrinter(qprinter);
        collate = qprinter.collateCopies();
        range = dialog.printRange();
        from = dialog.fromPage();
        to = dialog.toPage();
        first = dialog.minPage();
        last = dialog.maxPage();
        return true;
    });
    if (!confirmed) return false;

    ApplyChoice(printer, choice);
    copies = std::max(choice.copies, 1);
    printer.SetCopies(copies);
    printToFile = !choice.outputFile.empty();
    // The document goes to the file only for this choice, never for a later one.
    printer.SetFileName(choice.outputFile);
    printRange = range == QAbstractPrintDialog::Selection   ? TPrintRange::prSelection
                 : range == QAbstractPrintDialog::PageRange ? TPrintRange::prPageNums
                                                            : TPrintRange::prAllPages;
    fromPage = static_cast<std::uint32_t>(std::max(from, 0));
    toPage = static_cast<std::uint32_t>(std::max(to, 0));
    minPage = static_cast<std::uint32_t>(std::max(first, 0));
    maxPage = static_cast<std::uint32_t>(std::max(last, 0));
    return true;
}

bool TPrinterSetupDialog::Execute() { return ExecuteOnSharedPrinter(*this); }

bool TPrinterSetupDialog::Execute(TPrinter& printer) {
    const std::optional<TDialogState> state = ReadPrinterState(printer);
    if (!state) return false;
    TDialogChoice choice;
    const bool confirmed = OnGuiThread([&] {
        QPrinter qprinter(QPrinter::HighResolution);
        LoadIntoQPrinter(*state, qprinter);
        QPrintDialog dialog(&qprinter, Owner());
        // The setup variant: the printer and its settings, no ranges, copies or file.
        dialog.setOptions(QAbstractPrintDialog::PrintShowPageSize);
        PrepareDialog(dialog, Title(), Owner());
        if (dialog.exec() != QDialog::Accepted) return false;
        choice = ReadFromQPrinter(qprinter);
        return true;
    });
    if (!confirmed) return false;
    ApplyChoice(printer, choice);
    printer.CheckRawMode(false);
    return true;
}

bool TPageSetupDialog::Execute() { return ExecuteOnSharedPrinter(*this); }

bool TPageSetupDialog::Execute(TPrinter& printer) {
    const std::optional<TDialogState> state = ReadPrinterState(printer);
    if (!state) return false;
    const TPageMeasureUnits used =
        units != TPageMeasureUnits::pmDefault ? units
        : QLocale::system().measurementSystem() == QLocale::MetricSystem ? TPageMeasureUnits::pmMillimeters
                                                                          : TPageMeasureUnits::pmInches;
    // Hundredths of a millimetre or thousandths of an inch.
    const bool metric = used == TPageMeasureUnits::pmMillimeters;
    const double scale = metric ? 100.0 : 1000.0;
    const QPageLayout::Unit unit = metric ? QPageLayout::Millimeter : QPageLayout::Inch;
    TDialogChoice choice;
    const bool confirmed = OnGuiThread([&] {
        QPrinter qprinter(QPrinter::HighResolution);
        LoadIntoQPrinter(*state, qprinter);
        qprinter.setPageMargins(
            QMarginsF(marginLeft / scale, marginTop / scale, marginRight / scale, marginBottom / scale), unit);
        QPageSetupDialog dialog(&qprinter, Owner());
        PrepareDialog(dialog, Title(), Owner());
        if (dialog.exec() != QDialog::Accepted) return false;
        choice = ReadFromQPrinter(qprinter);
        return true;
    });
    if (!confirmed) return false;
    units = used;
    if (!ApplyChoice(printer, choice)) return true;
    const QMarginsF margins = choice.layout.margins(unit);
    marginLeft = static_cast<int>(std::lround(margins.left() * scale));
    marginTop = static_cast<int>(std::lround(margins.top() * scale));
    marginRight = static_cast<int>(std::lround(margins.right() * scale));
    marginBottom = static_cast<int>(std::lround(margins.bottom() * scale));
    return true;
}

}  // namespace kalv
