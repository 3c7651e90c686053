// Raw print jobs as pages send them, through the program kalv itself into the
// private cupsd (which takes at most 100 clients): bursts of jobs from one page
// and from several, queues whose names the scheduler percent-encodes, and raw
// jobs with nothing to send.
#include "e2e/KalvOnPrivateCups.h"
#include "printer/CupsIpp.h"
#include "printer/PrinterRig.h"
#include "server/RawWebSocketClient.h"
#include "support/TestSupport.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kalv {
namespace {

using boost::json::object;
using boost::json::value;

constexpr const char* kOrigin = "https://page.test";

std::string UInt32LE(std::uint32_t number) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return bytes;
}

// A print-job frame: magic, data length, data area, header, two bytes, id.
std::string JobFrame(const std::string& id, const std::string& dataArea, const std::string& queue) {
    const object header{{"type", 1}, {"name", queue}};
    return std::string("cpj\x02", 4) + UInt32LE(static_cast<std::uint32_t>(dataArea.size())) + dataArea +
           boost::json::serialize(header) + std::string(2, '\0') + id;
}

// What one request was told, up to its closing message.
struct TReplies {
    std::vector<object> messages;
    bool closed = false;

    // The "result" texts, and the statuses' "outcome"s, in order.
    std::vector<std::string> Results() const { return Texts("result"); }
    std::vector<std::string> Outcomes() const { return Texts("outcome"); }
    std::vector<std::string> Texts(const char* member) const {
        std::vector<std::string> texts;
        for (const object& m : messages)
            if (const value* data = m.if_contains("data"); data && data->is_object())
                if (const value* text = data->as_object().if_contains(member); text && text->is_string())
                    texts.emplace_back(text->as_string());
        return texts;
    }
    std::vector<std::string> Errors() const {
        std::vector<std::string> errors;
        for (const object& m : messages)
            if (m.if_contains("type") && m.at("type") == "error") errors.push_back(boost::json::serialize(m));
        return errors;
    }
    bool HasStatus() const {
        for (const object& m : messages)
            if (const value* data = m.if_contains("data"); data && data->is_object() && data->as_object().contains("state"))
                return true;
        return false;
    }
};

// One page's connection to kalv.
class TPage {
public:
    explicit TPage(std::uint16_t port) : client_(port, 90) {
        if (client_.Upgrade("/", std::string("Origin: ") + kOrigin).find(" 101 ") == std::string::npos)
            throw std::runtime_error("kalv did not take the page");
    }

    void Send(const std::string& frame) { client_.SendFrame(test::TOpcode::Binary, frame); }

    // The replies of every id asked, read until each has its closing message
    // or the read times out.
    std::map<std::string, TReplies> ReadUntilClosed(const std::vector<std::string>& ids) {
        std::map<std::string, TReplies> replies;
        for (const std::string& id : ids) replies[id];
        std::size_t open = ids.size();
        while (open > 0) {
            const auto frame = client_.ReadFrame();
            if (!frame) break;
            if (frame->opcode != test::TOpcode::Text) continue;
            object message = boost::json::parse(frame->payload).as_object();
            const value* id = message.if_contains("id");
            if (!id || !id->is_string()) continue;
            const auto entry = replies.find(std::string(id->as_string()));
            if (entry == replies.end() || entry->second.closed) continue;
            const value* last = message.if_contains("last");
            if (last && last->is_bool() && last->as_bool()) {
                entry->second.closed = true;
                --open;
            }
            entry->second.messages.push_back(std::move(message));
        }
        return replies;
    }

private:
    test::TRawWebSocketClient client_;
};

class PrintJobsOverWebSocket : public test::KalvOnPrivateCups {
protected:
    // The jobs of `queue` the scheduler holds, in any state.
    static int JobsOn(const std::string& queue) {
        cups::TIpp request = cups::NewRequest(IPP_OP_GET_JOBS);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     cups::PrinterUri(queue).c_str());
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-id");
        const cups::TIpp response = cups::DoRequest(std::move(request));
        int count = 0;
        for (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER); a;
             a = ippFindNextAttribute(response.get(), "job-id", IPP_TAG_INTEGER))
            ++count;
        return count;
    }
};

// Another program of the machine keeping `count` clients of the scheduler
// open, each answered once, so that they count against the scheduler's limit.
class TSchedulerNeighbour {
public:
    explicit TSchedulerNeighbour(int count) {
        for (int i = 0; i < count; ++i) {
            http_t* http =
                httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
            if (!http) throw std::runtime_error("the neighbour found no room at the scheduler");
            connections_.emplace_back(http);
            ippDelete(cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/"));
        }
    }

private:
    std::vector<cups::THttp> connections_;
};

// A job a page was told was printed: "Parsing OK", its statuses ending
// "printed", "ClientPrintJob done", the closing message, and no error.
void ExpectPrinted(const std::string& id, const TReplies& replies) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(replies.closed) << "no closing message";
    EXPECT_EQ(replies.Errors(), std::vector<std::string>{});
    EXPECT_EQ(replies.Outcomes(), std::vector<std::string>{"printed"});
    const std::vector<std::string> results = replies.Results();
    EXPECT_EQ(results, (std::vector<std::string>{"Parsing OK. Starting printing", "ClientPrintJob done"}));
}

