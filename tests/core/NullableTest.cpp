/*
 * Checks a holder for a value that may be absent, and the functions that write such holders into a
 * JSON object. The typed tests run the same three checks for every type in one list, drawing a
 * sample from a per-type template and sharing one helper that proves a value is absent. The writer
 * tests are tables of small functions: each one writes member "m" into a fresh object, and the
 * serialized text is compared whole. Two rules come out of the tables: an absent single value
 * becomes null, while an absent array element is dropped.
 */
#include "core/Nullable.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace kalv;

namespace {

// The general template is declared but has no body, so a type added to the list below without its
// own sample fails to compile instead of being tested with a made-up value.
template <typename T>
struct TSample;
template <> struct TSample<std::string> { static std::string Value() { return "text"; } };
template <> struct TSample<bool> { static bool Value() { return true; } };
template <> struct TSample<TDateTime> { static TDateTime Value() { return 46373.5; } };
// The largest value of the type: a holder that kept it in a narrower type would hand back a
// different number.
template <> struct TSample<std::uint32_t> { static std::uint32_t Value() { return 4294967295u; } };
template <> struct TSample<std::uint16_t> { static std::uint16_t Value() { return 65535; } };

template <typename T>
class NullableTypes : public ::testing::Test {};
using TNullableValueTypes = ::testing::Types<std::string, bool, TDateTime, std::uint32_t, std::uint16_t>;
TYPED_TEST_SUITE(NullableTypes, TNullableValueTypes);

// Must return void, because FAIL() leaves the function with a plain return. An exception that is
// not a std::runtime_error passes through the catch and is reported by GoogleTest as a failure of
// the calling test.
template <typename T>
void ExpectNoValue(const TNullable<T>& nullable) {
    EXPECT_FALSE(nullable.HasValue());
    try {
        (void)nullable.GetValue();
        FAIL() << "GetValue on an absent value did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Variable has no value");
    }
}

}  // namespace

TYPED_TEST(NullableTypes, NewValueIsAbsentAndRefusesToBeRead) {
    ExpectNoValue(TNullable<TypeParam>());
}

TYPED_TEST(NullableTypes, CreateValueAndSetValueHoldTheValue) {
    const auto created = TNullable<TypeParam>::CreateValue(TSample<TypeParam>::Value());
    // Stops here when the value is absent, since GetValue would then throw and hide the clearer
    // message.
    ASSERT_TRUE(created.HasValue());
    EXPECT_EQ(created.GetValue(), TSample<TypeParam>::Value());

    // The second route to a present value: the holder starts out absent and is filled afterwards.
    TNullable<TypeParam> set;
    set.SetValue(TSample<TypeParam>::Value());
    ASSERT_TRUE(set.HasValue());
    EXPECT_EQ(set.GetValue(), TSample<TypeParam>::Value());
}

TYPED_TEST(NullableTypes, ClearMakesTheValueAbsentAgain) {
    TNullable<TypeParam> nullable;
    // Filled first, so that Clear has something to remove and the test cannot pass on a holder
    // that was absent all along.
    nullable.SetValue(TSample<TypeParam>::Value());
    nullable.Clear();
    ExpectNoValue(nullable);
}

