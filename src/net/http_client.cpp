#include "net/http_client.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "async/sync.hpp"

namespace pellora::net {

ClientSettings api_client_settings() {
    ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.tcp_keepalive = std::chrono::seconds(30);
    settings.total_timeout = std::chrono::seconds(120);
    settings.http2_ping_interval = std::chrono::seconds(20);
    settings.http2_adaptive_window = true;
    settings.max_idle_per_host = 8;
    settings.max_redirects = 0;
    return settings;
}

ClientSettings services_client_settings() {
    ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.tcp_keepalive = std::chrono::seconds(30);
    settings.total_timeout = std::chrono::seconds(60);
    settings.max_idle_per_host = 4;
    return settings;
}

namespace {

// The transfer pauses once this much body waits unread and resumes below the low mark.
constexpr std::size_t k_high_water = 1 << 20;
constexpr std::size_t k_low_water = 256 << 10;
// libcurl's receive buffer; larger pieces mean fewer chunks for big bodies.
constexpr long k_receive_buffer = 128 << 10;

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9')
        return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

bool is_field_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20) || x == y;
           });
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The address for error texts: its query and fragment can carry secrets and stay out.
std::string context_of(const Request& request) {
    const auto end = request.url.find_first_of("?#");
    return request.method + " " + request.url.substr(0, end);
}

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

namespace detail {

struct Transfer {
    std::string context;
    bool head_request = false;
    bool decoding = false;
    bool follows_redirects = false;

    // Used by the client thread only.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    Bytes body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    int block_status = 0;
    bool block_has_location = false;
    // Set when a redirect was refused; the transfer's error then says so.
    std::optional<std::string> refused_redirect;
    bool published = false;
    std::vector<ResponseHeader> block_headers;

    // Shared with the reading side, under the mutex. The head (status, headers, length) is
    // written once before head_ready is set and never changes afterwards.
    std::mutex mutex;
    async::Notifier notifier;
    bool head_ready = false;
    int status = 0;
    std::vector<ResponseHeader> headers;
    std::optional<std::uint64_t> content_length;
    std::deque<Bytes> chunks;
    std::size_t buffered = 0;
    bool paused = false;
    bool resume_requested = false;
    bool finished = false;
    bool abandoned = false;
    std::optional<std::string> error;

    ~Transfer() {
        // Normally released by the client thread already; this covers a transfer that never
        // reached it.
        if (easy)
            curl_easy_cleanup(easy);
        if (header_list)
            curl_slist_free_all(header_list);
    }
};

// Every call on the multi handle and its easy handles happens under the core's mutex, on
// whichever thread needs it: a request is added and sent by the task that sends it, a paused
// body resumed by its reader, an abandoned transfer removed where its Response was dropped.
// The client thread waits, without the mutex, for libcurl's sockets and its next timeout, and
// hands what became ready to libcurl. A request therefore costs no hand-over to the client
// thread; only its answer travels back to the awaiting task.
struct ClientCore {
    using Clock = std::chrono::steady_clock;

    ClientSettings settings;
    CURLM* multi = nullptr;
    std::mutex mutex;
    bool stopping = false;
    std::thread thread;
    int epoll_fd = -1;
    // Wakes the client thread: when libcurl wants a turn before the thread would look again,
    // and when the core stops.
    int wake_fd = -1;
    // When the client thread looks at libcurl's timeout again; Clock's minimum while it is
    // awake and about to do so.
    Clock::time_point planned_wake = Clock::time_point::min();
    // Transfers inside the multi handle.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

