/*
 * Turns a set of control headers and a body into a checked HTTP request for one of four configured
 * services, sends it, and packs the answer into one length-prefixed frame. prepare_api_request
 * runs the checks in a fixed order through required_header, parse_method, build_target_url and the
 * forwarded-header filter, and the first failure decides the error text. relay, a coroutine, then
 * sends the request, turns the answer's status and headers into JSON metadata and appends the body
 * under the size limit. Nothing is kept between calls, and libcurl serves here to take addresses
 * apart.
 */
#include "bridge/api_bridge.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"

namespace pellora::bridge {

namespace {

// Empty text passes, so a control header that is present but blank fails later, with the message
// of the check that uses it.
bool is_tab_or_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

// Adds 32, the distance from 'A' (65) to 'a' (97). Bytes of multi-byte UTF-8 characters stay
// untouched, and the locale plays no part.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// The size test must come first: this form of std::equal reads b for the whole length of a and
// would run past the end of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Returns a view into the caller's text, which must outlive the result. The empty() tests keep
// front() and back() from being called once text made of white space alone is used up.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_white_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The first value of a header, names compared without regard to ASCII case.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
    // The returned pointer refers into the list, so it holds only while the list lives unchanged.
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return &value;
    return nullptr;
}

// Matching is exact and case-sensitive: "lumero" is found, "Lumero" is not. The caller trims white
// space beforehand.
std::optional<BridgeService> service_of(std::string_view key) {
    if (key == "accountd")
        return BridgeService::Accountd;
    if (key == "lumero")
        return BridgeService::Lumero;
    if (key == "cindral")
        return BridgeService::Cindral;
    if (key == "subscriptions")
        return BridgeService::Subscriptions;
    return std::nullopt;
}

const std::string& base_of(const ServiceBases& bases, BridgeService service) {
    switch (service) {
    case BridgeService::Accountd:
        return bases.accountd;
    case BridgeService::Lumero:
        return bases.lumero;
    case BridgeService::Cindral:
        return bases.cindral;
    case BridgeService::Subscriptions:
        break;
    }
    return bases.subscriptions;
}

// A character below U+0020 or in U+007F to U+009F, in text that is valid UTF-8.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F)
            return true;
        // U+0080 to U+009F take two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F; U+0085, for
        // example, is C2 85. A higher second byte makes an ordinary character, such as C2 A9 for
        // U+00A9.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

// Percent-encodes the bytes that a URL parser encodes in a path (or a query): controls,
// space, the characters of the set, and every byte from 0x7F up. '%' stays as it is.
void percent_encode_into(std::string& out, std::string_view text, std::string_view set) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // A space becomes %20 and the two bytes of U+00E9 become %C3%A9. As '%' is not encoded, a
        // sequence such as %41 already in the text is not encoded a second time.
        if (b <= 0x20 || b >= 0x7F || set.find(c) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(k_hex[b >> 4]);
            out.push_back(k_hex[b & 0xF]);
        } else {
            out.push_back(c);
        }
    }
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Frees the text that curl_url_get allocates on every way out of url_part, which copies it into a
// std::string first. curl_free accepts null, so a failed lookup needs no special case.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// Null stands both for a handle that could not be allocated and for text that libcurl refuses.
// With no flags set, the scheme must be spelled out and be one that libcurl supports.
UrlHandle parse_url(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return url;
}

// A part of a parsed address; nothing when it is absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    CurlText value;
    if (curl_url_get(url, part, &value.text, flags) != CURLUE_OK || !value.text)
        return std::nullopt;
    return std::string(value.text);
}

// Bytes from 0x80 up are copied as they are, so the text must already be valid UTF-8 for the
// output to be valid JSON.
void write_json_string(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out.push_back(k_hex[static_cast<unsigned char>(c) >> 4]);
                out.push_back(k_hex[static_cast<unsigned char>(c) & 0xF]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// Accepts the token characters of HTTP field names; an empty name, a space or a colon fails.
bool is_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
               (b != 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
    });
}

// The answer's headers in header-map order: names in order of first appearance with all the
// values of one name together; lower-case names and values read as ISO-8859-1; cookies left
// out.
StringPairs collect_headers(const std::vector<net::ResponseHeader>& headers) {
    StringPairs pairs;
    pairs.reserve(headers.size());
    std::vector<std::string> names;
    names.reserve(headers.size());
    for (const auto& header : headers)
        names.push_back(lower_ascii(header.name));
    // Marks the headers already handled, so that the outer loop starts one group per name. For the
    // names A, B, a the first pass takes indices 0 and 2 and the next takes index 1, giving a, a,
    // b.
    std::vector<bool> taken(headers.size(), false);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (taken[i])
            continue;
        const bool dropped = names[i] == "set-cookie" || names[i] == "set-cookie2";
        for (std::size_t j = i; j < headers.size(); ++j) {
            if (taken[j] || names[j] != names[i])
                continue;
            taken[j] = true;
            if (dropped)
                continue;
            // The value is raw bytes. The conversion makes valid UTF-8 of them, which
            // write_json_string needs: byte 0xE9 becomes C3 A9.
            const auto& value = headers[j].value;
            pairs.emplace_back(names[i],
                               latin1_to_utf8(std::string_view(
                                   reinterpret_cast<const char*>(value.data()), value.size())));
        }
    }
    return pairs;
}

