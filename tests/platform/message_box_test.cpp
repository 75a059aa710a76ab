/*
 * Without DISPLAY or WAYLAND_DISPLAY, showMessageBox writes the title, a colon, the message and a
 * newline to standard error.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

TEST(MessageBox, WithoutADisplayTheMessageGoesToStandardError) {
    tolva::test::TempHome home;
    home.setEnv("DISPLAY", "");
    home.setEnv("WAYLAND_DISPLAY", "");
    testing::internal::CaptureStderr();
    platform::showMessageBox("Something is wrong.", "Tolva App", platform::MessageBoxIcon::kError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tolva App: Something is wrong.\n");
}
