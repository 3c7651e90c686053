/*
 * Turns render requests and answers into JSON text and back, so that the service and the renderer
 * can exchange them as plain bytes. Each writer has a reader that looks up the same keys, so a key
 * renamed on one side must be renamed on the other. The readers parse the text into one object,
 * then pull out members through small typed helpers that throw std::runtime_error when a member is
 * missing or of the wrong type. The first failure ends the read, so a caller gets a whole struct
 * or an exception. Nothing is shared between calls.
 */
#include "jobs/RenderRequest.h"

#include "jobs/JobFileInfoFactory.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <stdexcept>

namespace kalv {

namespace json = boost::json;

namespace {

// The reference points into the object passed in, so that object must outlive it. A member holding
// null counts as present here and is refused later by the caller's type check.
const json::value& At(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr) throw std::runtime_error("The renderer's message has no \"" + std::string(key) + "\"");
    return *value;
}

std::string Text(const json::object& object, std::string_view key) {
    const json::value& value = At(object, key);
    if (!value.is_string()) throw std::runtime_error("\"" + std::string(key) + "\" is not a text");
    return std::string(value.get_string());
}

// Boost.JSON parses a number with a fraction or an exponent as a double, so 2.0 is refused here
// although its value is whole. One too large for int64 is held as uint64 and refused as well.
std::int64_t Number(const json::object& object, std::string_view key) {
    const json::value& value = At(object, key);
    if (!value.is_int64()) throw std::runtime_error("\"" + std::string(key) + "\" is not a whole number");
    return value.get_int64();
}

int SmallNumber(const json::object& object, std::string_view key) {
    const std::int64_t value = Number(object, key);
    // The range is checked on the 64-bit value, before the cast, so the cast cannot change it.
    // Both ends, -1073741824 and 1073741824, are accepted.
    if (value < -(1 << 30) || value > (1 << 30)) throw std::runtime_error("\"" + std::string(key) + "\" is out of range");
    return static_cast<int>(value);
}

// Takes integers as well as doubles, so a sheet width of 612 reads the same as 612.0.
double Real(const json::object& object, std::string_view key) {
    const json::value& value = At(object, key);
    if (!value.is_number()) throw std::runtime_error("\"" + std::string(key) + "\" is not a number");
    return value.to_number<double>();
}

bool Flag(const json::object& object, std::string_view key) {
    const json::value& value = At(object, key);
    if (!value.is_bool()) throw std::runtime_error("\"" + std::string(key) + "\" is not true or false");
    return value.get_bool();
}

// Takes a value instead of a key, so it serves both for list elements, which have no key, and for
// a member found with At.
const json::object& Object(const json::value& value) {
    if (!value.is_object()) throw std::runtime_error("The renderer's message holds a member that is not an object");
    return value.get_object();
}

const json::array& Array(const json::object& object, std::string_view key) {
    const json::value& value = At(object, key);
    if (!value.is_array()) throw std::runtime_error("\"" + std::string(key) + "\" is not a list");
    return value.get_array();
}

// One element of another type refuses the whole list; an empty list gives an empty vector.
std::vector<std::string> Texts(const json::object& object, std::string_view key) {
    std::vector<std::string> texts;
    for (const json::value& item : Array(object, key)) {
        if (!item.is_string()) throw std::runtime_error("\"" + std::string(key) + "\" holds something not a text");
        texts.emplace_back(item.get_string());
    }
    return texts;
}

json::array TextArray(const std::vector<std::string>& texts) {
    json::array array;
    for (const std::string& text : texts) array.emplace_back(text);
    return array;
}

json::object Parse(std::string_view text) {
    // With the error code overload a syntax error does not throw by itself, so broken JSON and
    // valid JSON of another type, such as a list, end in the same message below.
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    if (error || !value.is_object()) throw std::runtime_error("The renderer's message is not a JSON object");
    // get_object gives a reference into the local value; the move hands its members over instead
    // of copying the whole tree.
    return std::move(value.get_object());
}

// The answer's writer and reader both take the names from here, so they cannot drift apart. A new
// kind needs a name here and a branch in both of them.
std::string_view KindName(TRenderStep::TKind kind) {
    switch (kind) {
        case TRenderStep::TKind::Document: return "document";
        case TRenderStep::TKind::JobCreated: return "job";
        case TRenderStep::TKind::DuplexPrompt: return "duplex_prompt";
    }
    return "document";
}

}  // namespace

