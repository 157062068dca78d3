// The report of errors to a person without a method running: the description the dialog gets, the
// choice it answers, the errors ignored for the run, and the error log (its entries, texts written as
// data, its size limit and a file that cannot be opened).
#include "language/runtime/error_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtask.h"
#include "testing/harness/language_harness.h"

namespace fs = std::filesystem;
using kelp::VString;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Raise(kelp::VError code, const char* action = nullptr) {
  auto error = kelp::VRefPtr<kelp::VErrorBase>::Adopt(new kelp::VErrorBase(code));
  if (action) error->SetParameter(VString(kelp::kErrorActionDescriptionKey), VString(action));
  kelp::VTask::GetCurrent()->PushError(error.Get());
}

class ErrorDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    kelp::GetCurrentErrorContext().Clear();  // what earlier tests of the program left on the stack
    std::string pattern = (fs::temp_directory_path() / "q7-error-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fFolder = pattern;
    SetErrorLogPathForTesting((fFolder / "errors.log").string());
    fPrevious = SetErrorDialogRunner([this](VErrorDialogDelegate& delegate) {
      delegate.DoDialogWillShow();
      ++fShown;
      fLast = delegate.GetDescription()->GetProperty(VString("errorIdentifier")).GetStringView();
      fCanAbort = delegate.CanAbort();
      fErrorCount = delegate.GetErrors().GetCount();
      delegate.DoUserAction(VString(fAnswer), fOptionKey);
    });
  }
  void TearDown() override {
    SetErrorDialogRunner(fPrevious);
    SetErrorLogPathForTesting("");
    SetErrorLogSizeLimit(10 << 20);
    std::error_code error;
    fs::remove_all(fFolder, error);
  }

  fs::path fFolder;
  ErrorDialogRunner fPrevious;
  int fShown = 0;
  std::u16string fLast;
  bool fCanAbort = true;
  size_t fErrorCount = 0;
  const char* fAnswer = "bAbort";
  bool fOptionKey = false;
};

TEST_F(ErrorDialog, NothingToReportShowsNothing) {
  EXPECT_TRUE(DisplayErrorDialog(nullptr));
  EXPECT_EQ(fShown, 0);
  EXPECT_FALSE(fs::exists(fFolder / "errors.log"));
}

