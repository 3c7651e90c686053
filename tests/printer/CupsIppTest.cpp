#include "printer/CupsIpp.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kalv::cups;

class CupsIppTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kalv::test::UsePrivateCups()) << "the private cupsd is not running"; }
};

TEST_F(CupsIppTest, GetPrintersListsTheTestQueues) {
    TIpp request = NewRequest(IPP_OP_CUPS_GET_PRINTERS);
    const char* attrs[] = {"printer-name"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, attrs);
    TIpp response = DoRequest(std::move(request));
    std::vector<std::string> names;
    for (ipp_attribute_t* a = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME); a;
         a = ippFindNextAttribute(response.get(), "printer-name", IPP_TAG_NAME))
        names.emplace_back(ippGetString(a, 0, nullptr));
    for (const char* queue : {"capture", "rawsock", "everywhere"})
        EXPECT_NE(std::find(names.begin(), names.end(), queue), names.end()) << queue;
}

TEST_F(CupsIppTest, AnUnknownQueueRaisesTheSchedulersError) {
    TIpp request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 PrinterUri("no-such-queue").c_str());
    try {
        DoRequest(std::move(request));
        FAIL() << "expected ECups";
    } catch (const ECups& e) {
        EXPECT_EQ(e.Status(), IPP_STATUS_ERROR_NOT_FOUND);
        EXPECT_STRNE(e.what(), "");
    }
}

TEST_F(CupsIppTest, AnUnreachableSchedulerIsAnErrorNotAHang) {
    kalv::test::TTempDir dir;
    kalv::test::TEnvGuard server("CUPS_SERVER", (dir / "no.sock").string());
    cupsSetServer(nullptr);  // libcups caches the server name per thread
    ResetThreadConnection();
    EXPECT_THROW(DoRequest(NewRequest(IPP_OP_CUPS_GET_PRINTERS)), ECups);
    ResetThreadConnection();
}

TEST(CupsIpp, PrinterUriEscapesTheQueueName) {
    EXPECT_EQ(PrinterUri("capture"), "ipp://localhost/printers/capture");
    EXPECT_EQ(PrinterUri("a b"), "ipp://localhost/printers/a%20b");
}