    ~ClientCore() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            wake();
            thread.join();
        }
        for (auto& [easy, transfer] : active)
            release(*transfer);
        active.clear();
        if (multi)
            curl_multi_cleanup(multi);
        if (wake_fd >= 0)
            ::close(wake_fd);
        if (epoll_fd >= 0)
            ::close(epoll_fd);
    }

    void wake() const {
        const std::uint64_t one = 1;
        // A full counter already wakes the thread; nothing else can fail here.
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }

    // libcurl tells which sockets to watch for what; the client thread's epoll set follows.
    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto& core = *static_cast<ClientCore*>(user);
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(core.epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
            return 0;
        }
        epoll_event event{};
        event.events =
            ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        event.data.fd = socket;
        if (::epoll_ctl(core.epoll_fd, EPOLL_CTL_MOD, socket, &event) == 0)
            return 0;
        if (errno == ENOENT && ::epoll_ctl(core.epoll_fd, EPOLL_CTL_ADD, socket, &event) == 0)
            return 0;
        return -1;
    }

    // Under the mutex, after any call that can move a transfer on: runs what libcurl wants to
    // run at once (a transfer just added or resumed), settles finished transfers, and wakes the
    // client thread when libcurl's next timeout falls before the thread would look.
    void settle() {
        for (int round = 0; round < 16; ++round) {
            long timeout = -1;
            curl_multi_timeout(multi, &timeout);
            if (timeout != 0)
                break;
            int running = 0;
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE)
                complete(message->easy_handle, message->data.result);
        }
        long timeout = -1;
        curl_multi_timeout(multi, &timeout);
        if (timeout >= 0 && Clock::now() + std::chrono::milliseconds(timeout) < planned_wake)
            wake();
    }

    void release(Transfer& transfer) {
        if (transfer.easy) {
            curl_multi_remove_handle(multi, transfer.easy);
            curl_easy_cleanup(transfer.easy);
            transfer.easy = nullptr;
        }
        if (transfer.header_list) {
            curl_slist_free_all(transfer.header_list);
            transfer.header_list = nullptr;
        }
    }

    void start(const std::shared_ptr<Transfer>& transfer) {
        std::lock_guard lock(mutex);
        {
            std::lock_guard inner(transfer->mutex);
            if (transfer->abandoned)
                return;
        }
        const CURLMcode code = curl_multi_add_handle(multi, transfer->easy);
        if (code != CURLM_OK) {
            finish(*transfer, transfer->context + ": " + curl_multi_strerror(code));
            return;
        }
        active.emplace(transfer->easy, transfer);
        settle();
    }

    void abort(const std::shared_ptr<Transfer>& transfer) {
        std::lock_guard lock(mutex);
        if (active.erase(transfer->easy) > 0)
            release(*transfer);
        settle();
    }

    void resume(const std::shared_ptr<Transfer>& transfer) {
        std::lock_guard lock(mutex);
        if (!active.contains(transfer->easy))
            return;
        {
            std::lock_guard inner(transfer->mutex);
            transfer->paused = false;
            transfer->resume_requested = false;
        }
        // This may deliver the held data through the write callback at once.
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        settle();
    }

    void finish(Transfer& transfer, std::optional<std::string> error) {
        {
            std::lock_guard lock(transfer.mutex);
            transfer.finished = true;
            transfer.error = std::move(error);
        }
        transfer.notifier.notify_all();
    }

    void complete(CURL* easy, CURLcode result) {
        auto found = active.find(easy);
        if (found == active.end())
            return;
        auto transfer = found->second;
        active.erase(found);
        std::optional<std::string> error;
        if (transfer->refused_redirect) {
            error = transfer->context + ": " + *transfer->refused_redirect;
        } else if (result != CURLE_OK) {
            std::string detail =
                transfer->error_buffer[0] ? transfer->error_buffer : curl_easy_strerror(result);
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
                detail.pop_back();
            error = transfer->context + ": " + detail + " (curl error " +
                    std::to_string(static_cast<int>(result)) + ")";
        } else if (!transfer->published) {
            // An answer whose header block never closed (it cannot happen over HTTP/1.1 or
            // HTTP/2): report its status with the headers seen.
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            transfer->block_status = static_cast<int>(code);
            publish(*transfer);
        }
        release(*transfer);
        finish(*transfer, std::move(error));
    }

    void run() {
        constexpr int k_longest_wait_ms = 1000;
        std::array<epoll_event, 16> events;
        std::unique_lock lock(mutex);
        while (!stopping) {
            long timeout = -1;
            curl_multi_timeout(multi, &timeout);
            const int wait_ms = timeout < 0 || timeout > k_longest_wait_ms
                                    ? k_longest_wait_ms
                                    : static_cast<int>(timeout);
            planned_wake = Clock::now() + std::chrono::milliseconds(wait_ms);
            lock.unlock();
            const int count =
                ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms);
            lock.lock();
            planned_wake = Clock::time_point::min();
            if (stopping)
                break;
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_fd) {
                    std::uint64_t value = 0;
                    [[maybe_unused]] const auto read = ::read(wake_fd, &value, sizeof value);
                    continue;
                }
                const auto flags = events[i].events;
                const int mask = ((flags & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                                 ((flags & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                                 ((flags & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
                int running = 0;
                curl_multi_socket_action(multi, fd, mask, &running);
            }
            settle();
        }
    }

    // libcurl follows every 3xx answer that names a location (not only 301, 302, 303, 307 and
    // 308); such a block is passed over, and the answer it leads to is the one reported.
    static bool is_followed_redirect(const Transfer& transfer) {
        const int s = transfer.block_status;
        return transfer.follows_redirects && transfer.block_has_location && s >= 300 && s < 400;
    }

    // The target of a redirect block that leads from an https address to another scheme, for
    // the error text: scheme, host, port and path, never the query or any user information.
    static std::optional<std::string> redirect_leaving_https(const Transfer& transfer) {
        char* current = nullptr;
        if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
            current == nullptr)
            return std::nullopt;
        const std::string_view from(current);
        if (from.size() < 8 || !iequals(from.substr(0, 8), "https://"))
            return std::nullopt;
        for (const auto& header : transfer.block_headers) {
            if (!iequals(header.name, "location") || header.value.empty())
                continue;
            const std::string location(header.value.begin(), header.value.end());
            CURLU* url = curl_url();
            if (!url)
                return "an address that could not be read";
            auto part = [url](CURLUPart which) {
                char* text = nullptr;
                std::string value;
                if (curl_url_get(url, which, &text, 0) == CURLUE_OK && text)
                    value = text;
                curl_free(text);
                return value;
            };
            const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
            std::optional<std::string> refused;
            // A location that cannot be read leaves libcurl nothing to follow; one relative
            // to the current address keeps its scheme.
            if (curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK &&
                curl_url_set(url, CURLUPART_URL, location.c_str(), flags) == CURLUE_OK) {
                const std::string scheme = part(CURLUPART_SCHEME);
                if (!iequals(scheme, "https")) {
                    const std::string port = part(CURLUPART_PORT);
                    refused = scheme + "://" + part(CURLUPART_HOST) +
                              (port.empty() ? "" : ":" + port) + part(CURLUPART_PATH);
                }
            }
            curl_url_cleanup(url);
            if (refused)
                return refused;
        }
        return std::nullopt;
    }

    static std::optional<std::uint64_t> announced_length(const Transfer& transfer) {
        const int s = transfer.block_status;
        if (transfer.head_request || s == 204 || s == 304 || (s >= 100 && s < 200))
            return 0;
        std::optional<std::uint64_t> length;
        for (const auto& header : transfer.block_headers) {
            const std::string_view name = header.name;
            const std::string_view value(reinterpret_cast<const char*>(header.value.data()),
                                         header.value.size());
            if (iequals(name, "transfer-encoding"))
                return std::nullopt;
            if (iequals(name, "content-encoding") && transfer.decoding &&
                !iequals(trim_ows(value), "identity"))
                return std::nullopt;
            if (!iequals(name, "content-length"))
                continue;
            // A list of equal values counts as one; differing or malformed ones as none.
            std::string_view rest = value;
            while (true) {
                const auto comma = rest.find(',');
                const auto item = trim_ows(rest.substr(0, comma));
                std::uint64_t number = 0;
                const auto [end, ec] =
                    std::from_chars(item.data(), item.data() + item.size(), number);
                if (item.empty() || ec != std::errc() || end != item.data() + item.size())
                    return std::nullopt;
                if (length && *length != number)
                    return std::nullopt;
                length = number;
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
        }
        return length;
    }

    static bool is_coded(const ResponseHeader& header) {
        const std::string_view value(reinterpret_cast<const char*>(header.value.data()),
                                     header.value.size());
        return iequals(header.name, "content-encoding") && !iequals(trim_ows(value), "identity");
    }

    static void publish(Transfer& transfer) {
        transfer.published = true;
        const auto length = announced_length(transfer);
        auto& headers = transfer.block_headers;
        if (transfer.decoding && std::any_of(headers.begin(), headers.end(), is_coded)) {
            // The body is handed over decoded: its coding and its coded length no longer
            // describe it.
            std::erase_if(headers, [](const ResponseHeader& header) {
                return iequals(header.name, "content-encoding") ||
                       iequals(header.name, "content-length");
            });
        }
        {
            std::lock_guard lock(transfer.mutex);
            transfer.status = transfer.block_status;
            transfer.content_length = length;
            transfer.headers = std::move(transfer.block_headers);
            transfer.head_ready = true;
        }
        transfer.notifier.notify_all();
    }

    // libcurl hands over every header line of every response block (1xx, followed redirects,
    // the final answer, then trailers); only the final block's headers are kept.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        if (transfer.published)
            return length;
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 200 OK" or "HTTP/2 200": a new block begins.
            const auto space = line.find(' ');
            int status = 0;
            if (space != std::string_view::npos) {
                const auto code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), status);
            }
            transfer.block_status = status;
            transfer.block_headers.clear();
            transfer.block_has_location = false;
            return length;
        }
        if (line.empty()) {
            if (is_followed_redirect(transfer)) {
                if (auto target = redirect_leaving_https(transfer)) {
                    transfer.refused_redirect = "refused a redirect from https to " + *target;
                    return 0; // ends the transfer before libcurl follows the location
                }
            } else if (transfer.block_status >= 200) {
                publish(transfer);
            }
            return length;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            // An obsolete folded continuation joins its header with one space.
            if (!transfer.block_headers.empty()) {
                const auto rest = trim_ows(line);
                auto& value = transfer.block_headers.back().value;
                value.push_back(' ');
                value.insert(value.end(), rest.begin(), rest.end());
            }
            return length;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return length;
        const auto name = line.substr(0, colon);
        // Lines that are no header field (or HTTP/2 pseudo headers) are left out.
        if (!is_token(name))
            return length;
        const auto value = trim_ows(line.substr(colon + 1));
        transfer.block_headers.push_back({std::string(name), Bytes(value.begin(), value.end())});
        // An empty location leads nowhere, and libcurl does not follow it.
        if (iequals(name, "location") && !value.empty())
            transfer.block_has_location = true;
        return length;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        if (!transfer.published) {
            long code = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
            transfer.block_status = static_cast<int>(code);
            publish(transfer);
        }
        {
            std::lock_guard lock(transfer.mutex);
            if (transfer.abandoned)
                return 0;
            if (transfer.buffered >= k_high_water) {
                // libcurl keeps this piece and offers it again once resumed.
                transfer.paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            transfer.chunks.emplace_back(data, data + length);
            transfer.buffered += length;
        }
        transfer.notifier.notify_all();
        return length;
    }
};

} // namespace detail

