// The subscription page opener against a recording stand-in for xdg-open on PATH, and with no
// opener at all.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "app/subscription.hpp"
#include "async/runtime.hpp"
#include "config/build_settings.hpp"
#include "support/desktop_fixture.hpp"
#include "support/process_table.hpp"

namespace pellora::app {
namespace {

namespace fs = std::filesystem;
using pellora::testing::read_file;
using pellora::testing::reaped;
using pellora::testing::write_file;

class SubscriptionPage : public pellora::testing::DesktopFixture {
  protected:
    void SetUp() override {
        // Comes first because the paths below are built from the base fixture's root.
        DesktopFixture::SetUp();
        bin = root / "bin";
        records = root / "opened";
        fs::create_directories(bin);
        fs::create_directories(records);
        // Each run leaves one file named after its pid with its argument count and arguments.
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" +
                                         records.string() + "/.part-$$\"\nmv \"" +
                                         records.string() + "/.part-$$\" \"" + records.string() +
                                         "/$$\"\n");
        // Includes the execute permission, without which the search along PATH would not run the
        // script.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // The script's folder comes first and so hides an installed xdg-open; the system folders
        // stay because the script calls mv.
        env.set("PATH", bin.string() + ":/usr/bin:/bin");
    }

    // pid to recorded text, once `count` runs have finished recording (or a generous bound ran
    // out).
    std::map<std::string, std::string> wait_for_runs(std::size_t count) {
        std::map<std::string, std::string> runs;
        // At most 1000 rounds of 10 ms, about ten seconds; after that the runs found so far are
        // returned and the caller's count check fails.
        for (int i = 0; i < 1000; ++i) {
            runs.clear();
            // Names with a leading dot are recordings still being written. The script renames each
            // one when it is complete, so a file picked up here is never half written.
            for (const auto& entry : fs::directory_iterator(records))
                if (!entry.path().filename().string().starts_with("."))
                    runs[entry.path().filename().string()] = read_file(entry.path());
            if (runs.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return runs;
    }

    fs::path bin, records;
};

TEST_F(SubscriptionPage, AddressIsTheWebHostsSubscriptionsPage) {
    EXPECT_EQ(subscriptions_page(), std::string(config::k_web_base) + "/account/subscriptions");
}

TEST_F(SubscriptionPage, EachCallStartsAnOpenerWithTheAddressAlone) {
    for (int i = 0; i < 2; ++i) {
        const auto started = async::block_on(open_subscription_portal());
        ASSERT_TRUE(started) << started.error();
    }
    // The call can return before the script has written its file.
    const auto runs = wait_for_runs(2);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& [pid, recorded] : runs) {
        // The script prints the argument count first, so the leading 1 proves that the address was
        // passed whole and with nothing beside it.
        EXPECT_EQ(recorded, "1\n" + subscriptions_page() + "\n");
        EXPECT_TRUE(reaped(pid)) << "the opener " << pid << " is left a zombie";
    }
}

TEST_F(SubscriptionPage, MissingOpenerIsTheStartErrorAndLeavesNothingRunning) {
    env.set("PATH", (root / "empty-bin").string());
    EXPECT_EQ(async::block_on(open_subscription_portal()),
              fail("No such file or directory (os error 2)"));
    errno = 0;
    // With WNOHANG this gives 0 for a running child and a pid for an ended one; -1 with ECHILD
    // means that there is no child at all. Clearing errno beforehand rules out a leftover value.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child process was started";
}

} // namespace
} // namespace pellora::app
