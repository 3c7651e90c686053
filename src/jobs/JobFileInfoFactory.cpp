/*
 * Builds job file descriptions from the JSON a page sends. Text is parsed into an array, each
 * element must be an object, and each object goes through JobFileInfoFromJson, which checks the
 * common fields, lets one Make function per file type read its own options, and then stores the
 * common fields. The Json readers at the end treat a missing key or a value of the wrong type as
 * the fallback. The Checked functions build on them and throw EJobFile when a number is out of
 * range.
 */
#include "jobs/JobFileInfoFactory.h"

#include "jobs/FileGeneric.h"
#include "jobs/FileGroup.h"
#include "jobs/FileImage.h"
#include "jobs/FilePDF.h"
#include "jobs/FileWDOC.h"
#include "jobs/FileWTIF.h"
#include "jobs/FileWTXT.h"
#include "jobs/FileWXLS.h"
#include "printer/OstPrinters.h"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace kalv {

namespace {

// Every number a page gives is checked before any arithmetic is done with it;
// a refusal gives the value as the page sent it and the range allowed.
std::int32_t CheckedInt(const boost::json::object& object, std::string_view key, std::int32_t fallback,
                        std::int32_t low, std::int32_t high, std::string_view message) {
    // An empty result means the key is there with a number outside the range, so at(key) below
    // finds it. A missing key gives the fallback unchecked.
    const std::optional<std::int32_t> value = JsonIntWithin(object, key, fallback, low, high);
    if (!value) throw EJobFile(OutOfRangeText(message, boost::json::serialize(object.at(key)), low, high));
    return *value;
}

double CheckedDouble(const boost::json::object& object, std::string_view key, double fallback, double limit,
                     std::string_view message) {
    const double value = JsonDouble(object, key, fallback);
    // Written as a negated test so that NaN is refused too. The fallback must itself lie within
    // the limit: for a missing key at(key) would throw its own exception instead of EJobFile.
    if (!(std::isfinite(value) && std::fabs(value) <= limit)) {
        throw EJobFile(OutOfRangeText(message, boost::json::serialize(object.at(key)), -limit, limit));
    }
    return value;
}

// Shared by the types that can be printed on both sides by hand; the range is stored as text and
// not parsed here.
void ReadDuplexable(const boost::json::object& object, TJobFileInfoDuplexable& info) {
    info.SetManualDuplex(JsonBool(object, "manual_duplex", false));
    info.SetReverse(JsonBool(object, "reverse", false));
    info.SetDuplexMessage(JsonString(object, "duplex_message"));
    info.SetRange(JsonString(object, "range"));
}

// One row per file type. The options each type keeps beyond the common ones
// are read and checked here; their description classes store them as they land.
std::unique_ptr<TJobFileInfo> MakeImage(const boost::json::object&) { return std::make_unique<TJobFileImageInfo>(); }

std::unique_ptr<TJobFileInfo> MakeDocumentGeneric(const boost::json::object&) {
    return std::make_unique<TJobFileDocumentGenericInfo>();
}

std::unique_ptr<TJobFileInfo> MakeGeneric(const boost::json::object&) {
    return std::make_unique<TJobFileGenericInfo>();
}

std::unique_ptr<TJobFileInfo> MakeDOC(const boost::json::object& object) {
    auto info = std::make_unique<TJobFileDOCInfo>();
    ReadDuplexable(object, *info);
    info->SetPassword(JsonString(object, "password"));
    return info;
}

// Elements of another JSON type than the list's are left out.
std::vector<std::string> JsonStrings(const boost::json::object& object, std::string_view key) {
    std::vector<std::string> list;
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_array()) return list;
    // The remaining strings keep their order and duplicates.
    for (const auto& element : value->get_array())
        if (element.is_string()) list.emplace_back(element.get_string());
    return list;
}

std::vector<std::int32_t> JsonInts(const boost::json::object& object, std::string_view key) {
    std::vector<std::int32_t> list;
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_array()) return list;
    for (const auto& element : value->get_array()) {
        // Wrapping the element in an object with one key lets JsonInt apply its rounding and range
        // rules: [1, "x", 2.6] gives 1 and 3. A number that does not fit 32 bits enters the list
        // as 0.
        const boost::json::object holder{{"n", element}};
        if (element.is_number()) list.push_back(JsonInt(holder, "n", 0));
    }
    return list;
}

