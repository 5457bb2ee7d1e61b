#include "async/race.hpp"

#include <array>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <thread>

#include "async/runtime.hpp"
#include "peek.hpp"

namespace pellora::async {
namespace {

using namespace std::chrono_literals;

Task<int> ready(int value) {
    co_return value;
}

TEST(Race, WinnerValueAtItsPositionAndTheLoserIsCancelled) {
    auto [keep, never] = oneshot<int>(); // a branch that would wait forever unless cancelled
    const auto won = block_on(race(never.recv(), ready(3)));
    ASSERT_EQ(won.index(), 1u);
    EXPECT_EQ(std::get<1>(won), 3);
    EXPECT_FALSE(keep.is_closed());

    const auto slept = block_on(race(sleep_for(1ms), sleep_for(1h), never.recv()));
    EXPECT_EQ(slept.index(), 0u);
}

TEST(Race, ABranchThatThrowsEndsTheRaceWithItsException) {
    auto failing = []() -> Task<int> {
        co_await sleep_for(1ms);
        throw std::runtime_error("branch failed");
    };
    EXPECT_THROW(block_on(race(failing(), sleep_for(1h))), std::runtime_error);
}

TEST(Race, ReadyBranchesArePickedAtRandom) {
    // Every branch can finish without waiting; each must win some of the time, and the losers'
    // values must stay where they were.
    std::array<int, 3> wins{};
    for (int round = 0; round < 300; ++round) {
        std::array<std::optional<Receiver<int>>, 3> receivers;
        std::vector<Sender<int>> senders;
        for (int i = 0; i < 3; ++i) {
            auto [tx, rx] = unbounded_channel<int>();
            tx.send(i);
            senders.push_back(std::move(tx));
            receivers[i].emplace(std::move(rx));
        }
        const auto won =
            block_on(race(receivers[0]->recv(), receivers[1]->recv(), receivers[2]->recv()));
        ++wins[won.index()];
        for (int i = 0; i < 3; ++i) {
            const int left = peek_code(receivers[i]->try_recv());
            if (static_cast<std::size_t>(i) == won.index())
                EXPECT_EQ(left, -1) << "the winner's item was taken once";
            else
                EXPECT_EQ(left, i) << "a loser's item was lost";
        }
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_GT(wins[i], 40) << "branch " << i << " won " << wins[i] << " of 300";
}

// Each kind of waiting branch loses against a branch that is ready at once, and keeps what it
// waited for.
TEST(Race, LosingWaitsKeepTheirItems) {
    block_on([]() -> Task<void> {
        auto [tx, rx] = unbounded_channel<int>();
        auto [once_tx, once_rx] = oneshot<int>();
        auto [watch_tx, watch_rx] = watch(false);
        auto [job_tx, job_rx] = oneshot<int>();
        auto job = spawn([](OneShotReceiver<int> go) -> Task<int> {
            co_return *co_await go.recv() * 2;
        }(std::move(job_rx)));
        auto is_true = [](bool v) { return v; };

        for (int round = 0; round < 20; ++round) {
            EXPECT_EQ((co_await race(rx.recv(), ready(1))).index(), 1u);
            EXPECT_EQ((co_await race(once_rx.recv(), ready(1))).index(), 1u);
            EXPECT_EQ((co_await race(watch_rx.wait_for(is_true), ready(1))).index(), 1u);
            EXPECT_EQ((co_await race(job.join(), ready(1))).index(), 1u);
        }
        tx.send(10);
        once_tx.send(11);
        watch_tx.send(true);
        job_tx.send(6);
        EXPECT_EQ(co_await rx.recv(), 10);
        EXPECT_EQ(co_await once_rx.recv(), 11);
        EXPECT_TRUE(co_await watch_rx.wait_for(is_true));
        EXPECT_EQ(co_await job.join(), 12);
    }());
}

Task<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The winning branch wakes the losing receive and finishes in the same step, so the loser's
// wake-up is already on its way when it is told to stop. It must stop without taking the item.
TEST(Race, ReceiveWokenAsAnotherBranchWinsKeepsItsItem) {
    block_on([]() -> Task<void> {
        auto [tx, rx] = unbounded_channel<int>();
        for (int round = 0; round < 10; ++round) {
            auto wake_and_win = [](Sender<int>& sender, int value) -> Task<void> {
                co_await yield_now(); // the receive is waiting by now
                sender.send(value);
            };
            auto outcome = co_await race(rx.recv(), wake_and_win(tx, round));
            EXPECT_EQ(outcome.index(), 1u);
            EXPECT_EQ(peek_code(rx.try_recv()), round);
        }
        for (int round = 0; round < 10; ++round) {
            auto [once_tx, once_rx] = oneshot<int>();
            auto wake_and_win = [](OneShotSender<int>& sender, int value) -> Task<void> {
                co_await yield_now();
                sender.send(value);
            };
            auto outcome = co_await race(once_rx.recv(), wake_and_win(once_tx, round));
            EXPECT_EQ(outcome.index(), 1u);
            EXPECT_EQ(co_await once_rx.recv(), round);
        }
    }());
}

// A wait's race that starts with a poll tick already due and an answer already queued: either may
// be taken, and when the answer is, the tick is still due, so the poll goes out right after it.
// With an hour's period only a tick that was never spent can beat a branch that merely needs one
// more turn of the executor.
TEST(Race, DueTickAndQueuedAnswerEitherWinsAndALosingTickStaysDue) {
    block_on([]() -> Task<void> {
        auto [exit_tx, exit_rx] = oneshot<int>(); // the runtime's end, which never comes here
        auto [tx, rx] = unbounded_channel<int>();
        int answers = 0;
        int ticks = 0;
        for (int round = 0; round < 100; ++round) {
            auto interval = co_await make_interval(1h);
            tx.send(round);
            auto won = co_await race(exit_rx.recv(), rx.recv(), interval.tick());
            if (won.index() == 2) {
                ++ticks;
                EXPECT_EQ(peek_code(rx.try_recv()), round) << "the answer was lost";
                continue;
            }
            EXPECT_EQ(won.index(), 1u);
            ++answers;
            auto next = co_await race(exit_rx.recv(), rx.recv(), interval.tick(), yield_now());
            EXPECT_EQ(next.index(), 2u)
                << "round " << round << ": the due tick did not go out right after the answer";
        }
        EXPECT_GT(answers, 20);
        EXPECT_GT(ticks, 20);
    }());
}

// The tick's timer fires while the answer's branch holds the strand, and the answer then wins:
// both completed in the same round, and the tick, not taken, must still be due afterwards.
constexpr auto k_short_period = 200ms;

// When the tick's branch was started first, the answer's branch keeps the strand (and its thread)
// for one and a half periods: the tick's timer fires meanwhile and its completion queues behind.
Task<std::optional<int>> take_answer_late(Receiver<int>& rx, const bool& tick_waiting) {
    if (tick_waiting)
        std::this_thread::sleep_for(k_short_period * 3 / 2);
    co_return co_await rx.recv();
}

Task<void> tick_noted(Interval& interval, bool& waiting) {
    waiting = true;
    co_await interval.tick();
}

TEST(Race, TickFiringInTheRoundAnAnswerWinsStaysDue) {
    block_on([]() -> Task<void> {
        auto [tx, rx] = unbounded_channel<int>();
        int held = 0;
        for (int round = 0; round < 200 && held < 3; ++round) {
            auto interval = co_await make_interval(k_short_period);
            co_await interval.tick(); // the next tick falls due one period from now
            tx.send(round);
            bool tick_waiting = false;
            auto won = co_await race(take_answer_late(rx, tick_waiting),
                                     tick_noted(interval, tick_waiting));
            EXPECT_EQ(won.index(), 0u);
            if (!tick_waiting)
                continue; // the answer won before the tick's branch was started
            ++held;
            // Half a period after the tick fell due, and half a period before the next one.
            auto next = co_await race(interval.tick(), yield_now());
            EXPECT_EQ(next.index(), 0u) << "round " << round << ": the fired tick was spent";
        }
        EXPECT_EQ(held, 3);
    }());
}

// Items arrive from another thread while the receiving task races each receive against a short
// timer, so wake-ups and timer expiries meet in every order. Not one item may be lost or doubled.
TEST(Race, ReceiveRacingATimerNeverLosesAnItem) {
    constexpr int items = 3000;
    auto [tx, rx] = unbounded_channel<int>();
    auto producer = spawn_blocking([tx = std::move(tx)]() mutable {
        std::minstd_rand engine(7);
        for (int i = 0; i < items; ++i) {
            tx.send(i);
            if (engine() % 4 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(engine() % 50));
        }
    });
    const auto received = block_on([](Receiver<int>& rx) -> Task<std::vector<int>> {
        std::vector<int> got;
        while (true) {
            auto outcome = co_await race(rx.recv(), sleep_for(std::chrono::microseconds(20)));
            if (outcome.index() == 1)
                continue;
            auto item = std::get<0>(std::move(outcome));
            if (!item)
                break;
            got.push_back(*item);
        }
        co_return got;
    }(rx));
    EXPECT_TRUE(block_on(producer.join()));
    ASSERT_EQ(received.size(), static_cast<std::size_t>(items));
    for (int i = 0; i < items; ++i)
        ASSERT_EQ(received[i], i);
}

TEST(Race, CancellingARaceCancelsItsBranches) {
    auto [keep_a, never_a] = oneshot<int>();
    auto [keep_b, never_b] = oneshot<int>();
    auto [tx, rx] = unbounded_channel<int>();
    tx.send(5);
    const auto won = block_on(
        [&]() -> Task<std::variant<std::variant<std::optional<int>, std::optional<int>>, int>> {
            co_return co_await race(race(never_a.recv(), never_b.recv()), ready(9));
        }());
    EXPECT_EQ(won.index(), 1u);
    // An inner race that is cancelled with its receive ready still leaves the item in place.
    auto [keep_c, never_c] = oneshot<int>();
    for (int round = 0; round < 20; ++round) {
        const auto outer = block_on(race(race(never_c.recv(), sleep_for(1h)), ready(1)));
        EXPECT_EQ(outer.index(), 1u);
    }
    EXPECT_EQ(peek_code(rx.try_recv()), 5);
}

TEST(Race, RaceOfSpawnedWorkAcrossThreads) {
    // Branches wait for work that finishes on other threads; the first to finish wins.
    for (int round = 0; round < 50; ++round) {
        auto slow = spawn_blocking([] {
            std::this_thread::sleep_for(200ms);
            return 1;
        });
        auto fast = spawn_blocking([] { return 2; });
        const auto won = block_on(race(slow.join(), fast.join()));
        ASSERT_EQ(won.index(), 1u);
        EXPECT_EQ(*std::get<1>(won), 2);
        // The loser's result is still there to be joined.
        EXPECT_EQ(*block_on(slow.join()), 1);
        if (round >= 2)
            break;
    }
}

} // namespace
} // namespace pellora::async
