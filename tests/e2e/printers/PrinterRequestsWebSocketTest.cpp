// The printer requests of pages as a page makes them: the runnable test server
// over a WebSocket, against the private cupsd. What the page is told must be
// what CUPS's own tools (lpoptions) and the IPP Everywhere printer itself say.
#include "e2e/KalvOnPrivateCups.h"
#include "printer/CupsIpp.h"
#include "printer/OSPrinters.h"
#include "printer/PrinterRig.h"
#include "printer/PwgMediaNames.h"
#include "server/RawWebSocketClient.h"
#include "support/TestSupport.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kalv {
namespace {

using boost::json::object;
using boost::json::value;
using test::LpOptions;
using test::RunCommand;

// Each test opens its own WebSocket in SetUp, sends JSON requests through Ask or Result, and
// checks the replies against lpoptions, a direct IPP query, the scheduler's job states or literal
// text. Replies carry the names a page shows, while lpoptions and IPP deal in keywords, so
// KeywordsOf and KeywordOf translate through a TCupsPrinter's own lists before the comparison.
// Requests go out one at a time, and Ask reads on past the answer to the closing message, which
// keeps it from lying in the way of the next request. The deletion tests first place held jobs
// with lp, then ask for their removal and look up what became of them.
constexpr const char* kOrigin = "https://page.test";

// The IPP Everywhere printer's own attributes, asked directly.
cups::TIpp EverywherePrinterAttributes(const std::vector<const char*>& names) {
    const std::string port = std::getenv("KALV_IPP_PRINTER_PORT");
    // The custom deleter closes the connection on the throwing paths below as well. AF_UNSPEC lets
    // localhost resolve to IPv4 or IPv6, and the connection attempt gives up after 30000 ms.
    std::unique_ptr<http_t, void (*)(http_t*)> http(
        httpConnect2("localhost", std::stoi(port), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr),
        httpClose);
    if (!http) throw std::runtime_error("cannot reach the IPP Everywhere printer");
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 ("ipp://localhost:" + port + "/ipp/print").c_str());
    // Asking by name matters for media-col-database, which printers normally leave out of an
    // answer unless it is requested explicitly.
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(names.size()), nullptr, names.data());
    // cupsDoRequest frees the request itself, so ownership is released to it; keeping it in the
    // smart pointer would free it twice. The response comes back owned by the caller.
    cups::TIpp response(cupsDoRequest(http.get(), request.release(), "/ipp/print"));
    if (!response) throw std::runtime_error("no answer from the IPP Everywhere printer");
    return response;
}

// Drops order and duplicates, so comparisons made with it are about membership alone.
std::set<std::string> Set(const std::vector<std::string>& values) { return {values.begin(), values.end()}; }

// An inch is 2540 hundredths of a millimetre. Dividing by a double lets lround round to the
// nearest dot instead of cutting off: 14800 at 300 dpi is 4440000 / 2540.0 = 1748.03, so 1748
// dots.
int Dots(int hundredthsOfMm, int dpi) { return static_cast<int>(std::lround(hundredthsOfMm * dpi / 2540.0)); }

class PrinterRequestsOverWebSocket : public test::KalvOnPrivateCups {
protected:
    void SetUp() override {
        // The base must succeed first, because server_ is used on the next line; on a fatal
        // failure the macro returns from here.
        ASSERT_NO_FATAL_FAILURE(KalvOnPrivateCups::SetUp());
        client_ = std::make_unique<test::TRawWebSocketClient>(server_->Port());
        // 101 is the HTTP status that accepts the switch to WebSocket. Asserting it here stops a
        // refused handshake before the test body runs.
        ASSERT_NE(client_->Upgrade("/", std::string("Origin: ") + kOrigin).find(" 101 "), std::string::npos);
    }

