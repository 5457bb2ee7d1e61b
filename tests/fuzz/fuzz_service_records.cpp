// The records of the maker's service replies: any body gives a record or the network error and
// never anything else; a record's texts come back exactly as the service sent them, in the
// object form and in the array form, with unknown members around them; a listed member given
// twice makes the record unreadable; and the identifiers in a service URL stay one segment
// each.
#include <string>

#include "base/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "portal/services/calls.hpp"

namespace {

using namespace pellora;
using nlohmann::json;

SecretBytes body_of(std::string_view text) {
    return SecretBytes(text.begin(), text.end());
}

bool is_network(const portal::ServiceError& error) {
    return std::holds_alternative<portal::service_error::Network>(error);
}

// Every reader on the same bytes: a record or Network, and a payload's local inputs an object.
void read_any(std::string_view text) {
    const auto body = body_of(text);
    const auto payload = portal::read_payload(body);
    PELLORA_FUZZ_CHECK(payload ? payload->local_inputs.is_object() : is_network(payload.error()));
    const auto issued = portal::read_issued(body);
    PELLORA_FUZZ_CHECK(issued || is_network(issued.error()));
    const auto released = portal::read_released(body);
    PELLORA_FUZZ_CHECK(released || is_network(released.error()));
    const auto reply = portal::read_web_result_reply(body);
    PELLORA_FUZZ_CHECK(reply || is_network(reply.error()));
}

void check_service_url(std::string_view first, std::string_view second) {
    const auto url = portal::service_url(
        "https://lumero.example.test", "/v0/applications/{}/tasks/{}/web-payload", {first, second});
    const auto usable_id = [](std::string_view id) {
        return !id.empty() && id != "." && id != "..";
    };
    const bool usable = usable_id(first) && usable_id(second);
    PELLORA_FUZZ_CHECK(url.has_value() == usable);
    if (!url)
        return;
    constexpr std::string_view prefix = "https://lumero.example.test/v0/applications/";
    PELLORA_FUZZ_CHECK(url->starts_with(prefix) && url->ends_with("/web-payload"));
    const std::string_view middle =
        std::string_view(*url).substr(prefix.size(), url->size() - prefix.size() - 12);
    const auto slash = middle.find("/tasks/");
    PELLORA_FUZZ_CHECK(slash != std::string_view::npos);
    const std::string_view a = middle.substr(0, slash), b = middle.substr(slash + 7);
    PELLORA_FUZZ_CHECK(a.find_first_of("/?#") == std::string_view::npos);
    PELLORA_FUZZ_CHECK(b.find_first_of("/?#") == std::string_view::npos);
    PELLORA_FUZZ_CHECK(percent_decode(a) == first && percent_decode(b) == second);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    if (mode % 2 == 0) {
        read_any(input.rest());
        return 0;
    }

    // Records built from chosen texts read back with those texts.
    const std::string one = utf8_lossy(input.until('\0'));
    const std::string two = utf8_lossy(input.until('\0'));
    const std::string extra = utf8_lossy(input.rest());
    check_service_url(one, two);

    const json request = {{"kind", extra}, {"n", 1}};
    const json inputs = {{"input:x", two}};
    const json payload_object = {{"receipt_id", one},
                                 {"request", request},
                                 {"local_inputs", inputs},
                                 {"login_refs", {{"username", two}, {"password", extra}}},
                                 {"binding", {{"as_of", extra}}},
                                 {"step", "create"},
                                 {"unknown", extra}};
    const json payload_array = json::array(
        {one, request, inputs, json::array({two, extra}), json::array({extra}), nullptr});
    for (const json& form : {payload_object, payload_array}) {
        const auto payload = portal::read_payload(body_of(form.dump()));
        PELLORA_FUZZ_CHECK(payload.has_value());
        PELLORA_FUZZ_CHECK(payload->receipt_id == one && payload->request == request &&
                           payload->local_inputs == inputs && payload->binding.as_of == extra);
        PELLORA_FUZZ_CHECK(payload->login_refs &&
                           *payload->login_refs == (portal::LoginRefs{two, extra}));
    }

    const json released_object = {{"password", two}, {"username", one}, {"note", extra}};
    for (const json& form : {released_object, json::array({one, two})}) {
        const auto released = portal::read_released(body_of(form.dump()));
        PELLORA_FUZZ_CHECK(released && released->username.view() == one &&
                           released->password.view() == two);
    }

    const json issued_object = {
        {"task_id", one}, {"run_id", two}, {"capsule", extra}, {"preparation", nullptr}};
    const auto issued = portal::read_issued(body_of(issued_object.dump()));
    PELLORA_FUZZ_CHECK(issued && issued->task_id == one && issued->run_id == two &&
                       issued->capsule == extra && !issued->preparation);

    // A member given twice, even with the same value, is not a record.
    const std::string twice = "{\"task_id\":" + json(one).dump() +
                              ",\"run_id\":" + json(two).dump() +
                              ",\"capsule\":1,\"run_id\":" + json(two).dump() + "}";
    const auto doubled = portal::read_issued(body_of(twice));
    PELLORA_FUZZ_CHECK(!doubled && is_network(doubled.error()));
    read_any(extra);
    return 0;
}
