// Runs the self-update end-to-end program from a temporary install folder under Xvfb, with the
// loopback release store as its update endpoint: the page hears "update-ready" after start,
// pending_update and check_for_update answer with the staged version, and install_update
// replaces the installed files and restarts the process into the new executable. The window's
// screenshot stays in artifacts/e2e_update.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e_run.hpp"
#include "update/update_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace e2e = pellora::testing::e2e;
using nlohmann::json;
using pellora::testing::read_bytes;
using ::testing::HasSubstr;
using ::testing::Not;

// The release's program: it writes down that it started, and with which arguments.
constexpr std::string_view k_new_program = R"(#!/bin/sh
{
  echo "restarted"
  for argument in "$@"; do echo "argument [$argument]"; done
} > "$PELLORA_E2E_OUT/restarted"
)";

TEST(EndToEndUpdate, ReadyAfterStartThenInstalledAndRestarted) {
    const auto root = e2e::fresh_artifacts("e2e_update");
    const auto home = root / "home";
    const auto out = root / "out";
    const auto install = root / "install";
    for (const auto& dir : {home / ".config", out, install})
        fs::create_directories(dir);
    const auto program = install / fs::path(PELLORA_E2E_UPDATE_EXE).filename();
    fs::copy_file(PELLORA_E2E_UPDATE_EXE, program);
    pellora::testing::write_bytes(install / "travik-runtime", "old runtime");

    pellora::testing::ReleaseStore store(PELLORA_E2E_UPDATE_PORT);
    const pellora::testing::MinisignKey key(fs::path(PELLORA_E2E_UPDATE_KEY_DIR) / "key.pub",
                                            fs::path(PELLORA_E2E_UPDATE_KEY_DIR) / "key.sec");
    const auto package =
        pellora::testing::make_tar_gz({{"travik-runtime", "new runtime"},
                                       {program.filename().string(), std::string(k_new_program)}});
    pellora::testing::publish(store, key, "0.2.0", package);
    // The manifest waits until the page listens.
    store.hold(pellora::testing::k_manifest_path);

    auto environment = e2e::desktop_in(home);
    environment.insert(
        environment.end(),
        {{"PELLORA_E2E_OUT", out.string()},
         {"PELLORA_E2E_GATE", (store.root() / "linux/x86_64/latest.json.hold").string()}});
    const int exit_code = e2e::run_under_xvfb(root, environment, program.string(), {"--from-test"});
    const auto log = read_bytes(root / "app.log");
    ASSERT_EQ(exit_code, 0) << log;

    const auto report = json::parse(read_bytes(out / "report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << log;
    EXPECT_FALSE(report.contains("page_failure")) << report.dump(2);
    EXPECT_EQ(report["update_ready"], (json{{"ok", true}, {"value", {"0.2.0"}}}));
    EXPECT_EQ(report["updates_enabled"], (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(report["pending_update"], (json{{"ok", true}, {"value", "0.2.0"}}));
    const json ready = {{"ok", true}, {"value", {{"status", "ready"}, {"version", "0.2.0"}}}};
    EXPECT_EQ(report["check_for_update"], ready);
    EXPECT_EQ(report["check_for_update_again"], ready);
    EXPECT_GT(fs::file_size(out / "window.png"), 1000u);

    // One check asked the store, one download; the commands were answered from the staged
    // update.
    EXPECT_EQ(store.hits(pellora::testing::k_manifest_path), 1);
    EXPECT_EQ(store.hits(pellora::testing::package_path("0.2.0")), 1);
    EXPECT_THAT(log, Not(HasSubstr("update check failed")));

    // The installed files were replaced and the same arguments reached the new program.
    EXPECT_EQ(read_bytes(out / "restarted"), "restarted\nargument [--from-test]\n");
    EXPECT_EQ(read_bytes(program), k_new_program);
    EXPECT_EQ(read_bytes(install / "travik-runtime"), "new runtime");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(install))
        ++entries;
    EXPECT_EQ(entries, 2u) << "no staging folder is left";
}

} // namespace