std::unique_ptr<TJobFileInfo> MakeXLS(const boost::json::object& object) {
    auto info = std::make_unique<TJobFileXLSInfo>();
    // Page limits are not checked against each other or against a range here; 0 stands for a
    // missing key.
    info->SetFromPage(JsonInt(object, "from_page", 0));
    info->SetToPage(JsonInt(object, "to_page", 0));
    info->SetPassword(JsonString(object, "password"));
    info->SetSheetNames(JsonStrings(object, "sheet_names"));
    info->SetSheetIndexes(JsonInts(object, "sheet_indexes"));
    return info;
}

std::unique_ptr<TJobFileInfo> MakePDF(const boost::json::object& object) {
    auto info = std::make_unique<TJobFilePDFInfo>();
    ReadDuplexable(object, *info);
    info->SetPassword(JsonString(object, "password"));
    info->SetGrayscale(JsonBool(object, "grayscale", false));
    info->SetAnnotations(JsonBool(object, "annotations", false));
    // Layout() is written through a reference, so the values land in the description itself and
    // need no setter afterwards.
    TPdfLayoutOptions& layout = info->Layout();
    layout.rotation = CheckedInt(object, "rotation", 0, 0, 3, kRotationOutOfRange);
    layout.sizing = CheckedInt(object, "sizing", 0, 0, 1, kSizingOutOfRange);
    // The default is 100 and the lowest accepted value 1, so a scale of 0 is refused and not taken
    // as "not given".
    layout.scale = CheckedInt(object, "scale", 100, 1, kMaxPdfScale, kScaleOutOfRange);
    layout.autoRotate = JsonBool(object, "auto_rotate", false);
    layout.autoCenter = JsonBool(object, "auto_center", false);
    // Both directions are on unless the page turns them off, while auto_center itself is off
    // unless asked for.
    layout.autoCenterVertically = JsonBool(object, "auto_center_v", true);
    layout.autoCenterHorizontally = JsonBool(object, "auto_center_h", true);
    return info;
}

std::unique_ptr<TJobFileInfo> MakeTXT(const boost::json::object& object) {
    auto info = std::make_unique<TJobFileTXTInfo>();
    info->fontName = JsonString(object, "font_name");
    // Stored as sent; only the numbers of a text file are checked here.
    info->color = JsonString(object, "color", "#000000");
    // The value is rounded before the check: 0.5 becomes 1 and passes, 0.4 becomes 0 and is
    // refused.
    info->fontSize = CheckedInt(object, "font_size", 10, 1, kMaxFontSize, kFontSizeOutOfRange);
    // The limit applies to both signs, so a negative margin within it is accepted.
    info->marginLeft = CheckedDouble(object, "margin_left", 0.5, kMaxMarginInches, kMarginOutOfRange);
    info->marginTop = CheckedDouble(object, "margin_top", 0.5, kMaxMarginInches, kMarginOutOfRange);
    info->marginRight = CheckedDouble(object, "margin_right", 0.5, kMaxMarginInches, kMarginOutOfRange);
    info->marginBottom = CheckedDouble(object, "margin_bottom", 0.5, kMaxMarginInches, kMarginOutOfRange);
    ReadDuplexable(object, *info);
    info->bold = JsonBool(object, "bold", false);
    info->italic = JsonBool(object, "italic", false);
    info->underline = JsonBool(object, "underline", false);
    info->strikethrough = JsonBool(object, "strikethrough", false);
    info->alignment = CheckedInt(object, "alignment", 0, 0, 4, kAlignmentOutOfRange);
    info->orientation = CheckedInt(object, "orientation", 0, 0, 3, kOrientationOutOfRange);
    return info;
}

std::unique_ptr<TJobFileInfo> MakeGroup(const boost::json::object& object) {
    auto info = std::make_unique<TJobFileGroupInfo>();
    ReadDuplexable(object, *info);
    return info;
}

std::unique_ptr<TJobFileInfo> MakeTIF(const boost::json::object& object) {
    auto info = std::make_unique<TJobFileTIFInfo>();
    ReadDuplexable(object, *info);
    info->SetGrayscale(JsonBool(object, "grayscale", false));
    // Same numbers for rotation and sizing as TiffPageLayout expects, refused here when out of
    // range and not clamped.
    TTiffOptions& layout = info->Layout();
    layout.autoRotate = JsonBool(object, "auto_rotate", false);
    layout.autoCenter = JsonBool(object, "auto_center", false);
    layout.rotation = CheckedInt(object, "rotation", 0, 0, 3, kRotationOutOfRange);
    layout.sizing = CheckedInt(object, "sizing", 0, 0, 1, kSizingOutOfRange);
    return info;
}

