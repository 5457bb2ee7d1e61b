// The reader of outside JSON: what it accepts is exactly one well-formed value without a
// byte-order mark or a NUL byte and at most 128 levels deep, it refuses nothing else, the
// in-place walker accepts the same texts (and unescapes a string the same way), and what it
// accepts can be written out again (by the library and by our own writer of secret-carrying
// lines) and read back as the same value.
#include <string>

#include "base/json.hpp"
#include "base/secret.hpp"
#include "fuzz/fuzz_support.hpp"
#include "travik/json_writer.hpp"

using pellora::fuzz::as_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto value = pellora::read_json(text);
    const auto ordered = pellora::read_ordered_json(text);
    PELLORA_FUZZ_CHECK(value.has_value() == ordered.has_value());
    const bool library_accepts = nlohmann::json::accept(text);
    // The in-place walker of texts that carry secrets accepts exactly the same texts.
    pellora::JsonCursor cursor(text);
    PELLORA_FUZZ_CHECK((cursor.skip() && cursor.finish()) == value.has_value());

    if (!value) {
        const bool bom = text.starts_with("\xEF\xBB\xBF");
        const bool deep = pellora::json_depth(text) > pellora::k_max_json_depth;
        // The library's lexer takes a NUL for the end of the input.
        const bool nul = text.find('\0') != std::string_view::npos;
        PELLORA_FUZZ_CHECK(!library_accepts || bom || deep || nul);
        PELLORA_FUZZ_CHECK(!value.error().empty());
        return 0;
    }
    PELLORA_FUZZ_CHECK(library_accepts);
    PELLORA_FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"));
    PELLORA_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    PELLORA_FUZZ_CHECK(pellora::json_depth(text) <= pellora::k_max_json_depth);

    if (value->is_string()) {
        pellora::JsonCursor string_cursor(text);
        pellora::SecretString unescaped;
        PELLORA_FUZZ_CHECK(string_cursor.read_string(unescaped) && string_cursor.finish() &&
                           unescaped.view() == value->get_ref<const std::string&>());
    }

    const std::string written = value->dump();
    const auto again = pellora::read_json(written);
    PELLORA_FUZZ_CHECK(again.has_value() && *again == *value);
    PELLORA_FUZZ_CHECK(ordered->dump().size() == written.size());

    pellora::SecretString line;
    PELLORA_FUZZ_CHECK(pellora::travik::detail::append_json_value(line, *value));
    const auto from_line = pellora::read_json(line.view());
    PELLORA_FUZZ_CHECK(from_line.has_value() && *from_line == *value);
    return 0;
}
