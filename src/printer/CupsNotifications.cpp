/*
 * Keeps one subscription to scheduler events alive over IPP and turns its notifications into event
 * structs. Subscribe must succeed before Pull can fetch anything; Pull then renews the lease when
 * due, asks for events after the last sequence number seen, and flags a batch as lost when events
 * may have been missed. A lost subscription is not recreated here: the caller has to subscribe
 * again. The ids, last sequence number and renewal time are shared by these calls without a lock,
 * so calls on one object must not overlap.
 */
#include "printer/CupsNotifications.h"

#include "printer/CupsIpp.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <string_view>

namespace kalv {

namespace {

constexpr const char* kServerUri = "ipp://localhost/";

void AddStrings(std::vector<std::string>& into, ipp_attribute_t* attr) {
    for (int i = 0; i < ippGetCount(attr); ++i)
        if (const char* value = ippGetString(attr, i, nullptr)) into.emplace_back(value);
}

// Copies one attribute into its event field. Names not listed are ignored, and a field whose
// attribute never comes keeps its initial value.
void ReadEventAttribute(TCupsEvent& event, ipp_attribute_t* attr, std::string_view name) {
    if (name == "notify-sequence-number") event.sequence = ippGetInteger(attr, 0);
    else if (name == "notify-subscribed-event") event.name = ippGetString(attr, 0, nullptr);
    else if (name == "printer-name") event.printerName = ippGetString(attr, 0, nullptr);
    else if (name == "printer-state") event.printerState = ippGetInteger(attr, 0);
    else if (name == "printer-state-reasons") AddStrings(event.printerReasons, attr);
    else if (name == "notify-job-id") event.jobId = ippGetInteger(attr, 0);
    else if (name == "job-state") event.jobState = ippGetInteger(attr, 0);
    else if (name == "job-state-reasons") AddStrings(event.jobReasons, attr);
}

// Each event-notification group of the answer is one event.
std::vector<TCupsEvent> ParseEvents(ipp_t* response) {
    std::vector<TCupsEvent> events;
    // True while the walk is inside an event group. libcups puts a nameless attribute between
    // neighbouring groups, which closes the current event, so two adjacent groups become two
    // events instead of merging into one.
    bool open = false;
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        if (!name || ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) {
            open = false;
            continue;
        }
        if (!open) events.emplace_back();
        open = true;
        ReadEventAttribute(events.back(), attr, name);
    }
    // Pull relies on this order: it takes the front as the lowest sequence number and the back as
    // the highest.
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    return events;
}

}  // namespace

TCupsEventSubscription::TCupsEventSubscription(std::string queue, std::vector<std::string> events,
                                               std::chrono::seconds lease, std::string recipientUri)
    : queue_(std::move(queue)), events_(std::move(events)), lease_(lease), recipientUri_(std::move(recipientUri)) {}

TCupsEventSubscription::~TCupsEventSubscription() { Cancel(); }

// An empty queue name means the whole scheduler instead of one printer.
std::string TCupsEventSubscription::Uri() const { return queue_.empty() ? kServerUri : cups::PrinterUri(queue_); }

// Replaces any current subscription with a new one. At most one of the two ids is nonzero between
// calls, because a new id is stored only after the abandoned one has been dealt with.
void TCupsEventSubscription::Subscribe() {
    // The old id is moved before the cancel is tried: if that throws, Pull already reports the
    // subscription as lost, while the id survives for the next Subscribe or Cancel.
    if (subscriptionId_ != 0) abandonedId_ = std::exchange(subscriptionId_, 0);
    if (abandonedId_ != 0) {
        try {
            SendCancel(abandonedId_);
        } catch (const cups::ECups& e) {
            // Unreachable: kept for the next try. Not found: already gone.
            // Any other refusal: its lease ends it.
            if (e.Status() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) throw;
        }
        abandonedId_ = 0;
    }
    std::vector<const char*> names;
    for (const auto& event : events_) names.push_back(event.c_str());
    cups::TIpp request = cups::NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
    // Without a recipient the scheduler keeps the events for Pull to fetch; with one it sends them
    // to that URI.
    if (recipientUri_.empty())
        ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    else
        ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, "notify-recipient-uri", nullptr,
                     recipientUri_.c_str());
    ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", static_cast<int>(names.size()),
                  nullptr, names.data());
    ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(lease_.count()));
    cups::TIpp response = cups::DoRequest(std::move(request));
    const int id = cups::GetInteger(response.get(), "notify-subscription-id", IPP_TAG_INTEGER, 0);
    // A request can be answered without an error and still create nothing; the reason is then in
    // notify-status-code, with an internal error as the fallback.
    if (id <= 0)
        throw cups::ECups(static_cast<ipp_status_t>(cups::GetInteger(response.get(), "notify-status-code",
                                                                     IPP_TAG_ENUM, IPP_STATUS_ERROR_INTERNAL)),
                          "The scheduler created no subscription for " + Uri());
    subscriptionId_ = id;
    // Numbering restarts with each subscription, so the first Pull asks from 1.
    lastSequence_ = 0;
    // Due after a third of the lease: with 3600 seconds, from 1200 seconds on, leaving 2400 for
    // late or failed renewals.
    renewDue_ = std::chrono::steady_clock::now() + lease_ / 3;
}