TEST(NullableWriters, SingleValuesAreWrittenAndAbsentOnesBecomeNull) {
    struct TCase {
        const char* label;
        std::function<void(boost::json::object&)> write;
        const char* expected;
    };
    // An empty string, false and 0 are values like others and must not turn into null; the
    // argument {} is the absent case. 0x80000000 has to come out as 2147483648: a detour through a
    // signed 32-bit number would give -2147483648.
    const TCase cases[] = {
        {"text", [](auto& o) { AddNullableString(o, "m", TNullable<std::string>("abc")); }, R"({"m":"abc"})"},
        {"empty text is present", [](auto& o) { AddNullableString(o, "m", TNullable<std::string>("")); },
         R"({"m":""})"},
        {"absent text", [](auto& o) { AddNullableString(o, "m", {}); }, R"({"m":null})"},
        {"true", [](auto& o) { AddNullableBoolean(o, "m", TNullable<bool>(true)); }, R"({"m":true})"},
        {"false", [](auto& o) { AddNullableBoolean(o, "m", TNullable<bool>(false)); }, R"({"m":false})"},
        {"absent Boolean", [](auto& o) { AddNullableBoolean(o, "m", {}); }, R"({"m":null})"},
        {"zero", [](auto& o) { AddNullableLongWord(o, "m", TNullable<std::uint32_t>(0)); }, R"({"m":0})"},
        {"largest unsigned 32-bit stays positive",
         [](auto& o) { AddNullableLongWord(o, "m", TNullable<std::uint32_t>(4294967295u)); },
         R"({"m":4294967295})"},
        {"highest bit stays positive",
         [](auto& o) { AddNullableLongWord(o, "m", TNullable<std::uint32_t>(0x80000000u)); },
         R"({"m":2147483648})"},
        {"absent number", [](auto& o) { AddNullableLongWord(o, "m", {}); }, R"({"m":null})"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        // A new object for each case, as a member left by the case before would show up in the
        // compared text.
        boost::json::object json;
        testCase.write(json);
        EXPECT_EQ(boost::json::serialize(json), testCase.expected);
    }
}

TEST(NullableWriters, ArraysSkipAbsentElementsAndAreAlwaysAdded) {
    struct TCase {
        const char* label;
        std::function<void(boost::json::object&)> write;
        const char* expected;
    };
    using S = TNullable<std::string>;
    using W = TNullable<std::uint16_t>;
    // The member is written even when nothing is left to put in it, so {S(), S()} gives [] and not
    // null. What counts is presence, not content: S("") stays as "" and W(0) as 0, while S() and
    // W() vanish and the elements after them move up.
    const TCase cases[] = {
        {"middle text absent", [](auto& o) { AddNullableStringArray(o, "m", {S("a"), S(), S("c")}); },
         R"({"m":["a","c"]})"},
        {"empty text array", [](auto& o) { AddNullableStringArray(o, "m", {}); }, R"({"m":[]})"},
        {"no text present", [](auto& o) { AddNullableStringArray(o, "m", {S(), S()}); }, R"({"m":[]})"},
        {"empty text element kept", [](auto& o) { AddNullableStringArray(o, "m", {S("")}); }, R"({"m":[""]})"},
        {"16-bit extremes", [](auto& o) { AddNullableUInt16Array(o, "m", {W(1), W(65535)}); },
         R"({"m":[1,65535]})"},
        {"16-bit absent skipped", [](auto& o) { AddNullableUInt16Array(o, "m", {W(), W(0), W()}); },
         R"({"m":[0]})"},
        {"empty 16-bit array", [](auto& o) { AddNullableUInt16Array(o, "m", {}); }, R"({"m":[]})"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        boost::json::object json;
        testCase.write(json);
        EXPECT_EQ(boost::json::serialize(json), testCase.expected);
    }
}

// The result is the member's position in the object, counted from 0. Writing "a" a second time
// returns 1 again and adds no fifth position, so "m" and "b" keep theirs.
TEST(NullableWriters, ReturnTheMemberIndexAndKeepInsertionOrder) {
    boost::json::object json;
    EXPECT_EQ(AddNullableString(json, "z", TNullable<std::string>("first")), 0u);
    EXPECT_EQ(AddNullableBoolean(json, "a", {}), 1u);
    EXPECT_EQ(AddNullableLongWord(json, "m", TNullable<std::uint32_t>(3)), 2u);
    EXPECT_EQ(AddNullableUInt16Array(json, "b", {}), 3u);
    // Writing a member again replaces its value where it stands.
    EXPECT_EQ(AddNullableString(json, "a", TNullable<std::string>("again")), 1u);
    EXPECT_EQ(boost::json::serialize(json), R"({"z":"first","a":"again","m":3,"b":[]})");
}

TEST(NullableArrays, FreeEmptiesTheArray) {
    // One present and one absent element, so the array must lose both and not just the one holding
    // text.
    TNullableStringArray texts{TNullable<std::string>("a"), TNullable<std::string>()};
    FreeNullableStringArray(texts);
    EXPECT_TRUE(texts.empty());

    TNullableUInt16Array numbers{TNullable<std::uint16_t>(1)};
    FreeNullableUInt16Array(numbers);
    EXPECT_TRUE(numbers.empty());
}
