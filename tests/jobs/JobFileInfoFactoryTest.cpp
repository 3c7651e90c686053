/*
 * Turns JSON as the page sends it into file descriptions and checks which class comes out, which
 * options and defaults it holds, and the exact text of each refusal. FromJson and ErrorOf are the
 * two ways in for single files: one returns the description, the other the message of whatever was
 * thrown, so that tables can compare plain strings. Lists go through the factory's text function,
 * which also has to deal with text that is not JSON. Options are reached by casting to the
 * concrete class, so a successful cast is itself part of what is checked.
 */
#include "jobs/JobFileInfoFactory.h"

#include "core/AppUtils.h"

#include "jobs/FileGroup.h"
#include "jobs/FileImage.h"
#include "jobs/FileWTIF.h"
#include "jobs/FileWTXT.h"

#include "PrintJobFrames.h"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace kalv {
namespace {

using test::TRecordingPrinter;

// The text must hold a JSON object. The parsed value is gone once this returns, so the description
// may not refer back into it. Each call uses a new factory, so nothing carries over between cases.
std::unique_ptr<TJobFileInfo> FromJson(const std::string& text) {
    return TJobFileInfoFactory().JobFileInfoFromJson(boost::json::parse(text).as_object());
}

// Success gives the fixed text "no error", which lets accepted and refused input share one table.
// Catching std::exception also covers errors from the JSON parser.
std::string ErrorOf(const std::string& text) {
    try {
        FromJson(text);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(JobFileInfoFactoryTest, CommonKeysAndDuplexOptions) {
    auto info = FromJson(
        R"({"file_name":"a.pdf","doc_name":"Invoice","copies":2,"file_type":5,"file_content_type":4,)"
        R"("range":"1-2","manual_duplex":true,"reverse":true,"duplex_message":"Turn","password":"cGFzcw=="})");
    EXPECT_EQ(info->FileName(), "a.pdf");
    EXPECT_EQ(info->DocName(), "Invoice");
    EXPECT_EQ(info->Copies(), 2);
    EXPECT_EQ(info->ContentType(), kContentTypeUrl);
    // The password comes back exactly as it was sent.
    EXPECT_EQ(info->Password(), "cGFzcw==");
    EXPECT_TRUE(info->SupportsPassword());
    // Range, manual duplex, reverse and the message are read through this class; a description
    // without it has no place for them. The pointer is borrowed from info and must not outlive it.
    auto* duplexable = dynamic_cast<TJobFileInfoDuplexable*>(info.get());
    ASSERT_NE(duplexable, nullptr);
    EXPECT_EQ(duplexable->Range(), "1-2");
    EXPECT_TRUE(duplexable->ManualDuplex());
    EXPECT_TRUE(duplexable->Reverse());
    EXPECT_EQ(duplexable->DuplexMessage(), "Turn");

    // No file_type and an extension without a meaning of its own give a plain description. A
    // doc_name that is a number counts as absent instead of failing, a missing content type reads
    // as -1, and "range" is accepted but has no effect.
    auto plain = FromJson(R"({"file_name":"x.bin","copies":1,"doc_name":7,"range":"1"})");
    EXPECT_EQ(plain->DocName(), "");
    EXPECT_EQ(plain->ContentType(), -1);
    EXPECT_EQ(dynamic_cast<TJobFileInfoDuplexable*>(plain.get()), nullptr);
}

TEST(JobFileInfoFactoryTest, FileTypesPickTheirKindOfDescription) {
    struct TCase {
        const char* json;
        // Whether the result can be cast to the duplexable class, not whether duplex is switched
        // on.
        bool duplexable;
        bool password;
    };
    // The two abilities are independent: type 4 takes a password but no duplex options, types 6 to
    // 8 the reverse, types 3 and 5 both. The extension does not replace a type here: a ".pdf" with
    // type 9, or a ".DOCX" with no type, gets neither.
    const TCase cases[] = {
        {R"({"file_name":"a.png","copies":1,"file_type":0})", false, false},
        {R"({"file_name":"a.txt","copies":1,"file_type":1})", false, false},
        {R"({"file_name":"a.odt","copies":1,"file_type":2})", false, false},
        {R"({"file_name":"a.doc","copies":1,"file_type":3})", true, true},
        {R"({"file_name":"a.xls","copies":1,"file_type":4})", false, true},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5})", true, true},
        {R"({"file_name":"a.txt","copies":1,"file_type":6})", true, false},
        {R"({"file_name":"a.zip","copies":1,"file_type":7})", true, false},
        {R"({"file_name":"a.tif","copies":1,"file_type":8})", true, false},
        {R"({"file_name":"a.pdf","copies":1,"file_type":9})", false, false},
        {R"({"file_name":"photo.png","copies":1})", false, false},
        {R"({"file_name":"report.DOCX","copies":1})", false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.json);
        auto info = FromJson(c.json);
        EXPECT_EQ(dynamic_cast<TJobFileInfoDuplexable*>(info.get()) != nullptr, c.duplexable);
        EXPECT_EQ(info->SupportsPassword(), c.password);
    }
}

TEST(JobFileInfoFactoryTest, DrawnTypesGetTheirDescriptionsWithTheirOptions) {
    // The given type wins over the extension, so even "a.bin" becomes an image. The temporary
    // description lives until the end of the whole statement, long enough for the comparison.
    EXPECT_NE(dynamic_cast<TJobFileImageInfo*>(FromJson(R"({"file_name":"a.bin","copies":1,"file_type":0})").get()),
              nullptr);
    // Without a type the extension picks the image description, whatever its case.
    EXPECT_NE(dynamic_cast<TJobFileImageInfo*>(FromJson(R"({"file_name":"photo.PNG","copies":1})").get()), nullptr);
    EXPECT_NE(dynamic_cast<TJobFileGroupInfo*>(FromJson(R"({"file_name":"g.zip","copies":1,"file_type":7})").get()),
              nullptr);

    // Only the required keys and the type are given, so every value below is a default.
    auto text = FromJson(R"({"file_name":"a.txt","copies":1,"file_type":6})");
    auto* defaults = dynamic_cast<TJobFileTXTInfo*>(text.get());
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->color, "#000000");
    EXPECT_EQ(defaults->fontSize, 10);
    EXPECT_EQ(defaults->fontName, "");
    for (double margin : {defaults->marginLeft, defaults->marginTop, defaults->marginRight, defaults->marginBottom})
        EXPECT_EQ(margin, 0.5);
    EXPECT_EQ(defaults->alignment, kAlignLeft);