namespace {

Result<std::shared_ptr<detail::Transfer>> prepare(const ClientSettings& settings, Request request) {
    if (!is_token(request.method))
        return fail(context_of(request) + ": invalid request method");
    auto transfer = std::make_shared<detail::Transfer>();
    transfer->context = context_of(request);
    transfer->head_request = request.method == "HEAD";
    transfer->follows_redirects = settings.max_redirects > 0;

    bool has_content_type = false;
    bool has_accept_encoding = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_field_value(value))
            return fail(transfer->context + ": invalid request header " +
                        (is_token(name) ? name : std::string("name")));
        has_content_type = has_content_type || iequals(name, "content-type");
        has_accept_encoding = has_accept_encoding || iequals(name, "accept-encoding");
        // libcurl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        auto* grown = curl_slist_append(transfer->header_list, line.c_str());
        if (!grown)
            return fail(transfer->context + ": out of memory");
        transfer->header_list = grown;
    }
    // libcurl would otherwise add "Expect: 100-continue" to large bodies and a form content type
    // to every body; the request carries only what the caller gave.
    for (const char* removal : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
        if (!removal)
            continue;
        auto* grown = curl_slist_append(transfer->header_list, removal);
        if (!grown)
            return fail(transfer->context + ": out of memory");
        transfer->header_list = grown;
    }
    transfer->decoding = !has_accept_encoding;

    CURL* easy = curl_easy_init();
    if (!easy)
        return fail(transfer->context + ": could not create a libcurl handle");
    transfer->easy = easy;
    transfer->body = std::move(request.body);

    auto set = [&](CURLoption option, auto value) {
        return curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    bool ok = set(CURLOPT_URL, request.url.c_str());
    ok = ok && set(CURLOPT_PRIVATE, transfer.get());
    ok = ok && set(CURLOPT_NOSIGNAL, 1L);
    ok = ok && set(CURLOPT_ERRORBUFFER, transfer->error_buffer);
    ok = ok && set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that starts on https is never led off it: the header check names the
    // refused redirect, and this setting stops libcurl should that check ever miss one.
    const bool starts_secure =
        request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
    ok = ok && set(CURLOPT_REDIR_PROTOCOLS_STR, starts_secure ? "https" : "http,https");
    if (!settings.trusted_certificates.empty())
        ok = ok && set(CURLOPT_CAINFO, settings.trusted_certificates.c_str());
    // TLS keeps libcurl's defaults: peer and host verified against the system certificate store.
    ok = ok && set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    ok = ok && set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    if (settings.total_timeout.count() > 0)
        ok = ok && set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    if (settings.tcp_keepalive) {
        ok = ok && set(CURLOPT_TCP_KEEPALIVE, 1L);
        ok = ok && set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive->count()));
    }
    // libcurl sends HTTP/2 PINGs only from curl_easy_upkeep(), which reaches no connection of a
    // multi handle; the TCP keep-alive above is the closest it offers for finding a dead peer.
    (void)settings.http2_ping_interval;
    // libcurl has no adaptive HTTP/2 window; it opens a large fixed stream window, which it
    // closes while a transfer is paused (the back-pressure below).
    (void)settings.http2_adaptive_window;
    if (settings.max_redirects > 0) {
        ok = ok && set(CURLOPT_FOLLOWLOCATION, 1L);
        ok = ok && set(CURLOPT_MAXREDIRS, settings.max_redirects);
    } else {
        ok = ok && set(CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (transfer->decoding)
        ok = ok && set(CURLOPT_ACCEPT_ENCODING, "gzip,deflate,br");
    else
        ok = ok && set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    ok = ok && set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    ok = ok && set(CURLOPT_BUFFERSIZE, k_receive_buffer);
    ok = ok && set(CURLOPT_HTTPHEADER, transfer->header_list);
    ok = ok && set(CURLOPT_HEADERFUNCTION, &detail::ClientCore::on_header);
    ok = ok && set(CURLOPT_HEADERDATA, transfer.get());
    ok = ok && set(CURLOPT_WRITEFUNCTION, &detail::ClientCore::on_write);
    ok = ok && set(CURLOPT_WRITEDATA, transfer.get());

    const auto attach_body = [&] {
        return set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size())) &&
               set(CURLOPT_POSTFIELDS, transfer->body.data());
    };
    if (request.method == "HEAD") {
        // A HEAD answer has no body; a request body would only confuse the server.
        ok = ok && set(CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        ok = ok && attach_body();
    } else {
        if (!transfer->body.empty())
            ok = ok && attach_body();
        if (request.method == "GET")
            ok = ok && (transfer->body.empty() ? set(CURLOPT_HTTPGET, 1L) : true);
        if (request.method != "GET" || !transfer->body.empty())
            ok = ok && set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!ok)
        return fail(transfer->context + ": libcurl refused a request option");
    return transfer;
}

} // namespace

