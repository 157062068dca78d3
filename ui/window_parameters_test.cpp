// Window, character-set, end-of-line and clipboard parameters of commands called for real.
#include "ui/window_parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/value/conversions.h"
#include "language/runtime/encoding_parameters.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/vistra/vscrap.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"
#include "testing/support/platform/basalt/shell_test_support.h"
#include "ui/window_manager.h"
#include "ui/window_record.h"
#include "ui/window_stack.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VTextConverters;

namespace {

// Each test runs the parameter helpers inside a real command call, with a real link, from small
// methods of the harness.
class CommandParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fHarness.Problems().empty());
    // Call0 calls the command with no parameter; Call1 passes its $1 on as the command's only
    // parameter, so parameter 1 is present.
    ASSERT_TRUE(fHarness.AddMethods("=== Call0\nTest none\n=== Call1\n$0:=Test any($1)\n"));
  }
  // Calls the test command with body and the parameter (none when null).
  void Call(const ChampVar* parameter, std::function<void(runtimeq7Link*)> body) {
    fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), body);
    // Both commands get the same body, so whichever method runs the body sees the link; the first
    // takes a copy and the second takes the original by move.
    fHarness.SetCommand(VLanguageHarness::CommandNumber("Test any"), std::move(body));
    if (parameter) fHarness.Run("Call1", {*parameter});
    else fHarness.Run("Call0");
  }
  static ChampVar Number(double value) { return test_cells::Real(value); }
  static ChampVar Text(const char* text) { return test_cells::Text(text); }

  VLanguageHarness fHarness;
};

TEST_F(CommandParameters, WindowsByNumberOrTheTopOfTheProcessStack) {
  VQ7WindowManager* manager = VQ7WindowManager::Get();
  auto make = [&](const char* title) {
    // Each window is adopted by a VRefPtr and AddWindow takes the manager's own reference; both
    // belong to owner process 1.
    auto window = VRefPtr<VWindowRecord>::Adopt(
        new VWindowRecord(VWindowRect{0, 0, 100, 100}, VString(title), 8, kQ7DocumentWindowLevel, nullptr, 0, 0));
    manager->AddWindow(window.Get(), 1);
    return window;
  };
  auto first = make("first");
  auto second = make("second");
  VWindowStack* stack = fHarness.GetContext()->GetWindowStack();
  auto window = [&](const ChampVar* parameter, int32_t* number) {
    // Starts as a non-null marker, so the test shows that GetWindowParam itself writes null.
    VWindowRecord* found = reinterpret_cast<VWindowRecord*>(1);
    Call(parameter, [&](runtimeq7Link* link) { GetWindowParam(link, 1, found, number); });
    return found;
  };
  int32_t number = -1;
  // No parameter and an empty stack give the null window and number 0.
  EXPECT_EQ(window(nullptr, &number), nullptr);  // an empty stack
  EXPECT_EQ(number, 0);
  stack->Push(second.Get());
  stack->Push(first.Get());
  // Pushing second and then first puts first on top.
  EXPECT_EQ(window(nullptr, &number), first.Get());
  stack->Push(second.Get());
  // A window can be pushed again; the latest push is the top.
  EXPECT_EQ(window(nullptr, nullptr), second.Get());
  // The number goes in as a real and is read back as a longint by GetLongOptParam.
  ChampVar id = Number(WindowToLanguageWindowID(first.Get()));
  EXPECT_EQ(window(&id, &number), first.Get());
  EXPECT_EQ(number, WindowToLanguageWindowID(first.Get()));
  ChampVar unknown = Number(987654);
  // An unused number finds neither a window nor a plug-in area, yet the number read is still
  // reported.
  EXPECT_EQ(window(&unknown, &number), nullptr);
  EXPECT_EQ(number, 987654);
  EXPECT_EQ(LanguageWindowIDToWindow(WindowToLanguageWindowID(second.Get())), second.Get());
  EXPECT_EQ(WindowToLanguageWindowID(nullptr), 0);
  // Outside a form's call, sheets and system dialogs have no parent window.
  EXPECT_EQ(GetParentWindowForSheetWindow(nullptr), nullptr);
  EXPECT_EQ(GetParentWindowForSystemDialog(fHarness.GetContext()), nullptr);
  // Second was pushed twice, yet one Remove each is expected to leave the stack empty.
  stack->Remove(first.Get());
  stack->Remove(second.Get());
  EXPECT_EQ(stack->GetTopWindow(), nullptr);
  // Closing drops the manager's references, so only the VRefPtrs remain and the shared manager
  // carries no windows into later tests.
  manager->CloseWindow(first.Get());
  manager->CloseWindow(second.Get());
}

