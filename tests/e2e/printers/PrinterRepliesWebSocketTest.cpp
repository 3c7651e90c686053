// Replies a page relies on, from the program itself over a WebSocket: request
// ids and deep data as pages send them, whole error texts, the printers every
// list shows and how each names their state, and what a page is told while
// the scheduler cannot be reached.
#include "printer/CupsIpp.h"
#include "printer/PrinterRig.h"
#include "printer/PrinterQueries.h"
#include "server/RawWebSocketClient.h"
#include "support/KalvProcess.h"
#include "support/TestSupport.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kalv {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using namespace std::string_literals;

// Starts the kalv program, connects to it as a web page would, and checks the exact replies it
// gives about printers. The page object owns the running program and the one WebSocket client;
// requests go out as JSON text frames or binary job frames, and replies are picked out by request
// id as frames are read. One fixture points at a private cupsd, the other at a socket that refuses
// connections, and both set that up before the program starts. Some tests also change queues in
// cupsd directly, over IPP or with command line tools, and then check what the page is told.
constexpr const char* kOrigin = "https://page.test";

// Lowest byte first, whatever the byte order of the machine: 258 gives 02 01 00 00. The braces
// build the string from four chars, so zero bytes stay in it.
std::string UInt32LE(std::uint32_t n) {
    return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
            static_cast<char>((n >> 24) & 0xFF)};
}

// A raw print job to the installed printer of that name, framed as a page frames it.
std::string RawJobPayload(const std::string& printerName, const std::string& data) {
    const std::string header = boost::json::serialize(object{{"type", 1}, {"name", printerName}});
    return UInt32LE(static_cast<std::uint32_t>(data.size())) + data + header;
}

// Takes the pointer that if_contains() returns, null included. A missing member, one of another
// type and an empty string all give "", so callers cannot tell them apart.
std::string TextOf(const value* member) {
    return member && member->is_string() ? std::string(member->as_string()) : "";
}

// A job's error is a JSON text of its own; what went wrong is its "description".
std::string JobErrorText(const std::string& data) {
    // With an error code the parser does not throw on text that is not JSON. Such text, or JSON
    // that is not an object, comes back unchanged; an object without a "description" gives "".
    boost::system::error_code ec;
    const value parsed = boost::json::parse(data, ec);
    const object* fields = ec ? nullptr : parsed.if_object();
    return fields ? TextOf(fields->if_contains("description")) : data;
}

// The program against a cupsd, one page connected.
class TPage {
public:
    TPage(const std::filesystem::path& base) : kalv_(base) {
        // Leaves client_ null, which Connected() reports. The methods that send or read use
        // client_ unchecked, so a fixture has to assert Connected() first.
        if (kalv_.Port() == 0) return;
        // The entry names the host of kOrigin and is in place before the upgrade request that
        // carries that origin. Change the two together.
        test::WriteFile(kalv_.SitesFolder() / "allow_list", "page.test:*\n");
        client_ = std::make_unique<test::TRawWebSocketClient>(kalv_.Port());
        const std::string upgraded = client_->Upgrade("/", std::string("Origin: ") + kOrigin);
        // 101 is the HTTP status for a switch to WebSocket. With any other reply the client is
        // dropped, so a refused upgrade looks the same as a failed start.
        if (upgraded.find(" 101 ") == std::string::npos) client_.reset();
    }

    bool Connected() const { return client_ != nullptr; }
    test::TKalvProcess& Kalv() { return kalv_; }

