// The runtime's ready line: an accepted line is one JSON object of exactly "ok" true, the
// ready schema, "runtime" "ready" and a port from 1 to 65535, and the port it yields is that
// port. The judging function is private to the launch, so its source is compiled in here.
#include "travik/launch.cpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora;
    fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    const std::string_view rest = input.rest();

    if (mode % 2 == 0) {
        // Any line.
        const auto port = travik::accept_ready_line(rest);
        if (!port)
            return 0;
        const auto frame = nlohmann::json::parse(rest, nullptr, false);
        PELLORA_FUZZ_CHECK(frame.is_object() && frame.size() == 4);
        PELLORA_FUZZ_CHECK(frame.value("ok", false) == true);
        PELLORA_FUZZ_CHECK(frame.value("schema", "") == travik::k_ready_schema);
        PELLORA_FUZZ_CHECK(frame.value("runtime", "") == "ready");
        PELLORA_FUZZ_CHECK(frame["port"].is_number_unsigned() && frame["port"] == *port);
        PELLORA_FUZZ_CHECK(*port != 0);
        return 0;
    }

    // A well-formed line with a chosen port text and chosen blanks around the members: it is
    // accepted exactly when the port is an integer from 1 to 65535.
    const std::string_view port_text =
        fuzz::InputReader(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size())
            .until('\n');
    std::string line =
        R"({"ok":true, "schema":"travik-local-runtime-ready-v1", "runtime":"ready",)";
    line += R"( "port":)";
    line += port_text;
    line += '}';
    const auto port = travik::accept_ready_line(line);
    const auto number = parse_unsigned_decimal<std::uint32_t>(port_text);
    const bool plain = number && !port_text.starts_with('+') && !port_text.starts_with('0');
    if (plain && *number >= 1 && *number <= 65535)
        PELLORA_FUZZ_CHECK(port && *port == *number);
    else if (plain)
        PELLORA_FUZZ_CHECK(!port);
    if (port) {
        const auto frame = nlohmann::json::parse(line, nullptr, false);
        PELLORA_FUZZ_CHECK(frame.is_object() && frame["port"] == *port);
    }
    return 0;
}
