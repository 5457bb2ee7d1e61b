/*
 * Checks the JSON reader and the JSON cursor against fixed expectations and against each other.
 * The first tests pin down what read_json accepts and the message it refuses with; after that the
 * reader serves as the yardstick, and the cursor has to give the same verdict and the same
 * unescaped strings for the listed texts. The last test steps through a value by hand and shows
 * the order of calls the cursor needs: open, then next_member or next_element before each value
 * until that call returns false, and finish at the end.
 */
#include "base/json.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/result_matchers.hpp"

namespace pellora {
namespace {

using namespace std::string_literals;

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReadJson, AcceptsOneValueAndRefusesTheRest) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Nesting is allowed up to 128 levels, and brackets inside strings do not count, even after an
    // escaped quote. 0.5e309 equals 5e308, above the largest double of about 1.8e308. The s suffix
    // keeps the bytes after a NUL, which a plain literal converted to std::string would drop.
    const Case cases[] = {
        {R"({"a":[1,2,{"b":null}]})", true},
        {"  \n[]\t", true},
        {R"("[[[[ not nesting ]]]]")", true},
        {R"(["\"[", "\\"])", true},
        {nested(128), true},
        {nested(129), false},
        {"\xEF\xBB\xBF{}", false},
        {"{} {}", false},
        {"", false},
        {"\"\xFF\"", false},
        {"{\"a\":1,}", false},
        {"[1]\0{\"unclosed"s, false},
        {"\"a\0b\""s, false},
        {"[1]\f", false},
        {"0.5e309", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_json(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

TEST(ReadJson, NamesWhyItRefused) {
    EXPECT_ERROR(read_json("\xEF\xBB\xBF[]"), "JSON starts with a byte-order mark");
    EXPECT_ERROR(read_json(nested(30000)), "JSON nested deeper than 128 levels");
    // The object adds one level to the 128 arrays, which makes 129.
    EXPECT_ERROR(read_json(R"({"x":)" + nested(128) + "}"), "JSON nested deeper than 128 levels");
    EXPECT_ERROR(read_json("[1]\0junk"s), "JSON holds a NUL byte");
}

TEST(ReadJson, OrderedKeepsMemberOrder) {
    const auto value = read_ordered_json(R"({"b":1,"a":2})").value();
    EXPECT_EQ(value.dump(), R"({"b":1,"a":2})");
}

// The cursor accepts exactly what the reader accepts, whichever way it walks the value.
TEST(JsonCursor, AcceptsWhatReadJsonAccepts) {
    // No verdict is listed beside these texts, because the test asks only for agreement with
    // read_json. A new text can be added without saying whether it is valid.
    const std::string texts[] = {
        R"({"a":[1,2,{"b":null}],"c":"d"})",
        " \t\r\n[true,false,null] ",
        R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
        R"(["\u0000","\uD83D\uDE00"])",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\ud83d\u0041")",
        R"("\x")",
        R"("\u12G4")",
        "\"tab\there\"",
        "\"\xC3\xA9\"",
        "\"\xC3\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\\\xC3\xA9\"",
        R"("open)",
        R"([-0,0.5,1e5,1E+5,-2.5e-3,123456789012345678901234567890])",
        "1e400",
        "-1e400",
        "1e-400",
        "0.0000000000000000000000000001e-300",
        std::string(400, '9'),
        "0e999999999999",
        "01",
        "1.",
        ".5",
        "-",
        "+1",
        "1e",
        "tru",
        "nulll",
        "{\"a\":1,}",
        "[1,]",
        "[,1]",
        "{\"a\" 1}",
        "{1:2}",
        "{\"a\":1 \"b\":2}",
        "[1 2]",
        nested(128),
        nested(129),
        "{\"x\":" + nested(127) + "}",
        "{\"x\":" + nested(128) + "}",
        "\xEF\xBB\xBF{}",
        "{} {}",
        "1 2",
        "",
        "   ",
        "[",
        "]",
        // Both refuse each of these: a value and then a NUL and more, a raw NUL in a string, a
        // form feed (no JSON white space), and a number past a double's range because of its
        // fraction digits.
        "[1]\0{\"unclosed"s,
        "\"a\0b\""s,
        "[1]\f",
        "\f[1]",
        "0.5e309",
        "-0.00005e314",
    };
    for (const std::string& text : texts) {
        JsonCursor cursor(text);
        // Both calls are needed: skip covers one value, and finish has to refuse anything but
        // white space after it, as in "{} {}".
        const bool walked = cursor.skip() && cursor.finish();
        EXPECT_EQ(walked, read_json(text).has_value()) << text.substr(0, 40);
    }
}

TEST(JsonCursor, UnescapesStringsAsTheReaderDoes) {
    for (const std::string text :
         {R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u20AC\ud83d\ude00")", R"("a\u0000b")",
          "\"\xC3\xA9 \xF0\x9F\x98\x80\"", R"("")"}) {
        JsonCursor cursor(text);
        // Starts with text in it, so the comparison fails if read_string appends instead of
        // replacing.
        SecretString out("left over");
        ASSERT_TRUE(cursor.read_string(out) && cursor.finish()) << text;
        EXPECT_EQ(out.view(), read_json(text)->get<std::string>()) << text;
    }
}

TEST(JsonCursor, WalksMembersAndElements) {
    JsonCursor cursor(R"( {"k\u0031":["x",{"deep":[1]}],"k2":"v"} )");
    ASSERT_EQ(cursor.peek(), JsonCursor::Kind::object);
    ASSERT_TRUE(cursor.open());
    SecretString key;
    ASSERT_TRUE(cursor.next_member(key));
    EXPECT_EQ(key.view(), "k1");
    ASSERT_EQ(cursor.peek(), JsonCursor::Kind::array);
    ASSERT_TRUE(cursor.open());
    SecretString text;
    ASSERT_TRUE(cursor.next_element());
    ASSERT_TRUE(cursor.read_string(text));
    EXPECT_EQ(text.view(), "x");
    ASSERT_TRUE(cursor.next_element());
    ASSERT_TRUE(cursor.skip());
    // This false return also leaves the array, which puts the cursor back in the object, so the
    // next_member call below is valid again.
    EXPECT_FALSE(cursor.next_element()) << "the array has closed";
    ASSERT_TRUE(cursor.next_member(key));
    EXPECT_EQ(key.view(), "k2");
    ASSERT_TRUE(cursor.read_string(text));
    EXPECT_EQ(text.view(), "v");
    EXPECT_FALSE(cursor.next_member(key)) << "the object has closed";
    EXPECT_TRUE(cursor.finish());

    // Misuse is a refusal, and a refusal sticks.
    JsonCursor wrong_kind(R"({"a":1})");
    // Reading a string where an object begins is refused, and the cursor stays refused from then
    // on: peek gives none, and skip fails too, although it could have passed over this object
    // before.
    SecretString out;
    EXPECT_FALSE(wrong_kind.read_string(out));
    EXPECT_EQ(wrong_kind.peek(), JsonCursor::Kind::none);
    EXPECT_FALSE(wrong_kind.skip());
    EXPECT_FALSE(wrong_kind.finish());
    JsonCursor element_of_object(R"({"a":1})");
    ASSERT_TRUE(element_of_object.open());
    EXPECT_FALSE(element_of_object.next_element());
    EXPECT_FALSE(element_of_object.finish());
    JsonCursor left_open(R"({"a":1})");
    ASSERT_TRUE(left_open.open());
    EXPECT_FALSE(left_open.finish()) << "the object was not read to its end";
}

} // namespace
} // namespace pellora