    // Sends one request and reads its answer, which must be followed by the
    // closing message; the answer is {"type": ..., "data": ...} of the reply.
    object Ask(const std::string& type, const object& data = {}) {
        // The counter makes the id unique on this connection, as in "get_papers-1" and then
        // "get_trays-2", so a late message for an earlier request cannot pass for this one's
        // answer.
        const std::string id = type + "-" + std::to_string(++requests_);
        object request;
        request["id"] = id;
        request["type"] = type;
        // The data travels as a string holding JSON, not as a nested object, so it is serialized
        // once here and again as part of the whole request.
        request["data"] = boost::json::serialize(data);
        client_->SendFrame(test::TOpcode::Text, boost::json::serialize(request));
        std::optional<object> answer;
        while (auto frame = client_->ReadFrame()) {
            if (frame->opcode != test::TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            // Messages without an id, or with another request's id, are passed over rather than
            // counted as failures.
            if (!message.contains("id") || message.at("id") != value(id)) continue;
            // The first message with this id is kept as the answer; the second is compared as a
            // whole with the closing message, so an extra member in it fails the test. Member
            // order does not matter in that comparison.
            if (!answer) {
                answer = std::move(message);
                continue;
            }
            const object closing{{"id", id}, {"type", "message"}, {"last", true}};
            EXPECT_EQ(message, closing) << "after " << boost::json::serialize(*answer);
            break;
        }
        // ADD_FAILURE is used because the fatal assertions of gtest need a function returning
        // void. The caller goes on with an empty object.
        if (!answer) {
            ADD_FAILURE() << "no answer to " << type;
            return {};
        }
        return *answer;
    }

    // The "result" of a successful answer.
    value Result(const std::string& type, const object& data) {
        const object answer = Ask(type, data);
        // A missing type is compared as a null value, so it shows up as an ordinary mismatch with
        // the whole answer printed, not as an exception.
        EXPECT_EQ(answer.if_contains("type") ? *answer.if_contains("type") : value(), "message")
            << boost::json::serialize(answer);
        const value* reply = answer.if_contains("data");
        // Each level is checked before the next is read; an answer lacking an object in "data", or
        // a "result" in it, yields null.
        const value* result = reply && reply->is_object() ? reply->as_object().if_contains("result") : nullptr;
        return result ? *result : value();
    }

    // Created in SetUp and not in a constructor, since the port is available only after the base
    // has set up the server.
    std::unique_ptr<test::TRawWebSocketClient> client_;
    int requests_ = 0;
};

object ForPrinter(const std::string& name) { return object{{"printer_name", name}}; }

// The print-system keywords of names a page was given, through the printer's own list.
std::set<std::string> KeywordsOf(const value& names, const TNameList& list) {
    std::set<std::string> keywords;
    for (const value& name : names.as_array()) {
        const int index = list.IndexOf(std::string(name.as_string()));
        // A name the list does not know becomes a text that names it, so the failed set comparison
        // shows which one was wrong instead of silently losing it.
        keywords.insert(index < 0 ? "(unknown name " + std::string(name.as_string()) + ")" : list[index].keyword);
    }
    return keywords;
}

std::string KeywordOf(const value& name, const TNameList& list) {
    // A null or non-string value is treated like an unknown name, and both give an empty keyword.
    const int index = name.is_string() ? list.IndexOf(std::string(name.as_string())) : -1;
    return index < 0 ? "" : list[index].keyword;
}

}  // namespace

TEST_F(PrinterRequestsOverWebSocket, ListsAndDefaultsAgreeWithLpoptions) {
    // With neither a name nor an instance given, CUPS returns the default destination.
    std::unique_ptr<cups_dest_t, TDestDeleter> byDefault(cupsGetNamedDest(cups::ThreadConnection(), nullptr, nullptr));
    ASSERT_TRUE(byDefault);
    for (const std::string queue : {"capture", "everywhere", "default"}) {
        SCOPED_TRACE(queue);
        // "default" is an alias used only in the requests; lpoptions and TCupsPrinter are given
        // the real queue name behind it.
        const std::string real = queue == "default" ? byDefault->name : queue;
        auto lp = LpOptions(real);
        TCupsPrinter printer;
        printer.SetPrinter(real);
        const object data = ForPrinter(queue);

        const value papers = Result("get_papers", data).at("papers");
        EXPECT_EQ(KeywordsOf(papers, printer.PaperSize().SupportedPapers()), lp["PageSize"].choices);
        EXPECT_EQ(KeywordOf(Result("get_default_paper_name", data), printer.PaperSize().SupportedPapers()),
                  lp["PageSize"].defaultChoice);

        const value trays = Result("get_trays", data).at("trays");
        EXPECT_EQ(KeywordsOf(trays, printer.GetBins()), lp["InputSlot"].choices);
        EXPECT_EQ(KeywordOf(Result("get_default_tray_name", data), printer.GetBins()), lp["InputSlot"].defaultChoice);

        const value mediaTypes = Result("get_media_types", data).at("mediaTypes");
        EXPECT_EQ(KeywordsOf(mediaTypes, printer.GetMediaTypes()), lp["MediaType"].choices);
    }
    // The set comparisons above ignore order and translate the names away, so these literals pin
    // down the exact spelling and order a page receives.
    EXPECT_EQ(boost::json::serialize(Result("get_trays", ForPrinter("capture"))),
              R"({"trays":["Tray 1","Manual Feed"]})");
    EXPECT_EQ(boost::json::serialize(Result("get_papers", ForPrinter("capture"))), R"({"papers":["A4","US Letter"]})");
    EXPECT_EQ(boost::json::serialize(Result("get_media_types", ForPrinter("capture"))), R"({"mediaTypes":[]})");
    EXPECT_EQ(Result("get_default_tray_name", ForPrinter("capture")), "Tray 1");
}

