// The printer object's own rules, on a small in-memory back end.
#include "printer/OstPrinters.h"
#include "printer/NoPrintersPrinter.h"

#include "printer/SpoolerSession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

using namespace kalv;

namespace {

// Checks the printer object by driving its public methods and comparing the results, the error
// texts and the order of the back-end calls. The fake printer below holds its answers in public
// fields, which tests change between calls to play a back end that fails or changes its mind. Its
// document and page hooks each log a short word, and a test compares the whole log with the
// expected sequence. Two further back ends stand for an empty print system and one that cannot be
// reached.
class TFakePrinter : public test::TNoPrintersPrinter {
public:
    std::vector<std::string> names{"Office Laser", "Labels"};
    std::vector<std::string> events;
    bool failOpen = false;
    // Counts successful opens only: a throw or an unknown name leaves it unchanged.
    int opened = 0;
    int copies = 1;
    int orientation = kPortrait;
    // Borrowed, not owned. The vector must outlive the printer, because the destructor may still
    // log to it.
    std::vector<std::string>* mirror = nullptr;

    void Log(const std::string& event) {
        events.push_back(event);
        if (mirror) mirror->push_back(event);
    }

    // The abort has to run in this destructor. Once its body has ended, virtual calls no longer
    // reach this class, so the abort and end hooks below would not be logged.
    ~TFakePrinter() override {
        SetDestroying();
        AbortIfPrinting();
    }

protected:
    void DoEnumPrinters(std::vector<std::string>& list) override { list = names; }
    // Gives the position of the first name that matches without regard to case, so "LABELS" gives
    // 1, or -1 when none does. The failOpen check comes first, so even a known name throws.
    int DoSetPrinter(const std::string& name) override {
        if (failOpen) throw EPrinter("OpenPrinter exception : gone");
        for (std::size_t i = 0; i < names.size(); ++i)
            if (SameTextIgnoringCase(names[i], name)) {
                ++opened;
                return static_cast<int>(i);
            }
        return -1;
    }
    void DoBeginDoc() override { Log("doc"); }
    void DoBeginPage() override { Log("page+"); }
    void DoEndPage() override { Log("page-"); }
    std::int32_t DoEndDoc(bool aborted) override {
        Log(aborted ? "end(aborted)" : "end");
        // A recognisable value, so a test can tell that EndDoc passes on the back end's own
        // result.
        return 42;
    }
    void DoAbort() override { Log("abort"); }
    int DoGetCopies() override { return copies; }
    void DoSetCopies(int value) override { copies = value; }
    int DoGetOrientation() override { return orientation; }
    int GetXDPI() override { return 72; }
};

// A back end on a system without printers.
using TNoBackEnd = test::TNoPrintersPrinter;

// A back end whose print system cannot be reached (errno ECONNREFUSED).
class TUnreachableBackEnd : public TFakePrinter {
protected:
    void DoEnumPrinters(std::vector<std::string>&) override { throw ESpoolerUnavailable(ECONNREFUSED, ""); }
};

// Passes only if the action throws EPrinter with exactly this text. An exception of an unrelated
// type is not caught here and fails the test through Google Test.
void ExpectPrinterError(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "expected EPrinter: " << message;
    } catch (const EPrinter& e) {
        EXPECT_EQ(e.what(), message);
    }
}

}  // namespace

// Every print-system operation is the back end's own: a back end that leaves
// one out cannot be made, where it used to print with a made-up answer.
TEST(Printer, TheBaseAnswersNothingForItsBackEnd) {
    // Overrides nothing, so it stays abstract. These checks run at compile time: a new pure
    // virtual in TPrinter that TNoPrintersPrinter does not implement stops the build at the last
    // one.
    struct TForgetsEverything : TPrinter {};
    static_assert(std::is_abstract_v<TPrinter>);
    static_assert(std::is_abstract_v<TForgetsEverything>);
    static_assert(!std::is_abstract_v<test::TNoPrintersPrinter>);
}