// Keeps the dot: "Photo.JPG" gives ".jpg", "a.tar.gz" gives ".gz", and a name without a dot gives
// an empty string.
std::string LowerExtension(std::string_view fileName) {
    const std::size_t dot = fileName.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(fileName.substr(dot));
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // above 127 may be as plain char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The image formats the image printing reads, known by their extensions: the
// file has not been extracted when its description is made.
bool IsImageExtension(std::string_view fileName) {
    // Entries must be lower case with their dot to match LowerExtension. Keep the count in step
    // with the list: a larger one would leave empty entries at the end, and those match a name
    // without an extension.
    static constexpr std::array<std::string_view, 24> kImageExtensions = {
        ".bmp", ".dib", ".gif", ".ico", ".jpg", ".jpeg", ".jpe", ".jif", ".jfif", ".png", ".tif", ".tiff",
        ".pbm", ".pgm", ".ppm", ".pnm", ".pcx", ".tga", ".targa", ".psd", ".webp", ".jp2", ".j2k", ".xpm"};
    const std::string extension = LowerExtension(fileName);
    return std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) != kImageExtensions.end();
}

// Goes by the name alone. The typed makers are not reached from here, so "a.pdf" without a known
// file type becomes a generic file, and no PDF options are read or checked.
std::unique_ptr<TJobFileInfo> MakeAuto(const boost::json::object& object, std::string_view fileName) {
    if (IsImageExtension(fileName)) return MakeImage(object);
    if (TJobFileInfoFactory::IsOfficeDocumentExtension(fileName)) return MakeDocumentGeneric(object);
    return MakeGeneric(object);
}

// The pointer refers into the object and holds only while the object lives unchanged.
const boost::json::value* Member(const boost::json::object& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->value();
}

}  // namespace

// The common checks run before any type's options are read, so a bad name or copy count is
// reported first. Any failure throws, and no half-filled description is returned.
std::unique_ptr<TJobFileInfo> TJobFileInfoFactory::JobFileInfoFromJson(const boost::json::object& object) {
    std::string fileName = JsonString(object, "file_name");
    std::string docName = JsonString(object, "doc_name");
    const std::int32_t contentType = JsonInt(object, "file_content_type", -1);
    const std::int32_t copies = JsonInt(object, "copies", 0);
    if (fileName.empty()) throw EJobFile(std::string(kFileNameMissing));
    // The name becomes a path inside the job folder; it must not lead out of it.
    if (!IsPlainFileName(fileName)) throw EJobFile(std::string(kFileNameNotPlain));
    // A missing count reads as 0 and is refused, as is one too large for 32 bits, because JsonInt
    // then returns its fallback of 0.
    if (copies < 1) throw EJobFile(std::string(kCopiesInvalid));
    CheckCopiesBound(copies);

    std::unique_ptr<TJobFileInfo> info;
    // A missing or non-numeric file_type counts as 1. Numbers that match no case are not an error;
    // the file name decides for them.
    switch (static_cast<TJobFileType>(JsonInt(object, "file_type", 1))) {
        case TJobFileType::jftImage: info = MakeImage(object); break;
        case TJobFileType::jftDocument: info = MakeDocumentGeneric(object); break;
        case TJobFileType::jftDOC: info = MakeDOC(object); break;
        case TJobFileType::jftXLS: info = MakeXLS(object); break;
        case TJobFileType::jftPDF: info = MakePDF(object); break;
        case TJobFileType::jftTXT: info = MakeTXT(object); break;
        case TJobFileType::jftGroup: info = MakeGroup(object); break;
        case TJobFileType::jftTIF: info = MakeTIF(object); break;
        default: info = MakeAuto(object, fileName); break;
    }
    // Keeps the whole object as JSON text, including keys that no reader above has used.
    info->SetDescription(boost::json::serialize(object));
    info->SetDocName(std::move(docName));
    // The name is moved only now because MakeAuto still needs it in the switch.
    info->SetFileName(std::move(fileName));
    info->SetCopies(copies);
    info->SetContentType(contentType);
    return info;
}

// The list keeps the array's order. One bad element throws and discards those already made, so a
// job is described whole or not at all; an empty array gives an empty list.
TJobFileInfoList TJobFileInfoFactory::JobFileInfosFromJsonArray(const boost::json::array& array) {
    TJobFileInfoList list;
    for (const boost::json::value& element : array) {
        if (!element.is_object()) throw EJobFile(std::string(kFileInfoNotObject));
        list.push_back(JobFileInfoFromJson(element.get_object()));
    }
    return list;
}