std::string RenderRequestToJson(const TRenderRequest& request) {
    const TRenderPrinterState& p = request.printer;
    json::array trays;
    for (const TPageTrayItem& tray : request.pageTrays)
        trays.push_back(json::object{{"page", tray.page}, {"tray_index", tray.trayIndex}, {"tray_name", tray.trayName}});
    json::array loaded;
    // The bin travels under the key "tray", and the reader puts it back as the first member of
    // TBinPaper.
    for (const TBinPaper& paper : p.loadedPapers)
        loaded.push_back(json::object{{"tray", paper.bin}, {"width", paper.width}, {"length", paper.length}});
    const TMargins& m = p.sheet.margins;
    json::object printer{{"xdpi", p.xdpi},
                         {"ydpi", p.ydpi},
                         {"orientation", p.orientation},
                         {"papers", TextArray(p.papers)},
                         {"paper", p.paper},
                         {"sheet_width_pt", p.sheet.widthPt},
                         {"sheet_length_pt", p.sheet.lengthPt},
                         {"margins", json::array{m.left, m.top, m.right, m.bottom}},
                         {"width", p.width},
                         {"length", p.length},
                         {"trays", TextArray(p.trays)},
                         {"tray", p.tray},
                         {"loaded_papers", std::move(loaded)}};
    return json::serialize(json::object{{"description", request.description},
                                        {"folder", request.folder},
                                        {"file_name", request.fileName},
                                        {"password", request.password},
                                        {"page_trays", std::move(trays)},
                                        {"trays_by_page_size", request.traysByPageSize},
                                        {"custom_paper_size", request.customPaperSize},
                                        {"printer", std::move(printer)},
                                        {"output_folder", request.outputFolder},
                                        {"count_pages", request.countPages}});
}

TRenderRequest RenderRequestFromJson(std::string_view text) {
    // Kept in a named local because the references taken below, such as printer and margins, point
    // into it until the function returns.
    const json::object object = Parse(text);
    TRenderRequest request;
    request.description = Text(object, "description");
    request.folder = Text(object, "folder");
    request.fileName = Text(object, "file_name");
    request.password = Text(object, "password");
    for (const json::value& item : Array(object, "page_trays")) {
        const json::object& tray = Object(item);
        request.pageTrays.push_back(
            {SmallNumber(tray, "page"), SmallNumber(tray, "tray_index"), Text(tray, "tray_name")});
    }
    request.traysByPageSize = Flag(object, "trays_by_page_size");
    request.customPaperSize = Text(object, "custom_paper_size");
    const json::object& printer = Object(At(object, "printer"));
    TRenderPrinterState& p = request.printer;
    p.xdpi = SmallNumber(printer, "xdpi");
    p.ydpi = SmallNumber(printer, "ydpi");
    p.orientation = SmallNumber(printer, "orientation");
    p.papers = Texts(printer, "papers");
    p.paper = Text(printer, "paper");
    p.sheet.widthPt = Real(printer, "sheet_width_pt");
    p.sheet.lengthPt = Real(printer, "sheet_length_pt");
    const json::array& margins = Array(printer, "margins");
    // The size is tested first because indexing a JSON array past its end is not checked: for [10,
    // 10, 10] the test stops before margins[3] is touched. The positions carry the meaning, in the
    // writer's order of left, top, right, bottom.
    if (margins.size() != 4 || !margins[0].is_int64() || !margins[1].is_int64() || !margins[2].is_int64() ||
        !margins[3].is_int64())
        throw std::runtime_error("\"margins\" are not four whole numbers");
    p.sheet.margins = {static_cast<std::int32_t>(margins[0].get_int64()), static_cast<std::int32_t>(margins[1].get_int64()),
                       static_cast<std::int32_t>(margins[2].get_int64()), static_cast<std::int32_t>(margins[3].get_int64())};
    p.width = SmallNumber(printer, "width");
    p.length = SmallNumber(printer, "length");
    p.trays = Texts(printer, "trays");
    p.tray = Text(printer, "tray");
    for (const json::value& item : Array(printer, "loaded_papers")) {
        const json::object& paper = Object(item);
        p.loadedPapers.push_back({Text(paper, "tray"), SmallNumber(paper, "width"), SmallNumber(paper, "length")});
    }
    request.outputFolder = Text(object, "output_folder");
    request.countPages = Flag(object, "count_pages");
    return request;
}