TEST_F(PrinterRequestsOverWebSocket, TheIppEverywhereQueueOffersWhatThePrinterSays) {
    const cups::TIpp attributes = EverywherePrinterAttributes(
        {"media-supported", "media-source-supported", "media-col-default", "media-type-supported",
         "printer-resolution-default", "media-col-database"});
    TCupsPrinter printer;
    printer.SetPrinter("everywhere");
    const object data = ForPrinter("everywhere");

    std::set<std::string> trays, mediaTypes;
    // The printer reports IPP keywords while its queue's lists hold PPD ones, so each is converted
    // before the sets are compared.
    for (const std::string& keyword : KeywordsOf(Result("get_trays", data).at("trays"), printer.GetBins()))
        trays.insert(PpdKeywordToIpp(keyword));
    EXPECT_EQ(trays, Set(cups::GetStrings(attributes.get(), "media-source-supported")));
    // If media-col-default is absent this ends as null, and the assertion below stops the test
    // before the collection is read.
    ipp_t* mediaDefault =
        ippGetCollection(ippFindAttribute(attributes.get(), "media-col-default", IPP_TAG_BEGIN_COLLECTION), 0);
    ASSERT_NE(mediaDefault, nullptr);
    EXPECT_EQ(PpdKeywordToIpp(KeywordOf(Result("get_default_tray_name", data), printer.GetBins())),
              cups::GetString(mediaDefault, "media-source"));
    for (const std::string& keyword :
         KeywordsOf(Result("get_media_types", data).at("mediaTypes"), printer.GetMediaTypes()))
        mediaTypes.insert(PpdKeywordToIpp(keyword));
    EXPECT_EQ(mediaTypes, Set(cups::GetStrings(attributes.get(), "media-type-supported")));
    // Only the number of papers is compared here; their keywords are checked against lpoptions in
    // the test above.
    EXPECT_EQ(Result("get_papers", data).at("papers").as_array().size(),
              cups::GetStrings(attributes.get(), "media-supported").size());

    // A5 with margins, as the printer's media database describes it.
    ipp_res_t units;
    int dpi = 0, ydpi = 0;
    // The horizontal resolution is the return value, and the vertical one arrives through ydpi.
    // They may differ, so widths are computed with dpi and heights with ydpi.
    dpi = ippGetResolution(ippFindAttribute(attributes.get(), "printer-resolution-default", IPP_TAG_RESOLUTION), 0,
                           &ydpi, &units);
    // Dots divides by the hundredths of a millimetre in an inch, so a resolution per centimetre
    // would give wrong sizes.
    ASSERT_EQ(units, IPP_RES_PER_INCH);
    object expected;
    // Runs at most once because of the break at its end. A missing attribute skips it and leaves
    // expected empty, which the assertion after it reports.
    for (ipp_attribute_t* entries = ippFindAttribute(attributes.get(), "media-col-database", IPP_TAG_BEGIN_COLLECTION);
         entries && expected.empty();) {
        for (int i = 0; i < ippGetCount(entries) && expected.empty(); ++i) {
            ipp_t* media = ippGetCollection(entries, i);
            ipp_t* size = ippGetCollection(ippFindAttribute(media, "media-size", IPP_TAG_BEGIN_COLLECTION), 0);
            const int left = cups::GetInteger(media, "media-left-margin");
            // Sizes are in hundredths of a millimetre, so A5 at 148 by 210 mm is 14800 by 21000.
            // An entry with no left margin is the borderless variant and is skipped.
            if (cups::GetInteger(size, "x-dimension") != 14800 || cups::GetInteger(size, "y-dimension") != 21000 ||
                left == 0)
                continue;
            const int width = Dots(14800, dpi), height = Dots(21000, ydpi);
            // Members must be added in the order the server writes them, because the two objects
            // are compared as serialized text, which keeps insertion order.
            expected["dpi"] = dpi;
            expected["width"] = width;
            expected["height"] = height;
            // Right and bottom are edge positions measured from the top left, not margins. At 300
            // dpi a margin of 423 is 50 dots, so on a width of 1748 left is 50 and right is 1698.
            expected["printableArea"] = object{{"left", Dots(left, dpi)},
                                               {"top", Dots(cups::GetInteger(media, "media-top-margin"), ydpi)},
                                               {"right", width - Dots(cups::GetInteger(media, "media-right-margin"), dpi)},
                                               {"bottom", height - Dots(cups::GetInteger(media, "media-bottom-margin"), ydpi)}};
        }
        break;
    }
    ASSERT_FALSE(expected.empty()) << "the printer describes no A5 with margins";
    const value info = Result("get_paper_info", object{{"printer_name", "everywhere"}, {"paper_name", "A5"}});
    EXPECT_EQ(boost::json::serialize(info), boost::json::serialize(expected));
}