void TCupsEventSubscription::RenewIfDue() {
    if (subscriptionId_ != 0 && std::chrono::steady_clock::now() >= renewDue_) Renew();
}

void TCupsEventSubscription::Renew() {
    cups::TIpp request = cups::NewRequest(IPP_OP_RENEW_SUBSCRIPTION);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscriptionId_);
    ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(lease_.count()));
    cups::DoRequest(std::move(request));
    // Reached only when the request succeeded; after a failure the renewal stays due and the next
    // Pull tries it again.
    renewDue_ = std::chrono::steady_clock::now() + lease_ / 3;
}

// Returns the events not yet seen. With no subscription the batch is empty and lost, and no
// request is sent.
TCupsEventBatch TCupsEventSubscription::Pull(bool wait) {
    TCupsEventBatch batch;
    if (subscriptionId_ == 0) {
        batch.lost = true;
        return batch;
    }
    cups::TIpp response;
    try {
        // Inside the try because a renewal can also be the call that finds the subscription gone.
        RenewIfDue();
        cups::TIpp request = cups::NewRequest(IPP_OP_GET_NOTIFICATIONS);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", subscriptionId_);
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", lastSequence_ + 1);
        ippAddBoolean(request.get(), IPP_TAG_OPERATION, "notify-wait", wait ? 1 : 0);
        response = cups::DoRequest(std::move(request));
    } catch (const cups::ECups& e) {
        // Other errors go to the caller with the id and last sequence number unchanged, so the
        // next Pull asks for the same events again.
        if (e.Status() != IPP_STATUS_ERROR_NOT_FOUND) throw;
        subscriptionId_ = 0;  // the scheduler has forgotten it: nothing to cancel
        batch.lost = true;
        return batch;
    }
    if (const int interval = cups::GetInteger(response.get(), "notify-get-interval", IPP_TAG_INTEGER, 0); interval > 0)
        batch.suggestedInterval = std::chrono::seconds(interval);
    batch.events = ParseEvents(response.get());
    // Drops events already delivered, which would otherwise be reported twice and hide a gap from
    // the check below.
    std::erase_if(batch.events, [this](const TCupsEvent& event) { return event.sequence <= lastSequence_; });
    if (!batch.events.empty()) {
        // With 4 as the last number seen, events 4, 7 and 8 shrink to 7 and 8; 7 is greater than
        // 5, so the batch is lost, and 8 becomes the last number seen.
        batch.lost = batch.events.front().sequence > lastSequence_ + 1;
        lastSequence_ = batch.events.back().sequence;
    }
    return batch;
}

// Takes the id as a parameter because it serves both the current and the abandoned subscription.
// Failures are thrown, and each caller decides what they mean.
void TCupsEventSubscription::SendCancel(int subscriptionId) {
    cups::TIpp request = cups::NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscriptionId);
    cups::DoRequest(std::move(request));
}

// Runs from the destructor, so request failures are swallowed. Both ids end at 0 even then, and a
// second call sends nothing.
void TCupsEventSubscription::Cancel() {
    for (int* id : {&abandonedId_, &subscriptionId_}) {
        if (*id == 0) continue;
        try {
            SendCancel(*id);
        } catch (const std::exception&) {
            // The scheduler drops it when its lease ends.
        }
        *id = 0;
    }
}

}  // namespace kalv