// A page printing a batch of labels sends them all at once; so may several
// pages together. Each burst is bounded by a generous time, far above what it
// takes (a few seconds); what it must never do is lose jobs or stall.
TEST_F(PrintJobsOverWebSocket, BurstsOfAHundredJobsAllPrint) {
    constexpr int kJobs = 100;
    test::TTestQueue queue(test::UniqueQueueName("burst"), {"-v", "file:/dev/null", "-m", "raw"});
    // Half of the scheduler's room is taken, as by the desktop's own print
    // tools and other programs that print.
    const TSchedulerNeighbour neighbour(50);
    for (int round = 0; round < 3; ++round) {
        for (const int pages : {1, 4}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(pages) + " pages");
            std::vector<std::map<std::string, TReplies>> replies(static_cast<std::size_t>(pages));
            std::vector<std::thread> senders;
            const auto start = std::chrono::steady_clock::now();
            for (int p = 0; p < pages; ++p) {
                senders.emplace_back([&, p] {
                    try {
                        TPage page(server_->Port());
                        std::vector<std::string> ids;
                        for (int job = p; job < kJobs; job += pages) {
                            char id[32];
                            std::snprintf(id, sizeof id, "r%dp%dj%03d", round, pages, job);
                            ids.emplace_back(id);
                            page.Send(JobFrame(id, "^XA^FO50,50^FDlabel " + std::string(id) + "^FS^XZ\r\n",
                                               queue.Name()));
                        }
                        replies[static_cast<std::size_t>(p)] = page.ReadUntilClosed(ids);
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "page " << p << ": " << e.what();
                    }
                });
            }
            for (std::thread& sender : senders) sender.join();
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, std::chrono::seconds(60));
            int answered = 0;
            for (const auto& page : replies) {
                for (const auto& [id, reply] : page) {
                    ExpectPrinted(id, reply);
                    ++answered;
                }
            }
            EXPECT_EQ(answered, kJobs);
        }
    }
}

// The scheduler percent-encodes a queue's name in its URIs; a job on such a
// queue is confirmed as on any other. Names it refuses outright are a clear
// error for the page.
TEST_F(PrintJobsOverWebSocket, QueueNamesOfEveryKindConfirmTheirJobs) {
    const char* const names[] = {"B\xC3\xBCro", "x%y", "lab+1", "a&b", "sp ace", "n#1"};
    TPage page(server_->Port());
    int request = 0;
    for (const std::string name : names) {
        SCOPED_TRACE(name);
        std::unique_ptr<test::TTestQueue> queue;
        try {
            queue = std::make_unique<test::TTestQueue>(name, std::vector<std::string>{"-v", "file:/dev/null", "-m", "raw"});
        } catch (const std::exception&) {
            // lpadmin refuses blanks and "#" in queue names.
        }
        char id[16];
        std::snprintf(id, sizeof id, "name%04d", request++);
        page.Send(JobFrame(id, "^XA^FDname^FS^XZ\r\n", name));
        const TReplies replies = page.ReadUntilClosed({id})[id];
        if (queue) {
            ExpectPrinted(id, replies);
            continue;
        }
        EXPECT_TRUE(replies.closed);
        const std::vector<std::string> errors = replies.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("doesn't exist"), std::string::npos) << errors[0];
    }
}

// Raw data with nothing to send makes no job (the scheduler takes none
// without a document) and ends done, without an error.
TEST_F(PrintJobsOverWebSocket, ARawJobWithNothingToSendEndsDoneWithoutAJob) {
    test::TTestQueue queue(test::UniqueQueueName("empty"), {"-v", "file:/dev/null", "-m", "raw"});
    struct TCase {
        const char* what;
        std::string dataArea;
    };
    const TCase cases[] = {
        {"copies 0", "PCC=0|^XA^FDnothing^FS^XZ"},
        {"copies below 0", R"(PCTAGS={"copies":-3}|^XA^FDnothing^FS^XZ)"},
        {"no bytes", ""},
        {"no bytes after the prefix", "PCC=2|"},
    };
    TPage page(server_->Port());
    int request = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        char id[16];
        std::snprintf(id, sizeof id, "empty%03d", request++);
        page.Send(JobFrame(id, c.dataArea, queue.Name()));
        const TReplies replies = page.ReadUntilClosed({id})[id];
        EXPECT_TRUE(replies.closed);
        EXPECT_EQ(replies.Errors(), std::vector<std::string>{});
        EXPECT_FALSE(replies.HasStatus());
        EXPECT_EQ(replies.Results(), (std::vector<std::string>{"Parsing OK. Starting printing", "ClientPrintJob done"}));
    }
    EXPECT_EQ(JobsOn(queue.Name()), 0);
}

}  // namespace
}  // namespace kalv
