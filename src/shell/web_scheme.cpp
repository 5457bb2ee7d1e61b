/*
 * Resolves the request path once and uses the result for both table lookup and content type;
 * failures return early as plain text, without the policy header.
 */
#include "shell/web_scheme.hpp"

namespace pellora::shell {

std::string_view web_file_path(std::string_view request_path) {
    if (request_path.empty() || request_path == "/")
        return "/index.html";
    // This view still points into the caller's buffer, so it must not outlive the request path.
    return request_path;
}

SchemeResponse serve_web_file(const config::WebFiles& files, std::string_view request_path,
                              std::string_view html_policy) {
    const auto path = web_file_path(request_path);
    const config::WebFile* file = files.find(path);
    if (!file)
        return {404, "Not Found", {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
    auto bytes = config::decompress(file->brotli);
    if (!bytes)
        return {500,
                "Internal Server Error",
                {{"Content-Type", "text/plain; charset=utf-8"}},
                "damaged web file"};
    SchemeResponse response;
    const auto type = config::content_type_for(path);
    response.headers.emplace_back("Content-Type", std::string(type));
    // The match is exact: a type carrying a parameter, such as a charset, would get no policy
    // header.
    if (type == "text/html")
        response.headers.emplace_back("Content-Security-Policy", std::string(html_policy));
    response.body = std::move(*bytes);
    return response;
}

} // namespace pellora::shell