TEST_F(PrinterRequestsOverWebSocket, MissingMembersAndFailures) {
    EXPECT_EQ(boost::json::serialize(Result("get_papers", {})), "{}");
    EXPECT_EQ(boost::json::serialize(Result("get_paper_info", ForPrinter("capture"))), "{}");
    EXPECT_EQ(Result("get_default_paper_name", {}), "");
    // A printer name of the wrong type is answered like a missing one, with an empty name and no
    // error.
    EXPECT_EQ(Result("get_default_tray_name", object{{"printer_name", 7}}), "");
    // This request answers with an empty "data" that has no "result" in it, so the test goes
    // through Ask and not Result.
    EXPECT_EQ(boost::json::serialize(Ask("printer_delete_jobs", {}).at("data")), "{}");

    struct TCase {
        const char* type;
        object data;
        const char* message;
    };
    // "Default" differs only in case from the alias "default" that the first test uses
    // successfully, which shows that the alias is case-sensitive. A5 fails on "capture" because
    // that queue offers just A4 and US Letter.
    const TCase failures[] = {
        {"get_papers", ForPrinter("Default"), R"(Printer "Default" doesn't exist.)"},
        {"get_trays", ForPrinter("no-such-queue"), R"(Printer "no-such-queue" doesn't exist.)"},
        {"printer_delete_jobs", ForPrinter("no-such-queue"), R"(Printer "no-such-queue" doesn't exist.)"},
        {"get_paper_info", object{{"printer_name", "capture"}, {"paper_name", "A5"}}, R"(Paper "A5" not supported!)"},
    };
    for (const TCase& c : failures) {
        SCOPED_TRACE(c.type);
        const object answer = Ask(c.type, c.data);
        EXPECT_EQ(answer.if_contains("type") ? *answer.if_contains("type") : value(), "error");
        EXPECT_EQ(answer.if_contains("data") ? *answer.if_contains("data") : value(), c.message);
    }
}

