/*
 * Drives the task runtime from the outside: spawned coroutines, blocking jobs, timers and
 * intervals, mostly awaited with block_on from the test thread. Failing work shows up in two
 * places, as an error in the join result and as a call to the panic handler that the fixture
 * installs. That handler only bumps a global counter, so a test reads the counter after it has
 * waited for the work that might report.
 */
#include "async/runtime.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "async/race.hpp"

namespace pellora::async {
namespace {

using namespace std::chrono_literals;

// Atomic because the handler runs on whichever thread the failing task or job was using.
std::atomic<int> g_reports{0};
void counting_handler(const PanicInfo&) {
    ++g_reports;
}

// Panics are counted instead of printed while a test runs.
class RuntimeTest : public testing::Test {
  protected:
    void SetUp() override {
        // The counter is global and outlives each fixture, so it starts again from zero before the
        // handler goes in.
        g_reports = 0;
        set_panic_handler(&counting_handler);
    }
    void TearDown() override { set_panic_handler(nullptr); }
};

TEST_F(RuntimeTest, SpawnedTaskDeliversItsValue) {
    auto handle = spawn([]() -> Task<int> {
        co_await sleep_for(1ms);
        co_return 42;
    }());
    EXPECT_EQ(block_on(handle.join()), 42);

    // A void task has no value to compare; the truth of the join result alone says that it ended
    // normally.
    auto void_handle = spawn([]() -> Task<void> { co_return; }());
    EXPECT_TRUE(block_on(void_handle.join()));
}

TEST_F(RuntimeTest, FailureOfASpawnedTaskReachesTheAwaiter) {
    auto panicking = spawn([]() -> Task<int> {
        co_await sleep_for(1ms);
        panic("invariant broken inside a task");
    }());
    auto throwing = spawn([]() -> Task<void> {
        throw std::runtime_error("escaped");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call that builds the task, before spawn() has anything to run.
        co_return;
    }());
    const auto panicked = block_on(panicking.join());
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error(), "task panicked");
    const auto thrown = block_on(throwing.join());
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "task panicked");
    EXPECT_EQ(g_reports, 2); // each reported once, and the process is still here
}

TEST_F(RuntimeTest, DetachedTaskRunsWithoutAnAwaiterAndItsPanicIsContained) {
    auto [sender, receiver] = oneshot<int>();
    // The sender goes in as a parameter and not as a capture: parameters are moved into the
    // coroutine frame, while captures live in the temporary lambda, which is gone when this
    // statement ends.
    spawn_detached([](OneShotSender<int> done) -> Task<void> {
        co_await sleep_for(1ms);
        done.send(7);
    }(std::move(sender)));
    EXPECT_EQ(block_on(receiver.recv()), 7);

    auto [panic_sender, panic_receiver] = oneshot<int>();
    spawn_detached([](OneShotSender<int> never_sent) -> Task<void> {
        co_await sleep_for(1ms);
        panic("detached task panicked");
        never_sent.send(1);
    }(std::move(panic_sender)));
    // The sender is released as the task unwinds, so the receiver sees it gone.
    EXPECT_EQ(block_on(panic_receiver.recv()), std::nullopt);
    // The report is made before the unwinding that releases the sender, so the count is settled
    // once recv() has returned.
    EXPECT_EQ(g_reports, 1);
}

TEST_F(RuntimeTest, BlockingJobDeliversValueOrFailureText) {
    auto value = spawn_blocking([] { return std::string("from the pool"); });
    auto nothing = spawn_blocking([] {});
    // The explicit int matters: a body that only throws would otherwise be deduced as returning
    // void.
    auto thrown = spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
    auto panicked = spawn_blocking([]() -> int { panic("job panicked"); });
    EXPECT_EQ(block_on(value.join()), "from the pool");
    EXPECT_TRUE(block_on(nothing.join()));
    EXPECT_EQ(block_on(thrown.join()), std::unexpected<std::string>("task panicked"));
    EXPECT_EQ(block_on(panicked.join()), std::unexpected<std::string>("task panicked"));
    EXPECT_EQ(g_reports, 2);
}

TEST_F(RuntimeTest, BlockingJobsRunAtTheSameTime) {
    // Each job waits for all the others; a pool that ran them one by one would never finish.
    constexpr int jobs = 12;
    std::latch all_running(jobs);
    std::vector<JoinHandle<std::thread::id>> handles;
    for (int i = 0; i < jobs; ++i)
        handles.push_back(spawn_blocking([&] {
            all_running.arrive_and_wait();
            return std::this_thread::get_id();
        }));
    std::set<std::thread::id> threads;
    for (auto& handle : handles)
        threads.insert(*block_on(handle.join()));
    // No job gets past the latch until all twelve hold a thread at the same moment, so their ids
    // have to be distinct.
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(jobs));
}

TEST_F(RuntimeTest, JobWhoseSenderIsDroppedIsAFailure) {
    // Builds the handle by hand on a oneshot of JobResult, so that the sending end can be dropped
    // with no job behind it. The error text then differs from the one for a panic.
    auto [sender, receiver] = oneshot<JobResult<int>>();
    JoinHandle<int> handle(std::move(receiver));
    { auto gone = std::move(sender); }
    const auto result = block_on(handle.join());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "task was dropped");
}

TEST_F(RuntimeTest, ShorterSleepFinishesFirst) {
    const auto won = block_on(race(sleep_for(1ms), sleep_for(1h)));
    EXPECT_EQ(won.index(), 0u);
}

TEST_F(RuntimeTest, IntervalFirstTickIsImmediateThenFollowsThePeriod) {
    block_on([]() -> Task<void> {
        auto interval = co_await make_interval(1h);
        // With an hour's period, only an immediate first tick can beat the other branch.
        auto first = co_await race(interval.tick(), sleep_for(1h));
        EXPECT_EQ(first.index(), 0u);
        // The immediate tick is used up and the next is an hour away, so the 5ms sleep wins with
        // index 1.
        auto second = co_await race(interval.tick(), sleep_for(5ms));
        EXPECT_EQ(second.index(), 1u);
    }());
}

TEST_F(RuntimeTest, IntervalCatchesUpMissedTicks) {
    block_on([]() -> Task<void> {
        auto interval = co_await make_interval(1ms);
        co_await interval.tick();
        // At a period of 1ms, 20ms of sleep leaves about twenty ticks due, of which the loop takes
        // five.
        co_await sleep_for(20ms);
        // Ticks that fell due during the sleep are all ready now, well before an hour.
        for (int i = 0; i < 5; ++i) {
            auto tick = co_await race(interval.tick(), sleep_for(1h));
            EXPECT_EQ(tick.index(), 0u);
        }
    }());
}

// block_on has no join result to put a failure in, so the exception comes out with its own type,
// where a spawned task would yield an error text.
TEST_F(RuntimeTest, BlockOnRethrowsWhatEscapedTheTask) {
    EXPECT_THROW(block_on([]() -> Task<int> {
                     throw std::logic_error("escaped to the caller");
                     co_return 0;
                 }()),
                 std::logic_error);
}

} // namespace
} // namespace pellora::async
