/*
 * Checks the primitives through which tasks wait for each other: a mutex, an unbounded channel, a
 * one-shot channel, a watched value and a notifier. Beside the plain path, the tests look at what
 * one end sees when the other is dropped, replaced or cancelled. An end is dropped by moving it
 * into a local named gone whose scope closes at once. Some senders are moved into blocking jobs,
 * so that wake-ups also come from another thread.
 */
#include "async/sync.hpp"

#include <gtest/gtest.h>
#include <memory>

#include "async/race.hpp"
#include "async/runtime.hpp"
#include "peek.hpp"

namespace pellora::async {
namespace {

using namespace std::chrono_literals;

// Suspends the task and lets every other ready handler run before it goes on.
Task<void> yield_now() {
    // Posting to the task's own executor queues its resumption behind the handlers that are
    // already waiting there.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
    AsyncMutex mutex;
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    // The lock is not recursive: a second attempt fails even on the thread that holds it.
    EXPECT_FALSE(mutex.try_lock());
    // The guard itself lives until the end of the test, so the lock has to be released explicitly
    // before the next attempt.
    guard->unlock();
    auto again = mutex.try_lock();
    EXPECT_TRUE(again);
}

TEST(AsyncMutex, LockWaitsForTheHolderAndExcludesOthers) {
    AsyncMutex mutex;
    int counter = 0; // deliberately not atomic: the mutex alone guards it
    constexpr int tasks = 8, rounds = 50;
    // The tasks use the mutex and the counter by reference, so all of them are joined before those
    // two go out of scope.
    std::vector<JoinHandle<void>> handles;
    for (int t = 0; t < tasks; ++t)
        handles.push_back(spawn([](AsyncMutex& m, int& c) -> Task<void> {
            for (int r = 0; r < rounds; ++r) {
                auto guard = co_await m.lock();
                // The read and the write are split by a suspension on purpose. If another task got
                // in between, both would write the same value, and the total would fall short of 8
                // * 50 = 400.
                const int seen = c;
                co_await yield_now(); // others run while the lock is held
                c = seen + 1;
            }
        }(mutex, counter)));
    for (auto& handle : handles)
        EXPECT_TRUE(block_on(handle.join()));
    EXPECT_EQ(counter, tasks * rounds);
}

TEST(AsyncMutex, CancelledLockDoesNotKeepTheLock) {
    AsyncMutex mutex;
    block_on([](AsyncMutex& m) -> Task<void> {
        // Held by this very task, so the lock() in the race cannot finish and the sleep wins with
        // index 1.
        auto held = m.try_lock();
        auto outcome = co_await race(m.lock(), sleep_for(2ms));
        EXPECT_EQ(outcome.index(), 1u);
        held->unlock();
        // Succeeds only if the cancelled waiter has left the queue; an unlock that handed the lock
        // to it would leave the mutex held by nobody who could release it.
        EXPECT_TRUE(m.try_lock());
    }(mutex));
}

TEST(UnboundedChannel, ReceiverSeesEveryQueuedItemThenTheClose) {
    // With a move-only item type, a channel that copied its items would not compile.
    auto [sender, receiver] = unbounded_channel<std::unique_ptr<int>>();
    auto second = sender;
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(sender.send(std::make_unique<int>(i)));
    { auto gone = std::move(sender); }
    EXPECT_TRUE(second.send(std::make_unique<int>(4)));
    { auto gone = std::move(second); } // the last sender closes the channel
    for (int i = 1; i <= 4; ++i) {
        auto item = block_on(receiver.recv());
        // Two checks: that an item came at all, and that the pointer in it is not null.
        ASSERT_TRUE(item && *item) << i;
        EXPECT_EQ(**item, i);
    }
    EXPECT_EQ(block_on(receiver.recv()), std::nullopt);
    // The closed state is permanent: a drained channel answers nullopt again instead of waiting.
    EXPECT_EQ(block_on(receiver.recv()), std::nullopt);
}

TEST(UnboundedChannel, ChannelStaysOpenWhileACopyOfTheSenderLives) {
    auto [sender, receiver] = unbounded_channel<int>();
    auto copy = sender;
    { auto gone = std::move(sender); }
    EXPECT_EQ(peek_code(receiver.try_recv()), -1); // nothing yet, not closed
    copy.send(5);
    EXPECT_EQ(peek_code(receiver.try_recv()), 5);
}

TEST(UnboundedChannel, WaitingReceiverIsWokenFromAnotherThread) {
    auto [sender, receiver] = unbounded_channel<int>();
    // The job owns the only sender. The channel therefore closes when the job's closure is
    // destroyed, and without that the last recv() below would wait forever.
    auto job = spawn_blocking([sender = std::move(sender)]() mutable {
        for (int i = 0; i < 100; ++i)
            sender.send(i);
    });
    block_on([](Receiver<int>& rx) -> Task<void> {
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(co_await rx.recv(), i);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }(receiver));
    EXPECT_TRUE(block_on(job.join()));
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
    // Holds a shared_ptr so that the use count tells how many items are still alive.
    struct Counted {
        std::shared_ptr<int> alive;
    };
    auto [sender, receiver] = unbounded_channel<Counted>();
    auto tracker = std::make_shared<int>(0);
    sender.send(Counted{tracker});
    // One owner is the tracker, the other is the item in the queue.
    EXPECT_EQ(tracker.use_count(), 2);
    { auto gone = std::move(receiver); }
    EXPECT_EQ(tracker.use_count(), 1); // queued items are released with the receiver
    EXPECT_FALSE(sender.send(Counted{tracker}));
}

TEST(UnboundedChannel, ReplacingAReceiverClosesTheOldChannel) {
    auto [old_sender, receiver] = unbounded_channel<int>();
    auto [new_sender, new_receiver] = unbounded_channel<int>();
    // Move assignment releases the channel that the receiver had before, so its sender is refused
    // from here on, while new_sender now delivers through this variable.
    receiver = std::move(new_receiver);
    EXPECT_FALSE(old_sender.send(1));
    EXPECT_TRUE(new_sender.send(2));
    EXPECT_EQ(peek_code(receiver.try_recv()), 2);
}

TEST(OneShot, DeliversTheValueOnce) {
    auto [sender, receiver] = oneshot<std::string>();
    EXPECT_FALSE(sender.is_closed());
    EXPECT_TRUE(sender.send("value"));
    EXPECT_EQ(block_on(receiver.recv()), "value");
    EXPECT_EQ(block_on(receiver.recv()), std::nullopt); // taken; the sender is spent
}

TEST(OneShot, SenderDroppedUnsentWakesTheReceiverWithNothing) {
    auto [sender, receiver] = oneshot<int>();
    // The drop may come before or after recv() starts to wait, and both orders must end in
    // nullopt.
    auto job =
        spawn_blocking([sender = std::move(sender)]() mutable { auto gone = std::move(sender); });
    EXPECT_EQ(block_on(receiver.recv()), std::nullopt);
    EXPECT_TRUE(block_on(job.join()));
}

TEST(OneShot, SendToAGoneReceiverIsRefused) {
    auto [sender, receiver] = oneshot<int>();
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send(1));
}

TEST(OneShot, ReplacingAReceiverClosesTheOldOne) {
    auto [sender, receiver] = oneshot<int>();
    auto [other_sender, other_receiver] = oneshot<int>();
    receiver = std::move(other_receiver);
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(other_sender.is_closed());
}

TEST(Watch, ValueAlreadyTrueIsSeenAtOnce) {
    auto [sender, receiver] = watch(false);
    // The value changes before anyone waits, so wait_for() has to test the current value first and
    // not wait for a next change.
    sender.send(true);
    EXPECT_TRUE(block_on(receiver.wait_for([](bool v) { return v; })));
    EXPECT_TRUE(receiver.get());
    EXPECT_FALSE(receiver.sender_gone());
}

TEST(Watch, WaitEndsWhenTheValueChangesOrTheSenderIsReleased) {
    auto [sender, receiver] = watch(false);
    auto copy = receiver;
    auto waiter = spawn([](WatchReceiver<bool> rx) -> Task<bool> {
        co_return co_await rx.wait_for([](bool v) { return v; });
    }(copy));
    // The sender moves into the job and goes away with it, which the checks after job.join()
    // depend on.
    auto job = spawn_blocking([sender = std::move(sender)]() mutable { sender.send(true); });
    EXPECT_EQ(block_on(waiter.join()), true);
    EXPECT_TRUE(block_on(job.join()));
    // The sender is gone now: a wait for a value that never comes ends at once with false.
    EXPECT_TRUE(receiver.sender_gone());
    EXPECT_FALSE(block_on(receiver.wait_for([](bool v) { return !v; })));
    // A value that holds is still reported as such.
    EXPECT_TRUE(block_on(receiver.wait_for([](bool v) { return v; })));
}

TEST(Watch, ReleasedSenderWakesAWaitingReceiver) {
    auto [sender, receiver] = watch(false);
    auto waiter = spawn([](WatchReceiver<bool> rx) -> Task<bool> {
        co_return co_await rx.wait_for([](bool v) { return v; });
    }(receiver));
    auto job =
        spawn_blocking([sender = std::move(sender)]() mutable { auto gone = std::move(sender); });
    // Compared with false and not merely negated: a failed join is falsy too and would pass as the
    // expected answer.
    EXPECT_EQ(block_on(waiter.join()), false);
    EXPECT_TRUE(block_on(job.join()));
}

TEST(Notifier, NotificationBetweenCheckAndWaitIsNotLost) {
    Notifier notifier;
    // The epoch is read before the notification and handed to wait(). Since notify_all() moves it
    // from seen to seen + 1, the wait finds it changed and has nothing to wait for.
    const auto seen = notifier.epoch();
    notifier.notify_all();
    block_on(notifier.wait(seen)); // completes at once
    EXPECT_EQ(notifier.epoch(), seen + 1);
}

} // namespace
} // namespace pellora::async