    // Every message of request `id` up to its closing message; none when the
    // connection ends first.
    std::optional<std::vector<object>> Answers(const std::string& id) {
        std::vector<object> answers;
        while (auto frame = client_->ReadFrame()) {
            if (frame->opcode == test::TOpcode::Close) return std::nullopt;
            if (frame->opcode != test::TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            // Compares with a JSON string, so a reply whose id came back as a number does not
            // match. Messages of other ids are dropped and not kept for later, so finish reading
            // one request before waiting for another.
            if (!message.contains("id") || message.at("id") != value(id)) continue;
            // The closing message itself is not returned. A plain request answered by one message
            // and then a closing one therefore yields a vector of size 1.
            if (message.contains("last") && message.at("last") == true) return answers;
            answers.push_back(std::move(message));
        }
        return std::nullopt;
    }

    // A request as the page writes it, with the id text the replies must carry.
    std::optional<std::vector<object>> Send(const std::string& request, const std::string& idText) {
        Write(request);
        return Answers(idText);
    }

    void Write(const std::string& request) { client_->SendFrame(test::TOpcode::Text, request); }

    // The next message of request `id`; none when the connection ends first.
    std::optional<object> Next(const std::string& id) {
        // Unlike Answers(), this stops at the first message with the id and leaves the rest
        // unread, which suits a subscription that stays open. It does not look at "last", so a
        // closing message would be returned too.
        while (auto frame = client_->ReadFrame()) {
            if (frame->opcode == test::TOpcode::Close) return std::nullopt;
            if (frame->opcode != test::TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            if (message.contains("id") && message.at("id") == value(id)) return message;
        }
        return std::nullopt;
    }

    // One request and its one answer.
    object Ask(const std::string& type, const object& data = {}) {
        // The counter is raised before use, so the first Ask("ping") on a page has the id
        // "ping-1". Tests that compare whole replies depend on this numbering.
        const std::string id = type + "-" + std::to_string(++requests_);
        // "data" is a string that holds JSON text, not a nested object, hence the inner
        // serialize() call.
        const object request{{"id", id}, {"type", type}, {"data", boost::json::serialize(data)}};
        const auto answers = Send(boost::json::serialize(request), id);
        // Covers both a connection that ended and a reply count other than one. The empty object
        // returned then makes the type check in Result() or Error() fail as well.
        if (!answers || answers->size() != 1) {
            ADD_FAILURE() << "no single answer to " << type;
            return {};
        }
        return answers->front();
    }

    // The "result" of a successful answer.
    value Result(const std::string& type, const object& data = {}) {
        const object answer = Ask(type, data);
        EXPECT_EQ(TextOf(answer.if_contains("type")), "message") << boost::json::serialize(answer);
        const value* reply = answer.if_contains("data");
        // A reply without "result" gives a JSON null. Callers that go on with as_array() then get
        // an exception, which ends the test as failed.
        const value* result = reply && reply->is_object() ? reply->as_object().if_contains("result") : nullptr;
        return result ? *result : value();
    }

    // The error text of a refused request.
    std::string Error(const std::string& type, const object& data = {}) {
        const object answer = Ask(type, data);
        EXPECT_EQ(TextOf(answer.if_contains("type")), "error") << boost::json::serialize(answer);
        return TextOf(answer.if_contains("data"));
    }

    // The error texts of a print job.
    std::vector<std::string> PrintJobErrors(const std::string& payload) {
        // Adding 10000 keeps the ids the same length: the first is "job10001", eight characters.
        const std::string id = "job" + std::to_string(10000 + ++requests_);
        // The length 4 is explicit: three letters and the byte 02. The two zero bytes between
        // payload and id are built by count, because a "\0\0" literal would be taken as an empty C
        // string.
        client_->SendFrame(test::TOpcode::Binary, std::string("cpj\x02", 4) + payload + std::string(2, '\0') + id);
        std::vector<std::string> errors;
        const auto answers = Answers(id);
        // Records the failure and goes on. The loop then runs over an empty vector, so the caller
        // gets no errors.
        EXPECT_TRUE(answers) << "the job was never closed";
        for (const object& answer : answers.value_or(std::vector<object>{}))
            if (TextOf(answer.if_contains("type")) == "error")
                errors.push_back(JobErrorText(TextOf(answer.if_contains("data"))));
        return errors;
    }

private:
    // Declared before client_, so it is destroyed after it: the connection goes first, then the
    // program.
    test::TKalvProcess kalv_;
    std::unique_ptr<test::TRawWebSocketClient> client_;
    // Shared by Ask() and PrintJobErrors(), so the ids they make on one page do not repeat.
    int requests_ = 0;
};

// True when part occurs inside at least one text. An empty list gives false, so a job that
// reported no error fails the checks built on this.
bool Contains(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return text.find(part) != std::string::npos; });
}