TEST(Printer, WithoutBackEndItIsASystemWithoutPrinters) {
    TNoBackEnd printer;
    EXPECT_TRUE(printer.Printers().empty());
    EXPECT_EQ(printer.PrinterIndex(), -1);
    EXPECT_EQ(printer.PrinterName(), "");
    EXPECT_EQ(printer.PageWidth(), 0);
    // With an empty list the message differs from the out-of-range one that an index gets when
    // printers exist.
    ExpectPrinterError([&] { printer.SetPrinterIndex(0); }, "No printers defined!");
    ExpectPrinterError([&] { printer.SetCopies(2); }, "No printers found.");
}

// "No such printer" would be untrue while the print system cannot be asked:
// whoever selects a printer hears why the list is empty.
TEST(Printer, AListThatCannotBeReadIsNotASystemWithoutPrinters) {
    // The number behind ECONNREFUSED differs between platforms, so the expected text is built from
    // the constant.
    const std::string refused = std::to_string(ECONNREFUSED);
    auto expectSpoolerError = [&](const std::function<void()>& action, const std::string& printerName) {
        try {
            action();
            ADD_FAILURE() << "expected the spooler's error for " << printerName;
        } catch (const ESpoolerUnavailable& e) {
            EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
            EXPECT_EQ(e.what(), "Print Spooler is unavailable or failed (OS Error: " + refused +
                                    "). Cannot open printer: `" + printerName + "`.");
        }
    };
    TUnreachableBackEnd printer;
    // Reading the list does not throw. The failure shows only when a caller selects a printer,
    // changes a setting or asks through ThrowIfListFailed.
    EXPECT_TRUE(printer.Printers().empty());
    EXPECT_EQ(printer.PrinterName(), "");
    expectSpoolerError([&] { printer.SetPrinter("Office Laser"); }, "Office Laser");
    expectSpoolerError([&] { printer.ThrowIfListFailed("Labels"); }, "Labels");
    // A selection by index has no name to report, so the message ends with an empty pair of
    // backquotes.
    expectSpoolerError([&] { printer.SetPrinterIndex(0); }, "");
    expectSpoolerError([&] { printer.SetCopies(2); }, "");

    // A list that was read, even an empty one, raises nothing of the kind.
    TNoBackEnd none;
    EXPECT_NO_THROW(none.ThrowIfListFailed("Office Laser"));
    TFakePrinter some;
    EXPECT_NO_THROW(some.ThrowIfListFailed("Office Laser"));
}

