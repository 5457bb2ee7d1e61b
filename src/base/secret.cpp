/*
 * Zeroes secret memory before it is released or reused; the allocator's deallocation and the
 * explicit wipe functions all end in secure_zero.
 */
#include "base/secret.hpp"

#include <atomic>
#include <cstring>

namespace pellora {
namespace {
std::atomic<WipeObserver> g_observer{nullptr};
}

void secure_zero(void* data, std::size_t size) noexcept {
    if (size > 0)
        explicit_bzero(data, size);
}

void set_wipe_observer(WipeObserver observer) noexcept {
    g_observer.store(observer);
}

void detail::wipe_before_release(void* data, std::size_t size) noexcept {
    secure_zero(data, size);
    // The observer runs after zeroing, while the memory is still allocated.
    if (auto observer = g_observer.load())
        observer(data, size);
}

void SecretString::clear() noexcept {
    secure_zero(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

void wipe_secret_string(SecretString&& secret) noexcept {
    // Moving into a local makes the allocation end with this function, not with the caller's
    // variable.
    SecretString doomed(std::move(secret));
    doomed.clear();
}

void wipe_secret_bytes(SecretBytes&& secret) noexcept {
    SecretBytes doomed(std::move(secret));
    secure_zero(doomed.data(), doomed.size());
    doomed.clear();
}

void wipe_std_string(std::string& text) noexcept {
    secure_zero(text.data(), text.capacity());
    text.clear();
    text.shrink_to_fit();
    // The text may now sit in the string's internal buffer, so that is zeroed too.
    secure_zero(text.data(), text.capacity());
}

} // namespace pellora
