/*
 * Checks the icon edge for a size code, the base64 PNG icons and the name lookup in an icon list
 * without a print server, then builds whole lists from a private CUPS server. Icon texts go back
 * through DecodeIcon, so the picture itself is judged by its size. The CUPS case runs in a fixture
 * that skips it when no private server is available.
 */
#include "watchers/PrinterIconCache.h"

#include "watchers/PrintersWatcherRig.h"

#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>

#include <set>

namespace kalv {
namespace {

QImage DecodeIcon(const std::string& base64) {
    QImage image;
    // The load result is dropped: text that is no PNG leaves the image null, which callers notice
    // by isNull() or by its size.
    image.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(base64)), "PNG");
    return image;
}

TEST(PrinterIconCache, SizeCodesGiveTheirEdges) {
    const std::pair<int, int> cases[] = {{1, 16}, {2, 32}, {3, 48}, {4, 256}, {7, 32}};
    for (const auto& [size, edge] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(PrinterIconEdge(size), edge);
    }
}

TEST(PrinterIconCache, ThemeAndFallbackIconsDecodeToTheAskedEdge) {
    for (const char* name : {"printer", "printer-network", "no-such-icon-anywhere"}) {
        for (int edge : {16, 32, 48, 256}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(edge));
            const std::string base64 = ThemeIconBase64(name, edge);
            // fromBase64 skips characters outside the alphabet, so the decoding below would not
            // notice a line break.
            EXPECT_EQ(base64.find('\n'), std::string::npos);
            const QImage image = DecodeIcon(base64);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.width(), edge);
            EXPECT_EQ(image.height(), edge);
        }
    }
}

TEST(PrinterIconCache, ServerPrinterNamesMatchByTheirParts) {
    TPrinterIconList list;
    list.Add({"Office Laser on PRINTSRV", "A"});
    list.Add({"capture", "B"});
    struct TCase {
        const char* name;
        const char* icon;  // null: no entry
    };
    // A name with a server is split and compared with "printer on server": PRINTSRV and Office
    // Laser find the first entry. Another server, a missing printer part or an empty server part
    // finds nothing, and letter case counts.
    const TCase cases[] = {
        {"capture", "B"},
        {"Capture", nullptr},
        {R"(\\PRINTSRV\Office Laser)", "A"},
        {R"(\\OTHER\Office Laser)", nullptr},
        {R"(\\PRINTSRV)", nullptr},
        {R"(\\\Office Laser)", nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TPrinterIconInfo* found = list.FindIcon(c.name);
        if (!c.icon) EXPECT_EQ(found, nullptr);
        else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->icon, c.icon);
        }
    }
    EXPECT_EQ(TPrinterIconList().FindIcon("capture"), nullptr);
}

class PrinterIconCacheCups : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::UsePrivateCups()) GTEST_SKIP() << "no private cupsd";
        test::PointCupsAt(std::getenv("CUPS_SERVER"));
    }
    test::TUserFolders folders_;
};

TEST_F(PrinterIconCacheCups, EveryQueueGetsAnIconAndSameIconsShareOneText) {
    EXPECT_EQ(GetPrinterIconList(0)->Count(), 0u);
    const auto list = GetPrinterIconList(3);
    ASSERT_GE(list->Count(), 3u);
    // Equal texts collapse in the set, so three or more queues must leave just two.
    std::set<std::string> texts;
    for (std::size_t i = 0; i < list->Count(); ++i) {
        SCOPED_TRACE((*list)[i].name);
        EXPECT_EQ(DecodeIcon((*list)[i].icon).size(), QSize(48, 48));
        texts.insert((*list)[i].icon);
    }
    // capture (a file device) is a local printer; everywhere and rawsock are network printers.
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_EQ(list->FindIcon("rawsock")->icon, list->FindIcon("everywhere")->icon);
    EXPECT_NE(list->FindIcon("capture")->icon, list->FindIcon("everywhere")->icon);
}

}  // namespace
}  // namespace kalv
