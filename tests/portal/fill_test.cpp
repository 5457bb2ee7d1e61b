// A fill's handle and its finish time, the guard of an abandoned fill, and the pruning of
// finished fills, with a clock the tests move by hand.
#include "portal/fill.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace pellora::portal {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A clock that stands still until a test moves it.
struct ManualClock {
    // The time point is shared, so clocks already handed out follow later changes. Starting 1000
    // hours after the epoch leaves room to move it backwards.
    std::shared_ptr<steady_clock::time_point> now =
        std::make_shared<steady_clock::time_point>(steady_clock::time_point() + 1000h);
    FillClock clock() const {
        return [now = now] { return *now; };
    }
    // Can be const because it changes the shared time point and not the pointer. A negative
    // duration moves the clock back.
    void advance(steady_clock::duration by) const { *now += by; }
};

Tokens tokens(std::string_view lumero = "L", std::string_view travik = "T") {
    return Tokens{SecretString(lumero), SecretString(travik)};
}

// A new fill is in the starting state, with no finish time and no page PDF. Tokens are replaced as
// a pair.
TEST(FillHandle, StartsWithTheGivenTokensAndNothingElse) {
    FillHandle fill(tokens("lumero-1", "travik-1"));
    EXPECT_EQ(fill.fill_status(), FillStatus(status::Starting{}));
    EXPECT_EQ(fill.fill_tokens().lumero.view(), "lumero-1");
    EXPECT_EQ(fill.fill_tokens().travik.view(), "travik-1");
    EXPECT_FALSE(fill.fill_finished_elapsed());
    EXPECT_FALSE(fill.page_pdf());

    fill.set_fill_tokens(tokens("lumero-2", "travik-2"));
    EXPECT_EQ(fill.fill_tokens().lumero.view(), "lumero-2");
    EXPECT_EQ(fill.fill_tokens().travik.view(), "travik-2");
    fill.set_page_pdf(PagePdf{"/tmp/x.pdf", 2});
    EXPECT_EQ(fill.page_pdf(), (PagePdf{"/tmp/x.pdf", 2}));
}

TEST(FillHandle, FinishTimeFollowsTheFirstFinishedStatus) {
    ManualClock clock;
    FillHandle fill(tokens(), clock.clock());

    fill.set_fill_status(status::NeedsCode{});
    EXPECT_FALSE(fill.fill_finished_elapsed()) << "unfinished: no finish time";

    // The finish time is fixed here. The change to Cancelled 10 s later does not move it, so
    // another 5 s on the elapsed time is 15 s and not 5 s.
    fill.set_fill_status(status::Failed{});
    clock.advance(10s);
    ASSERT_TRUE(fill.fill_finished_elapsed());
    EXPECT_EQ(*fill.fill_finished_elapsed(), 10s);

    // From one finished status to another: the first finish time stays.
    fill.set_fill_status(status::Cancelled{});
    clock.advance(5s);
    EXPECT_EQ(fill.fill_status(), FillStatus(status::Cancelled{}));
    EXPECT_EQ(*fill.fill_finished_elapsed(), 15s);

    // Unfinished again: cleared; finished once more: a new finish time.
    fill.set_fill_status(status::CreateUnconfirmed{});
    // CreateUnconfirmed still counts as finished; going back to Starting is what clears the time.
    // The later Done then begins from zero and gives 1 s, not the 16 s since the first failure.
    fill.set_fill_status(status::Starting{});
    EXPECT_FALSE(fill.fill_finished_elapsed());
    fill.set_fill_status(status::Done{});
    clock.advance(1s);
    EXPECT_EQ(*fill.fill_finished_elapsed(), 1s);
}

TEST(FillHandle, ElapsedIsNeverNegative) {
    ManualClock clock;
    FillHandle fill(tokens(), clock.clock());
    fill.set_fill_status(status::Done{});
    // With the clock 3 s before the finish time, the plain difference would be -3 s; the result is
    // held at zero.
    clock.advance(-3s);
    EXPECT_EQ(*fill.fill_finished_elapsed(), steady_clock::duration::zero());
}

