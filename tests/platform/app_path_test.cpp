/*
 * Checks that app paths are built from the folder of the running executable, found through the
 * /proc/self/exe link, and that the test hook redirects them and can be undone.
 */
#include "platform/app_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace tivra {
namespace {

TEST(AppPath, IsTheFolderOfTheRunningExecutable) {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(get_exe_dir(), exe.parent_path().string());
    EXPECT_EQ(app_path("logs/edit_history.log"), exe.parent_path().string() + "/logs/edit_history.log");
    // An empty name still gets the joining slash.
    EXPECT_EQ(app_path(""), exe.parent_path().string() + "/");
}

TEST(AppPath, TestHookRedirectsAndRestores) {
    const std::string normal = app_path("ai_config.ini");
    set_app_dir_for_testing("/tmp/elsewhere");
    EXPECT_EQ(app_path("ai_config.ini"), "/tmp/elsewhere/ai_config.ini");
    set_app_dir_for_testing("");
    EXPECT_EQ(app_path("ai_config.ini"), normal);
}

}  // namespace
}  // namespace tivra
