// Secrets live in containers whose every allocation is zeroed, contents and spare capacity,
// before it is released, whatever path releases it (early return, exception, cancellation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// Zeroes memory with writes the compiler may not remove.
void secure_zero(void* data, std::size_t size) noexcept;

// Called with each allocation just before it is freed; lets tests look at released memory.
using WipeObserver = void (*)(const void* data, std::size_t size);
void set_wipe_observer(WipeObserver observer) noexcept;

namespace detail {
void wipe_before_release(void* data, std::size_t size) noexcept;
}

template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        detail::wipe_before_release(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes. No small-buffer storage, so every byte lives in a wiped allocation.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Secret text with the same guarantee.
class SecretString {
  public:
    SecretString() = default;
    explicit SecretString(std::string_view text) { append(text); }
    SecretString(const SecretString& other) = default;
    SecretString(SecretString&& other) noexcept = default;
    SecretString& operator=(const SecretString& other) = default;
    SecretString& operator=(SecretString&& other) noexcept = default;

    void append(std::string_view text) { m_bytes.insert(m_bytes.end(), text.begin(), text.end()); }
    void push_back(char c) { m_bytes.push_back(c); }
    void reserve(std::size_t n) { m_bytes.reserve(n); }
    void clear() noexcept;

    std::string_view view() const noexcept { return {m_bytes.data(), m_bytes.size()}; }
    const char* data() const noexcept { return m_bytes.data(); }
    char* data() noexcept { return m_bytes.data(); }
    std::size_t size() const noexcept { return m_bytes.size(); }
    std::size_t capacity() const noexcept { return m_bytes.capacity(); }
    bool empty() const noexcept { return m_bytes.empty(); }
    bool operator==(const SecretString& other) const noexcept { return view() == other.view(); }

  private:
    std::vector<char, WipingAllocator<char>> m_bytes;
};

// Wipes and releases a secret now rather than at the end of its scope.
void wipe_secret_string(SecretString&& secret) noexcept;
void wipe_secret_bytes(SecretBytes&& secret) noexcept;

// Zeroes an ordinary std::string's whole buffer (contents and spare capacity) and empties it,
// for the few places a library hands a secret back in one.
void wipe_std_string(std::string& text) noexcept;

} // namespace pellora
