// What the folder picker hands back for a chosen location, taken through the save folder's
// selection rules as the choose_save_folder command takes it. GIO alone, no display.
#include "shell/folder_picker.hpp"

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "save_folder/save_folder.hpp"
#include "support/desktop_fixture.hpp"

namespace pellora::shell {
namespace {

namespace fs = std::filesystem;

class PickedLocation : public testing::DesktopFixture {
  protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        // Only GIO's own local file system: no desktop daemon mounts remote locations.
        env.set("GIO_USE_VFS", "local");
    }
};

TEST_F(PickedLocation, ReachesTheSelectionRules) {
    const fs::path local = home / "Out 100%";
    fs::create_directory(local);
    struct Case {
        const char* what;
        GFile* file;
        std::string handed_back;
        std::string reply; // the display form, or the error text
    };
    const Case cases[] = {
        {"a local folder", g_file_new_for_path(local.c_str()), local.string(), "~/Out 100%"},
        {"a file URI", g_file_new_for_uri(("file://" + home.string() + "/Out%20100%25").c_str()),
         local.string(), "~/Out 100%"},
        {"a location without a local path", g_file_new_for_uri("sftp://host/srv/out"),
         "sftp://host/srv/out", "URL is not a valid path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto picked = picked_location(c.file);
        g_object_unref(c.file);
        ASSERT_TRUE(picked.has_value());
        EXPECT_EQ(picked->native(), c.handed_back);

        save::SaveFolderState state(config / "app");
        save::FolderPickerAt picker = [picked](const std::string&, const fs::path&) {
            return picked;
        };
        const auto reply = async::block_on(save::choose_save_folder(state, "t", picker));
        if (reply)
            EXPECT_EQ(reply.value()["display"], c.reply);
        else
            EXPECT_EQ(reply.error(), c.reply);
    }
}

} // namespace
} // namespace pellora::shell