    // Assigning here destroys the first description, so the pointer to the defaults is no longer
    // valid from this point on.
    text = FromJson(R"({"file_name":"a.txt","copies":1,"file_type":6,"font_name":"DejaVu Serif","font_size":14,)"
                    R"("color":"#F00","margin_left":0.25,"margin_bottom":1.5,"bold":true,"italic":true,)"
                    R"("underline":true,"strikethrough":true,"alignment":3,"orientation":1,"range":"2"})");
    auto* chosen = dynamic_cast<TJobFileTXTInfo*>(text.get());
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->fontName, "DejaVu Serif");
    EXPECT_EQ(chosen->fontSize, 14);
    // The colour is kept as written; the short form is not expanded to six digits.
    EXPECT_EQ(chosen->color, "#F00");
    EXPECT_EQ(chosen->marginLeft, 0.25);
    EXPECT_EQ(chosen->marginBottom, 1.5);
    EXPECT_TRUE(chosen->bold && chosen->italic && chosen->underline && chosen->strikethrough);
    // Alignment 3 in the JSON is the justified constant; the default above is left.
    EXPECT_EQ(chosen->alignment, kAlignJustify);
    EXPECT_EQ(chosen->orientation, 1);
    // The text description is duplexable as well, so the range arrives along with its own options.
    EXPECT_EQ(chosen->Range(), "2");

    // Each TIFF option gets a value other than false or 0, so one that was not read would show.
    auto tif = FromJson(R"({"file_name":"a.tif","copies":1,"file_type":8,"grayscale":true,"auto_rotate":true,)"
                        R"("auto_center":true,"rotation":3,"sizing":1})");
    auto* pages = dynamic_cast<TJobFileTIFInfo*>(tif.get());
    ASSERT_NE(pages, nullptr);
    EXPECT_TRUE(pages->Grayscale());
    EXPECT_TRUE(pages->Layout().autoRotate && pages->Layout().autoCenter);
    EXPECT_EQ(pages->Layout().rotation, 3);
    EXPECT_EQ(pages->Layout().sizing, 1);
}