// Runs the guard's release against several statuses. Unfinished ones turn into Cancelled, while
// finished ones keep their exact value, the failure reason included. CreateNeedsConfirmation
// belongs to the finished group despite its name.
TEST(FillGuard, MarksOnlyAnUnfinishedFillCancelled) {
    const struct {
        FillStatus at_release;
        FillStatus after;
    } cases[] = {
        {status::Starting{}, status::Cancelled{}},
        {status::NeedsCode{CodePhase::passcode, std::nullopt, true, false}, status::Cancelled{}},
        {status::Review{}, status::Cancelled{}},
        {status::Done{}, status::Done{}},
        {status::Failed{FillFailure{FailureReason::lost}},
         status::Failed{FillFailure{FailureReason::lost}}},
        {status::CreateNeedsConfirmation{}, status::CreateNeedsConfirmation{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(state_word(c.at_release)));
        ManualClock clock;
        auto fill = std::make_shared<FillHandle>(tokens(), clock.clock());
        {
            // The inner block decides when the guard is destroyed, which is the moment an
            // unfinished fill is marked.
            FillGuard guard(fill);
            fill->set_fill_status(c.at_release);
            // These 2 s pass before the release and 1 s more after it. A status that was already
            // finished therefore shows 3 s, and one cancelled by the guard shows 1 s.
            clock.advance(2s);
        }
        EXPECT_EQ(fill->fill_status(), c.after);
        clock.advance(1s);
        ASSERT_TRUE(fill->fill_finished_elapsed()) << "a released fill is finished";
        // A status finished before the release keeps its own finish time.
        EXPECT_EQ(*fill->fill_finished_elapsed(), is_finished(c.at_release) ? 3s : 1s);
    }
}

// A fill task discarded while it waits, the way the worker pool discards tasks when it shuts
// down: its coroutine frame is destroyed with the executor.
TEST(FillGuard, ATaskDroppedWhileWaitingLeavesCancelled) {
    auto fill = std::make_shared<FillHandle>(tokens());
    {
        // The order of destruction matters at the end of this block. The timer goes first and its
        // wait is cancelled, but the context is not run again, so the coroutine does not resume.
        // Destroying the context then frees the suspended frame, and with it the guard inside.
        asio::io_context context;
        asio::steady_timer never(context, std::chrono::hours(24));
        // The fill is passed as a parameter and not captured, so the coroutine frame owns its own
        // reference for as long as it exists.
        auto task = [](std::shared_ptr<FillHandle> fill,
                       asio::steady_timer& timer) -> async::Task<void> {
            FillGuard guard(fill);
            fill->set_fill_status(
                status::NeedsCode{CodePhase::passcode, std::nullopt, true, false});
            co_await timer.async_wait(asio::use_awaitable);
            fill->set_fill_status(status::Done{});
        };
        asio::co_spawn(context, task(fill, never), asio::detached);
        // Runs the task up to its timer wait and returns without blocking for the 24 hours. The
        // status check confirms that the guard is in place before the context is torn down.
        context.poll();
        EXPECT_EQ(state_word(fill->fill_status()), "needs_code");
    }
    // Cancelled and not Done shows that the line after the wait was not reached and that the guard
    // alone set the final status.
    EXPECT_EQ(fill->fill_status(), FillStatus(status::Cancelled{}));
    EXPECT_TRUE(fill->fill_finished_elapsed());
}

// --- pruning --------------------------------------------------------------------------------

class Pruning : public testing::Test {
  protected:
    // Adds a fill under the handle; a finished status is set at the clock's current time.
    std::shared_ptr<FillHandle> add(const std::string& handle, FillStatus status) {
        // All fills share the fixture's clock, so one advance ages every fill added so far.
        auto fill = std::make_shared<FillHandle>(tokens(), clock.clock());
        fill->set_fill_status(std::move(status));
        auto [sender, receiver] = async::unbounded_channel<Answer>();
        // Keeping the receiver holds the channel's receiving end open, which lets a test see the
        // closing once the entry is removed.
        receivers.push_back(std::move(receiver));
        fills.emplace(handle, FillEntry{"app", "task-" + handle, fill, std::move(sender)});
        return fill;
    }
    // A sorted set compares by content, whatever order the map keeps its entries in.
    std::set<std::string> handles() const {
        std::set<std::string> out;
        for (const auto& [handle, entry] : fills)
            out.insert(handle);
        return out;
    }

    ManualClock clock;
    FillMap fills;
    std::vector<async::Receiver<Answer>> receivers;
};

// The limit is exclusive and is not rounded: 59999 ms is kept, exactly 60 s is removed.
TEST_F(Pruning, TheSixtySecondBoundary) {
    const struct {
        steady_clock::duration age;
        bool kept;
    } cases[] = {
        {0s, true}, {59s, true}, {59900ms, true}, {59999ms, true}, {60s, false}, {61s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count());
        // The handle "f" is reused in every row. emplace does nothing when the key exists, so a
        // kept entry from the previous row would otherwise stand in for the new one.
        fills.clear();
        add("f", status::Done{});
        clock.advance(c.age);
        prune_fills(fills);
        EXPECT_EQ(fills.contains("f"), c.kept);
    }
}

TEST_F(Pruning, TheClosingOfAnEntrysChannelReachesTheFillTask) {
    add("f", status::Cancelled{});
    clock.advance(60s);
    prune_fills(fills);
    ASSERT_TRUE(fills.empty());
    // An outer value with an empty inner one means closed, as opposed to open with nothing
    // waiting. This is how a fill task can notice that its entry is gone.
    auto closed = receivers.back().try_recv();
    ASSERT_TRUE(closed) << "the channel is closed once its entry is gone";
    EXPECT_FALSE(*closed);
}

// All ages stay at 20 s or less, far below the 60 s limit, so only the cap of 16 can remove
// anything. With 20 fills, numbers 0 to 3 are dropped and 4 to 19 stay; with 16, all stay.
TEST_F(Pruning, KeepsTheSixteenMostRecentlyFinished) {
    for (const int count : {16, 17, 20}) {
        SCOPED_TRACE(count);
        fills.clear();
        // Fill i finished (count - i) seconds before the prune: fill 0 is the oldest.
        for (int i = 0; i < count; ++i) {
            add("f" + std::to_string(100 + i), status::Done{});
            clock.advance(1s);
        }
        prune_fills(fills);
        std::set<std::string> expected;
        for (int i = std::max(0, count - 16); i < count; ++i)
            expected.insert("f" + std::to_string(100 + i));
        EXPECT_EQ(handles(), expected);
    }
}

TEST_F(Pruning, UnfinishedFillsAreNeverRemoved) {
    // Old unfinished fills, more than the cap, between old and recent finished ones.
    for (int i = 0; i < 20; ++i)
        add("u" + std::to_string(i), i % 2 ? FillStatus(status::NeedsCode{}) : status::Filling{});
    // This one is over an hour old at the prune and falls to the age limit. The 20 unfinished
    // fills above are just as old and must survive.
    add("old-done", status::Done{});
    clock.advance(3600s);
    // The 18 failed fills end up between 18 s and 1 s old, so only the cap applies to them: d0 and
    // d1 go, d2 to d17 stay. That 16 remain beside 20 unfinished fills shows that unfinished ones
    // do not count towards the cap.
    for (int i = 0; i < 18; ++i) {
        add("d" + std::to_string(i), status::Failed{});
        clock.advance(1s);
    }
    prune_fills(fills);
    std::set<std::string> expected;
    for (int i = 0; i < 20; ++i)
        expected.insert("u" + std::to_string(i));
    for (int i = 2; i < 18; ++i)
        expected.insert("d" + std::to_string(i));
    EXPECT_EQ(handles(), expected);
}

// Sixteen fills finish at the same instant and one finishes 30 s later, making 17. One of the tied
// fills has to go, but which one is left open, so the test checks only the number kept and that
// the newest survived.
TEST_F(Pruning, TiesAmongTheOldestDropOneOfThem) {
    for (int i = 0; i < 16; ++i)
        add("old" + std::to_string(i), status::Done{});
    clock.advance(30s);
    add("new", status::Done{});
    prune_fills(fills);
    EXPECT_EQ(fills.size(), 16u);
    EXPECT_TRUE(fills.contains("new"));
}

} // namespace
} // namespace pellora::portal
