// Reading service records out of JSON: an object whose listed members may not occur twice, or
// an array of the members' values in order. Private to the service calls.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace pellora::portal::detail {

// Where a value sits in the document: member names and array indices from the top.
using JsonPath = std::vector<std::string>;

// Every (path of an object, key) whose key occurs more than once in that object.
struct DuplicateKeys {
    std::set<std::vector<std::string>> entries; // the object's path followed by the key
    bool contains(const JsonPath& object, std::string_view key) const;
};

// Parses the text (the one outside-JSON reader: depth cap, no byte-order mark) and finds the
// duplicated keys. None when the text is not JSON.
template <class J> struct ParsedJson {
    J value;
    DuplicateKeys duplicates;
};
std::optional<ParsedJson<nlohmann::json>> parse_record_json(std::string_view text);

// The members of one record. A value that is neither an object nor an array, an array longer
// than the record, or a listed member given twice makes the record unreadable (`bad`).
template <class J> class RecordFields {
  public:
    RecordFields(const J& value, const DuplicateKeys& duplicates, JsonPath path,
                 std::size_t member_count)
        : m_value(value), m_duplicates(duplicates), m_path(std::move(path)) {
        m_bad = !(value.is_object() || (value.is_array() && value.size() <= member_count));
    }

    // The member at `index` of the member list, or nullptr when absent (or null, when
    // `null_is_absent`).
    const J* get(std::string_view name, std::size_t index, bool null_is_absent) {
        if (m_bad)
            return nullptr;
        const J* found = nullptr;
        if (m_value.is_object()) {
            if (m_duplicates.contains(m_path, name)) {
                m_bad = true;
                return nullptr;
            }
            const auto it = m_value.find(name);
            if (it != m_value.end())
                found = &*it;
        } else if (index < m_value.size()) {
            found = &m_value[index];
        }
        if (found && null_is_absent && found->is_null())
            return nullptr;
        return found;
    }

    // A required member: marks the record unreadable when absent.
    const J* required(std::string_view name, std::size_t index) {
        const J* found = get(name, index, false);
        if (!found)
            m_bad = true;
        return found;
    }

    // A required string member.
    const J* required_string(std::string_view name, std::size_t index) {
        const J* found = required(name, index);
        if (found && !found->is_string()) {
            m_bad = true;
            return nullptr;
        }
        return found;
    }

    // The path of a member, for reading a nested record.
    JsonPath path_of(std::string_view name, std::size_t index) const {
        JsonPath path = m_path;
        path.emplace_back(m_value.is_object() ? std::string(name) : std::to_string(index));
        return path;
    }

    const DuplicateKeys& duplicates() const { return m_duplicates; }
    void set_bad() { m_bad = true; }
    bool bad() const { return m_bad; }

  private:
    const J& m_value;
    const DuplicateKeys& m_duplicates;
    JsonPath m_path;
    bool m_bad = false;
};

} // namespace pellora::portal::detail