TEST(JobFileInfoFactoryTest, ChecksAndTheirMessages) {
    struct TCase {
        const char* json;
        // The complete message, or "no error" for input that has to pass.
        std::string error;
    };
    // Copies must be a number from 1 to 9999: a missing value, 0 and the string "3" are refused
    // alike, while 1.4 passes. A name may contain dots, as in "a..b.pdf", but may not be ".." or
    // contain a slash. With several bad options only the first is reported, rotation before scale.
    // The large numbers are chosen to look valid if cut to 32 bits: 4294967296 would become
    // rotation 0, -4294967293 rotation 3 and 4294967306 font size 10. The message must quote the
    // number itself, not the cut one.
    const TCase cases[] = {
        {R"({"copies":1})", std::string(kFileNameMissing)},
        {R"({"file_name":"","copies":1})", std::string(kFileNameMissing)},
        {R"({"file_name":7,"copies":1})", std::string(kFileNameMissing)},
        {R"({"file_name":"../a.pdf","copies":1})", std::string(kFileNameNotPlain)},
        {R"({"file_name":"..","copies":1})", std::string(kFileNameNotPlain)},
        {R"({"file_name":"sub/a.pdf","copies":1})", std::string(kFileNameNotPlain)},
        {R"({"file_name":"/etc/passwd","copies":1})", std::string(kFileNameNotPlain)},
        {R"({"file_name":"a.pdf"})", std::string(kCopiesInvalid)},
        {R"({"file_name":"a.pdf","copies":0})", std::string(kCopiesInvalid)},
        {R"({"file_name":"a.pdf","copies":"3"})", std::string(kCopiesInvalid)},
        {R"({"file_name":"a.pdf","copies":10000})", std::string(kCopiesAboveMax)},
        {R"({"file_name":"a.pdf","copies":2000000000})", std::string(kCopiesAboveMax)},
        {R"({"file_name":"a.pdf","copies":9999})", "no error"},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":-1})",
         "FileInfo invalid. PageRotation out of range: -1 is not within 0 to 3"},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":4})",
         "FileInfo invalid. PageRotation out of range: 4 is not within 0 to 3"},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"sizing":2})",
         "FileInfo invalid. Sizing out of range: 2 is not within 0 to 1"},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"scale":0})",
         "FileInfo invalid. Scale out of range: 0 is not within 1 to 10000"},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":9,"scale":0})",
         "FileInfo invalid. PageRotation out of range: 9 is not within 0 to 3"},
        // Numbers beyond 32 bits were once taken as the default.
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":4294967296})",
         OutOfRangeText(kRotationOutOfRange, "4294967296", 0, 3)},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"scale":10001})",
         OutOfRangeText(kScaleOutOfRange, "10001", 1, 10000)},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"scale":2147483647})",
         OutOfRangeText(kScaleOutOfRange, "2147483647", 1, 10000)},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"scale":1e300})",
         OutOfRangeText(kScaleOutOfRange, "1E300", 1, 10000)},
        {R"({"file_name":"a.tif","copies":1,"file_type":8,"rotation":-4294967293})",
         OutOfRangeText(kRotationOutOfRange, "-4294967293", 0, 3)},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"font_size":0})",
         OutOfRangeText(kFontSizeOutOfRange, "0", 1, 1000)},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"font_size":1001})",
         OutOfRangeText(kFontSizeOutOfRange, "1001", 1, 1000)},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"font_size":4294967306})",
         OutOfRangeText(kFontSizeOutOfRange, "4294967306", 1, 1000)},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"margin_left":1e308})",
         "FileInfo invalid. Margin out of range: 1E308 is not within -100 to 100"},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"margin_bottom":-101})",
         OutOfRangeText(kMarginOutOfRange, "-101", -100, 100)},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"alignment":4294967296})",
         OutOfRangeText(kAlignmentOutOfRange, "4294967296", 0, 4)},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"scale":10000})", "no error"},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"font_size":1000,"margin_top":0,"margin_left":99.5})",
         "no error"},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"alignment":5})",
         "FileInfo invalid. Alignment out of range: 5 is not within 0 to 4"},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"orientation":4})",
         "FileInfo invalid. Orientation out of range: 4 is not within 0 to 3"},
        {R"({"file_name":"a.tif","copies":1,"file_type":8,"sizing":-1})",
         "FileInfo invalid. Sizing out of range: -1 is not within 0 to 1"},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"scale":1000,"rotation":3,"sizing":1})", "no error"},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"alignment":4,"orientation":3})", "no error"},
        {R"({"file_name":"a..b.pdf","copies":1.4})", "no error"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.json);
        // Comparing whole texts also pins the limits named in each message, so changing a limit
        // means changing its rows here.
        EXPECT_EQ(ErrorOf(c.json), c.error);
    }
}

