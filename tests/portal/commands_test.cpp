// The synchronous portal commands against a registry filled by hand.
#include "portal/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "portal_fixture.hpp"

namespace pellora::portal {
namespace {

using namespace std::chrono_literals;
using testing::make_tokens;
using testing::PortalFixture;

// Adds a clock that tests move by hand, so a fill can grow old without the test waiting.
class PortalCommands : public PortalFixture {
  protected:
    // The lambda holds its own reference to the shared time point. Changing *now therefore ages
    // every fill created with this clock, and the clock stays valid for as long as a fill keeps
    // it.
    FillClock manual_clock() {
        return [now = now] { return *now; };
    }
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
};

TEST_F(PortalCommands, StatusReadsTheFillAndItsPagePdf) {
    auto fill = add_fill("00000000000000f1", "app", "task",
                         status::NeedsCode{CodePhase::passcode, std::nullopt, true, false});
    // Passing nullopt for the tokens makes this a pure read; the last expectation of the test
    // confirms that the stored "L0" is still there.
    auto reply = portal_status(*portal, "00000000000000f1", std::nullopt);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), R"({"state":"needs_code","phase":"passcode","question":null,)"
                             R"("can_resend":true,"retry":false,"page_pdf":null})");
    // The page PDF is kept apart from the status, so setting it changes only the page_pdf field of
    // the next reply, from null to an object.
    fill->set_page_pdf(PagePdf{"/x/case.pdf", 2});
    EXPECT_EQ(portal_status(*portal, "00000000000000f1", std::nullopt)->dump(),
              R"({"state":"needs_code","phase":"passcode","question":null,)"
              R"("can_resend":true,"retry":false,"page_pdf":{"path":"/x/case.pdf","pages":2}})");
    EXPECT_EQ(fill->fill_tokens().lumero.view(), "L0") << "no tokens given: unchanged";
}

