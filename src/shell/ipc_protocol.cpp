/*
 * Turns a request on the command bridge into a call, and a command's reply back into a response.
 * accept_ipc_request checks the caller first, then the method, then decodes the name and payload;
 * whatever it refuses comes back as a ready response in the other half of the variant. The code
 * keeps no state: the caller runs the command in between and hands its reply to encode_ipc_reply.
 * Responses made here start from ipc_cors_headers, so the page can read errors as well as results.
 */
#include "shell/ipc_protocol.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace pellora::shell {
namespace {

SchemeResponse plain(int status, std::string reason, std::string text) {
    SchemeResponse response{status, std::move(reason), ipc_cors_headers(), std::move(text)};
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return response;
}

// The origin part of an address: "pellora://localhost/index.html" -> "pellora://localhost".
std::string_view origin_of(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    // The search starts three characters past the colon's position, beyond the "://" itself, or
    // its slashes would be taken for the path. With no path, query or fragment the whole text is
    // the origin.
    const auto path_start = uri.find_first_of("/?#", scheme_end + 3);
    return uri.substr(0, path_start);
}

bool is_json_type(std::string_view content_type) {
    // Parameters are cut off: "application/json; charset=utf-8" leaves "application/json".
    const auto end = content_type.find(';');
    auto essence = content_type.substr(0, end);
    while (!essence.empty() && essence.back() == ' ')
        essence.remove_suffix(1);
    return essence == "application/json";
}

} // namespace

HeaderList ipc_cors_headers() {
    return {{"Access-Control-Allow-Origin", std::string(config::k_app_origin)},
            {"Access-Control-Expose-Headers", "Content-Type"},
            {"Vary", "Origin"}};
}

std::variant<IpcCall, SchemeResponse> accept_ipc_request(IpcRequest request) {
    // The handler runs even when the web view would refuse the reply, so the caller is checked
    // here before anything else: only our own view showing our own page may call commands.
    const auto origin = find_header(request.headers, "Origin");
    // A request with no Origin header is judged by the view and the page address alone; one that
    // has it must match there as well.
    if (!request.from_own_view || origin_of(request.page_uri) != config::k_app_origin ||
        (origin && *origin != config::k_app_origin))
        return plain(403, "Forbidden", "forbidden");
    if (request.method == "OPTIONS") {
        SchemeResponse response{204, "No Content", ipc_cors_headers(), {}};
        response.headers.emplace_back("Access-Control-Allow-Methods", "POST");
        const auto asked = find_header(request.headers, "Access-Control-Request-Headers");
        response.headers.emplace_back("Access-Control-Allow-Headers", asked ? *asked : "*");
        response.headers.emplace_back("Access-Control-Max-Age", "600");
        response.headers.emplace_back("Content-Type", "text/plain");
        return response;
    }
    if (request.method != "POST")
        return plain(405, "Method Not Allowed", "the command bridge takes POST requests only");

    auto path = std::string_view(request.path);
    if (path.starts_with('/'))
        path.remove_prefix(1);
    IpcCall call;
    // "/shell%3Aevent%7Clisten" becomes "shell:event|listen". The escapes are undone first, since
    // several of them may together spell out one UTF-8 character.
    call.command = utf8_lossy(percent_decode(path));
    const auto type = find_header(request.headers, "Content-Type");
    // Without a Content-Type the body stays raw bytes.
    if (type && is_json_type(*type)) {
        auto json = read_json(std::string_view(reinterpret_cast<const char*>(request.body.data()),
                                               request.body.size()));
        if (!json)
            return plain(400, "Bad Request", "the JSON payload does not parse: " + json.error());
        call.payload = std::move(*json);
    } else {
        call.payload = std::move(request.body);
    }
    call.headers = std::move(request.headers);
    return call;
}

SchemeResponse ipc_body_unreadable_response() {
    return plain(400, "Bad Request", "the request body could not be read");
}

SchemeResponse encode_ipc_reply(const Reply& reply) {
    if (!reply)
        return plain(500, "Internal Server Error", reply.error());
    SchemeResponse response{200, "OK", ipc_cors_headers(), {}};
    if (const auto* json = std::get_if<ReplyJson>(&*reply)) {
        response.headers.emplace_back("Content-Type", "application/json");
        // Compact output, with invalid UTF-8 replaced; the default handler would throw on it
        // instead of giving the page a reply.
        response.body = json->dump(-1, ' ', false, ReplyJson::error_handler_t::replace);
    } else {
        const auto& bytes = std::get<Bytes>(*reply);
        response.headers.emplace_back("Content-Type", "application/octet-stream");
        response.body.assign(bytes.begin(), bytes.end());
    }
    return response;
}

bool is_shell_command(std::string_view command) {
    return command.starts_with("shell:");
}

Result<> check_shell_access(const config::AccessRules& rules, std::string_view window_label,
                            std::string_view command) {
    if (rules.allows(window_label, command))
        return {};
    return fail("command " + std::string(command) + " is not allowed for the window " +
                std::string(window_label));
}

} // namespace pellora::shell
