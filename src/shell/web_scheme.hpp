// Answers the web view's requests for the embedded web files: the file decompressed at the
// request, its content type from the extension, and for HTML the content security policy with
// the script hashes. No GTK here.
#pragma once

#include <string>
#include <string_view>

#include "base/types.hpp"
#include "config/config.hpp"

namespace pellora::shell {

// A response of one of the shell's schemes. Content-Type is one of the headers.
struct SchemeResponse {
    int status = 200;
    std::string reason = "OK";
    HeaderList headers;
    std::string body;
};

// The table path for a request path: "/" and the empty path are the page "/index.html"; every
// other path is taken as it is (exact, case-sensitive, no decoding).
std::string_view web_file_path(std::string_view request_path);

// The response for a request path: 200 with the file, 404 "not found" for a path that is not in
// the table, 500 when the stored stream is damaged. `html_policy` is the policy sent with HTML.
SchemeResponse serve_web_file(const config::WebFiles& files, std::string_view request_path,
                              std::string_view html_policy);

} // namespace pellora::shell