TEST(Printer, MessagesShowANulOfAName) {
    using namespace std::string_literals;
    struct TCase {
        std::string name;
        std::string message;
    };
    // The s suffix keeps the full length of the literal: "Office\0Laser"s has 12 characters, while
    // a plain literal would be cut at the NUL to "Office". The raw strings on the right hold the
    // backslash and u0000 as visible text.
    const TCase cases[] = {
        {"Office\0Laser"s, R"(Printer "Office\u0000Laser" doesn't exist.)"},
        {"\0"s, R"(Printer "\u0000" doesn't exist.)"},
        {"a\0\0b"s, R"(Printer "a\u0000\u0000b" doesn't exist.)"},
        {"plain", R"(Printer "plain" doesn't exist.)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.message);
        // The text is checked from the formatter directly and then through SetPrinter, so both
        // paths must show the NUL the same way.
        EXPECT_EQ(FormatPrinterMessage(kPrinterDoesNotExist, c.name), c.message);
        TFakePrinter printer;
        ExpectPrinterError([&] { printer.SetPrinter(c.name); }, c.message);
    }
}

TEST(Printer, FirstUseSelectsTheFirstEntryAndSelectionIgnoresCase) {
    TFakePrinter printer;
    EXPECT_EQ(printer.PrinterIndex(), 0);
    EXPECT_EQ(printer.PrinterName(), "Office Laser");
    printer.SetPrinter("LABELS");
    EXPECT_EQ(printer.PrinterIndex(), 1);
    // Compared with a snapshot and not a fixed number, so the test does not depend on how many
    // opens the earlier selections took.
    const int opened = printer.opened;
    printer.SetPrinter("labels");  // already selected: not opened again
    EXPECT_EQ(printer.opened, opened);
    // The asterisk is no printer's name here; it brings the selection back to the first entry.
    printer.SetPrinter("*");
    EXPECT_EQ(printer.PrinterName(), "Office Laser");
}

TEST(Printer, SelectionErrors) {
    TFakePrinter printer;
    ExpectPrinterError([&] { printer.SetPrinter("Nowhere"); }, "Printer \"Nowhere\" doesn't exist.");
    // Two names make 0 and 1 the valid positions, so 2 is the first one past the end.
    ExpectPrinterError([&] { printer.SetPrinterIndex(2); }, "Printer index out of range!");
    ExpectPrinterError([&] { printer.SetPrinterIndex(-2); }, "Printer index out of range!");
    EXPECT_EQ(printer.PrinterName(), "Office Laser");
}

TEST(Printer, AFailedOpenKeepsThePreviousSelection) {
    TFakePrinter printer;
    printer.SetPrinter("Labels");
    // Set only after "Labels" is selected, so that the second open is the one that fails.
    printer.failOpen = true;
    EXPECT_THROW(printer.SetPrinter("Office Laser"), EPrinter);
    EXPECT_EQ(printer.PrinterName(), "Labels");
}

TEST(Printer, CopiesAreAtLeastOne) {
    TFakePrinter printer;
    for (int asked : {0, -5, 1, 3}) {
        SCOPED_TRACE(asked);
        printer.SetCopies(asked);
        EXPECT_EQ(printer.Copies(), asked < 1 ? 1 : asked);
    }
    // Writing the field goes round SetCopies and shows that the getter has its own lower limit:
    // the back end answers 0 and Copies gives 1.
    printer.copies = 0;
    EXPECT_EQ(printer.Copies(), 1);
}

TEST(Printer, PagesAreEmittedOnlyWhenAnOpenPageCloses) {
    TFakePrinter printer;
    printer.BeginDoc();
    printer.BeginPage();  // the first page is already open
    // The first EndPage logs "page-"; the second finds no open page and logs nothing. NewPage then
    // opens page 2, the BeginPage after it changes nothing, and EndDoc closes that page before it
    // logs "end".
    printer.EndPage();
    printer.EndPage();
    printer.NewPage();
    printer.BeginPage();
    EXPECT_EQ(printer.PageNumber(), 2);
    EXPECT_EQ(printer.EndDoc(), 42);
    const std::vector<std::string> expected{"doc", "page+", "page-", "page+", "page-", "end"};
    EXPECT_EQ(printer.events, expected);
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(printer.PageNumber(), 0);
}

TEST(Printer, AbortEndsTheDocumentWithoutClosingThePage) {
    TFakePrinter printer;
    printer.BeginDoc();
    printer.Abort();
    // No "page-" stands between "page+" and "abort", and the end hook is told that the document
    // was aborted.
    const std::vector<std::string> expected{"doc", "page+", "abort", "end(aborted)"};
    EXPECT_EQ(printer.events, expected);
    EXPECT_FALSE(printer.Printing());
    // The aborted state does not outlast the document.
    EXPECT_FALSE(printer.Aborted());
}

TEST(Printer, StateChecksRaiseTheirMessages) {
    TFakePrinter printer;
    ExpectPrinterError([&] { printer.Canvas().Rectangle(0, 0, 10, 10); }, "Printer is not printing");
    ExpectPrinterError([&] { printer.BeginPage(); }, "Printer is not printing");
    ExpectPrinterError([&] { printer.EndDoc(); }, "Printer is not printing");
    printer.BeginDoc();
    ExpectPrinterError([&] { printer.BeginDoc(); }, "Printer is printing");
    ExpectPrinterError([&] { printer.SetCopies(2); }, "Printer is printing");
    ExpectPrinterError([&] { printer.SetRawMode(true); }, "Printer is printing");
    // The raw mode can change only between documents, so this one has to end first.
    printer.EndDoc();
    printer.SetRawMode(true);
    ExpectPrinterError([&] { printer.Canvas(); }, "Canvas not allowed in Raw Mode");
    // The argument is the mode the caller needs: false fails while raw mode is on, and true fails
    // while it is off.
    ExpectPrinterError([&] { printer.CheckRawMode(false); }, "Printer is in Raw Mode");
    printer.SetRawMode(false);
    ExpectPrinterError([&] { printer.CheckRawMode(true); }, "Printer is not in Raw Mode");
}

TEST(Printer, JobStartedIgnoresTheUnknownIds) {
    TFakePrinter printer;
    std::vector<std::int32_t> reported;
    printer.SetOnJobStarted([&](std::int32_t id) { reported.push_back(id); });
    // Of the three ids only 7 reaches the callback; 0 and -1 are dropped.
    for (std::int32_t id : {0, -1, 7}) printer.FireJobStarted(id);
    EXPECT_EQ(reported, std::vector<std::int32_t>{7});
}

TEST(Printer, BuiltInPapersWhenTheBackEndHasNone) {
    TFakePrinter printer;
    TPaperSize& papers = printer.PaperSize();
    EXPECT_EQ(papers.SupportedPapers().Names(), (std::vector<std::string>{"Letter", "A4", "Legal"}));
    EXPECT_EQ(papers.PaperName(), "Letter");
    // The name is matched without regard to case and reported in the list's own spelling.
    papers.SetPaperName("a4");
    EXPECT_EQ(papers.PaperName(), "A4");
    // A4 is 210 by 297 mm, which is 595 by 842 in units of 1/72 inch.
    EXPECT_EQ(papers.PaperRect().physicalRect, (TRect{0, 0, 595, 842}));
    // Changed in the back end, not through the printer, so the next PaperRect must ask for the
    // orientation again. Landscape swaps the sides, and the width becomes 842.
    printer.orientation = kLandscape;
    EXPECT_EQ(papers.PaperRect().physicalRect, (TRect{0, 0, 842, 595}));
    EXPECT_EQ(papers.PhysicalWidth(), 842);
    ExpectPrinterError([&] { papers.SetPaperName("Tabloid"); }, "Paper \"Tabloid\" not supported!");
    ExpectPrinterError([&] { papers.PaperRectOf("Tabloid"); }, "Paper \"Tabloid\" not supported!");
}

TEST(Printer, NameListLooksUpWithoutRegardToCase) {
    TNameList list;
    list.Add("Manual Feed", 4, "Manual");
    list.Add("Tray 1", 257, "Tray1");
    EXPECT_EQ(list.IndexOf("MANUAL feed"), 0);
    // Only whole names match: "Tray" is just the start of "Tray 1".
    EXPECT_EQ(list.IndexOf("Tray"), -1);
    // The result is the position in the list, not the code.
    EXPECT_EQ(list.IndexOfCode(257), 1);
    EXPECT_EQ(list[1].keyword, "Tray1");
}

TEST(Printer, DestroyingWhilePrintingAbortsTheDocument) {
    // Declared outside the block so that it outlives the printer, whose own event list is gone by
    // the time of the comparison.
    std::vector<std::string> seen;
    {
        TFakePrinter printer;
        printer.mirror = &seen;
        printer.BeginDoc();
    }
    const std::vector<std::string> expected{"doc", "page+", "abort", "end(aborted)"};
    EXPECT_EQ(seen, expected);
}
