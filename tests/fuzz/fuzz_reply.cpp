// The runtime's replies and the records they carry: the reply is the first non-blank line when
// it is JSON, whatever blank lines and line ends surround it; a failure code reads back from
// its own word; a failure form is only kept with a code; a page PDF written out reads back the
// same.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "travik/protocol.hpp"

namespace {

using namespace pellora;

// Every record reader on one value; none may throw, and each accepted record round-trips.
void check_records(const nlohmann::json& value) {
    if (const auto code = travik::read_failure_code(value)) {
        const nlohmann::json word = std::string(travik::failure_code_word(*code));
        PELLORA_FUZZ_CHECK(travik::read_failure_code(word) == *code);
    } else {
        PELLORA_FUZZ_CHECK(!code.error().empty());
    }

    const auto info = travik::read_failure_info(value);
    PELLORA_FUZZ_CHECK(!info.form || info.code);
    if (info.form)
        PELLORA_FUZZ_CHECK(!info.form->empty() && info.form->size() <= 64);

    if (const auto pdf = travik::read_page_pdf(value)) {
        const auto written = travik::write_page_pdf(*pdf);
        const auto again = travik::read_page_pdf(nlohmann::json::parse(written.dump()));
        PELLORA_FUZZ_CHECK(again && *again == *pdf);
    }

    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (travik::is_valid_ref(text))
            PELLORA_FUZZ_CHECK(!text.empty() && text.size() <= 256);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    const auto reply = travik::read_reply(bytes);
    if (!reply)
        return 0;
    check_records(*reply);
    if (reply->is_object())
        for (const auto& [key, member] : reply->items())
            check_records(member);

    // The same value after blank lines, with CR LF, and followed by more lines is the same reply.
    const std::string line = reply->dump();
    const std::string framed = "\n \r\n\t\n" + line + "\r\nnot json\n";
    const auto again = travik::read_reply(framed);
    PELLORA_FUZZ_CHECK(again && *again == *reply);
    return 0;
}
