// Which events the page listens to. The page keeps its handlers; the shell keeps the
// subscriptions, so it knows whether anybody hears an event (a close request with no listener
// closes the window). Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace pellora::shell {

class EventListeners {
  public:
    void listen(std::string_view event, std::uint64_t id) {
        m_by_event[std::string(event)].insert(id);
    }
    // False when there was no such subscription.
    bool unlisten(std::string_view event, std::uint64_t id) {
        const auto found = m_by_event.find(event);
        if (found == m_by_event.end() || found->second.erase(id) == 0)
            return false;
        if (found->second.empty())
            m_by_event.erase(found);
        return true;
    }
    bool has_listeners(std::string_view event) const { return m_by_event.contains(event); }
    // A new page starts without subscriptions.
    void clear() { m_by_event.clear(); }

  private:
    std::map<std::string, std::set<std::uint64_t>, std::less<>> m_by_event;
};

} // namespace pellora::shell
