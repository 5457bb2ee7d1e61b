#include "base/json.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/result_matchers.hpp"

namespace pellora {
namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReadJson, AcceptsOneValueAndRefusesTheRest) {
    struct Case {
        std::string text;
        bool ok;
    };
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_json(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

TEST(ReadJson, NamesWhyItRefused) {
    EXPECT_ERROR(read_json("\xEF\xBB\xBF[]"), "JSON starts with a byte-order mark");
    EXPECT_ERROR(read_json(nested(30000)), "JSON nested deeper than 128 levels");
    EXPECT_ERROR(read_json(R"({"x":)" + nested(128) + "}"), "JSON nested deeper than 128 levels");
}

TEST(ReadJson, OrderedKeepsMemberOrder) {
    const auto value = read_ordered_json(R"({"b":1,"a":2})").value();
    EXPECT_EQ(value.dump(), R"({"b":1,"a":2})");
}

} // namespace
} // namespace pellora