TEST_F(CommandParameters, CharacterSetsByNumberOrName) {
  struct Case {
    ChampVar parameter;
    kelp::sLONG set;
  } cases[] = {
      {Number(106), kelp::VTC_UTF_8},
      {Number(4), kelp::VTC_ISO_8859_1},
      {Number(1014), kelp::VTC_UTF_16_SMALLENDIAN},
      {Number(33), kelp::VTC_WIN_CP1252},  // no MIB number: the program's own code
      {Number(99999), 99999},              // neither: the number itself
      {Text("UTF-8"), kelp::VTC_UTF_8},
      {Text("iso-8859-1"), kelp::VTC_ISO_8859_1},
      {Text("windows-1252"), kelp::VTC_WIN_CP1252},
      {Text("Shift_JIS"), kelp::VTC_SHIFT_JIS},
      {Text("UTF-16LE"), kelp::VTC_UTF_16_SMALLENDIAN},
      {Text("no-such-set"), kelp::VTC_UNKNOWN},
  };
  // A number is tried as a MIB number first, then as the program's own code, else kept as it is;
  // names such as lower-case 'iso-8859-1' and mixed-case 'Shift_JIS' are accepted, and an unknown
  // name gives VTC_UNKNOWN.
  for (Case& c : cases) {
    kelp::sLONG set = -1;
    Call(&c.parameter, [&](runtimeq7Link* link) { set = GetCharsetParameter(link, 1); });
    EXPECT_EQ(set, c.set) << DescribeValue(c.parameter);
    // No case, not even the unknown name, raises a language error.
    EXPECT_EQ(fHarness.ErrorsText(), "none");
    effcv(c.parameter);
  }
}

// The bytes iconv writes for "ab" preceded by a byte-order mark, in encoding.
std::string IconvWithMark(const char* encoding) {
  // iconv turns the mark and 'ab' together into the target encoding's bytes.
  return basalt_test::RunShell(std::string("printf '\\357\\273\\277ab' | iconv -f UTF-8 -t ") + encoding);
}

TEST_F(CommandParameters, ByteOrderMarksDecideTheUnicodeSet) {
  struct Case {
    const char* encoding;
    kelp::sLONG set;
    kelp::VSize size;
  } cases[] = {
      {"UTF-8", kelp::VTC_UTF_8, 3},
      {"UTF-16LE", kelp::VTC_UTF_16_SMALLENDIAN, 2},
      {"UTF-16BE", kelp::VTC_UTF_16_BIGENDIAN, 2},
  };
  for (const Case& c : cases) {
    std::string bytes = IconvWithMark(c.encoding);
    // An empty result means iconv failed or is missing; the ASSERT ends the whole test there.
    ASSERT_FALSE(bytes.empty()) << c.encoding;
    kelp::sLONG set = kelp::VTC_UTF_8;
    // Starting from UTF-8, the mark decides: the UTF-16LE bytes give a size of 2 and switch the
    // set to VTC_UTF_16_SMALLENDIAN.
    EXPECT_EQ(GetBOMSizeIfUnicodeAndAdjustCharSet(&set, bytes.data(), bytes.size()), c.size) << c.encoding;
    EXPECT_EQ(set, c.set) << c.encoding;
    VString text;
    // Skipping the mark's bytes leaves just 'ab' in the chosen set.
    EXPECT_TRUE(VTextConverters::ConvertToVString(set, bytes.data() + c.size, bytes.size() - c.size, text));
    EXPECT_EQ(text.ToUTF8(), "ab");
    // A set that is no Unicode one is left alone.
    kelp::sLONG latin = kelp::VTC_ISO_8859_1;
    EXPECT_EQ(GetBOMSizeIfUnicodeAndAdjustCharSet(&latin, bytes.data(), bytes.size()), 0u);
    EXPECT_EQ(latin, kelp::VTC_ISO_8859_1);
  }
  kelp::sLONG set = kelp::VTC_UTF_16_BIGENDIAN;
  // Two bytes with no mark leave a Unicode set as it is and answer 0.
  EXPECT_EQ(GetBOMSizeIfUnicodeAndAdjustCharSet(&set, "ab", 2), 0u);
  EXPECT_EQ(set, kelp::VTC_UTF_16_BIGENDIAN);
}

TEST_F(CommandParameters, EndOfLineModes) {
  struct Case {
    double value;
    kelp::ECarriageReturnMode mode;
  } cases[] = {
      {0, kelp::eCRM_NONE}, {1, kelp::eCRM_NATIVE}, {2, kelp::eCRM_CRLF}, {3, kelp::eCRM_NATIVE},
      {4, kelp::eCRM_LF},   {5, kelp::eCRM_NONE},   {-1, kelp::eCRM_NONE},
  };
  for (const Case& c : cases) {
    ChampVar parameter = Number(c.value);
    // Starts at eCRM_CR, which no case expects, so a body that never ran fails.
    kelp::ECarriageReturnMode mode = kelp::eCRM_CR;
    Call(&parameter, [&](runtimeq7Link* link) { mode = GetCarriageReturnModeParameter(link, 1); });
    // Language values 1 and 3 both give the native mode; 0, 5 and -1 give none.
    EXPECT_EQ(mode, c.mode) << c.value;
    // The language's numbers are the modes' own.
    if (c.value >= 1 && c.value <= 4) {
      // For 1 to 4 the mode's integer equals the language value, except 1, whose native mode is 3.
      EXPECT_EQ(int(mode), c.value == 1 ? 3 : int(c.value));
    }
    effcv(parameter);
  }
}

TEST_F(CommandParameters, TheClipboardIsThePublicOneOutsideADrag) {
  // The harness has no drag in progress, so the public scrap is answered.
  EXPECT_EQ(GetScrap(), kelp::VScrap::GetPublicScrap());
  openscrap();           // no process to take it: dropped
  ShowClipboardDialog();  // headless: logged only
}

}  // namespace
