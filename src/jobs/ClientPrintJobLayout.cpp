/*
 * Splits a print job payload into a length-prefixed data area, the JSON header behind it and the
 * file's bytes, which are the data area without its optional text prefix.
 * ParseClientPrintJobLayout drives the steps: it checks the length, reads the prefix, parses the
 * header and then tells the file type from the first bytes. The file's bytes are not copied;
 * fileData is a window over the data area's window. The helpers move the position of the stream
 * they are given, so it is set before each read.
 */
#include "jobs/ClientPrintJobLayout.h"

#include "jobs/JobFileInfoFactory.h"

#include "core/AppUtils.h"
#include "printer/OstPrinters.h"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <vector>

namespace kalv {

namespace {

constexpr std::string_view kCopiesPrefix = "PCC=";
constexpr std::string_view kTagsPrefix = "PCTAGS=";
constexpr std::array<std::uint8_t, 4> kZipSignature = {0x50, 0x4B, 0x03, 0x04};

// Reads up to count bytes at offset; fewer at the stream's end.
std::vector<std::uint8_t> ReadAt(TStream& stream, std::int64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    stream.SetPosition(offset);
    bytes.resize(stream.Read(bytes.data(), count));
    return bytes;
}

// A head shorter than the text is no match, so very short data areas count as having no prefix.
bool StartsWith(const std::vector<std::uint8_t>& bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin(),
                                                     [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// The caller passes digits only, so what fails here is an empty text, as in "PCC=|", or a number
// too large, such as 2147483648. Zero is accepted.
std::int32_t CopiesFromDigits(const std::string& digits) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        throw EClientPrintJob(FormatPrinterMessage(kInvalidInteger, digits));
    }
    return value;
}

// The bytes from the stream's position up to the first one `ends` accepts,
// which is consumed; throws when the stream ends first.
template <typename TEnds>
std::string ReadUntil(TStream& stream, TEnds ends) {
    std::string text;
    std::uint8_t byte = 0;
    while (stream.Read(&byte, 1) == 1) {
        if (ends(byte)) return text;
        text += static_cast<char>(byte);
    }
    throw EClientPrintJob(std::string(kJobPrefixUnterminated));
}

}  // namespace

std::string JobLengthPastEndText(std::uint32_t length, std::int64_t available) {
    return std::string(kJobIndexesNotConsistent) + ": the data area's length " + std::to_string(length) +
           " runs past the frame's end (" + std::to_string(available) + " bytes follow the length field)";
}

TDataPrefix ParseDataPrefix(TStream& dataArea) {
    TDataPrefix prefix;
    // Reads as many bytes as the longer prefix needs, which covers both comparisons.
    const std::vector<std::uint8_t> head = ReadAt(dataArea, 0, kTagsPrefix.size());
    if (StartsWith(head, kCopiesPrefix)) {
        dataArea.SetPosition(static_cast<std::int64_t>(kCopiesPrefix.size()));
        // Any non-digit ends the number and is dropped with the prefix. "PCC=12|" gives 12 copies
        // and a length of 4 + 2 + 1 = 7, so the file starts at offset 7.
        const std::string digits = ReadUntil(dataArea, [](std::uint8_t b) { return b < '0' || b > '9'; });
        prefix.copies = CopiesFromDigits(digits);
        prefix.length = static_cast<std::int64_t>(kCopiesPrefix.size() + digits.size() + 1);
    } else if (StartsWith(head, kTagsPrefix)) {
        dataArea.SetPosition(static_cast<std::int64_t>(kTagsPrefix.size()));
        // The first "|" ends the tags, even one inside a JSON string, so the tags cannot contain
        // that character.
        const std::string tags = ReadUntil(dataArea, [](std::uint8_t b) { return b == '|'; });
        prefix.length = static_cast<std::int64_t>(kTagsPrefix.size() + tags.size() + 1);
        // "PCTAGS=|" is allowed: its 8 bytes are skipped and the prefix keeps its default values.
        if (!tags.empty()) {
            boost::system::error_code error;
            const boost::json::value value = boost::json::parse(tags, error);
            // The parser's reason with what was being read: a page sees the text.
            if (error) throw boost::system::system_error(error, std::string(kJobTagsNotJson));
            if (!value.is_object()) throw EClientPrintJob(std::string(kJobTagsNotObject));
            prefix.copies = JsonInt(value.get_object(), "copies", 1);
            prefix.documentName = JsonString(value.get_object(), "doc_name");
        }
    }
    return prefix;
}

// Takes everything from start to the payload's end as JSON. start must not lie past the end, which
// the caller checks beforehand; a negative length would become a huge allocation size. An empty
// rest fails as invalid JSON.
boost::json::object ParseJobHeader(TStream& payload, std::int64_t start) {
    const std::int64_t length = payload.Size() - start;
    try {
        const std::vector<std::uint8_t> bytes = ReadAt(payload, start, static_cast<std::size_t>(length));
        // Thrown inside the try, so that a short read gets the same opening text as a parse error.
        if (static_cast<std::int64_t>(bytes.size()) != length) throw EStreamError(std::string(kStreamReadError));
        boost::json::value value =
            boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!value.is_object()) throw EClientPrintJob(std::string(kJobHeaderNotObject));
        return std::move(value.get_object());
    } catch (const std::exception& error) {
        throw EClientPrintJob(std::string(kJobJsonInvalid) + MessageForPage(error));
    }
}

// Data shorter than the signature is raw, and so is an empty archive, which has no local file
// header to begin with.
TFileType FileTypeOf(TStream& fileData) {
    const std::vector<std::uint8_t> signature = ReadAt(fileData, 0, kZipSignature.size());
    const bool zip = signature.size() == kZipSignature.size() &&
                     std::equal(signature.begin(), signature.end(), kZipSignature.begin());
    return zip ? TFileType::ftZIP : TFileType::ftRaw;
}

TClientPrintJobLayout ParseClientPrintJobLayout(const std::shared_ptr<TStream>& payload) {
    const std::vector<std::uint8_t> lengthBytes = ReadAt(*payload, 0, 4);
    // A frame too short for its own length field is as inconsistent as one too
    // short for the length it gives.
    if (lengthBytes.size() < 4) {
        throw EClientPrintJob(std::string(kJobIndexesNotConsistent) + std::string(kJobLengthFieldCut));
    }
    const std::uint32_t length = BytesToUInt32LE(lengthBytes);
    // Added in 64 bits, since a length near 4294967295 would wrap in 32 and pass the check below.
    const std::int64_t dataEnd = 4 + static_cast<std::int64_t>(length);
    if (dataEnd > payload->Size()) throw EClientPrintJob(JobLengthPastEndText(length, payload->Size() - 4));
    // The prefix is read through a window over the data area only, so that it
    // can never run into the header.
    auto dataArea = std::make_shared<TOstFileStream>(payload, 4, dataEnd);
    TClientPrintJobLayout layout;
    // With a length of 20 and the prefix "PCC=2|", the data area is payload bytes 4 up to 24, the
    // file is bytes 10 up to 24 and the header starts at 24.
    layout.prefix = ParseDataPrefix(*dataArea);
    layout.header = ParseJobHeader(*payload, dataEnd);
    // The prefix was read inside this window, so its length is at most the window's size. When
    // both are equal the file is empty and its type is raw.
    layout.fileData = std::make_shared<TOstFileStream>(dataArea, layout.prefix.length, dataArea->Size());
    layout.fileType = FileTypeOf(*layout.fileData);
    return layout;
}

}  // namespace kalv
