// The Travik binding file: whatever a user's file holds, reading answers a well-formed
// reference without blanks around it; a valid file is answered trimmed and left byte for byte as
// it was, any other content is replaced by a new reference that is then answered again; and
// every user id names one plain file. Each input is written to a real file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "base/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "portal/binding/binding.hpp"

namespace {

std::filesystem::path g_data_dir;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/pellora-fuzz-binding-XXXXXX";
    PELLORA_FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
    g_data_dir = pattern;
    std::filesystem::create_directories(g_data_dir / pellora::portal::k_binding_dir);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_data_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora;
    fuzz::InputReader input(data, size);
    const std::string_view user_id = input.until('\0');
    const std::string_view content = input.rest();

    const std::string name = portal::binding_file_name(user_id);
    PELLORA_FUZZ_CHECK(name.size() == 32 &&
                       name.find_first_not_of("0123456789abcdef") == std::string::npos);
    const auto file = g_data_dir / portal::k_binding_dir / name;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        PELLORA_FUZZ_CHECK(out.good());
    }

    const auto reference = portal::read_or_create_binding_ref(g_data_dir, user_id);
    PELLORA_FUZZ_CHECK(reference.has_value());
    PELLORA_FUZZ_CHECK(portal::is_valid_binding_content(*reference));
    PELLORA_FUZZ_CHECK(trim_unicode(*reference) == *reference);
    PELLORA_FUZZ_CHECK(reference->size() == portal::k_binding_ref_length);

    const std::string stored = read_file(file);
    if (portal::is_valid_binding_content(content)) {
        PELLORA_FUZZ_CHECK(*reference == trim_unicode(content));
        PELLORA_FUZZ_CHECK(stored == content);
    } else {
        PELLORA_FUZZ_CHECK(stored == *reference);
    }
    const auto again = portal::read_or_create_binding_ref(g_data_dir, user_id);
    PELLORA_FUZZ_CHECK(again && *again == *reference);
    std::filesystem::remove(file);
    return 0;
}