Result<HttpClient> HttpClient::create(const ClientSettings& settings) {
    ensure_curl_initialised();
    auto core = std::make_shared<detail::ClientCore>();
    core->settings = settings;
    core->multi = curl_multi_init();
    if (!core->multi)
        return fail("HTTP client: could not create a libcurl multi handle");
    // libcurl bounds its idle connection cache for all hosts together, not per host; the
    // per-host bound becomes the bound of the whole cache.
    curl_multi_setopt(core->multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(settings.max_idle_per_host));
    curl_multi_setopt(core->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &detail::ClientCore::on_socket);
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
    core->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->epoll_fd < 0 || core->wake_fd < 0)
        return fail("HTTP client: could not set up its event loop: " + os_error_text(errno));
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.fd = core->wake_fd;
    if (::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, core->wake_fd, &wake_event) != 0)
        return fail("HTTP client: could not set up its event loop: " + os_error_text(errno));
    try {
        core->thread = std::thread([raw = core.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        return fail(std::string("HTTP client: could not start its thread: ") + error.what());
    }
    return HttpClient(std::move(core));
}

namespace {

// Owns the core and the transfer, so it never refers to the HttpClient it came from.
async::Task<Result<Response>> await_head(std::shared_ptr<detail::ClientCore> core,
                                         Result<std::shared_ptr<detail::Transfer>> prepared) {
    if (!prepared)
        co_return fail(std::move(prepared).error());
    auto transfer = std::move(*prepared);
    // From here on, leaving early (a failure or a cancelled wait) drops the Response, which
    // aborts the transfer.
    Response response(core, transfer);
    core->start(transfer);
    while (true) {
        const auto seen = transfer->notifier.epoch();
        {
            std::lock_guard lock(transfer->mutex);
            if (transfer->head_ready)
                break;
            if (transfer->finished)
                co_return fail(transfer->error.value_or(transfer->context + ": no answer"));
        }
        co_await transfer->notifier.wait(seen);
    }
    co_return std::move(response);
}

} // namespace

async::Task<Result<Response>> HttpClient::send(Request request) const {
    return await_head(m_core, prepare(m_core->settings, std::move(request)));
}

Response::Response(std::shared_ptr<detail::ClientCore> core,
                   std::shared_ptr<detail::Transfer> transfer)
    : m_core(std::move(core)), m_transfer(std::move(transfer)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        Response dropped(std::move(*this));
        m_core = std::move(other.m_core);
        m_transfer = std::move(other.m_transfer);
    }
    return *this;
}