TEST(JobFileInfoFactoryTest, ListsFromJsonText) {
    TJobFileInfoFactory factory;
    // Elements keep their order, and each may be of a different kind: the first has a type, the
    // second only the required keys.
    const TJobFileInfoList list = factory.JobFileInfosFromJsonText(
        R"([{"file_name":"a.pdf","copies":1,"file_type":5},{"file_name":"b.txt","copies":2}])");
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->FileName(), "a.pdf");
    EXPECT_EQ(list[1]->Copies(), 2);
    // An empty array is a valid list with no files, not an error.
    EXPECT_TRUE(factory.JobFileInfosFromJsonText("[]").empty());

    struct TCase {
        const char* text;
        std::string_view error;
    };
    // One row for each level that can be wrong: the outermost value, an element, and a key inside
    // an element. In the last two the first file is fine, yet the whole call fails, so a caller
    // never gets part of a list.
    const TCase cases[] = {
        {R"({"file_name":"a.pdf","copies":1})", kFileInfoListNotArray},
        {R"([{"file_name":"a.pdf","copies":1}, 3])", kFileInfoNotObject},
        {R"([{"file_name":"a.pdf","copies":1},{"file_name":"b.pdf"}])", kCopiesInvalid},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            factory.JobFileInfosFromJsonText(c.text);
            ADD_FAILURE() << "no error";
        } catch (const EJobFile& error) {
            // Wrong content is reported as EJobFile, unlike text that is not JSON at all, which is
            // checked below.
            EXPECT_EQ(error.what(), c.error);
        }
    }
    // Broken JSON leaves the factory as Boost's own exception, so callers have to expect both
    // types.
    EXPECT_THROW(factory.JobFileInfosFromJsonText("[{"), boost::system::system_error);
    try {
        // Run a second time because EXPECT_THROW does not hand over the exception, and its code is
        // needed for the message. Should this call not throw, the check above has already failed.
        factory.JobFileInfosFromJsonText("[{");
    } catch (const boost::system::system_error& error) {
        // What the page reads says which file is not JSON, and why.
        EXPECT_EQ(MessageForPage(error), std::string(kFileInfoListNotJson) + ": " + error.code().message());
    }
}

TEST(JobFileInfoFactoryTest, OfficeExtensions) {
    // Case does not matter, and the list covers text documents, spreadsheets and presentations.
    for (const char* name : {"a.doc", "b.DOCX", "c.rtf", "d.xls", "e.xlsx", "f.ppt", "g.pps", "h.pptx", "i.odt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(TJobFileInfoFactory::IsOfficeDocumentExtension(name));
    }
    // Only the last extension counts, so "a.docx.txt" is not an office file. The dot is required,
    // which rules out "doc", and an empty name simply gives false. Of the OpenDocument extensions
    // tried here, ".odt" is accepted but ".ods" is not.
    for (const char* name : {"a.pdf", "doc", "a.docx.txt", "a.ods", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(TJobFileInfoFactory::IsOfficeDocumentExtension(name));
    }
}

}  // namespace
}  // namespace kalv