TEST_F(PortalCommands, StatusStoresGivenTokensOnlyForAKnownFill) {
    auto fill = add_fill("00000000000000f1", "app", "task", status::Filling{});
    // The handle differs from the registered one in its last digit. The poll must fail without its
    // "L9" ending up in the fill that does exist.
    auto unknown = portal_status(*portal, "00000000000000f2", make_tokens("L9", "T9"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown portal fill");
    EXPECT_EQ(fill->fill_tokens().lumero.view(), "L0");

    ASSERT_TRUE(portal_status(*portal, "00000000000000f1", make_tokens("L1", "T1")));
    EXPECT_EQ(fill->fill_tokens().lumero.view(), "L1");
    EXPECT_EQ(fill->fill_tokens().travik.view(), "T1");
}

TEST_F(PortalCommands, PollingAFillFinishedLongAgoPrunesIt) {
    // The finish time is taken from the manual clock. Moving it by 70 s passes the 60 s limit, so
    // the first poll still answers and removes the entry, and the second finds nothing.
    add_fill("00000000000000f1", "app", "task", status::Done{}, manual_clock());
    *now += 70s;
    auto last = portal_status(*portal, "00000000000000f1", std::nullopt);
    ASSERT_TRUE(last) << "the poll that prunes still answers";
    EXPECT_EQ(last->dump(), R"({"state":"done","readback":null,"as_of":null,)"
                            R"("payload_receipt_id":null,"page_pdf":null})");
    auto next = portal_status(*portal, "00000000000000f1", std::nullopt);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "unknown portal fill");
}

TEST_F(PortalCommands, PollingAnUnfinishedFillDoesNotPrune) {
    add_fill("00000000000000f1", "app", "old", status::Done{}, manual_clock());
    // This fill runs on the real clock and is unfinished. Polling it leaves the 70 s old finished
    // one in place, hence two entries afterwards; pruning on a poll depends on the polled fill
    // being finished.
    add_fill("00000000000000f2", "app", "task", status::Filling{});
    *now += 70s;
    ASSERT_TRUE(portal_status(*portal, "00000000000000f2", std::nullopt));
    EXPECT_EQ(registered(), 2u);
}

TEST_F(PortalCommands, AnswersAreQueuedInOrderWhateverTheStatus) {
    add_fill("00000000000000f1", "app", "task", status::NeedsCode{});
    // Finish does not match a fill waiting for a code, yet it is accepted: the command only queues
    // answers, and judging them is left to the receiver.
    ASSERT_TRUE(portal_answer(*portal, "00000000000000f1", answer::Finish{}));
    ASSERT_TRUE(portal_answer(*portal, "00000000000000f1", answer::Code{SecretString("123")}));
    auto& answers = receivers.at("00000000000000f1");
    // try_recv gives a nested optional. The outer one is empty when nothing is waiting, the inner
    // one is empty when the channel is closed, so both are checked before the answer is read.
    auto first = answers.try_recv();
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(std::holds_alternative<answer::Finish>(**first));
    auto second = answers.try_recv();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(std::get<answer::Code>(**second).value.view(), "123");

    auto unknown = portal_answer(*portal, "00000000000000f9", answer::Cancel{});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown portal fill");
}

TEST_F(PortalCommands, AnswersToAFillWhoseTaskEndedAreRefused) {
    add_fill("00000000000000f1", "app", "task", status::Done{});
    // Destroying the receiver closes the channel while the registry entry stays. Sending then
    // fails and is reported with the same text as an unknown handle, although the status can still
    // be polled.
    receivers.erase("00000000000000f1"); // the task released its end
    auto refused = portal_answer(*portal, "00000000000000f1", answer::Cancel{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown portal fill");
    EXPECT_TRUE(portal_status(*portal, "00000000000000f1", std::nullopt))
        << "its status is still readable";
}

// Done and failed fills are left out of the listing, and a fill of one application does not show
// up under another. Each pair holds the task first and the handle second.
TEST_F(PortalCommands, ActiveFillsAreTheUnfinishedOnes) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(portal_active_for(*portal, "app"), Pairs{});
    EXPECT_FALSE(portal_has_active_fills(*portal));

    add_fill("00000000000000f1", "app", "done-task", status::Done{});
    add_fill("00000000000000f2", "app", "failed-task", status::Failed{});
    add_fill("00000000000000f3", "other", "running", status::Review{});
    EXPECT_EQ(portal_active_for(*portal, "app"), Pairs{});
    EXPECT_EQ(portal_active_for(*portal, "APP"), Pairs{});
    EXPECT_EQ(portal_active_for(*portal, "other"), (Pairs{{"running", "00000000000000f3"}}));
    EXPECT_TRUE(portal_has_active_fills(*portal));

    // Finished everywhere.
    add_fill("00000000000000f3", "other", "running", status::Cancelled{});
    // The second add_fill used the same handle, which replaces the registry entry instead of
    // adding one, so no unfinished fill is left.
    EXPECT_EQ(portal_active_for(*portal, "other"), Pairs{});
    EXPECT_FALSE(portal_has_active_fills(*portal));
}

// Both listing commands prune as a side effect. An age of exactly 60 s is already too old, and
// asking for the unrelated application "x" still removes the entry of "app".
TEST_F(PortalCommands, ListingPrunes) {
    add_fill("00000000000000f1", "app", "a", status::Done{}, manual_clock());
    add_fill("00000000000000f2", "app", "b", status::Done{}, manual_clock());
    *now += 60s;
    EXPECT_FALSE(portal_has_active_fills(*portal));
    EXPECT_EQ(registered(), 0u);
    add_fill("00000000000000f3", "app", "c", status::Done{}, manual_clock());
    *now += 60s;
    EXPECT_TRUE(portal_active_for(*portal, "x").empty());
    EXPECT_EQ(registered(), 0u);
}

TEST_F(PortalCommands, AvailableWhenTheRuntimePathIsARegularFile) {
    const auto bin = root / "bin";
    std::filesystem::create_directories(bin);
    const auto runtime = bin / "travik-runtime";
    // Sets nothing but the runtime path, which shows that availability can be decided from that
    // one field.
    auto services_at = [](std::filesystem::path path) {
        PortalServices services;
        services.runtime_path = std::move(path);
        return services;
    };
    EXPECT_FALSE(portal_available(services_at(runtime))) << "missing";
    // Mode 0644 leaves the file without execute permission. The check asks only whether the path
    // leads to a regular file, so this still counts as available.
    pellora::testing::write_file(runtime, "#!/bin/sh\n");
    ::chmod(runtime.c_str(), 0644);
    EXPECT_TRUE(portal_available(services_at(runtime))) << "not executable is still available";
    // Symbolic links are followed: a link to the file counts as the file, and a link to a missing
    // target counts as missing.
    std::filesystem::create_symlink(runtime, bin / "link");
    EXPECT_TRUE(portal_available(services_at(bin / "link")));
    std::filesystem::create_symlink(bin / "nothing", bin / "dangling");
    EXPECT_FALSE(portal_available(services_at(bin / "dangling")));
    EXPECT_FALSE(portal_available(services_at(bin))) << "a directory";
    EXPECT_FALSE(portal_available(services_at("travik-runtime-not-here")));
}

} // namespace
} // namespace pellora::portal
