/*
 * Looks up one named argument in a call and builds the error texts for the page, with
 * invalid_args_text as the common wrapper around the detail that find_argument or the header's
 * readers supply.
 */
#include "shell/args.hpp"

namespace pellora::shell {
namespace {

std::string in_graves(std::string_view text) {
    std::string out = "`";
    out += text;
    out += '`';
    return out;
}

} // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
    return "invalid args " + in_graves(key) + " for command " + in_graves(command) + ": " +
           std::string(detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
    return "state not managed for field " + in_graves(key) + " on command " + in_graves(command) +
           ". You must call " + in_graves(".manage()") + " before using this command";
}

std::string command_not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

Result<const nlohmann::json*> find_argument(const Invoke& call, std::string_view key) {
    const auto* json = std::get_if<nlohmann::json>(&call.payload);
    // A bytes payload is an error even for an optional argument, because read_optional_argument
    // passes this failure on and does not treat the key as absent.
    if (!json)
        return fail(invalid_args_text(key, call.command, bytes_payload_detail(call.command, key)));
    if (!json->is_object())
        return nullptr;
    const auto found = json->find(key);
    if (found == json->end())
        return nullptr;
    // The pointer borrows from call.payload, so it holds only while that payload stays unchanged.
    // A key that is present with a JSON null gives a pointer to that null, not nullptr.
    return &*found;
}

} // namespace pellora::shell