class PrinterReplies : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
        // The test sends IPP requests of its own, so its libcups state must follow the private
        // cupsd too. Passing null drops a server name set earlier and returns to the default
        // lookup.
        cupsSetServer(nullptr);
        cups::ResetThreadConnection();
        page_.emplace(home_ / "kalv");
        ASSERT_TRUE(page_->Connected()) << "kalv did not start";
    }

    // Declared before page_, so the program is stopped before the folder it was started in goes
    // away.
    test::TTempDir home_;
    std::optional<TPage> page_;
};

// The same printer in the three lists, by name.
struct TListed {
    object standard, spoolerOnly, extended;
};

// The member is a parameter because the lists spell it differently: "name" in the plain forms,
// "Name" in the extended one. The entry is returned as a copy, so the list may be a temporary.
// With no match the result is empty, and a later at() on it throws.
object FindByName(const value& list, const std::string& name, const char* member) {
    for (const value& entry : list.as_array())
        if (entry.is_object() && TextOf(entry.as_object().if_contains(member)) == name) return entry.as_object();
    ADD_FAILURE() << name << " is not in " << boost::json::serialize(list);
    return {};
}

// Sends the reasons as one attribute with several values. Operation attributes must come before
// printer attributes in an IPP request, so keep the order of the calls. Tests that loop over cases
// rely on a new call replacing the reasons set by the last one.
void SetStateReasons(const std::string& queue, const std::vector<const char*>& reasons) {
    cups::TIpp request = cups::NewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups::PrinterUri(queue).c_str());
    ippAddStrings(request.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons",
                  static_cast<int>(reasons.size()), nullptr, reasons.data());
    cups::DoRequest(std::move(request), "/admin/");
}

// What CUPS does when a job is first sent to a driverless printer found on
// the network: a temporary queue for it.
void CreateTemporaryQueue(const std::string& name, const std::string& deviceUri) {
    cups::TIpp request = cups::NewRequest(IPP_OP_CUPS_CREATE_LOCAL_PRINTER);
    // The URI names the scheduler and not a queue, since the queue does not exist yet; its name
    // travels in "printer-name".
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
    ippAddString(request.get(), IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, deviceUri.c_str());
    cups::DoRequest(std::move(request), "/");
}

}  // namespace

TEST_F(PrinterReplies, AnIdThatIsNotAnIntegerComesBackAsItsDecimalText) {
    struct TCase {
        const char* id;
        const char* text;
    };
    // Different spellings of one number must give the same text: 1.5 and 1.5E0 both come back as
    // "1.5", 2.50 loses its zero and 1e2 is written out as "100".
    const TCase cases[] = {{"1.5", "1.5"}, {"1.5E0", "1.5"}, {"2.50", "2.5"}, {"1e2", "100"}, {"-0.125", "-0.125"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.id);
        // The request is put together by hand so that the id arrives unquoted and spelled as in
        // the table; Boost.JSON would write the number in its own form. The reply is awaited under
        // a string id.
        const auto answers = page_->Send(R"({"id":)"s + c.id + R"(,"type":"ping","data":"{}"})", c.text);
        ASSERT_TRUE(answers) << "no answer under the id " << c.text;
        ASSERT_EQ(answers->size(), 1u);
        EXPECT_EQ(boost::json::serialize(answers->front()),
                  R"({"id":")"s + c.text + R"(","type":"message","data":{"pong":null}})");
    }
}

// JSON.stringify nests as deep as the page's data; 33 levels were refused
// with the whole connection.
TEST_F(PrinterReplies, DataNestedDeeplyIsAnsweredAndTheConnectionStays) {
    // Boost.JSON's parser stops at 32 levels by default, so 33 is the first depth past that limit.
    // The brackets travel inside the "data" string, so the request itself is only one level deep.
    for (const std::size_t depth : {33, 200, 1000}) {
        SCOPED_TRACE(depth);
        const std::string data = std::string(depth, '[') + std::string(depth, ']');
        const std::string id = "deep" + std::to_string(depth);
        const object request{{"id", id}, {"type", "ping"}, {"data", data}};
        const auto answers = page_->Send(boost::json::serialize(request), id);
        ASSERT_TRUE(answers) << "the connection ended";
        EXPECT_EQ(answers->size(), 1u);
    }
    // Send() does not touch the request counter, so this is still "ping-1". An answer here shows
    // that the connection outlived the deep requests.
    EXPECT_EQ(boost::json::serialize(page_->Ask("ping")), R"({"id":"ping-1","type":"message","data":{"pong":null}})");
}