std::string RenderAnswerToJson(const TRenderAnswer& answer) {
    json::object object;
    // The key is written only when there is an error, as its mere presence tells the reader of
    // one. The steps and the page count are written in either case, because the reader requires
    // them.
    if (answer.error) object["error"] = *answer.error;
    json::array steps;
    for (const TRenderStep& step : answer.steps) {
        json::object item{{"kind", KindName(step.kind)}};
        // Only the fields that belong to the kind are written; on reading, the others keep the
        // defaults of TRenderStep.
        switch (step.kind) {
            case TRenderStep::TKind::Document:
                item["document"] = step.document;
                item["tray"] = step.tray;
                item["monochrome"] = step.monochrome;
                break;
            case TRenderStep::TKind::JobCreated: item["document_number"] = step.documentNumber; break;
            case TRenderStep::TKind::DuplexPrompt: item["message"] = step.message; break;
        }
        steps.push_back(std::move(item));
    }
    object["steps"] = std::move(steps);
    object["page_count"] = answer.pageCount;
    return json::serialize(object);
}

TRenderAnswer RenderAnswerFromJson(std::string_view text) {
    const json::object object = Parse(text);
    TRenderAnswer answer;
    // An empty text still counts as an error, while a null under this key throws.
    if (object.contains("error")) answer.error = Text(object, "error");
    const std::int64_t pageCount = Number(object, "page_count");
    // The lower bound is -1, the value that stands for pages not asked for, so this check is
    // narrower than SmallNumber's.
    if (pageCount < -1 || pageCount > (1 << 30)) throw std::runtime_error("\"page_count\" is out of range");
    answer.pageCount = static_cast<std::int32_t>(pageCount);
    // Counts the documents read so far, to check the numbers in the job steps that follow them.
    std::uint32_t documents = 0;
    for (const json::value& item : Array(object, "steps")) {
        const json::object& entry = Object(item);
        const std::string kind = Text(entry, "kind");
        TRenderStep step;
        // The kind is not set in this branch because a new TRenderStep already starts as Document.
        if (kind == KindName(TRenderStep::TKind::Document)) {
            step.document = Text(entry, "document");
            // The answer names files the service opens: only plain names in the output folder.
            if (!IsPlainFileName(step.document)) throw std::runtime_error("The renderer named a document outside its folder");
            step.tray = Text(entry, "tray");
            step.monochrome = Flag(entry, "monochrome");
            ++documents;
        } else if (kind == KindName(TRenderStep::TKind::JobCreated)) {
            step.kind = TRenderStep::TKind::JobCreated;
            const std::int64_t number = Number(entry, "document_number");
            // A job step may name only a document listed before it, so the order of steps matters.
            // After one document, 0 (none known) and 1 pass and 2 throws; a job step naming 1
            // ahead of the first document throws too. The bound also makes the cast below
            // lossless.
            if (number < 0 || number > documents) throw std::runtime_error("The renderer named a document it did not draw");
            step.documentNumber = static_cast<std::uint32_t>(number);
        } else if (kind == KindName(TRenderStep::TKind::DuplexPrompt)) {
            step.kind = TRenderStep::TKind::DuplexPrompt;
            step.message = Text(entry, "message");
        } else {
            // An unknown kind refuses the whole answer instead of being skipped, since the
            // remaining steps would then be carried out with one missing.
            throw std::runtime_error("The renderer's answer holds an unknown step");
        }
        answer.steps.push_back(std::move(step));
    }
    return answer;
}

}  // namespace kalv
