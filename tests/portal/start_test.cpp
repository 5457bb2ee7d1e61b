// Starting a fill: the page-PDF name rules, the folder of the target, and the one unfinished
// fill that a start joins, is refused by, or creates.
#include "portal/start.hpp"

#include <atomic>
#include <regex>
#include <thread>

#include "async/runtime.hpp"
#include "portal_fixture.hpp"

namespace pellora::portal {
namespace {

using testing::make_tokens;
using testing::PortalFixture;
using testing::RecordingStarter;

// Name cleaning is tested on its own; everything else goes through the portal's start path, with a
// recording starter standing in for the real fill task, so a test can inspect exactly what a task
// would have been handed. Registry entries last for the whole test, so a second start meets
// whatever the first one left. Because no task moves a recorded fill along, a test sets a finished
// status on its handle when the next start must not be blocked. The concurrent test calls the
// registering step directly, where checking for an unfinished fill and adding a new one must act
// as one step.
TEST(PagePdfFileName, NameRules) {
    // Both separators count on every platform, so the name is what follows the last of either:
    // "mixed/dir\case.pdf" gives "case.pdf". Trimming comes after that cut and covers Unicode
    // spaces, while inner spaces stay. A trailing separator leaves an empty name, which is refused
    // rather than replaced by the folder's name. The last row passes its length, 11, to keep the
    // bytes after the NUL: the string ends in ".pdf", yet a C file call would stop at "run.sh".
    const struct {
        std::string requested;
        std::optional<std::string> kept;
    } cases[] = {
        {"case.pdf", "case.pdf"},
        {"dir/sub/case.pdf", "case.pdf"},
        {"dir\\sub\\case.pdf", "case.pdf"},
        {"../case.pdf", "case.pdf"},
        {"..\\..\\case.pdf", "case.pdf"},
        {"mixed/dir\\case.pdf", "case.pdf"},
        {"  case.pdf \t", "case.pdf"},
        {"dir/  spaced name.pdf ", "spaced name.pdf"},
        {"CASE.PDF", "CASE.PDF"},
        {"Case.Pdf", "Case.Pdf"},
        {".pdf", ".pdf"},
        {"\u00a0case.pdf\u3000", "case.pdf"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {" .. ", std::nullopt},
        {"dir/", std::nullopt},
        {"dir\\", std::nullopt},
        {"dir/..", std::nullopt},
        {"case", std::nullopt},
        {"pdf", std::nullopt},
        {"case.pdf.txt", std::nullopt},
        {"case.pdfx", std::nullopt},
        {"case.pdf/", std::nullopt},
        {"case.p df", std::nullopt},
        {"case_pdf", std::nullopt},
        {std::string("run.sh\0.pdf", 11), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        auto name = page_pdf_file_name(c.requested);
        if (c.kept) {
            ASSERT_TRUE(name) << name.error();
            EXPECT_EQ(*name, *c.kept);
        } else {
            // Each refusal has the same text, so a caller cannot tell an empty name from a wrong
            // extension.
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error(), "invalid file name");
        }
    }
}

// The argument order differs from StartOptions, which takes show_browser first; here the page PDF
// leads because it is what the tests vary most.
StartOptions options(std::optional<std::string> page_pdf = std::nullopt,
                     CreateMode create = CreateMode::ask, bool show_browser = false) {
    return StartOptions{show_browser, std::move(page_pdf), create};
}

class PortalStart : public PortalFixture {
  protected:
    // The base set-up has to run first, since the save-folder state is built on its config path.
    void SetUp() override {
        PortalFixture::SetUp();
        folder = std::make_unique<save::SaveFolderState>(config / "app");
    }

    // Blocks until portal_start has finished. Each call passes a starter of the same recorder, so
    // recorder.at(n) is the n-th fill created in the test; a start that joins or is refused adds
    // no record and does not shift the numbering.
    Result<std::string> start(const std::string& application, const std::string& task,
                              StartOptions opts = options(),
                              Tokens tokens = make_tokens("L1", "T1")) {
        return async::block_on(portal_start(*portal, *folder, application, task, std::move(tokens),
                                            std::move(opts), recorder.starter()));
    }

    std::unique_ptr<save::SaveFolderState> folder;
    RecordingStarter recorder;
};

TEST_F(PortalStart, ANewFillIsRegisteredAndHandedToItsTask) {
    auto handle = start("app-1", "task-1", options("Report.PDF", CreateMode::again, true),
                        make_tokens("lumero-a", "travik-a"));
    ASSERT_TRUE(handle) << handle.error();
    // regex_match must cover the whole string, so a handle is exactly 16 lower-case hex digits
    // with nothing around them.
    EXPECT_TRUE(std::regex_match(*handle, std::regex("[0-9a-f]{16}"))) << *handle;

    ASSERT_EQ(recorder.count(), 1u);
    FillStart& started = recorder.at(0);
    EXPECT_EQ(started.application_id, "app-1");
    EXPECT_EQ(started.task_id, "task-1");
    EXPECT_TRUE(started.show_browser);
    EXPECT_EQ(started.create, CreateMode::again);
    ASSERT_TRUE(started.page_pdf_target);
    EXPECT_EQ(started.page_pdf_target->folder, downloads);
    EXPECT_EQ(started.page_pdf_target->file_name, "Report.PDF");
    // These compare pointers: the task must work on the portal's own services and purge slot, not
    // on copies.
    EXPECT_EQ(started.services, portal->services);
    EXPECT_EQ(started.purge_slot, portal->purge_slot);

    // Held to the end of the test, because entry refers into the registry's map.
    const std::lock_guard lock(portal->registry.mutex);
    ASSERT_TRUE(portal->registry.fills.contains(*handle));
    auto& entry = portal->registry.fills.at(*handle);
    EXPECT_EQ(entry.application_id, "app-1");
    EXPECT_EQ(entry.task_id, "task-1");
    // Registry and task share one fill handle. A status set by the task is thereby visible to
    // later starts, and tokens refreshed through the registry reach the task.
    EXPECT_EQ(entry.fill_handle, started.fill_handle);
    EXPECT_EQ(entry.fill_handle->fill_status(), FillStatus(status::Starting{}));
    EXPECT_EQ(entry.fill_handle->fill_tokens().lumero.view(), "lumero-a");
    EXPECT_EQ(entry.fill_handle->fill_tokens().travik.view(), "travik-a");
    // No finishing time exists until a finished status is set.
    EXPECT_FALSE(entry.fill_handle->fill_finished_elapsed());
    EXPECT_FALSE(entry.fill_handle->page_pdf());
    // The entry's sender feeds the task's receiver.
    ASSERT_TRUE(entry.answer_sender.send(answer::Finish{}));
    auto received = started.answers.try_recv();
    // Two layers are checked: that the receive worked, then that it brought an answer.
    ASSERT_TRUE(received && *received);
    EXPECT_TRUE(std::holds_alternative<answer::Finish>(**received));
}

TEST_F(PortalStart, TheTargetFolderIsTheEffectiveSaveFolder) {
    const auto chosen = root / "chosen";
    std::filesystem::create_directories(chosen);
    ASSERT_TRUE(save::persist_save_folder(*folder, chosen));
    ASSERT_TRUE(start("app", "t1", options("a/b/page.pdf")));
    EXPECT_EQ(recorder.at(0).page_pdf_target->folder, chosen);
    EXPECT_EQ(recorder.at(0).page_pdf_target->file_name, "page.pdf");
    // Without a finished status here, the start of "t2" would be refused with "portal_active".
    recorder.at(0).fill_handle->set_fill_status(status::Done{});

    // A chosen folder that is gone: Downloads stands in.
    std::filesystem::remove(chosen);
    ASSERT_TRUE(start("app", "t2", options("page.pdf")));
    EXPECT_EQ(recorder.at(1).page_pdf_target->folder, downloads);
    recorder.at(1).fill_handle->set_fill_status(status::Done{});

    // No page PDF: no target.
    ASSERT_TRUE(start("app", "t3"));
    EXPECT_FALSE(recorder.at(2).page_pdf_target);
}

// Downloads must be known whenever a page PDF is asked for, even if the chosen folder exists and
// would have been used.
TEST_F(PortalStart, WithoutDownloadsOnlyAPagePdfFails) {
    const auto chosen = root / "chosen";
    std::filesystem::create_directories(chosen);
    ASSERT_TRUE(save::persist_save_folder(*folder, chosen));
    name_no_downloads();

    auto failed = start("app", "task", options("page.pdf"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "unknown path") << "even though a folder is chosen";
    // The failure comes before anything is registered, so the next start for the same application
    // and task creates a fill instead of joining one.
    EXPECT_EQ(registered(), 0u);
    EXPECT_EQ(recorder.count(), 0u);

    // Without a page PDF no folder is looked up.
    EXPECT_TRUE(start("app", "task", options(std::nullopt)));
}

TEST_F(PortalStart, NameChecksComeBeforeTheRegistry) {
    // An unfinished fill of another task would refuse any start. Getting "invalid file name" below
    // therefore proves that the name is checked first.
    add_fill("0000000000000001", "other-app", "other-task", status::NeedsCode{});
    for (const char* bad : {"x/", "  ", ".", "..", "page.txt", "page.pdf.exe", "dir\\.."}) {
        SCOPED_TRACE(bad);
        auto failed = start("app", "task", options(bad));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "invalid file name");
    }
    EXPECT_EQ(registered(), 1u);
    // A good name reaches the registry, which refuses.
    auto refused = start("app", "task", options("good.pdf"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "portal_active");
}

TEST_F(PortalStart, TheSameApplicationAndTaskJoinAndOnlyRefreshTokens) {
    auto first = start("app", "task", options("first.pdf", CreateMode::ask, false),
                       make_tokens("L-old", "T-old"));
    ASSERT_TRUE(first);
    auto fill = recorder.at(0).fill_handle;
    // A status other than Starting is set so that a join which reset the fill would be noticed.
    fill->set_fill_status(status::NeedsCode{CodePhase::passcode, std::nullopt, true, false});

    // Every option differs from the first start's. None takes effect: the target stays "first.pdf"
    // and no new task sees the changed create mode or browser flag.
    auto joined = start("app", "task", options("other.pdf", CreateMode::confirmed, true),
                        make_tokens("L-new", "T-new"));
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, *first);
    EXPECT_EQ(recorder.count(), 1u) << "no second fill task";
    EXPECT_EQ(fill->fill_tokens().lumero.view(), "L-new");
    EXPECT_EQ(fill->fill_tokens().travik.view(), "T-new");
    EXPECT_EQ(state_word(fill->fill_status()), "needs_code");
    EXPECT_EQ(recorder.at(0).page_pdf_target->file_name, "first.pdf");
    EXPECT_EQ(registered(), 1u);
}

TEST_F(PortalStart, AnotherTaskIsRefusedWhileAFillIsUnfinished) {
    ASSERT_TRUE(start("app", "task", options(), make_tokens("L-1", "T-1")));
    auto fill = recorder.at(0).fill_handle;
    // A join needs both parts to match exactly: one differing part is enough for a refusal, and
    // letter case and a trailing space count as differences.
    for (const auto& [application, task] :
         {std::pair{"app", "task-2"}, {"app-2", "task"}, {"APP", "task"}, {"app", "task "}}) {
        SCOPED_TRACE(std::string(application) + "/" + task);
        auto refused = start(application, task, options(), make_tokens("L-x", "T-x"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "portal_active");
    }
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(registered(), 1u);
    EXPECT_EQ(fill->fill_tokens().lumero.view(), "L-1") << "a refusal changes nothing";
}

TEST_F(PortalStart, AFinishedFillNoLongerBlocks) {
    auto first = start("app", "task");
    ASSERT_TRUE(first);
    recorder.at(0).fill_handle->set_fill_status(status::Failed{});

    // Another task now starts, and so does the same task after that one has finished.
    auto other = start("app", "task-2");
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(*other, *first);
    recorder.at(1).fill_handle->set_fill_status(status::Cancelled{});
    // Same application and task as the first start, but that fill has failed, so this creates a
    // third fill with its own handle rather than joining.
    auto again = start("app", "task");
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, *first);
    EXPECT_EQ(recorder.count(), 3u);
    EXPECT_EQ(registered(), 3u) << "finished fills stay until they are pruned";
}

TEST_F(PortalStart, AStartPrunesFinishedFillsFirst) {
    // The time is shared with the fill's clock function, which reads it at each call, so advancing
    // it below ages the fill without waiting.
    auto now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    add_fill("00000000000000aa", "app", "old", status::Done{}, [now] { return *now; });
    *now += std::chrono::seconds(60);
    ASSERT_TRUE(start("app", "task"));
    const std::lock_guard lock(portal->registry.mutex);
    EXPECT_FALSE(portal->registry.fills.contains("00000000000000aa"));
    // One entry, not two: the fill finished 60 seconds ago is dropped, and only the new one
    // remains.
    EXPECT_EQ(portal->registry.fills.size(), 1u);
}

// The exception passes out to the caller, and the registration must be undone on the way. An entry
// left behind would have no task to finish it and would block each later start of another task.
TEST_F(PortalStart, AFillWhoseTaskCannotStartLeavesNothing) {
    FillTaskStarter throwing = [](FillStart) { throw std::runtime_error("no task"); };
    EXPECT_THROW(async::block_on(portal_start(*portal, *folder, "app", "task",
                                              make_tokens("L", "T"), options(), throwing)),
                 std::runtime_error);
    EXPECT_EQ(registered(), 0u);
    EXPECT_TRUE(start("app", "other")) << "the failed fill does not block";
}

TEST_F(PortalStart, ConcurrentStartsCreateOneFill) {
    constexpr int k_callers = 8;
    std::atomic<int> created = 0, refused = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < k_callers; ++i) {
        callers.emplace_back([&, i] {
            // Each caller names its own task, so none can join another's fill: one of the eight
            // creates it and seven are refused. Any other error is counted in neither total and
            // makes the checks fail.
            auto handle = join_or_register_fill(
                *portal, CheckedStart{"app", "task-" + std::to_string(i), make_tokens("L", "T")},
                recorder.starter());
            if (handle)
                ++created;
            else if (handle.error() == "portal_active")
                ++refused;
        });
    }
    // All threads must have ended before the counts and the recorder are read.
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), k_callers - 1);
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(registered(), 1u);
}

} // namespace
} // namespace pellora::portal