// Without a method there is no location, nothing to abort, and the stack is flushed; the log gets the
// date, the error and the action, and every error of the report.
TEST_F(ErrorDialog, AReportWithoutMethodIsLoggedAndShown) {
  Raise(kelp::VE_INVALID_PARAMETER);
  Raise(kelp::VE_MEMORY_FULL, "reading the list");
  EXPECT_FALSE(DisplayErrorDialog(nullptr));
  EXPECT_TRUE(kelp::GetCurrentErrorContext().IsEmpty());
  EXPECT_EQ(fShown, 1);
  EXPECT_FALSE(fCanAbort);
  EXPECT_EQ(fErrorCount, 2u);
  EXPECT_EQ(VString(fLast).ToUTF8().rfind(";0;", 0), 0u);
  const std::string log = ReadFile(fFolder / "errors.log");
  EXPECT_EQ(log.rfind("date: ", 0), 0u) << log;
  EXPECT_NE(log.find("\nerror: "), std::string::npos) << log;
  EXPECT_NE(log.find("\naction: reading the list\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("location: "), std::string::npos) << log;
  // Both errors dumped, oldest first, and the entry closed by an empty line.
  const size_t first = log.find("  component '"), second = log.find("  component '", first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
}

// Continue with the option key down ignores that error at that place for the rest of the run; a
// different error is shown again.
TEST_F(ErrorDialog, ContinueWithTheOptionKeyIgnoresTheSameErrorForTheRun) {
  fAnswer = "bContinue";
  fOptionKey = true;
  Raise(kelp::MakeVError(kelp::MakeOsType("test"), 7001));
  DisplayErrorDialog(nullptr);
  fOptionKey = false;
  Raise(kelp::MakeVError(kelp::MakeOsType("test"), 7001));
  DisplayErrorDialog(nullptr);
  EXPECT_EQ(fShown, 1);
  Raise(kelp::MakeVError(kelp::MakeOsType("test"), 7002));
  DisplayErrorDialog(nullptr);
  EXPECT_EQ(fShown, 2);
  EXPECT_TRUE(kelp::GetCurrentErrorContext().IsEmpty());
}

TEST_F(ErrorDialog, TheLogIsSetAsideWhenItGrowsPastItsLimit) {
  SetErrorLogSizeLimit(600);
  for (int i = 0; i < 6; ++i) {
    Raise(kelp::MakeVError(kelp::MakeOsType("test"), 7100 + i));
    DisplayErrorDialog(nullptr);
  }
  const std::string current = ReadFile(fFolder / "errors.log"), older = ReadFile(fFolder / "errors.log.1");
  EXPECT_LE(current.size(), 600u);
  EXPECT_LE(older.size(), 600u);
  EXPECT_NE(current.find("7105"), std::string::npos) << current;  // the newest entry is kept
  EXPECT_FALSE(older.empty());
  EXPECT_FALSE(fs::exists(fFolder / "errors.log.2"));
}

TEST_F(ErrorDialog, ALogThatCannotBeOpenedIsToldOnceAndDropped) {
  SetErrorLogPathForTesting((fFolder / "missing" / "errors.log").string());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    Raise(kelp::VE_INVALID_PARAMETER);
    DisplayErrorDialog(nullptr);
  }
  const std::string told = testing::internal::GetCapturedStderr();
  const std::string message = "Q7 can't open error log file at " + (fFolder / "missing" / "errors.log").string();
  ASSERT_NE(told.find(message), std::string::npos) << told;
  EXPECT_EQ(told.find(message, told.find(message) + 1), std::string::npos) << told;
  EXPECT_EQ(GetErrorLogPath(), "");
}

// The default runner: the report on the standard error stream, answered abort.
TEST_F(ErrorDialog, WithoutADisplayTheReportGoesToStandardErrorAndAborts) {
  SetErrorDialogRunner(nullptr);
  Raise(kelp::VE_INVALID_PARAMETER, "line\x1b[2J");
  testing::internal::CaptureStderr();
  DisplayErrorDialog(nullptr);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told.rfind("Q7: error: ", 0), 0u) << told;
  EXPECT_NE(told.find("action: line\\x1B[2J\n"), std::string::npos) << told;
  EXPECT_EQ(told.find('\x1b'), std::string::npos);
}

// The timer process holds the dialogs back while it shows the fatal network error: nothing is shown or
// logged, the errors are flushed, and the method stops for good only when the timer process says so.
TEST_F(ErrorDialog, ARefusedDialogShowsAndLogsNothingAndAbortsOnlyWhenAsked) {
  VLanguageHarness harness;
  static bool sAbort = false;
  for (bool abort : {false, true}) {
    sAbort = abort;
    SetErrorDialogGate([](bool wait, bool* out) {
      EXPECT_TRUE(wait);
      *out = sAbort;
      return false;
    });
    Raise(kelp::VE_INVALID_PARAMETER);
    EXPECT_FALSE(DisplayErrorDialog(harness.GetContext()));
    SetErrorDialogGate(nullptr);
    EXPECT_TRUE(kelp::GetCurrentErrorContext().IsEmpty());
    EXPECT_EQ(harness.GetContext()->IsDefinitiveAbort(), abort);
    harness.GetContext()->CancelAbort();
  }
  EXPECT_EQ(fShown, 0);
  EXPECT_FALSE(fs::exists(fFolder / "errors.log"));
  // Allowed again: the next error is reported.
  SetErrorDialogGate([](bool, bool* out) {
    *out = false;
    return true;
  });
  Raise(kelp::VE_INVALID_PARAMETER);
  DisplayErrorDialog(nullptr);
  SetErrorDialogGate(nullptr);
  EXPECT_EQ(fShown, 1);
}

// The arrays of the dialog form: one element per error, oldest first; only system components give a
// native code; the task is the reporting one.
TEST_F(ErrorDialog, TheDialogArraysHoldTheErrorsOldestFirst) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== ReadArrays\n"
      "n:=Array element count(Error_errorCode)\n"
      "comp1:=Error_errorComponent{1}\ncomp2:=Error_errorComponent{2}\n"
      "code1:=Error_errorCode{1}\ncode2:=Error_errorCode{2}\n"
      "native1:=Error_errorNativeCode{1}\nnative2:=Error_errorNativeCode{2}\n"
      "string2:=Error_errorString{2}\nlocation1:=Error_location{1}\ntask1:=Error_taskID{1}\n"
      "proc1:=Error_procID{1}\ndump1:=Error_dump{1}\naction2:=Error_actionDescription{2}\n"));
  SetErrorDialogRunner([&](VErrorDialogDelegate& delegate) {
    EXPECT_TRUE(delegate.FillErrorArrays(harness.GetContext()));
    EXPECT_FALSE(delegate.FillErrorArrays(nullptr));
    delegate.DoUserAction(VString("bAbort"), false);
  });
  auto posix = kelp::VRefPtr<kelp::VErrorBase>::Adopt(new kelp::VErrorBase(kelp::MakeVError(kelp::MakeOsType("POSX"), 2)));
  posix->SetParameter(VString("location"), VString("here"));
  kelp::VTask::GetCurrent()->PushError(posix.Get());
  Raise(kelp::MakeVError(kelp::MakeOsType("Q7RT"), 53), "the index");
  DisplayErrorDialog(nullptr);
  ASSERT_EQ(harness.Run("ReadArrays"), 0);
  const std::pair<const char*, std::string> expected[] = {
      {"n", "2"},          {"comp1", "'POSX'"},    {"comp2", "'Q7RT'"},      {"code1", "2"},
      {"code2", "53"},     {"native1", "2"},       {"native2", "0"},         {"string2", "'53'"},
      {"location1", "'here'"}, {"proc1", "0"},     {"action2", "'the index'"},
      {"task1", std::to_string(kelp::VTask::GetCurrentID())},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(harness.Var(name), value) << name;
  EXPECT_EQ(harness.Var("dump1").rfind("'component 'POSX', error 2", 0), 0u) << harness.Var("dump1");
}

TEST(ErrorTexts, ControlCharactersAreWrittenAsEscapes) {
  const struct {
    const char16_t* text;
    const char* written;
  } cases[] = {
      {u"plain", "plain"},
      {u"a\x1b[31mb", "a\\x1B[31mb"},
      {u"line\nnext\r\tend", "line\\nnext\\r\\tend"},
      {u"del\x7f c1\x9b", "del\\x7F c1\\x9B"},
      {u"\u00e9t\u00e9 \U0001F600", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(VString(std::u16string_view(c.text))), c.written);

  kelp::VErrorBase error(kelp::MakeVError(kelp::MakeOsType("POSX"), 2));
  error.SetParameter(VString("path"), VString("/tmp/a\nb"));
  const std::string dump = DumpToString(error).ToUTF8();
  EXPECT_EQ(dump.rfind("component 'POSX', error 2", 0), 0u) << dump;
  EXPECT_NE(dump.find("path: /tmp/a\\nb"), std::string::npos) << dump;
  EXPECT_EQ(GetErrorString(error).ToUTF8(), "2");
}

}  // namespace
