#include "travik/json_writer.hpp"

#include <memory>
#include <new>

#include "base/text.hpp"

namespace pellora::travik::detail {
namespace {

// nlohmann's serializer writes through an output adapter; this one appends to the secret buffer.
class SecretOutput final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit SecretOutput(SecretString& out) : m_out(out) {}
    void write_character(char c) override { m_out.push_back(c); }
    void write_characters(const char* s, std::size_t length) override {
        m_out.append(std::string_view(s, length));
    }

  private:
    SecretString& m_out;
};

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

} // namespace

bool append_json_string(SecretString& out, std::string_view text) {
    if (!is_valid_utf8(text))
        return false;
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.push_back(k_hex[byte >> 4]);
                out.push_back(k_hex[byte & 0x0F]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return true;
}

bool append_json_key(SecretString& out, std::string_view key) {
    if (!append_json_string(out, key))
        return false;
    out.push_back(':');
    return true;
}

bool append_json_value(SecretString& out, const nlohmann::json& value) {
    // The serializer keeps a small buffer of string fragments inside itself. It lives in storage
    // of our own so that the storage can be zeroed once the serializer is gone.
    alignas(Serializer) unsigned char storage[sizeof(Serializer)];
    bool written = true;
    auto* serializer = ::new (storage) Serializer(std::make_shared<SecretOutput>(out), ' ');
    try {
        serializer->dump(value, false, false, 0);
    } catch (const nlohmann::json::exception&) {
        written = false;
    } catch (...) {
        serializer->~Serializer();
        secure_zero(storage, sizeof storage);
        throw;
    }
    serializer->~Serializer();
    secure_zero(storage, sizeof storage);
    return written;
}

} // namespace pellora::travik::detail
