// The user-picked target runs the owner form's print dialog on the
// process-wide printer: without a dialog or when the user cancels it fails
// clearly, otherwise it prints on the chosen queue and leaves the shared
// printer's mode as it was.
#include "jobs/UserSelectedPrinter.h"
#include "PrintTargetRig.h"
#include "../printer/PrinterRig.h"

#include "printer/OSPrinters.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kalv;
using namespace kalv::test;

namespace {

// The owner form's print dialog, answered by the test.
class TDialogForm : public server::IOwnerForm {
public:
    using TAnswer = std::function<server::TModalResult(TPrinter& printer, int copies)>;
    explicit TDialogForm(TAnswer answer) : answer_(std::move(answer)) {}

    server::TModalResult ShowMessageDlg(const std::string&, const std::string&, server::TMsgDlgType,
                                        server::TMsgDlgButtons) override {
        // Records the failure without stopping the job, so the caller still needs an answer.
        ADD_FAILURE() << "the target shows no message box";
        return server::TModalResult::None;
    }
    server::TModalResult ShowPrintDialog(TPrinter& printer, int copies) override { return answer_(printer, copies); }

private:
    TAnswer answer_;
};

class UserSelectedPrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsePrivateCups()) << "the private cupsd is not running";
        // Returns this thread to the default CUPS server, so that a name set by an earlier test is
        // not carried over.
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        WriteFile(dir_ / "label.zpl", data_);
    }
    // Runs a job that must fail, with a null form standing for no owner form. The printer handed
    // to Print is raw, so a raw mode left behind on the shared printer would show in the last
    // check.
    void ExpectFailure(server::IOwnerForm* form, const std::string& message) {
        auto target = ParsePrinterTarget(Header(R"({"type":5})"));
        dynamic_cast<TUserSelectedPrinter&>(*target).SetOwnerForm(form);
        TCupsPrinter given;
        given.SetRawMode(true);
        try {
            target->Print(file_, given);
            ADD_FAILURE() << "printed";
        } catch (const EPrinter& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
        EXPECT_EQ(file_.printed, 0);
        EXPECT_FALSE(Printer()->RawMode());
    }

    // Members are made in the order declared, and the path of file_ is built from dir_, so dir_
    // has to come first.
    TTempDir dir_;
    std::string data_ = SampleBytes();
    TTestTargetFile file_{dir_ / "label.zpl"};
};

}  // namespace

TEST_F(UserSelectedPrinterTest, WithoutAnAnsweredDialogTheJobFails) {
    struct TCase {
        const char* name;
        bool hasForm;
        server::TModalResult answer;
        std::string_view message;
    };
    // A dialog that gives no answer counts as no dialog at all, while cancelling and closing both
    // count as the user's refusal.
    const TCase cases[] = {
        {"no owner form", false, server::TModalResult::None, kPrintDialogUnavailable},
        {"nobody can answer", true, server::TModalResult::None, kPrintDialogUnavailable},
        {"cancelled", true, server::TModalResult::Cancel, kUserCancelled},
        {"closed", true, server::TModalResult::Close, kUserCancelled},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        int presetCopies = 0;
        TDialogForm form([&](TPrinter& /*printer*/, int copies) {
            presetCopies = copies;
            return c.answer;
        });
        ExpectFailure(c.hasForm ? &form : nullptr, std::string(c.message));
        // The dialog is offered one copy when SetCopies was not called; 0 shows that without a
        // form nothing was asked.
        EXPECT_EQ(presetCopies, c.hasForm ? 1 : 0);
    }
}

TEST_F(UserSelectedPrinterTest, PrintsOnTheChosenPrinter) {
    TTcpSink sink;
    // The queue needs the sink's port, so the sink is made first; it also outlives the queue, as
    // locals are destroyed in reverse order.
    TTestQueue queue(UniqueQueueName("target-picked"), {"-v", "socket://127.0.0.1:" + std::to_string(sink.Port()), "-m", "raw"});
    // Plays a user who picks the queue and keeps the number of copies offered: the 2 set on the
    // target arrives here as copies and goes on to the printer.
    TDialogForm form([&](TPrinter& printer, int copies) {
        printer.SetPrinter(queue.Name());
        printer.SetCopies(copies);
        return server::TModalResult::Ok;
    });
    auto target = ParsePrinterTarget(Header(R"({"type":5})"));
    dynamic_cast<TUserSelectedPrinter&>(*target).SetOwnerForm(&form);
    target->SetCopies(2);
    std::int32_t started = 0;
    dynamic_cast<TUserSelectedPrinter&>(*target).SetOnJobStarted([&](std::int32_t id) { started = id; });
    TCupsPrinter given;
    given.SetRawMode(true);
    target->Print(file_, given);

    EXPECT_EQ(target->Name(), queue.Name());
    // The checks below look the job up by this number, so the test stops without one.
    ASSERT_GT(target->JobId(), 0);
    EXPECT_EQ(started, target->JobId());
    EXPECT_FALSE(Printer()->RawMode());
    EXPECT_EQ(WaitForFinalJobState(target->JobId()), IPP_JSTATE_COMPLETED);
    EXPECT_EQ(cups::GetString(JobAttributes(target->JobId()).get(), "job-name"), "label.zpl");
    // Waits up to 600 x 50 ms = 30 s, since a completed job does not prove that the sink has
    // already recorded the data.
    for (int i = 0; i < 600 && sink.Received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both copies must arrive as one entry holding the data twice, not as two entries.
    ASSERT_EQ(sink.Received().size(), 1u);
    EXPECT_TRUE(sink.Received()[0] == data_ + data_);
}