// Callers meet two kinds of exception: system_error for text that is not JSON, and EJobFile for
// JSON of the wrong shape or with refused values.
TJobFileInfoList TJobFileInfoFactory::JobFileInfosFromJsonText(std::string_view text) {
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(text, error);
    if (error) throw boost::system::system_error(error, std::string(kFileInfoListNotJson));
    if (!value.is_array()) throw EJobFile(std::string(kFileInfoListNotArray));
    return JobFileInfosFromJsonArray(value.get_array());
}

// Compares without regard to case, so "Report.DOCX" counts. MakeAuto asks this only after the
// image extensions have failed to match.
bool TJobFileInfoFactory::IsOfficeDocumentExtension(std::string_view fileName) {
    static constexpr std::array<std::string_view, 9> kOfficeExtensions = {
        ".doc", ".docx", ".rtf", ".xls", ".xlsx", ".ppt", ".pps", ".pptx", ".odt"};
    const std::string extension = LowerExtension(fileName);
    return std::find(kOfficeExtensions.begin(), kOfficeExtensions.end(), extension) != kOfficeExtensions.end();
}

// The value arrives as JSON text, so it appears as the page's number before rounding. Integer
// bounds are widened to double, which holds every 32-bit integer exactly.
std::string OutOfRangeText(std::string_view message, std::string_view value, double low, double high) {
    return fmt::format("{}: {} is not within {} to {}", message, value, low, high);
}

// Checks the upper end only; the caller refuses counts below 1 itself.
void CheckCopiesBound(std::int32_t copies) {
    if (copies > kMaxCopies) throw EJobFile(std::string(kCopiesAboveMax));
}

// Refuses "a/b.pdf" and "..", but accepts "..pdf", which is an ordinary name. A zero byte is
// refused because system calls end a path there and would open another name than the one checked.
bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A string that is present but empty is returned as it is, not replaced by the fallback; a number
// is not turned into text.
std::string JsonString(const boost::json::object& object, std::string_view key, std::string_view fallback) {
    const boost::json::value* value = Member(object, key);
    if (value == nullptr || !value->is_string()) return std::string(fallback);
    return std::string(value->get_string());
}

std::int32_t JsonInt(const boost::json::object& object, std::string_view key, std::int32_t fallback) {
    const boost::json::value* value = Member(object, key);
    if (value == nullptr || !value->is_number()) return fallback;
    // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
    const double number = std::round(value->to_number<double>());
    // Signed whole numbers are compared as integers; fractions and unsigned values take the path
    // below. 3000000000 does not fit and gives the fallback.
    if (value->is_int64()) {
        const std::int64_t whole = value->get_int64();
        if (whole < std::numeric_limits<std::int32_t>::min() || whole > std::numeric_limits<std::int32_t>::max()) {
            return fallback;
        }
        return static_cast<std::int32_t>(whole);
    }
    // The range is tested before the cast, because casting a double that does not fit is
    // undefined. The negated form sends NaN to the fallback as well.
    if (!(number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max())) {
        return fallback;
    }
    return static_cast<std::int32_t>(number);
}

// Differs from JsonInt in telling a number out of range apart from a missing one: the first gives
// nullopt, the second the fallback.
std::optional<std::int32_t> JsonIntWithin(const boost::json::object& object, std::string_view key,
                                          std::int32_t fallback, std::int32_t low, std::int32_t high) {
    const boost::json::value* value = Member(object, key);
    if (value == nullptr || !value->is_number()) return fallback;
    const double number = std::round(value->to_number<double>());
    // The rounded number is what counts: with a range of 0 to 3, 3.4 is accepted as 3 and 3.5
    // becomes 4 and is refused.
    if (!(number >= low && number <= high)) return std::nullopt;
    return static_cast<std::int32_t>(number);
}

// Returns the number without any range check; CheckedDouble adds one.
double JsonDouble(const boost::json::object& object, std::string_view key, double fallback) {
    const boost::json::value* value = Member(object, key);
    if (value == nullptr || !value->is_number()) return fallback;
    return value->to_number<double>();
}

// Only true and false count: 1 or "true" gives the fallback, which for some options is true.
bool JsonBool(const boost::json::object& object, std::string_view key, bool fallback) {
    const boost::json::value* value = Member(object, key);
    if (value == nullptr || !value->is_bool()) return fallback;
    return value->get_bool();
}

}  // namespace kalv
