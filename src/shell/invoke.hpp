// One call of the command bridge as the shell delivers it: the command name, the payload (a
// JSON value or raw bytes), the headers the page sent along, and the channel that takes exactly
// one reply. No GTK here, so commands and their argument reading are testable headless.
#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/types.hpp"

namespace pellora::shell {

// A payload is a JSON value (normally an object of named arguments) or raw bytes.
using Payload = std::variant<nlohmann::json, Bytes>;

// A successful reply: a JSON value or raw bytes. JSON replies keep their members' order, so a
// typed record is written in its declared order; a free-form object (plain json) arrives with
// its keys already in byte order.
using ReplyJson = nlohmann::ordered_json;
using ReplyBody = std::variant<ReplyJson, Bytes>;

template <class J>
requires std::same_as<std::remove_cvref_t<J>, nlohmann::json> ||
    std::same_as<std::remove_cvref_t<J>, nlohmann::ordered_json>
        ReplyBody json_body(J&& value) {
    return ReplyBody(std::in_place_index<0>, ReplyJson(std::forward<J>(value)));
}

inline ReplyBody bytes_body(Bytes bytes) {
    return ReplyBody(std::in_place_index<1>, std::move(bytes));
}

// What a call settles with: the reply, or the error text the page receives.
using Reply = Result<ReplyBody>;

// The reply channel of one call. Copies share the channel; the first reply settles the call and
// every later one is dropped. When the last copy goes away without a reply (a task that ended
// early), the call settles with k_dropped_reply_text, so the page never waits forever. The sink
// may be called on any thread; the shell's sink posts to the main loop.
class Responder {
  public:
    using Sink = std::move_only_function<void(Reply)>;
    static constexpr std::string_view k_dropped_reply_text = "command ended without a reply";

    Responder() = default;
    explicit Responder(Sink sink);

    // Settles the call; true when this was the first reply.
    bool respond(Reply reply) const;
    bool settled() const;

  private:
    struct State {
        std::atomic<bool> settled{false};
        Sink sink;
        ~State();
    };
    std::shared_ptr<State> m_state;
};

struct Invoke {
    std::string command;
    Payload payload;
    HeaderList headers;
    // The label of the window whose page made the call.
    std::string window_label;
    Responder responder;
};

// The first value of a header, names compared without regard to ASCII case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

} // namespace pellora::shell
