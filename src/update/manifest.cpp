/*
 * Turns the manifest text into a typed record, or into an error that says what was wrong. The text
 * must hold a JSON object; its keys are then read in a fixed order through two helpers, and the
 * first that fails ends the reading. Only JSON types are checked, not what the strings say.
 */
#include "update/manifest.hpp"

#include "base/json.hpp"

namespace pellora::update {
namespace {

using nlohmann::json;

Result<std::string> required_string(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return fail(std::string("the release manifest has no string `") + key + "`");
    return found->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
    const auto found = object.find(key);
    // Null counts as absent: `"notes": null` and no `notes` at all both give an empty optional,
    // while `"notes": 5` is an error.
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return fail(std::string("the release manifest's `") + key + "` is not a string");
    return std::optional<std::string>(found->get<std::string>());
}

} // namespace

Result<ReleaseManifest> read_release_manifest(std::string_view text) {
    auto value = read_json(text);
    if (!value)
        return fail("the release manifest is not JSON: " + value.error());
    // Without this check an array would be reported as lacking `version`.
    if (!value->is_object())
        return fail("the release manifest is not a JSON object");
    ReleaseManifest manifest;
    manifest.version = PELLORA_TRY(required_string(*value, "version"));
    manifest.url = PELLORA_TRY(required_string(*value, "url"));
    manifest.signature = PELLORA_TRY(required_string(*value, "signature"));
    manifest.notes = PELLORA_TRY(optional_string(*value, "notes"));
    manifest.pub_date = PELLORA_TRY(optional_string(*value, "pub_date"));
    return manifest;
}

} // namespace pellora::update
