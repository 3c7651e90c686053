// The print dialogs with Qt's own dialogs, off screen, over the private cupsd:
// each test drives the dialog as a user would and checks what reached the
// process-wide printer.
#include "printer/PrintersDlgs.h"

#include "printer/OSPrinters.h"

#include "support/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QScreen>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace kalv;

namespace {

// Drives the print, printer setup and page setup dialogs through Qt's modal loops without a
// display. Execute blocks until its dialog closes, so a test first arms WhenDialogShows, whose
// timer acts on the dialog from inside that loop, and then checks the dialog's fields and the
// printer it wrote to. That printer is shared by the whole process, so the fixture puts it back to
// drawing mode and the capture queue before each of its tests. App makes the one QApplication on
// first use, and the thread that does so becomes Qt's GUI thread.
QApplication& App() {
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "kalv_printer_tests";
    static char* argv[] = {name, nullptr};
    // Qt picks its platform when the application object is built, so this has to come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's own globals are gone by the time statics end.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Once a modal dialog shows, hands it to `act` (on the GUI thread).
void WhenDialogShows(std::function<void(QDialog&)> act) {
    // Has to be called before Execute, which does not return while the dialog is open; the timer
    // then fires within the dialog's own event loop.
    auto* timer = new QTimer;
    timer->setInterval(20);
    // Captures by value, because this function has returned long before the timer fires.
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // Null while no modal dialog is up; the timer then simply tries again 20 ms later.
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            // Stopped before the action runs, so that events handled during it cannot start it a
            // second time.
            timer->stop();
            // Deleted later, since the timer is still delivering its own signal here.
            timer->deleteLater();
            act(*dialog);
        }
    });
    timer->start();
}

// Chooses the printer `queue` in a print dialog's printer list.
void ChoosePrinter(QDialog& dialog, const QString& queue) {
    // A failed ASSERT leaves only this function; the caller's action goes on and still closes the
    // dialog.
    auto* printers = dialog.findChild<QComboBox*>("printers");
    ASSERT_NE(printers, nullptr);
    // findText gives -1 for a queue that is not listed.
    const int index = printers->findText(queue);
    ASSERT_GE(index, 0) << queue.toStdString();
    printers->setCurrentIndex(index);
}

class PrintersDlgsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        App();
        TLockedPrinter printer = Printer();
        // Raw mode left behind by another test would make the dialogs raise an error.
        printer->SetRawMode(false);
        // Reads the queues again, since another test may have refreshed the shared printer while
        // no scheduler could be reached.
        printer->Refresh();
        printer->SetPrinter("capture");
    }
};

}  // namespace

TEST(CentreOnMonitor, CentredOnTheMonitorItself) {
    struct TCase {
        int left, top, width, height, dialogWidth, dialogHeight, x, y;
    };
    // Half the spare room is added to the monitor's own origin: (1024 - 400) / 2 = 312. An odd
    // remainder is cut before the addition: 1080 - 401 = 679 gives 339, hence -1080 + 339 = -741.
    // A dialog larger than the monitor sticks out equally on both sides: (300 - 400) / 2 = -50.
    const TCase cases[] = {
        {0, 0, 1024, 768, 400, 300, 312, 234},
        {1024, 0, 1280, 1024, 400, 300, 1024 + 440, 362},  // the second of two monitors
        {0, -1080, 1920, 1080, 601, 401, 659, -1080 + 339},
        {0, 0, 300, 200, 400, 300, -50, -50},  // larger than the monitor
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.left);
        const TDialogPlace place = CentreOnMonitor(c.left, c.top, c.width, c.height, c.dialogWidth, c.dialogHeight);
        EXPECT_EQ(place.x, c.x);
        EXPECT_EQ(place.y, c.y);
    }
}