// The shifts fix the byte order whatever the machine's own is: 27 is written as 00 00 00 1B.
void append_big_endian_u32(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A total of exactly the limit passes, one byte more fails. The sum is clamped to the largest
// size_t, since a wrapped sum could come out small and pass.
bool fits_limit(std::size_t total, std::size_t more) {
    const std::size_t sum = more > std::numeric_limits<std::size_t>::max() - total
                                ? std::numeric_limits<std::size_t>::max()
                                : total + more;
    return sum <= k_body_limit;
}

} // namespace

// An absent header and one with a byte outside the allowed range give the same message. As
// find_header stops at the first match, a good repeat does not make up for a bad first value.
Result<std::string> required_header(const HeaderList& headers, std::string_view name) {
    const std::string* value = find_header(headers, name);
    if (!value || !is_tab_or_visible_ascii(*value))
        return fail("missing " + std::string(name));
    return *value;
}

Result<std::string> parse_method(std::string_view text) {
    // " get " becomes "GET" here, and the result must then equal a listed method in full.
    const std::string method = [&] {
        std::string upper(trim_ascii(text));
        for (auto& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 32);
        return upper;
    }();
    for (const std::string_view known :
         {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE", "OPTIONS"})
        if (method == known)
            return method;
    return fail("unsupported HTTP method");
}

bool has_colon_segment(std::string_view path) {
    std::size_t start = 0;
    // The bound includes path.size() so that the empty segment after a trailing '/' is visited
    // too; substr allows that position, and end + 1 then passes the bound and ends the loop.
    // "/a:b/" splits into "", "a:b" and "", and the search stops at the second.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start).find(':') != std::string_view::npos)
            return true;
        start = end + 1;
    }
    return false;
}

// Decodes the value once, tests the decoded text, appends it to the service's base address and has
// libcurl parse both addresses to compare them. With the base path "/subscriptions-api", the value
// "/plans%3Fpage=2" ends as "/subscriptions-api/plans?page=2": a '?' written as %3F starts the
// query just as a plain one does.
Result<std::string> build_target_url(const ServiceBases& bases, BridgeService service,
                                     std::string_view path_value) {
    const std::string decoded = percent_decode(path_value);
    if (!is_valid_utf8(decoded))
        return fail("invalid UTF-8 path");
    if (decoded.empty() || decoded.front() != '/' || decoded.starts_with("//"))
        return fail("path must start with a single '/'");
    // This test relies on the UTF-8 check above. It covers the query as well, as does the '#' test
    // below; the tests after those look at the path alone.
    if (has_control_character(decoded))
        return fail("path contains control characters");
    if (decoded.find('#') != std::string::npos)
        return fail("path contains disallowed fragment");
    // Without a '?' this is npos, and substr then takes the whole text as the path.
    const auto query_start = decoded.find('?');
    const std::string_view path = std::string_view(decoded).substr(0, query_start);
    if (path.find_first_of("\\@") != std::string_view::npos)
        return fail("path contains disallowed characters");
    // Percent sequences that survive the single decoding are caught here: "%252e" has become
    // "%2e", while a plain "%2e" has become '.' and meets the ".." test. Lower-casing makes "%2E"
    // and "%5C" match too.
    const std::string lowered = lower_ascii(path);
    if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos ||
        path.find("://") != std::string_view::npos || lowered.find("%2e") != std::string::npos ||
        lowered.find("%5c") != std::string::npos)
        return fail("path contains disallowed traversal or scheme sequence");
    if (has_colon_segment(path))
        return fail("path contains disallowed ':' segment");

    const std::string& base_text = base_of(bases, service);
    const UrlHandle base = parse_url(base_text);
    if (!base)
        return fail("invalid service base URL");

    // The parser of libcurl leaves characters such as spaces and non-ASCII bytes alone, so they
    // are percent-encoded here the way a URL parser encodes a path and a query.
    std::string target_text = base_text;
    percent_encode_into(target_text, path, "\"#<>?`{}");
    if (query_start != std::string::npos) {
        target_text.push_back('?');
        // Only the first '?' divides path and query; later ones are not in this set and stay as
        // they are.
        percent_encode_into(target_text, std::string_view(decoded).substr(query_start + 1),
                            "\"#<>'");
    }
    const UrlHandle target = parse_url(target_text);
    if (!target)
        return fail("invalid target URL");

    // The addresses are compared as libcurl understood them, not as they were put together. The
    // base path must still lead the target path, because the parser resolves dot segments and
    // could otherwise leave "/subscriptions-api".
    const auto base_path = url_part(base.get(), CURLUPART_PATH).value_or("/");
    const auto target_path = url_part(target.get(), CURLUPART_PATH).value_or("/");
    const auto user = url_part(target.get(), CURLUPART_USER);
    // CURLU_NO_DEFAULT_PORT reports a scheme's default port as absent, so an HTTPS address with
    // :443 and one without a port compare equal.
    const bool same_origin =
        url_part(base.get(), CURLUPART_SCHEME) == url_part(target.get(), CURLUPART_SCHEME) &&
        url_part(base.get(), CURLUPART_HOST) == url_part(target.get(), CURLUPART_HOST) &&
        url_part(base.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT) ==
            url_part(target.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT) &&
        (!user || user->empty()) && !url_part(target.get(), CURLUPART_PASSWORD) &&
        target_path.starts_with(base_path);
    if (!same_origin)
        return fail("target URL escaped service origin");
    // The result is read back from the parser, so the address handed on is the one that was just
    // compared.
    auto url = url_part(target.get(), CURLUPART_URL);
    if (!url)
        return fail("invalid target URL");
    // libcurl drops a '?' that starts an empty query; the target keeps it as it was asked for.
    if (query_start == decoded.size() - 1 && !url->ends_with('?'))
        url->push_back('?');
    return std::move(*url);
}

