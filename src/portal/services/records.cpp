#include "portal/services/records.hpp"

#include <unordered_set>
#include <utility>

namespace pellora::portal::detail {
namespace {

// Walks the parse events once and notes every key that an object repeats, with the object's
// place in the document. The values themselves are not kept.
template <class J> class DuplicateFinder {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit DuplicateFinder(DuplicateKeys& found) : m_found(found) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    template <class Text> bool number_float(number_float_t, const Text&) { return scalar(); }
    bool string(string_t&) { return scalar(); }
    bool binary(binary_t&) { return scalar(); }

    bool start_object(std::size_t) { return open(true); }
    bool key(string_t& key) {
        Frame& frame = m_frames.back();
        frame.current_key.assign(key.data(), key.size());
        // A hashed set: an object with very many keys must not cost time in their square.
        if (!frame.keys.insert(frame.current_key).second) {
            std::vector<std::string> entry = m_path;
            entry.push_back(frame.current_key);
            m_found.entries.insert(std::move(entry));
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }

    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

  private:
    struct Frame {
        bool object = false;
        std::unordered_set<std::string> keys;
        std::string current_key;
        std::size_t index = 0;
    };

    // The name of the value that starts now, in the container that holds it.
    std::string element_name() const {
        const Frame& parent = m_frames.back();
        return parent.object ? parent.current_key : std::to_string(parent.index);
    }

    void value_done() {
        if (!m_frames.empty() && !m_frames.back().object)
            ++m_frames.back().index;
    }

    bool scalar() {
        value_done();
        return true;
    }

    bool open(bool object) {
        if (!m_frames.empty())
            m_path.push_back(element_name());
        m_frames.push_back(Frame{object, {}, {}, 0});
        return true;
    }

    bool close() {
        m_frames.pop_back();
        if (!m_frames.empty())
            m_path.pop_back();
        value_done();
        return true;
    }

    DuplicateKeys& m_found;
    std::vector<Frame> m_frames;
    JsonPath m_path;
};

template <class J> std::optional<ParsedJson<J>> parse_as(std::string_view text) {
    auto value = read_json_as<J>(text);
    if (!value)
        return std::nullopt;
    ParsedJson<J> parsed{std::move(*value), {}};
    DuplicateFinder<J> finder(parsed.duplicates);
    // The text has just been parsed whole, so this second pass cannot fail.
    if (!J::sax_parse(text, &finder))
        return std::nullopt;
    return parsed;
}

} // namespace

bool DuplicateKeys::contains(const JsonPath& object, std::string_view key) const {
    if (entries.empty())
        return false;
    std::vector<std::string> entry = object;
    entry.emplace_back(key);
    return entries.contains(entry);
}

std::optional<ParsedJson<nlohmann::json>> parse_record_json(std::string_view text) {
    return parse_as<nlohmann::json>(text);
}

} // namespace pellora::portal::detail