Response::~Response() {
    if (!m_transfer)
        return;
    bool running;
    {
        std::lock_guard lock(m_transfer->mutex);
        m_transfer->abandoned = true;
        running = !m_transfer->finished;
    }
    if (running)
        m_core->abort(m_transfer);
}

int Response::status() const {
    return m_transfer->status;
}

const std::vector<ResponseHeader>& Response::headers() const {
    return m_transfer->headers;
}

std::optional<std::uint64_t> Response::content_length() const {
    return m_transfer->content_length;
}

async::Task<Result<std::optional<Bytes>>> Response::next_chunk() {
    auto& transfer = *m_transfer;
    while (true) {
        const auto seen = transfer.notifier.epoch();
        std::optional<Bytes> chunk;
        bool resume = false;
        {
            std::lock_guard lock(transfer.mutex);
            if (!transfer.chunks.empty()) {
                chunk = std::move(transfer.chunks.front());
                transfer.chunks.pop_front();
                transfer.buffered -= chunk->size();
                if (transfer.paused && !transfer.resume_requested &&
                    transfer.buffered <= k_low_water) {
                    transfer.resume_requested = true;
                    resume = true;
                }
            } else if (transfer.finished) {
                if (transfer.error)
                    co_return fail(*transfer.error);
                co_return std::optional<Bytes>();
            }
        }
        if (chunk) {
            // The core's lock is taken without the transfer's: libcurl's callbacks take them
            // in the other order.
            if (resume)
                m_core->resume(m_transfer);
            co_return std::move(chunk);
        }
        co_await transfer.notifier.wait(seen);
    }
}

} // namespace pellora::net
