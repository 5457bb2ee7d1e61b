// The error answers of the maker's services: any body gives the status with the code named by
// error.code, else by error when it is a text, else "unknown", and the two creation refusals
// only for 409; and the error's printed form is one line with every control character
// escaped, whatever the code holds. The body reader is private to the service calls, so their
// source is compiled in here.
#include "portal/services/calls.cpp"

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace pellora;

// The printed form goes to standard error as one line of its own.
void check_one_line(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        PELLORA_FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            PELLORA_FUZZ_CHECK(next < 0x80 || next > 0x9F);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    const int status = input.byte() % 2 == 0 ? 409 : 400 + input.byte();
    const std::string_view text = input.rest();
    const SecretBytes body(text.begin(), text.end());
    const auto error = portal::error_from_reply(status, body);
    check_one_line(portal::format_service_error(error));

    const auto parsed = read_json(text);
    const nlohmann::json value = parsed ? *parsed : nlohmann::json();
    std::string code = "unknown";
    if (value.is_object() && value.contains("error")) {
        const auto& e = value["error"];
        if (e.is_object() && e.contains("code") && e["code"].is_string())
            code = e["code"];
        else if (e.is_string())
            code = e;
    }
    if (const auto* refused = std::get_if<portal::service_error::Status>(&error)) {
        PELLORA_FUZZ_CHECK(refused->status == status && refused->code == code);
        PELLORA_FUZZ_CHECK(status != 409 || (code != "portal_create_unconfirmed" &&
                                             code != "portal_create_needs_confirmation"));
    } else if (std::holds_alternative<portal::service_error::CreateUnconfirmed>(error)) {
        PELLORA_FUZZ_CHECK(status == 409 && code == "portal_create_unconfirmed");
    } else {
        PELLORA_FUZZ_CHECK(
            std::holds_alternative<portal::service_error::CreateNeedsConfirmation>(error));
        PELLORA_FUZZ_CHECK(status == 409 && code == "portal_create_needs_confirmation");
    }
    return 0;
}
