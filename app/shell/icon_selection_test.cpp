// Which windows may react to icon selection, and which windows handle menus.
#include <gtest/gtest.h>

#include "app/shell/application.h"
#include "app/shell/core_application.h"
#include "platform/basalt/vtask.h"
#include "process/q7_scheduler.h"
#include "ui/window_manager.h"
#include "ui/window_record.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Builds a 100 by 100 window record at the given level and, unless managed is false, registers it
// with the window manager; the returned reference keeps the window alive for the test.
VRefPtr<VWindowRecord> Window(const char* title, int32_t level, bool managed = true) {
  auto window = VRefPtr<VWindowRecord>::Adopt(
      new VWindowRecord(VWindowRect{0, 0, 100, 100}, VString(title), 8, level, nullptr, 0, 0));
  if (managed) VQ7WindowManager::Get()->AddWindow(window.Get(), 1);
  return window;
}

TEST(IconSelection, OnlyTheFrontDocumentWindowOrTheFrontProcessAndNeverInTheBackground) {
  kelp::VTask::GetCurrent();
  auto back = Window("back", kQ7DocumentWindowLevel);
  auto front = Window("front", kQ7DocumentWindowLevel);
  auto palette = Window("palette", kQ7DocumentWindowLevel + 1);
  auto loose = Window("loose", kQ7DocumentWindowLevel, false);
  // Front was made after back at the same document level, so it is the front document window; the
  // palette, made later but one level higher, does not take that place.
  ASSERT_EQ(GetFrontDocumentQ7Window(), front.Get());

  // Both managed document-level windows handle menus, front or back; a higher level, an
  // unregistered window or null do not.
  EXPECT_TRUE(IsMenuHandler(front.Get()));
  EXPECT_TRUE(IsMenuHandler(back.Get()));
  EXPECT_FALSE(IsMenuHandler(palette.Get()));
  EXPECT_FALSE(IsMenuHandler(loose.Get()));
  EXPECT_FALSE(IsMenuHandler(nullptr));

  // okselecticon reads the globals frontProcess and enback, so they are saved here and restored at
  // the end for later tests.
  int32_t savedFront = frontProcess;
  enback = 0;
  EXPECT_TRUE(okselecticon(front.Get()));
  EXPECT_FALSE(okselecticon(back.Get()));
  EXPECT_FALSE(okselecticon(palette.Get()));
  // With null it asks about the process instead: true only while frontProcess equals theprocessid.
  frontProcess = theprocessid;
  EXPECT_TRUE(okselecticon(nullptr));
  frontProcess = theprocessid + 1;
  EXPECT_FALSE(okselecticon(nullptr));
  frontProcess = theprocessid;
  // enback set to 1 refuses every case, the front window included.
  enback = 1;
  EXPECT_FALSE(okselecticon(front.Get()));
  EXPECT_FALSE(okselecticon(nullptr));
  enback = 0;
  frontProcess = savedFront;
  for (auto* window : {back.Get(), front.Get(), palette.Get()}) VQ7WindowManager::Get()->CloseWindow(window);
}

TEST(UserRights, TheApplicationObjectAllowsNeitherDesignNorUserModeHere) {
  EXPECT_FALSE(okstruct());
  EXPECT_FALSE(OKUserMode());
}

}  // namespace