Result<StringPairs> parse_header_pairs(std::string_view text) {
    const auto parsed = read_json(text);
    if (!parsed || !parsed->is_array())
        return fail("malformed x-pellora-headers JSON");
    const auto& json = *parsed;
    StringPairs pairs;
    pairs.reserve(json.size());
    for (const auto& element : json) {
        // One bad element refuses the whole list, while an empty array is accepted. The size is
        // tested before the two elements are read by index.
        if (!element.is_array() || element.size() != 2 || !element[0].is_string() ||
            !element[1].is_string())
            return fail("malformed x-pellora-headers JSON");
        pairs.emplace_back(element[0].get<std::string>(), element[1].get<std::string>());
    }
    return pairs;
}

Result<HeaderList> filter_forwarded_headers(const StringPairs& pairs) {
    HeaderList forwarded;
    for (const auto& [raw_name, value] : pairs) {
        // " Accept " is matched and forwarded as "accept". Names off the list are dropped without
        // an error before their values are looked at, so a bad value fails the request only under
        // a listed name.
        const std::string name = lower_ascii(trim_unicode(raw_name));
        if (std::find(k_forwarded_header_names.begin(), k_forwarded_header_names.end(), name) ==
            k_forwarded_header_names.end())
            continue;
        if (!is_header_name(name))
            return fail("invalid header name");
        // A CR or LF inside a value would end the header line early in HTTP/1.1, so these and
        // other controls are refused. TAB and bytes from 0x80 up pass.
        for (const char c : value) {
            const auto b = static_cast<unsigned char>(c);
            if ((b < 0x20 && b != '\t') || b == 0x7F)
                return fail("invalid header value");
        }
        forwarded.emplace_back(name, value);
    }
    return forwarded;
}

// Appends without clearing out, which lets relay build the metadata object around the array.
void write_string_pairs(std::string& out,
                        std::span<const std::pair<std::string, std::string>> pairs) {
    out.push_back('[');
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        out.push_back('[');
        write_json_string(out, pairs[i].first);
        out.push_back(',');
        write_json_string(out, pairs[i].second);
        out.push_back(']');
    }
    out.push_back(']');
}

