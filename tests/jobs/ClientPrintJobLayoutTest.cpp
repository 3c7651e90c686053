// A print job's payload split into prefix, file data and header, on bytes
// alone: no job folder, no printer.
#include "jobs/ClientPrintJobLayout.h"

#include "PrintJobFrames.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <string>

using namespace kalv;
using namespace kalv::test;

namespace {

std::string ReadAll(TStream& stream) {
    std::string bytes(static_cast<std::size_t>(stream.Size()), '\0');
    stream.SetPosition(0);
    bytes.resize(stream.Read(bytes.data(), bytes.size()));
    return bytes;
}

TEST(ClientPrintJobLayoutTest, PrefixFileDataAndHeader) {
    struct TCase {
        const char* what;
        std::string payload;
        std::int32_t copies;
        std::string documentName;
        std::string fileData;
        TFileType fileType;
    };
    const std::string zipHead("PK\x03\x04rest", 8);
    const TCase cases[] = {
        {"no prefix", JobPayload("^XA^XZ"), 1, "", "^XA^XZ", TFileType::ftRaw},
        {"copies, any non-digit ends them", JobPayload("PCC=12;data"), 12, "", "data", TFileType::ftRaw},
        {"tags", JobPayload(R"(PCTAGS={"copies":3,"doc_name":"Label"}|data)"), 3, "Label", "data", TFileType::ftRaw},
        {"empty tags", JobPayload("PCTAGS=|data"), 1, "", "data", TFileType::ftRaw},
        {"a prefix that is all the data", JobPayload("PCC=2|"), 2, "", "", TFileType::ftRaw},
        {"zip after a prefix", JobPayload("PCC=1|" + zipHead), 1, "", zipHead, TFileType::ftZIP},
        {"zip signature cut short is raw", JobPayload("PK\x03"), 1, "", "PK\x03", TFileType::ftRaw},
        // The header's own "|" is never taken as the end of tags.
        {"header after the data", JobPayload("x", R"({"type":0,"name":"a|b"})"), 1, "", "x", TFileType::ftRaw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TClientPrintJobLayout layout = ParseClientPrintJobLayout(PayloadStream(c.payload));
        EXPECT_EQ(layout.prefix.copies, c.copies);
        EXPECT_EQ(layout.prefix.documentName, c.documentName);
        EXPECT_EQ(ReadAll(*layout.fileData), c.fileData);
        EXPECT_EQ(layout.fileType, c.fileType);
        EXPECT_TRUE(layout.header.contains("type"));
    }
}

TEST(ClientPrintJobLayoutTest, MalformedPayloadsNameTheirFault) {
    struct TCase {
        const char* what;
        std::string payload;
        std::string message;  // the start of the error's text
    };
    const TCase cases[] = {
        {"shorter than its length field", "\x01\x00", std::string(kJobIndexesNotConsistent)},
        {"length past the end", UInt32LE(100) + "abc", std::string(kJobIndexesNotConsistent)},
        // The terminator lies in the header, outside the data area.
        {"copies run into the header", JobPayload("PCC=12", "7{}"), std::string(kJobPrefixUnterminated)},
        {"tags run into the header", JobPayload("PCTAGS={}", R"(|{"type":0})"), std::string(kJobPrefixUnterminated)},
        {"copies too large", JobPayload("PCC=99999999999|x"), "\"99999999999\" is an invalid integer"},
        {"tags not an object", JobPayload("PCTAGS=[1]|x"), std::string(kJobTagsNotObject)},
        {"header not JSON", JobPayload("x", "{"), std::string(kJobJsonInvalid)},
        {"header not an object", JobPayload("x", "[]"), std::string(kJobJsonInvalid) + std::string(kJobHeaderNotObject)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            ParseClientPrintJobLayout(PayloadStream(c.payload));
            ADD_FAILURE() << "parsed";
        } catch (const EClientPrintJob& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
        }
    }
    EXPECT_THROW(ParseClientPrintJobLayout(PayloadStream(JobPayload("PCTAGS={|x"))), boost::system::system_error);
}

}  // namespace
