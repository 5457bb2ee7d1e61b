/*
 * Makes sure a call is answered once, through a flag shared by its responder's copies, and looks
 * up request headers by name.
 */
#include "shell/invoke.hpp"

#include <algorithm>
#include <cctype>

namespace pellora::shell {

Responder::Responder(Sink sink) : m_state(std::make_shared<State>()) {
    m_state->sink = std::move(sink);
}

Responder::State::~State() {
    if (!settled.exchange(true) && sink)
        sink(fail(std::string(k_dropped_reply_text)));
}

bool Responder::respond(Reply reply) const {
    // exchange returns the old value, so of two threads replying at once just one sees false and
    // runs the sink; a default-made responder has no state and refuses.
    if (!m_state || m_state->settled.exchange(true))
        return false;
    if (m_state->sink)
        m_state->sink(std::move(reply));
    return true;
}

bool Responder::settled() const {
    return !m_state || m_state->settled.load();
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    const auto same = [](std::string_view a, std::string_view b) {
        // Characters are taken as unsigned char because tolower is undefined for negative values
        // other than EOF.
        return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
            return std::tolower(x) == std::tolower(y);
        });
    };
    for (const auto& [key, value] : headers)
        if (same(key, name))
            return value;
    return std::nullopt;
}

} // namespace pellora::shell