TEST_F(PrinterReplies, AnErrorAboutANameWithANulArrivesWhole) {
    // The s suffix keeps all eight characters; a plain C string would end after "cap".
    const std::string name = "cap\0ture"s;
    const std::string message = R"(Printer "cap\u0000ture" doesn't exist.)";
    EXPECT_EQ(page_->Error("get_papers", object{{"printer_name", name}}), message);
    EXPECT_EQ(page_->Error("get_default_tray_name", object{{"printer_name", name}}), message);
    const std::vector<std::string> errors = page_->PrintJobErrors(RawJobPayload(name, "^XA^XZ"));
    EXPECT_TRUE(Contains(errors, message)) << boost::json::serialize(boost::json::value_from(errors));
}

TEST_F(PrinterReplies, WithoutAScannersWatcherTheScannerListIsEmpty) {
    // The whole reply is compared, so an error, a null or a missing "result" would fail as well.
    EXPECT_EQ(boost::json::serialize(page_->Ask("scanner_list")),
              R"({"id":"scanner_list-1","type":"message","data":{"result":[]}})");
}

// A queue whose back end reads status back (an ipp: device), in two states:
// every list, each detail level and the printer event name them alike.
TEST_F(PrinterReplies, EveryListNamesAPrintersStateAlike) {
    test::TTestQueue queue(test::UniqueQueueName("states"), {"-v", "ipp://127.0.0.1:9/ipp/print", "-m", "raw"});
    struct TCase {
        std::vector<const char*> reasons;
        const char* status;
        bool connected;
    };
    // The expected names do not follow the order of the reasons: "media-jam-error" is given first,
    // yet ERROR comes before PAPER_JAM. Of these states only "shutdown" counts as not connected.
    const TCase cases[] = {
        {{"media-needed-error", "toner-low-warning"}, "PAPER_OUT,TONER_LOW", true},
        {{"shutdown"}, "NOT_AVAILABLE", false},
        {{"connecting-to-device"}, "WAITING", true},
        {{"media-jam-error", "other-error"}, "ERROR,PAPER_JAM", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.status);
        SetStateReasons(queue.Name(), c.reasons);
        const object one{{"printer_name", queue.Name()}};
        const object standard = FindByName(page_->Result("printers_complete_list", one), queue.Name(), "name");
        object spoolerOnly = one;
        spoolerOnly["spooler_only"] = true;
        const object native =
            FindByName(page_->Result("printers_complete_list", spoolerOnly), queue.Name(), "name");
        // Starts again from the plain request, so "spooler_only" is not carried over into the
        // extended one.
        object extendedAsk = one;
        extendedAsk["detail_level"] = 1;
        extendedAsk["extended_attributes"] = "Name,PrinterState,EnableBIDI,Local,Network";
        const object extended = FindByName(page_->Result("printers_complete_list", extendedAsk), queue.Name(), "Name");

        for (const object* info : {&standard, &native}) {
            EXPECT_EQ(TextOf(info->if_contains("status")), c.status) << boost::json::serialize(*info);
            EXPECT_EQ(info->at("connected"), value(c.connected)) << boost::json::serialize(*info);
            EXPECT_EQ(info->at("BIDIEnabled"), value(true)) << boost::json::serialize(*info);
            EXPECT_EQ(info->at("isLocal"), value(true)) << boost::json::serialize(*info);
        }
        const value* state = extended.if_contains("PrinterState");
        ASSERT_TRUE(state && state->is_number()) << boost::json::serialize(extended);
        std::string stateText;
        // The extended list gives the state as a number, which is turned back into names and
        // joined with commas. For the first case that is "PAPER_OUT", then ",TONER_LOW", which
        // must equal the text in the other lists.
        for (const std::string& name : PrinterStatusNames(static_cast<std::uint32_t>(state->to_number<std::int64_t>())))
            stateText += (stateText.empty() ? "" : ",") + name;
        EXPECT_EQ(stateText, c.status);
        EXPECT_EQ(extended.at("EnableBIDI"), value(true));
        EXPECT_EQ(extended.at("Local"), value(true));
    }
}

