// The command bridge's wire form. The page POSTs to "ipc://localhost/<command>" (the name
// percent-encoded) with the payload as the body: Content-Type "application/json" for a JSON
// payload, anything else for raw bytes. The reply is 200 with "application/json" or
// "application/octet-stream", or 500 with the error text as plain UTF-8. No GTK here.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/types.hpp"
#include "config/config.hpp"
#include "shell/invoke.hpp"
#include "shell/web_scheme.hpp"

namespace pellora::shell {

// What the shell knows of one request on the bridge's scheme.
struct IpcRequest {
    std::string method;
    // The path as the web view gives it, still percent-encoded: "/save_folder".
    std::string path;
    HeaderList headers;
    Bytes body;
    // Whether the request comes from the shell's own web view.
    bool from_own_view = false;
    // The address of the page currently shown in that view.
    std::string page_uri;
};

// A call decoded from a request.
struct IpcCall {
    std::string command;
    Payload payload;
    HeaderList headers;
};

// The CORS headers of every bridge response: the page's origin may read it and the reply's
// content type.
HeaderList ipc_cors_headers();

// Decodes a request into a call, or gives the response to send at once: the answer to a CORS
// preflight, 403 for a request that is not from the shell's own view and page origin (nothing
// runs), 405 for another method, or 400 for a JSON payload that our reader of outside JSON
// refuses (the text says why).
std::variant<IpcCall, SchemeResponse> accept_ipc_request(IpcRequest request);

// The response for a request from our page whose body could not be read: 400, nothing runs.
SchemeResponse ipc_body_unreadable_response();

// The response that carries a reply.
SchemeResponse encode_ipc_reply(const Reply& reply);

// True for the names of the shell's own commands ("shell:…").
bool is_shell_command(std::string_view command);

// The access rule for the shell's own commands of one window. Error: "command NAME is not
// allowed for the window LABEL".
Result<> check_shell_access(const config::AccessRules& rules, std::string_view window_label,
                            std::string_view command);

} // namespace pellora::shell
