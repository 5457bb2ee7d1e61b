// Looks for plain copies of secrets in released memory. Every C++ allocation of this program
// goes through the operators below, which forward to malloc and free; while a scan is armed,
// each block about to be freed is searched, over its whole usable size, for the known secret
// texts. A block that holds one is a copy that no wiping reached.
//
// The secrets are only ever written into wiping buffers or read from literals, so that no
// earlier free can leave them behind in a block that the scanned code then reuses.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/sync.hpp"
#include "portal/services/calls.hpp"
#include "portal/status.hpp"
#include "travik/protocol.hpp"

namespace {

constexpr std::size_t k_max_texts = 4;

struct ScanState {
    std::atomic<bool> armed{false};
    std::string_view texts[k_max_texts];
    std::size_t count = 0;
    std::atomic<int> found{0};
};
ScanState g_scan;

void inspect(void* block) noexcept {
    if (!block || !g_scan.armed.load(std::memory_order_acquire))
        return;
    const std::size_t size = malloc_usable_size(block);
    for (std::size_t i = 0; i < g_scan.count; ++i) {
        const std::string_view text = g_scan.texts[i];
        if (memmem(block, size, text.data(), text.size())) {
            g_scan.found.fetch_add(1);
            return;
        }
    }
}

void* allocate(std::size_t size) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate(std::size_t size, std::align_val_t alignment) noexcept {
    void* block = nullptr;
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    return posix_memalign(&block, align, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

void* allocated(void* block) {
    if (!block)
        throw std::bad_alloc();
    return block;
}

// Not inlined: inside the replaced operators, GCC would take the free of a block from operator
// new for a mismatch.
[[gnu::noinline]] void release(void* block) noexcept {
    inspect(block);
    std::free(block);
}

} // namespace

void* operator new(std::size_t size) {
    return allocated(allocate(size));
}
void* operator new[](std::size_t size) {
    return allocated(allocate(size));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return allocated(allocate(size, align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocated(allocate(size, align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, align);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}

namespace pellora::portal {
namespace {

using nlohmann::json;

// Arms the scan for the given texts (kept as views: they must be literals) until `stop`.
class FreedMemoryScan {
  public:
    explicit FreedMemoryScan(std::initializer_list<std::string_view> texts) {
        g_scan.count = 0;
        for (const std::string_view text : texts)
            g_scan.texts[g_scan.count++] = text;
        g_scan.found.store(0);
        g_scan.armed.store(true, std::memory_order_release);
    }
    ~FreedMemoryScan() { stop(); }
    FreedMemoryScan(const FreedMemoryScan&) = delete;
    FreedMemoryScan& operator=(const FreedMemoryScan&) = delete;

    // How many freed blocks held one of the texts.
    int stop() {
        g_scan.armed.store(false, std::memory_order_release);
        return g_scan.found.load();
    }
};

// Longer than any in-place string buffer, so every copy of them needs a heap block.
constexpr std::string_view k_username = "portal-user-3f9a61c2d7e4";
constexpr std::string_view k_password = "portal-pass-b04c7d9e15a8";

SecretBytes body_of(std::initializer_list<std::string_view> pieces) {
    SecretBytes body;
    for (const std::string_view piece : pieces)
        body.insert(body.end(), piece.begin(), piece.end());
    return body;
}

// Keeps the compiler from eliding an allocation whose contents nobody reads.
void keep(const void* data) {
    asm volatile("" : : "g"(data) : "memory");
}

TEST(FreedMemoryScan, SeesAPlainCopyAndNoWipedOne) {
    constexpr std::string_view control = "control-text-that-no-other-test-uses";
    FreedMemoryScan scan{control};
    {
        SecretString wiped(control);
        keep(wiped.data());
    }
    EXPECT_EQ(g_scan.found.load(), 0) << "a wiped string left its text";
    {
        std::string plain(control);
        keep(plain.data());
    }
    EXPECT_EQ(scan.stop(), 1) << "the scan missed a plain copy";
}

// A release reply read whole, refused as a duplicate, or cut short inside the password: the
// reader keeps no plain copy of the login, and an error carries none of the reply.
TEST(ReleasedLogin, ReadingTheReplyLeavesNoPlainCopy) {
    const struct {
        const char* name;
        SecretBytes body;
        bool readable;
    } cases[] = {
        {"a full reply",
         body_of({R"({"released_at":"2024-06-01T10:00:00Z","policy":{"rotate":false,)"
                  R"("hints":["a","b"]},"username":")",
                  k_username, R"(","password":")", k_password, R"("})"}),
         true},
        {"the array form", body_of({R"([")", k_username, R"(",")", k_password, R"("])"}), true},
        {"a password given twice",
         body_of({R"({"username":")", k_username, R"(","password":")", k_password,
                  R"(","password":")", k_password, R"("})"}),
         false},
        {"cut short inside the password",
         body_of({R"({"username":")", k_username, R"(","password":")", k_password}), false},
        {"something after the value",
         body_of({R"({"username":")", k_username, R"(","password":")", k_password, R"("} x)"}),
         false},
    };
    for (const auto& c : cases) {
        bool read = false;
        bool texts_match = false;
        FreedMemoryScan scan{k_username, k_password};
        {
            auto released = read_released(c.body);
            read = released.has_value();
            texts_match = released && released->username.view() == k_username &&
                          released->password.view() == k_password;
        }
        const int found = scan.stop();
        EXPECT_EQ(read, c.readable) << c.name;
        EXPECT_EQ(texts_match, c.readable) << c.name;
        EXPECT_EQ(found, 0) << c.name << ": freed blocks held the login";
    }
}

// The text of a code answer on its way from the command's argument reader to the task_resume
// line. The page's payload is the bridge's own value and is built before the scan starts.
// The answer to a security question travels as a code, and can be long.
TEST(CodeAnswer, ReachesTheResumeLineWithoutPlainCopies) {
    constexpr std::string_view code = "blue-heron-over-the-marsh-1987";
    const json payload = {{"kind", "code"}, {"value", code}};
    bool line_has_code = false;
    FreedMemoryScan scan{code};
    {
        auto [sender, receiver] = async::unbounded_channel<Answer>();
        auto read = read_answer(payload);
        if (read)
            sender.send(std::move(*read));
        auto received = async::block_on(receiver.recv());
        if (received) {
            auto* answer = std::get_if<answer::Code>(&*received);
            // As the code wait builds the command.
            travik::TaskResumeWithSecrets resume{"task-1", {}};
            if (answer)
                resume.secrets.overrides.emplace_back("fact:otp", std::move(answer->value));
            const auto line = travik::build_request_line("pellora-0123456789abcdef",
                                                         SecretString("runtime-token"),
                                                         travik::HostCommand(std::move(resume)));
            line_has_code = line && line->view().find(code) != std::string_view::npos;
        }
    }
    const int found = scan.stop();
    EXPECT_TRUE(line_has_code);
    EXPECT_EQ(found, 0) << "freed blocks held the code";
}

} // namespace
} // namespace pellora::portal