TEST_F(PrinterReplies, APrinterEventNamesTheStateAsTheListsDo) {
    test::TTestQueue queue(test::UniqueQueueName("event"), {"-v", "ipp://127.0.0.1:9/ipp/print", "-m", "raw"});
    const std::string id = "watch01";
    page_->Write(boost::json::serialize(object{{"id", id}, {"type", "on_printer_modification"}, {"data", "{}"}}));
    // Waiting for the OK before changing the queue makes sure that the subscription is in place
    // when the change happens.
    const std::optional<object> subscribed = page_->Next(id);
    ASSERT_TRUE(subscribed);
    ASSERT_EQ(boost::json::serialize(subscribed->at("data")), R"({"result":"OK"})");

    SetStateReasons(queue.Name(), {"media-needed-error", "toner-low-warning"});
    std::optional<object> update;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Events for other printers, other kinds of event and in-between states of this queue are
    // passed over until the expected one arrives. The deadline is checked between messages and
    // ends a run of events that never match.
    while (!update && std::chrono::steady_clock::now() < deadline) {
        const std::optional<object> event = page_->Next(id);
        ASSERT_TRUE(event) << "no event";
        const value* data = event->if_contains("data");
        const value* changed = data && data->is_object() ? data->as_object().if_contains("update") : nullptr;
        if (!changed || !changed->is_object()) continue;
        const object& fields = changed->as_object();
        if (TextOf(fields.if_contains("Name")) == queue.Name() &&
            TextOf(fields.if_contains("Status")) == "PAPER_OUT,TONER_LOW")
            update = fields;
    }
    ASSERT_TRUE(update) << "no event with the new state";
    const value* attributes = update->if_contains("Attributes");
    ASSERT_TRUE(attributes && attributes->is_number()) << boost::json::serialize(*update);
    // The event packs into one number what the lists give as separate booleans, so single bits are
    // tested and the others may have any value.
    const auto bits = attributes->to_number<std::int64_t>();
    EXPECT_NE(bits & 0x800, 0) << "EnableBIDI, as the lists say";
    EXPECT_NE(bits & 0x40, 0) << "Local, as the lists say";
}

// A driverless printer's temporary queue, as CUPS makes it on the first job.
TEST_F(PrinterReplies, TemporaryQueuesAreListedUnlessLocalsOnlyAndCanBeTheDefault) {
    // Named as CUPS names such queues: letters, digits and "_".
    std::string name = test::UniqueQueueName("driverless");
    std::replace(name.begin(), name.end(), '-', '_');
    // The test environment has to provide this variable, holding the port of an IPP printer on
    // this machine.
    CreateTemporaryQueue(name, "ipp://localhost:" + std::string(std::getenv("KALV_IPP_PRINTER_PORT")) + "/ipp/print");
    // A failed ASSERT returns from the test at once. The destructor still runs then, so the queue
    // does not stay behind for later tests.
    struct TRemove {
        std::string name;
        ~TRemove() { test::RunCommand({"lpadmin", "-x", name}); }
    } remove{name};
    auto listed = [&](const value& names) {
        const array& list = names.as_array();
        return std::find(list.begin(), list.end(), value(name)) != list.end();
    };
    EXPECT_TRUE(listed(page_->Result("printers_list")));
    EXPECT_TRUE(listed(page_->Result("printers_list", object{{"locals_only", false}})));
    // Kept in a variable because localNames below refers into it.
    const value locals = page_->Result("printers_list", object{{"locals_only", true}});
    EXPECT_FALSE(listed(locals)) << boost::json::serialize(locals);
    const array& localNames = locals.as_array();
    // Finding an ordinary queue shows that the filter left out the temporary one and did not
    // simply return an empty list.
    EXPECT_NE(std::find(localNames.begin(), localNames.end(), value("capture")), localNames.end())
        << boost::json::serialize(locals);

    // The user makes it the default.
    const std::string choose = page_->Kalv().AsProgramUser("lpoptions -d " + name + " >/dev/null");
    const auto chosen = test::RunCommand({"sh", "-c", choose});
    ASSERT_EQ(chosen.exitCode, 0) << chosen.output;
    const value names = page_->Result("printers_list");
    ASSERT_FALSE(names.as_array().empty());
    // The default printer is expected at the head of the list, not just somewhere in it.
    EXPECT_EQ(names.as_array()[0], value(name)) << boost::json::serialize(names);
    const object info = FindByName(page_->Result("printers_complete_list"), name, "name");
    EXPECT_EQ(info.at("default"), value(true)) << boost::json::serialize(info);
    EXPECT_EQ(info.at("isNetwork"), value(true)) << boost::json::serialize(info);
    const object native =
        FindByName(page_->Result("printers_complete_list", object{{"spooler_only", true}}), name, "name");
    EXPECT_EQ(native.at("default"), value(true)) << boost::json::serialize(native);
    EXPECT_EQ(native.at("isNetwork"), value(true)) << boost::json::serialize(native);
}