Result<net::Request> prepare_api_request(const ServiceBases& bases, RequestPayload payload,
                                         const HeaderList& headers) {
    const auto service_text = PELLORA_TRY(required_header(headers, "x-pellora-service"));
    const auto service = service_of(trim_ascii(service_text));
    if (!service)
        return fail("unknown service");
    const auto method_text = PELLORA_TRY(required_header(headers, "x-pellora-method"));
    auto method = PELLORA_TRY(parse_method(method_text));
    const auto path_value = PELLORA_TRY(required_header(headers, "x-pellora-path"));
    auto url = PELLORA_TRY(build_target_url(bases, *service, path_value));

    // Stays empty when x-pellora-headers is absent. When it is present, the UTF-8 check must
    // follow the percent-decoding, which can produce any bytes, and precede the filter, whose
    // trim_unicode needs valid UTF-8.
    HeaderList forwarded;
    if (const std::string* encoded = find_header(headers, "x-pellora-headers")) {
        if (!is_tab_or_visible_ascii(*encoded))
            return fail("invalid x-pellora-headers");
        const std::string decoded = percent_decode(*encoded);
        if (!is_valid_utf8(decoded))
            return fail("invalid UTF-8 x-pellora-headers");
        const auto pairs = PELLORA_TRY(parse_header_pairs(decoded));
        forwarded = PELLORA_TRY(filter_forwarded_headers(pairs));
    }

    // get_if yields null when the payload holds JSON. An empty byte body is accepted.
    Bytes* body = std::get_if<Bytes>(&payload);
    if (!body)
        return fail("expected raw request body");
    return net::Request{std::move(method), std::move(url), std::move(forwarded), std::move(*body)};
}

namespace {

// Owns everything it uses: the caller's arguments may be gone by the time it runs.
async::Task<Result<Bytes>> relay(net::HttpClient client, Result<net::Request> request) {
    // A failed check is carried into the task and comes out as its result, before the client is
    // used.
    if (!request)
        co_return fail(std::move(request).error());
    auto response = co_await client.send(std::move(*request));
    if (!response)
        co_return fail("network request failed");
    const auto announced = response->content_length();
    // Refuses an oversized answer before reading its body. The running count below is still needed
    // for answers that announce no length or deliver more than they announced.
    if (announced && *announced > k_body_limit)
        co_return fail("response body exceeded 32 MiB limit");

    const StringPairs pairs = collect_headers(response->headers());
    std::string meta;
    meta.reserve(128);
    meta += "{\"status\":";
    meta += std::to_string(response->status());
    meta += ",\"headers\":";
    write_string_pairs(meta, pairs);
    meta += '}';
    // The length prefix holds at most 2^32 - 1; the check comes once the body has been read.
    const bool meta_fits = meta.size() <= std::numeric_limits<std::uint32_t>::max();

    // With an announced length the frame is allocated at its final size at once and the body is
    // read straight into it; otherwise the body is gathered first and copied into a frame
    // allocated once.
    Bytes frame;
    Bytes gathered;
    Bytes& sink = announced && meta_fits ? frame : gathered;
    if (announced && meta_fits) {
        frame.reserve(4 + meta.size() + static_cast<std::size_t>(*announced));
        append_big_endian_u32(frame, static_cast<std::uint32_t>(meta.size()));
        frame.insert(frame.end(), meta.begin(), meta.end());
    }
    // The offset of the body in sink, so that prefix and metadata do not count against the limit.
    // It is 0 in gathered; in frame, the 27 bytes of {"status":200,"headers":[]} put it at 4 + 27
    // = 31.
    const std::size_t body_start = sink.size();
    while (true) {
        auto chunk = co_await response->next_chunk();
        if (!chunk)
            co_return fail("failed reading response body");
        // A chunk without a value marks the end of the body; one of zero length does not and is
        // skipped.
        if (!*chunk)
            break;
        if ((*chunk)->empty())
            continue;
        if (!fits_limit(sink.size() - body_start, (*chunk)->size()))
            co_return fail("response body exceeded 32 MiB limit");
        sink.insert(sink.end(), (*chunk)->begin(), (*chunk)->end());
    }
    // Tested after the loop, so a read error or an oversized body is reported ahead of this.
    if (!meta_fits)
        co_return fail("response metadata too large");
    // Empty only when the body went into gathered, since the length prefix alone puts four bytes
    // into the frame on the other path.
    if (frame.empty()) {
        frame.reserve(4 + meta.size() + gathered.size());
        append_big_endian_u32(frame, static_cast<std::uint32_t>(meta.size()));
        frame.insert(frame.end(), meta.begin(), meta.end());
        frame.insert(frame.end(), gathered.begin(), gathered.end());
    }
    co_return frame;
}

} // namespace

async::Task<Result<Bytes>> api_request(const net::HttpClient& client, const ServiceBases& bases,
                                       Bytes body, const HeaderList& headers) {
    // Naming RequestPayload picks the other overload; passing the Bytes on as they are would call
    // this one again.
    return api_request(client, bases, RequestPayload(std::move(body)), headers);
}

// Not a coroutine itself: every check runs at the call, so the returned task holds copies only
// and never refers to the caller's headers, bases or client.
async::Task<Result<Bytes>> api_request(const net::HttpClient& client, const ServiceBases& bases,
                                       RequestPayload payload, const HeaderList& headers) {
    return relay(client, prepare_api_request(bases, std::move(payload), headers));
}

} // namespace pellora::bridge
