// The save-folder settings file: an accepted file is one JSON value, an object with exactly
// one "folder" member holding a string or an array of one string, and the folder is that
// string; such a file written by the program itself is always accepted.
#include <string>

#include "base/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "save_folder/save_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora;
    fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();

    if (mode % 2 == 0) {
        const std::string_view bytes = input.rest();
        const auto folder = save::parse_stored_folder(bytes);
        if (!folder)
            return 0;
        PELLORA_FUZZ_CHECK(!bytes.starts_with("\xEF\xBB\xBF"));
        const auto value = nlohmann::json::parse(bytes, nullptr, false);
        if (value.is_object()) {
            const auto member = value.find("folder");
            PELLORA_FUZZ_CHECK(member != value.end() && member->is_string() &&
                               member->get_ref<const std::string&>() == folder->native());
        } else {
            PELLORA_FUZZ_CHECK(value.is_array() && value.size() == 1 && value[0].is_string() &&
                               value[0].get_ref<const std::string&>() == folder->native());
        }
        return 0;
    }

    // The form the program writes, with other members around the folder.
    const std::string folder = utf8_lossy(input.until('\0'));
    const std::string other = utf8_lossy(input.rest());
    for (const nlohmann::json& file :
         {nlohmann::json{{"folder", folder}}, nlohmann::json{{"a", other}, {"folder", folder}},
          nlohmann::json{{"folder", folder}, {"z", {{"folder", other}}}},
          nlohmann::json::array({folder})}) {
        for (const int indent : {-1, 2}) {
            const auto read = save::parse_stored_folder(file.dump(indent));
            PELLORA_FUZZ_CHECK(read && read->native() == folder);
        }
    }
    return 0;
}