TEST_F(PrinterRequestsOverWebSocket, DeletingJobsCancelsTheUsersHeldJobs) {
    const std::string ppd = std::string(std::getenv("KALV_CUPS_BASE")) + "/bin/passthrough.ppd";
    test::TTestQueue queue(test::UniqueQueueName("page-purge"), {"-v", "file:/dev/null", "-P", ppd});
    test::TTestQueue other(test::UniqueQueueName("page-keep"), {"-v", "file:/dev/null", "-P", ppd});
    test::WriteFile(home_ / "page.txt", "held\n");
    auto hold = [&](const std::string& name) {
        // An indefinite hold keeps the job from printing and finishing before the deletion request
        // arrives.
        const auto result = RunCommand({"lp", "-d", name, "-H", "indefinite", (home_ / "page.txt").string()});
        std::smatch match;
        // The greedy \S+ runs up to the last hyphen, so hyphens in the queue name do no harm:
        // "request id is page-purge-12" gives 12.
        if (!std::regex_search(result.output, match, std::regex("request id is \\S+-(\\d+)")))
            throw std::runtime_error("lp failed: " + result.output);
        return std::stoi(match[1]);
    };
    auto gone = [](int job) {
        try {
            // The IPP job states are ordered so that canceled, aborted and completed come last;
            // pending, held, processing and stopped are all lower.
            return test::JobState(job) >= IPP_JSTATE_CANCELED;
        } catch (const cups::ECups& e) {
            // A purged job may leave no record at all, so "not found" also counts as gone. Any
            // other error counts as not gone and fails the expectation.
            return e.Status() == IPP_STATUS_ERROR_NOT_FOUND;
        }
    };
    const std::vector<int> jobs{hold(queue.Name()), hold(queue.Name()), hold(queue.Name())};
    // A held job on a second queue shows that the deletion stays within the queue that was named.
    const int kept = hold(other.Name());
    // Without this check, jobs that had already ended for some other reason would make the later
    // checks pass.
    for (int job : jobs) ASSERT_EQ(test::JobState(job), IPP_JSTATE_HELD);

    const object answer = Ask("printer_delete_jobs", ForPrinter(queue.Name()));
    EXPECT_EQ(boost::json::serialize(answer.at("data")), "{}");
    for (int job : jobs) EXPECT_TRUE(gone(job)) << "job " << job;
    EXPECT_EQ(test::JobState(kept), IPP_JSTATE_HELD);
    const auto lpstat = RunCommand({"lpstat", "-o", queue.Name()});
    EXPECT_EQ(lpstat.output, "");

    // Deleting this job by the same route shows that it survived earlier because of its queue, not
    // because it could not be removed.
    Ask("printer_delete_jobs", ForPrinter(other.Name()));
    EXPECT_TRUE(gone(kept));
}

// Where the user may not administer the queue only the user's own jobs can
// be cancelled: while another user's job remains, the page is told the queue
// could not be emptied; once none remains, it is told it was.
TEST_F(PrinterRequestsOverWebSocket, DeletingJobsOnAQueueTheUserMayNotPurgeReportsWhatRemains) {
    test::TTestQueue queue(test::UniqueQueueName("no-purge"),
                           {"-v", "file:/dev/null", "-m", "raw", "-o", "printer-op-policy=kalv-no-purge"});
    test::WriteFile(home_ / "page.txt", "held\n");
    auto hold = [&](const std::string& user) {
        // The -U option submits the job under a given user name, which lets one test process
        // create jobs for two different owners.
        const auto result =
            RunCommand({"lp", "-U", user, "-d", queue.Name(), "-H", "indefinite", (home_ / "page.txt").string()});
        std::smatch match;
        if (!std::regex_search(result.output, match, std::regex("request id is \\S+-(\\d+)")))
            throw std::runtime_error("lp failed: " + result.output);
        return std::stoi(match[1]);
    };
    // Ownership is judged by the user the server runs as, so the page's "own" job must be
    // submitted under that name.
    const int own = hold(server_->UserName());
    const int others = hold("kalv-someone-else");

    const object refused = Ask("printer_delete_jobs", ForPrinter(queue.Name()));
    EXPECT_EQ(refused.if_contains("type") ? *refused.if_contains("type") : value(), "error");
    // The code appears in decimal: forbidden is 0x0401 in IPP, so the message ends in 1025.
    const std::string expected = "Could not open printer name: " + queue.Name() + " - Error code: " +
                                 std::to_string(static_cast<int>(IPP_STATUS_ERROR_FORBIDDEN));
    EXPECT_EQ(refused.if_contains("data") ? *refused.if_contains("data") : value(), value(expected));
    EXPECT_GE(test::JobState(own), IPP_JSTATE_CANCELED) << "the user's own job is cancelled all the same";
    EXPECT_EQ(test::JobState(others), IPP_JSTATE_HELD);

    // Clears the remaining job from outside the server, so that the second request meets a queue
    // with nothing left in it while the policy is unchanged.
    RunCommand({"cancel", std::to_string(others)});
    const object emptied = Ask("printer_delete_jobs", ForPrinter(queue.Name()));
    EXPECT_EQ(boost::json::serialize(emptied.at("data")), "{}");
}

}  // namespace kalv