// With the scheduler gone, pages are told so, with the reason, never "no printers".
class NoScheduler : public ::testing::Test {
protected:
    void SetUp() override {
        // A socket file nobody listens on: connecting is refused.
        const std::filesystem::path socketPath = home_ / "cups.sock";
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must fit into sun_path. A longer one would be cut, and the file would then be
        // made under another name than the one given to CUPS.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Closing does not remove the file that bind() made. A later connect therefore fails with
        // ECONNREFUSED; without the file it would be ENOENT, and the expected message would not
        // match.
        close(fd);
        // On Linux, connecting to a socket file needs write permission. Without it a program
        // running as another user would be denied access instead of refused.
        chmod(socketPath.c_str(), 0777);
        // Has to come before the program is started, so that it starts with this server in its
        // environment.
        server_.emplace("CUPS_SERVER", socketPath.string());
        page_.emplace(home_ / "kalv");
        ASSERT_TRUE(page_->Connected()) << "kalv did not start";
    }

    static std::string SpoolerMessage(const std::string& printerName) {
        // Takes the number from the platform's constant; on Linux the text reads "OS Error: 111".
        // An empty printer name leaves just the two backquotes.
        return "Print Spooler is unavailable or failed (OS Error: " + std::to_string(ECONNREFUSED) +
               "). Cannot open printer: `" + printerName + "`.";
    }

    test::TTempDir home_;
    // Destroyed after page_, so the variable stays set for as long as the program runs.
    std::optional<test::TEnvGuard> server_;
    std::optional<TPage> page_;
};

TEST_F(NoScheduler, EveryPrinterRequestSaysTheSpoolerIsUnavailableAndWhy) {
    // List requests concern no single printer, so the quoted name is empty. Requests about one
    // printer must repeat the name as it was sent, even "default".
    EXPECT_EQ(page_->Error("printers_list"), SpoolerMessage(""));
    EXPECT_EQ(page_->Error("printers_list", object{{"locals_only", true}}), SpoolerMessage(""));
    EXPECT_EQ(page_->Error("printers_complete_list"), "Could not get the printers info. Error: " + SpoolerMessage(""));
    EXPECT_EQ(page_->Error("get_papers", object{{"printer_name", "capture"}}), SpoolerMessage("capture"));
    EXPECT_EQ(page_->Error("get_trays", object{{"printer_name", "default"}}), SpoolerMessage("default"));
    const std::vector<std::string> errors = page_->PrintJobErrors(RawJobPayload("capture", "^XA^XZ"));
    EXPECT_TRUE(Contains(errors, SpoolerMessage("capture"))) << boost::json::serialize(boost::json::value_from(errors));

    // Read after the requests above were answered. The log must hold the same reason as the page
    // was given, and not the text for a descriptor that was already closed.
    const std::string log = test::ReadFile(page_->Kalv().LogFile());
    EXPECT_NE(log.find(SpoolerMessage("capture")), std::string::npos) << log;
    EXPECT_EQ(log.find("Bad file descriptor"), std::string::npos) << log;
}

}  // namespace kalv