TEST(PrintersDlgsWithoutPrinters, AnswerFalseWithoutShowingAnything) {
    test::TEnvGuard nowhere("CUPS_SERVER", "/nonexistent/cups.sock");
    cupsSetServer(nullptr);
    cups::ResetThreadConnection();
    App();
    // Makes the shared printer drop queues it learned from a scheduler that did answer.
    Printer()->Refresh();
    std::atomic<bool> shown{false};
    // Should a dialog show after all, it is recorded and closed, so the test fails instead of
    // hanging.
    WhenDialogShows([&](QDialog& dialog) {
        shown = true;
        dialog.reject();
    });
    TPrintDialog print;
    TPrinterSetupDialog setup;
    TPageSetupDialog page;
    EXPECT_FALSE(print.Execute());
    EXPECT_FALSE(setup.Execute());
    EXPECT_FALSE(page.Execute());
    QApplication::processEvents();
    EXPECT_FALSE(shown);
}

TEST_F(PrintersDlgsTest, CancelLeavesThePrinterAsItWas) {
    Printer()->SetCopies(2);
    WhenDialogShows([](QDialog& dialog) {
        ChoosePrinter(dialog, "everywhere");
        dialog.reject();
    });
    TPrintDialog print;
    // Differs from the printer's 2 copies, so a value copied either way on cancel would be
    // noticed.
    print.copies = 5;
    EXPECT_FALSE(print.Execute());
    EXPECT_EQ(Printer()->PrinterName(), "capture");
    EXPECT_EQ(Printer()->Copies(), 2);
    EXPECT_EQ(print.copies, 5);
}

TEST_F(PrintersDlgsTest, TheChosenPrinterCopiesAndPaperReachThePrinter) {
    // Not capture's default, which is A4, so a dialog that fell back to the default would be
    // caught.
    Printer()->PaperSize().SetPaperName("US Letter");
    QString title;
    QPoint position;
    QSize size;
    int copiesShown = 0;
    // Title, position and size are noted while the dialog is open and compared once Execute has
    // returned.
    WhenDialogShows([&](QDialog& dialog) {
        title = dialog.windowTitle();
        position = dialog.pos();
        size = dialog.size();
        auto* copies = dialog.findChild<QSpinBox*>("copies");
        ASSERT_NE(copies, nullptr);
        copiesShown = copies->value();
        copies->setValue(3);
        dialog.accept();
    });
    TPrintDialog print;
    print.SetTitle("Print the labels");
    print.copies = 4;
    ASSERT_TRUE(print.Execute());
    EXPECT_EQ(title, "Print the labels");
    EXPECT_EQ(copiesShown, 4);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The expected place is worked out from the size the dialog really had, so the check holds for
    // any layout.
    const TDialogPlace centre =
        CentreOnMonitor(screen.left(), screen.top(), screen.width(), screen.height(), size.width(), size.height());
    EXPECT_EQ(position, QPoint(centre.x, centre.y));

    // The number entered goes both to the dialog object and to the printer, replacing the 4 it
    // opened with.
    EXPECT_EQ(print.copies, 3);
    EXPECT_EQ(print.printRange, TPrintRange::prAllPages);
    EXPECT_FALSE(print.printToFile);
    TLockedPrinter printer = Printer();
    EXPECT_EQ(printer->PrinterName(), "capture");
    EXPECT_EQ(printer->Copies(), 3);
    EXPECT_EQ(printer->PaperSize().PaperName(), "US Letter");
    EXPECT_EQ(printer->FileName(), "");
}

