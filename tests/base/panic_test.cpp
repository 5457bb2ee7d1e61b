/*
 * Checks what panic() does with and without a PanicBoundary in scope, and how an escaped exception
 * is turned into a failure text. The fixture installs a handler that appends each payload to a
 * global list, so a test can compare which reports were made and in what order.
 */
#include "base/panic.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace pellora {
namespace {

std::vector<std::string> g_reports;
void record(const PanicInfo& info) {
    // A thrown value that carries no text, such as the int below, arrives without a payload.
    g_reports.emplace_back(info.payload.value_or("<none>"));
}

class PanicTest : public testing::Test {
  protected:
    void SetUp() override {
        g_reports.clear();
        set_panic_handler(&record);
    }
    void TearDown() override { set_panic_handler(nullptr); }
};

TEST_F(PanicTest, InsideABoundaryThePanicIsReportedAndUnwinds) {
    PanicBoundary boundary;
    EXPECT_THROW(panic("broken invariant"), PanicUnwind);
    EXPECT_EQ(g_reports, std::vector<std::string>{"broken invariant"});
}

TEST_F(PanicTest, EscapedExceptionsBecomeTheFailureText) {
    auto capture = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return describe_escaped_exception(std::current_exception());
        }
        return std::string("nothing thrown");
    };
    {
        PanicBoundary boundary;
        EXPECT_EQ(capture([] { panic("first"); }), "task panicked");
    }
    EXPECT_EQ(capture([] { throw std::runtime_error("second"); }), "task panicked");
    EXPECT_EQ(capture([] { throw 42; }), "task panicked");
    // A panic is reported once; other escapes are reported when they are described.
    EXPECT_EQ(g_reports, (std::vector<std::string>{"first", "second", "<none>"}));
}

TEST(PanicDeathTest, WithoutABoundaryThePanicEndsTheProcess) {
    // EXPECT_EXIT runs the panic in a child process and matches the message against its stderr.
    EXPECT_EXIT(panic("fatal here"), testing::ExitedWithCode(101), "fatal here");
}

} // namespace
} // namespace pellora
