// The shell's state registry: one object of each type, registered at start-up or in the setup
// hook and looked up by type inside command handlers on any thread. Objects are never removed,
// so a reference stays valid for the life of the registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <utility>

#include "base/result.hpp"
#include "shell/args.hpp"

namespace pellora::shell {

class StateRegistry {
  public:
    // Registers the object; false (and nothing changes) when one of the type is already there.
    template <class T> bool manage(std::shared_ptr<T> object) {
        const std::unique_lock lock(m_mutex);
        return m_objects
            .emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object)))
            .second;
    }
    template <class T, class... Args> bool emplace(Args&&... args) {
        return manage(std::make_shared<T>(std::forward<Args>(args)...));
    }

    // The object of the type, or nullptr.
    template <class T> T* try_get() const {
        const std::shared_lock lock(m_mutex);
        const auto found = m_objects.find(std::type_index(typeid(T)));
        return found == m_objects.end() ? nullptr : static_cast<T*>(found->second.get());
    }

    // The object a command receives under a key, or the unregistered-state failure.
    template <class T> Result<T*> get(std::string_view key, std::string_view command) const {
        if (T* object = try_get<T>())
            return object;
        return fail(state_not_managed_text(key, command));
    }

  private:
    mutable std::shared_mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_objects;
};

} // namespace pellora::shell