TEST_F(PrintersDlgsTest, ARequestThreadWaitsForTheDialogOnTheGuiThread) {
    WhenDialogShows([](QDialog& dialog) {
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        ChoosePrinter(dialog, "everywhere");
        dialog.accept();
    });
    std::atomic<bool> done{false};
    bool confirmed = false;
    // The request runs on a second thread while this one, the GUI thread, keeps handling events;
    // if it only waited in join, the dialog could not run and neither thread would get on.
    std::thread request([&] {
        TPrintDialog print;
        confirmed = print.Execute();
        done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 20);
    // The join makes it sound to read the plain bool confirmed here; the atomic flag only ends the
    // loop.
    request.join();
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(Printer()->PrinterName(), "everywhere");
}

TEST_F(PrintersDlgsTest, SetupDialogSelectsThePrinterAndNeedsDrawingMode) {
    WhenDialogShows([](QDialog& dialog) {
        ChoosePrinter(dialog, "everywhere");
        dialog.accept();
    });
    TPrinterSetupDialog setup;
    EXPECT_TRUE(setup.Execute());
    EXPECT_EQ(Printer()->PrinterName(), "everywhere");

    Printer()->SetRawMode(true);
    // Closes a dialog if one does show, so Execute comes to an end either way.
    WhenDialogShows([](QDialog& dialog) { dialog.accept(); });
    try {
        setup.Execute();
        // Reached only when Execute raised nothing.
        ADD_FAILURE() << "a raw-mode printer was taken for drawing";
    } catch (const EPrinter& e) {
        EXPECT_STREQ(e.what(), "Printer is in Raw Mode");
    }
    Printer()->SetRawMode(false);
}

TEST_F(PrintersDlgsTest, PageSetupKeepsMarginsInTheUnitsAsked) {
    struct TCase {
        TPageMeasureUnits units;
        int margin;
    };
    for (const TCase& c : {TCase{TPageMeasureUnits::pmMillimeters, 1500}, TCase{TPageMeasureUnits::pmInches, 500}}) {
        SCOPED_TRACE(static_cast<int>(c.units));
        WhenDialogShows([](QDialog& dialog) { dialog.accept(); });
        TPageSetupDialog page;
        // The defaults are checked before the fields are changed and Execute runs.
        EXPECT_EQ(page.minMarginLeft, 400);
        EXPECT_EQ(page.options, TPageSetupDialogOptions{TPageSetupDialogOption::psoDefaultMinMargins});
        page.units = c.units;
        page.marginLeft = page.marginTop = page.marginRight = page.marginBottom = c.margin;
        ASSERT_TRUE(page.Execute());
        EXPECT_EQ(page.units, c.units);
        // One unit of difference is allowed, for rounding when margins are converted to other
        // units and back.
        for (int margin : {page.marginLeft, page.marginTop, page.marginRight, page.marginBottom})
            EXPECT_NEAR(margin, c.margin, 1);
        EXPECT_EQ(Printer()->PrinterName(), "capture");
    }
}

TEST_F(PrintersDlgsTest, APageLeftAloneKeepsThePaperAnotherPrinterTakesItsOwn) {
    Printer()->SetPrinter("everywhere");  // its own default paper is Letter
    // Differs from the queue's default, so a dialog that wrote its own default back would leave
    // Letter here.
    Printer()->PaperSize().SetPaperName("A4");
    WhenDialogShows([](QDialog& dialog) { dialog.accept(); });
    TPageSetupDialog untouched;
    ASSERT_TRUE(untouched.Execute());
    EXPECT_EQ(Printer()->PaperSize().PaperName(), "A4");

    // capture offers A4 and US Letter only: whatever the dialog shows must be one of them.
    Printer()->SetPrinter("everywhere");
    // A paper everywhere has and capture lacks, so it cannot be carried over to the newly chosen
    // printer.
    Printer()->PaperSize().SetPaperName("A5");
    WhenDialogShows([](QDialog& dialog) {
        ChoosePrinter(dialog, "capture");
        dialog.accept();
    });
    TPrintDialog print;
    ASSERT_TRUE(print.Execute());
    TLockedPrinter printer = Printer();
    EXPECT_EQ(printer->PrinterName(), "capture");
    // IndexOf is negative for a name that is not in the list.
    EXPECT_GE(printer->PaperSize().SupportedPapers().IndexOf(printer->PaperSize().PaperName()), 0);
    EXPECT_NE(printer->PaperSize().PaperName(), "A5");
}

TEST_F(PrintersDlgsTest, ADialogForAGivenPrinterLeavesTheSharedOneAlone) {
    TCupsPrinter own;
    own.SetPrinter("capture");
    WhenDialogShows([](QDialog& dialog) {
        ChoosePrinter(dialog, "everywhere");
        dialog.accept();
    });
    TPrintDialog print;
    print.copies = 2;
    ASSERT_TRUE(print.Execute(own));
    EXPECT_EQ(own.PrinterName(), "everywhere");
    EXPECT_EQ(own.Copies(), 2);
    // The shared printer still has the queue SetUp chose; had the dialog written to it, this would
    // read "everywhere".
    EXPECT_EQ(Printer()->PrinterName(), "capture");
}
