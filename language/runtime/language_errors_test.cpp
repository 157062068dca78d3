// Language errors: codes and numbers, the translation of platform and system errors, the texts of
// errors, syntax errors on token lines, the raisers, and notifications.
#include "language/runtime/language_errors.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/plugin_host.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "testing/support/core/value/localized_cell_test_fixture.h"
#include "testing/support/structure/structure_test_support.h"

extern char** environ;

using namespace kelp;

namespace {

// The errors pushed in one test, and the strings of the resources folder.
class LanguageErrorsTest : public LocalizedCellTest {
 protected:
  // Every error raised during a test is pushed onto this installed context. Errors() and Last()
  // read it back, so tests can check what a call pushed without catching anything.
  StErrorContextInstaller fErrors{false};

  // The list runs oldest first, so index 0 is the first error raised in the test.
  const std::vector<VRefPtr<VErrorBase>>& Errors() { return fErrors.GetContext().GetErrors(); }
  // The newest error, which is the one most calls under test have just pushed.
  VErrorBase* Last() { return fErrors.GetContext().GetLast(); }
  // Converts to UTF-8 so descriptions can be compared with literals and with Str() texts.
  static std::string Description(const VErrorBase* error) {
    VString text;
    error->GetErrorDescription(text);
    return text.ToUTF8();
  }
  static std::string Action(const VErrorBase* error) {
    VString text;
    error->GetActionDescription(text);
    return text.ToUTF8();
  }
  // Reads string index from resource group through gs. Tests compare against these rather than
  // hard-coded text, so they follow whatever the resources hold.
  static std::string Str(int group, int index) {
    VString text;
    gs(text, group, index);
    return text.ToUTF8();
  }
};

// The language number is stored sign-extended into the 32-bit error number. For example, -43
// becomes 0xFFFFFFD5, and ErrorQ7Number turns it back into -43.
TEST(LanguageErrors, SyntaxErrorsCarryTheSignExtendedNumber) {
  StErrorContextInstaller scope(false);
  runtimeq7Link link;
  EXPECT_EQ(zsyntax(-43, &link), MakeVError(kCOMPONENT_Q7RT, 0xFFFFFFD5u));
  EXPECT_EQ(SyntaxError(nullptr, 33, 3), MakeVError(kCOMPONENT_Q7RT, 33));
  // One error comes from zsyntax and one from SyntaxError. Only the newest carries the table
  // number 3 passed to SyntaxError.
  ASSERT_EQ(scope.GetContext().GetCount(), 2u);
  auto* error = dynamic_cast<VSyntaxErrorQ7*>(scope.GetContext().GetLast());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetTableNumber(), 3);
  EXPECT_EQ(ErrorQ7Number(error->GetError()), 33);
  EXPECT_EQ(ErrorQ7Number(scope.GetContext().GetErrors()[0]->GetError()), -43);
}

// GetErrorQ7FromErrorContext returns the newest error's number when that error is the language's.
// Otherwise it returns the oldest language error's number, -1 when the context holds no language
// error, and 0 for an empty or null context.
TEST(LanguageErrors, NumberOfAnErrorList) {
  const VError language = MakeErrorQ7(-43), other = VE_FILE_NOT_FOUND, another = MakeErrorQ7(12);
  struct Case {
    std::vector<VError> errors;  // oldest first
    int16_t number;
  } cases[] = {
      {{}, 0},
      {{language}, -43},
      {{other, language}, -43},   // the newest, when it is the language's
      {{language, other}, -43},   // else the oldest, when that one is
      {{another, other, language}, -43},
      {{another, language, other}, 12},
      {{other, other}, -1},
  };
  // Each case gets a fresh context, so errors pushed by one case never affect the next.
  for (const Case& c : cases) {
    VErrorContext context;
    for (VError code : c.errors) {
      auto error = VRefPtr<VErrorBase>::Adopt(new VErrorBase(code));
      context.Push(error.Get());
    }
    // In the case {another, language, other}, the newest error is not a language error, so the
    // oldest language error (12) wins over -43.
    EXPECT_EQ(GetErrorQ7FromErrorContext(&context), c.number);
  }
  EXPECT_EQ(GetErrorQ7FromErrorContext(nullptr), 0);
}

// The numbers include both int16 extremes. -32768 becomes 0xFFFF8000 in the code and must still
// come back out as -32768.
TEST_F(LanguageErrorsTest, NumbersRoundTripThroughCodes) {
  for (int16_t number : {int16_t(-43), int16_t(1), int16_t(-32768), int16_t(32767), int16_t(-20001)}) {
    VError code = ThrowErrorQ7(nullptr, number);
    EXPECT_EQ(ComponentOfError(code), kCOMPONENT_Q7RT);
    EXPECT_EQ(NumberOfError(code), uLONG(int32_t(number)));
    EXPECT_EQ(ErrorQ7Number(code), number);
    // Each throw leaves a language error as the newest on the stack, so the context reports that
    // throw's number.
    EXPECT_EQ(GetErrorQ7FromErrorContext(&fErrors.GetContext()), number);
  }
  // -43 is described by the system text of "file not found".
  EXPECT_EQ(Description(Errors()[0].Get()), Str(90, 9));
  EXPECT_EQ(Str(90, 9), "The file is not found.");
}

// CurrentTaskErrorToErrorQ7 maps a platform code to a language number. It looks for a system error
// pushed before that code, which gives a more precise cause. With no such error it falls back to
// the code's own mapping, and -1 is returned for codes it does not map.
TEST_F(LanguageErrorsTest, PlatformErrorsTranslateThroughTheStack) {
  struct Case {
    std::vector<VError> stack;  // oldest first
    VError code;
    int16_t number;
  } cases[] = {
      {{}, VE_FILE_NOT_FOUND, -43},
      {{}, VE_MEMORY_FULL, -108},
      {{}, VE_FOLDER_NOT_EMPTY, -47},
      {{}, VE_DISK_FULL, -34},
      {{}, VE_INVALID_PARAMETER, -1},
      // A system error under the platform error tells the cause; one above it is another story.
      {{MakeVError(kCOMPONENT_POSIX, ENOENT), VE_FILE_ACCESS_DENIED}, VE_FILE_ACCESS_DENIED, -43},
      {{VE_FILE_ACCESS_DENIED, MakeVError(kCOMPONENT_POSIX, ENOENT)}, VE_FILE_ACCESS_DENIED, -45},
      {{MakeVError(kCOMPONENT_POSIX, ENOTEMPTY), VE_FILE_IO}, VE_FILE_IO, -47},
      {{MakeVError(kCOMPONENT_POSIX, EACCES), VE_FILE_IO}, VE_FILE_IO, -45},
      {{MakeVError(kCOMPONENT_POSIX, EPERM), VE_FILE_IO}, VE_FILE_IO, -45},
      {{MakeVError(kCOMPONENT_POSIX, EEXIST), VE_FILE_IO}, VE_FILE_IO, -48},
      {{MakeVError(kCOMPONENT_POSIX, EINVAL), VE_FILE_IO}, VE_FILE_IO, -50},
      {{MakeVError(kCOMPONENT_POSIX, EIO), VE_FILE_IO}, VE_FILE_IO, -1},  // passed over
      {{MakeVError(kCOMPONENT_CARBON, uLONG(-5000)), VE_FILE_IO}, VE_FILE_IO, -5000},
      {{MakeVError(kCOMPONENT_CARBON, 0), VE_FILE_NOT_FOUND}, VE_FILE_NOT_FOUND, -43},
      // The given error is not on the stack: nothing there applies.
      {{MakeVError(kCOMPONENT_POSIX, EEXIST)}, VE_FILE_NOT_FOUND, -43},
  };
  for (const Case& c : cases) {
    // Clearing keeps each case's stack limited to the errors it lists.
    fErrors.GetContext().Clear();
    // Errors are pushed in list order, so the last error listed is the newest.
    for (VError code : c.stack) _ThrowError(code);
    // Errors pushed after the platform error are ignored, which is why the same ENOENT gives -45
    // rather than -43 when it comes second.
    EXPECT_EQ(CurrentTaskErrorToErrorQ7(c.code), c.number) << c.stack.size() << " errors, code " << c.code;
  }
  // GenericVFileErrorToMacErr maps the code alone, without the stack. An unmapped code gives 0
  // here, where CurrentTaskErrorToErrorQ7 gave -1.
  EXPECT_EQ(GenericVFileErrorToMacErr(VE_STREAM_EOF), -39);
  EXPECT_EQ(GenericVFileErrorToMacErr(VE_INVALID_PARAMETER), 0);
}

// The test works on the real file system so that the system's own error codes are produced. The
// pid in the folder name keeps concurrent runs apart.
TEST_F(LanguageErrorsTest, FileSystemErrorsOfThisSystemMapByName) {
  auto root = std::filesystem::temp_directory_path() / ("q7_errors_" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "full");
  std::filesystem::create_directories(root / "full" / "inside");
  // The destructor removes the folder even when an ASSERT returns early from the test.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{root};

  VString base = VString((root.string() + "/").c_str());
  auto missing = VRefPtr<VFile>::Adopt(new VFile(VFilePath(base + VString("missing.txt"))));
  // Deleting a file that does not exist has to fail for the mapping below to be exercised.
  VError code = missing->Delete();
  ASSERT_NE(code, VE_OK);
  // The 5 passed here selects the action string and is not part of the expected code.
  EXPECT_EQ(ThrowFileErrorQ7IfNecessary(nullptr, 5, code, missing.Get()), MakeErrorQ7(-43));

  auto full = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(base + VString("full/"))));
  // The "inside" folder makes "full" non-empty, so a delete that is not recursive fails.
  code = full->Delete(false);
  ASSERT_NE(code, VE_OK);
  // ENOTEMPTY has different numeric values on different systems; the mapping is by the constant's
  // name, so it gives -47 everywhere.
  EXPECT_EQ(CurrentTaskErrorToErrorQ7(code), -47);  // ENOTEMPTY, whatever its number here
  EXPECT_EQ(ThrowFileErrorQ7IfNecessary(nullptr, 5, code, full.Get()), MakeErrorQ7(-47));
  auto* error = dynamic_cast<VErrorQ7_generic*>(Last());
  ASSERT_NE(error, nullptr);
  // The detail is the prefix string (92,1) followed by the folder's path. The action is string
  // (91,5), picked by the 5 passed to the raiser.
  EXPECT_EQ(error->GetDetail().ToUTF8(), Str(92, 1) + root.string() + "/full/");
  EXPECT_EQ(Action(error), Str(91, 5));
}

// errorStringLookup returns false and writes "Error N" when no text exists. 43 and -43 share a
// text, but 9005 and -9005 do not, so the sign matters outside the system range.
TEST_F(LanguageErrorsTest, TextsOfNumbers) {
  struct Case {
    int32_t number;
    bool found;
    std::string text;
  } cases[] = {
      {43, true, Str(90, 9)},
      {-43, true, Str(90, 9)},
      {-108, true, Str(90, 23)},
      {46, true, Str(90, 10)},
      {999, false, "Error 999"},
      {-5000, false, "Error -5000"},
      {9005, true, "The server method could not be found."},
      {-9005, false, "Error -9005"},
      {-9996, true, "The stack is full: a method calls itself too deeply."},
      {-10530, true, "This command cannot be called in a preemptive process."},
  };
  for (const Case& c : cases) {
    VString text;
    EXPECT_EQ(errorStringLookup(c.number, text), c.found) << c.number;
    EXPECT_EQ(text.ToUTF8(), c.text) << c.number;
  }
}

TEST_F(LanguageErrorsTest, DescriptionsOfEachClass) {
  // The localizer of the component: the system text when there is one, else the language's message.
  auto plain = VRefPtr<VErrorBase>::Adopt(new VErrorBase(MakeErrorQ7(12)));
  // No language error has been thrown before this point. This throw installs the localizer that
  // the plain VErrorBase descriptions below depend on.
  ThrowErrorQ7(nullptr, 1);  // registers the localizer
  // Numbers below 1000 read from group 29 at the same index, so 12 gives (29,12).
  EXPECT_EQ(Description(plain.Get()), Str(29, 12));
  auto plain1000 = VRefPtr<VErrorBase>::Adopt(new VErrorBase(MakeErrorQ7(1001)));
  // Numbers above 1000 read from group 35, with 1000 taken off: 1001 gives (35,1).
  EXPECT_EQ(Description(plain1000.Get()), Str(35, 1));
  auto plain43 = VRefPtr<VErrorBase>::Adopt(new VErrorBase(MakeErrorQ7(-43)));
  EXPECT_EQ(Description(plain43.Get()), Str(90, 9));

  auto generic = VRefPtr<VErrorQ7_generic>::Adopt(new VErrorQ7_generic(-43, VString("Opening"), VString("a.txt")));
  // The generic error appends its detail to the text in parentheses, and its action is returned as
  // given.
  EXPECT_EQ(Description(generic.Get()), Str(90, 9) + " (a.txt)");
  EXPECT_EQ(Action(generic.Get()), "Opening");

  // In these two cases, a positive native number is worded as an SQL error and a negative one as
  // an ODBC error, with the message after it.
  auto odbc = VRefPtr<VErrorQ7_odbc>::Adopt(new VErrorQ7_odbc(VE_FILE_IO, 9918, VString("no table"), VString("act")));
  EXPECT_EQ(Description(odbc.Get()), "SQL error 9918. no table");
  odbc = VRefPtr<VErrorQ7_odbc>::Adopt(new VErrorQ7_odbc(VE_FILE_IO, -5, VString("gone"), VString()));
  EXPECT_EQ(Description(odbc.Get()), "ODBC error -5. gone");

  auto sql = VRefPtr<VErrorQ7_SQL>::Adopt(new VErrorQ7_SQL(MakeErrorQ7(1301), VString("near \"x\"")));
  EXPECT_EQ(Description(sql.Get()), "near \"x\"");
  // With no formula given, the marked start stays 0.
  EXPECT_EQ(sql->GetStart(), 0);

  auto runtime = VRefPtr<VErrorQ7_compiler_runtime>::Adopt(new VErrorQ7_compiler_runtime(-20003));
  // Compiler runtime numbers read group 159 at the number's distance from -20000. A missing
  // string, as with -20099, is described by its own reference "STR# 159,99".
  EXPECT_EQ(Description(runtime.Get()), Str(159, 3));
  runtime = VRefPtr<VErrorQ7_compiler_runtime>::Adopt(new VErrorQ7_compiler_runtime(-20099));
  EXPECT_EQ(Description(runtime.Get()), "STR# 159,99");

  auto expected = VRefPtr<VSyntaxErrorQ7>::Adopt(
      new VSyntaxErrorQ7(21, nullptr, nullptr, -1, std::vector<uint8_t>{0, 5, 0, 6}));
  EXPECT_EQ(Description(expected.Get()), "Expected \")\" or  or \";\".");
  // This constructor leaves the table number at 0.
  EXPECT_EQ(expected->GetTableNumber(), 0);
}

TEST_F(LanguageErrorsTest, SyntaxErrorTexts) {
  {
    // The database is scoped to this block so that the later cases run with no structure loaded.
    // Table 3 is "Invoices".
    structure_test::TestDatabase database({{"One", {{"A", kStrataField_Long}}},
                                           {"Two", {{"A", kStrataField_Long}}},
                                           {"Invoices", {{"Number", kStrataField_Long}}}});
    ASSERT_TRUE(database.IsReady());
    auto withTable = VRefPtr<VSyntaxErrorQ7>::Adopt(new VSyntaxErrorQ7(1005, 3));
    std::string text = Str(35, 5);
    // The table's name replaces the '^' placeholder in text (35,5).
    text.replace(text.find('^'), 1, "Invoices");
    EXPECT_EQ(Description(withTable.Get()), text);
  }

  auto noTable = VRefPtr<VSyntaxErrorQ7>::Adopt(new VSyntaxErrorQ7(1005, 0));
  // With table 0, the placeholder is left in the text as it is.
  EXPECT_EQ(Description(noTable.Get()), Str(35, 5));
  auto known = VRefPtr<VSyntaxErrorQ7>::Adopt(new VSyntaxErrorQ7(53, 0));
  EXPECT_EQ(Description(known.Get()), Str(29, 53));
  auto system = VRefPtr<VSyntaxErrorQ7>::Adopt(new VSyntaxErrorQ7(-108, 0));
  // Negative syntax numbers take their description from the system texts.
  EXPECT_EQ(Description(system.Get()), Str(90, 23));
}

TEST_F(LanguageErrorsTest, SyntaxErrorsMarkTheFaultyTokenOfTheLine) {
  // The formula reads constant 12, operation 0 and constant "ab", which is three tokens.
  VQ7FormulaBuilder builder;
  ASSERT_TRUE(builder.PutConstant(12.0));
  ASSERT_TRUE(builder.PutOperation(0));
  ASSERT_TRUE(builder.PutConstant(VString("ab")));
  calcrec** line = builder.Create();
  ASSERT_NE(line, nullptr);
  // The byte offset just past each token.
  std::vector<int32_t> ends;
  // getchamp moves position past the token it reads. The loop stops at kToken_End, which is not
  // recorded.
  for (int32_t position = 0;;) {
    champoper token;
    getchamp(line, token, position);
    if (token.kind == kToken_End) break;
    ends.push_back(position);
  }
  ASSERT_EQ(ends.size(), 3u);

  // A position just past the second token marks that token, the "+" of operation 0.
  auto marked = VRefPtr<VSyntaxErrorQ7>::Adopt(new VSyntaxErrorQ7(15, 0, nullptr, line, ends[1]));
  ASSERT_TRUE(marked->HasFormula());
  const std::string formula = marked->GetFormula().ToUTF8();
  EXPECT_NE(formula.find("12"), std::string::npos);
  EXPECT_NE(formula.find("\"ab\""), std::string::npos);
  EXPECT_EQ(marked->GetFormula().View().substr(size_t(marked->GetStart()), size_t(marked->GetEnd() - marked->GetStart())),
            u"+");
  // A position inside a token marks that token.
  auto inside = VRefPtr<VErrorQ7_formula>::Adopt(new VErrorQ7_formula(MakeErrorQ7(1), nullptr, line, ends[1] + 1));
  EXPECT_EQ(inside->GetFormula().View().substr(size_t(inside->GetStart()), size_t(inside->GetEnd() - inside->GetStart())),
            u"\"ab\"");

  // Raised for a block: the block's table and current line, nothing marked.
  auto context = VRefPtr<VDBLanguageContext>::Adopt(new VDBLanguageContext);
  // When an error is raised for a block, the formula is taken from fCurrentFormula. Start -1 means
  // no token is marked.
  calcblock block(context.Get(), nullptr, 0, nullptr);
  block.fCurrentFormula = line;
  SyntaxError(&block, 15, 4);
  auto* raised = dynamic_cast<VSyntaxErrorQ7*>(Last());
  ASSERT_NE(raised, nullptr);
  EXPECT_EQ(raised->GetFormula().ToUTF8(), formula);
  EXPECT_EQ(raised->GetStart(), -1);
  EXPECT_EQ(raised->GetTableNumber(), 4);
  // Without a line the error carries no formula.
  SyntaxError(nullptr, 15, 0);
  auto* bare = dynamic_cast<VSyntaxErrorQ7*>(Last());
  EXPECT_FALSE(bare->HasFormula());
  EXPECT_EQ(bare->GetStart(), 0);
  // The line is released only after every error above has been built from it.
  DisposeFormula(line);
}

TEST_F(LanguageErrorsTest, CommandErrorsCarryTheirActionsAndDetails) {
  auto context = VRefPtr<VDBLanguageContext>::Adopt(new VDBLanguageContext);
  calcblock block(context.Get(), nullptr, 0, nullptr);
  // This reads the detail of the newest error, which must be a VErrorQ7_generic.
  auto detail = [&] { return dynamic_cast<VErrorQ7_generic*>(Last())->GetDetail().ToUTF8(); };

  // A string missing from the resources is named by its reference instead of its text.
  ThrowErrorQ7(&block, 48, 91, 9999, nullptr);  // a missing string names itself
  EXPECT_EQ(Action(Last()), "STR# 91,9999");
  procerr(&block, 1, 48);
  // The first argument selects the action string (91,1). procerr does not set the context's error,
  // but procerr7, procerr10 and procerr5 do.
  EXPECT_EQ(Action(Last()), Str(91, 1));
  EXPECT_EQ(context->GetError(), 0);
  procerr7(&block, 2, 53);
  EXPECT_EQ(context->GetError(), 53);
  procerr3(&block, 3, 75, -12);
  // procerr3 writes its number after prefix (92,6).
  EXPECT_EQ(detail(), Str(92, 6) + "-12");
  procerr10(&block, 3, 76, VString("extra"));
  EXPECT_EQ(detail(), "extra");
  EXPECT_EQ(context->GetError(), 76);
  procerr4(&block, 11, 28, 1, 7);
  // The detail is built from prefixes (92,7) and (92,8) and the 7. The table name would appear
  // only if a structure were loaded.
  EXPECT_EQ(detail(), Str(92, 7) + Str(92, 8) + "7");  // no structure: no table name
  procerr5(&block, 1, -43, VString("/tmp/x"));
  EXPECT_EQ(detail(), Str(92, 1) + "/tmp/x");
  // A null file leaves the detail as just the prefix.
  procerr5(&block, 1, -43, static_cast<const VFile*>(nullptr));
  EXPECT_EQ(detail(), Str(92, 1));
  EXPECT_EQ(context->GetError(), -43);

  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
  bag->SetAttribute(VString("name"), VString("Total"));
  bag->SetAttribute(VString("count"), sLONG(3));
  // Each bag attribute becomes a parameter of the error, and numbers are read back as text.
  ThrowErrorQ7(&block, 78, *bag);
  EXPECT_EQ(Last()->GetParameter(VString("name")).ToUTF8(), "Total");
  EXPECT_EQ(Last()->GetParameter(VString("count")).ToUTF8(), "3");
  ThrowErrorQ7WithPath(&block, -43, VString("/a/b"));
  EXPECT_EQ(Last()->GetParameter(VString("path")).ToUTF8(), "/a/b");

  VString out;
  // The 8 is the byte length of "réponse" in UTF-8: r, then two bytes for é, then five bytes. The
  // same text is returned in out and stored as the detail.
  procerrSOAP(&block, 1, 90, "r\xC3\xA9ponse", 8, out);
  EXPECT_EQ(out.ToUTF8(), Str(94, 1) + " : r\xC3\xA9ponse");
  EXPECT_EQ(detail(), out.ToUTF8());

  // Percent signs of SQL messages stay literal.
  procerrQueryBySQL(&block, MakeErrorQ7(1301), VString("50% done"));
  // The stored message has each percent sign doubled.
  EXPECT_EQ(dynamic_cast<VErrorQ7_SQL*>(Last())->GetMessage().ToUTF8(), "50%% done");
  VString formula("SELECT 1");
  // The formula text and the end offset 4 are kept on the SQL error.
  procerrBeginEndSQL(&block, MakeErrorQ7(1301), VString("plain"), &formula, 2, 4, false);
  auto* sql = dynamic_cast<VErrorQ7_SQL*>(Last());
  EXPECT_EQ(sql->GetMessage().ToUTF8(), "plain");
  EXPECT_EQ(sql->GetFormula().ToUTF8(), "SELECT 1");
  EXPECT_EQ(sql->GetEnd(), 4);

  procerrSQLODBCCmdLang(&block, 42, VString("bad"), MakeVError(MakeOsType("odbc"), 7), VString("act"));
  // The error keeps the given component code in place of a language code.
  EXPECT_EQ(Last()->GetError(), MakeVError(MakeOsType("odbc"), 7));
  EXPECT_EQ(Action(Last()), "act");

  // A null error pushes nothing and returns VE_OK, so the push counter stays at 0.
  EXPECT_EQ(ThrowErrorAndReleaseNoDisplay(nullptr), VE_OK);
  EXPECT_EQ(ThrowErrorAndRelease(&block, nullptr, true), VE_OK);
  EXPECT_EQ(VTask::GetCurrent()->GetErrorPushCounter(), 0);
}

TEST_F(LanguageErrorsTest, APluginThatDidNotLoadRaisesTwoErrors) {
  // Load failure 2 yields the failure message that is checked on the second error below.
  auto plugin = VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(3, {}));
  plugin->SetNameAndVersion(VString("Charts"), VString("2.1"));
  plugin->SetLoadFailure(2);
  VString failure;
  plugin->GetFailureMessage(failure);
  procerr_plugin_notloaded(nullptr, 10, -9940, failure, plugin->GetName(), plugin->GetVersion());
  ASSERT_EQ(Errors().size(), 2u);
  // The first error has language number -1 and action (91,10). The second error carries the
  // failure message as its action and "name (version)" as its detail.
  EXPECT_EQ(Errors()[0]->GetError(), MakeVError(kCOMPONENT_Q7RT, uLONG(-1)));
  EXPECT_EQ(Action(Errors()[0].Get()), Str(91, 10));
  auto* error = dynamic_cast<VErrorQ7_generic*>(Errors()[1].Get());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(Action(error), "The plug-in is not built for this system.");
  EXPECT_EQ(error->GetDetail().ToUTF8(), "Charts (2.1)");
}

TEST_F(LanguageErrorsTest, ErrorsRaisedOutsideExecutionAreShownAtOnce) {
  // The displayer lambda has no captures, so it records its calls through statics. shownIn starts
  // at a non-null value, so the later null check proves that null was passed.
  static int shown = 0;
  static VDBLanguageContext* shownIn = reinterpret_cast<VDBLanguageContext*>(1);
  SetErrorQ7Displayer([](VDBLanguageContext* context) {
    ++shown;
    shownIn = context;
  });
  auto context = VRefPtr<VDBLanguageContext>::Adopt(new VDBLanguageContext);
  calcblock block(context.Get(), nullptr, 0, nullptr);
  ThrowErrorAndRelease(&block, new VErrorQ7_generic(1), false);
  // With a block, the display is left until after the command runs. Without a block, it happens at
  // once with a null context. Both errors are pushed either way.
  EXPECT_EQ(shown, 0);  // left for the check after the command
  ThrowErrorAndRelease(nullptr, new VErrorQ7_generic(1), false);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(shownIn, nullptr);
  SetErrorQ7Displayer(nullptr);
  EXPECT_EQ(Errors().size(), 2u);
}

// ------------------------------------------------------------------------------------------------
// Notifications

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // Only the pointer fName is stored, so the name must outlive the object; string literals are
  // passed.
  ScopedEnv(const char* name, const char* value) : fName(name) {
    if (const char* old = getenv(name)) fOld = old, fHad = true;
    setenv(name, value, 1);
  }
  // Restores the earlier value, or removes the variable if it was not set before.
  ~ScopedEnv() {
    if (fHad) setenv(fName, fOld.c_str(), 1);
    else unsetenv(fName);
  }

 private:
  const char* fName;
  std::string fOld;
  bool fHad = false;
};

struct LoggedNotification {
  std::string title, message;
  // Urgency 2 on the bus is recorded as critical.
  bool critical;
};

class NotificationsTest : public LanguageErrorsTest {
 protected:
  void SetUp() override {
    LanguageErrorsTest::SetUp();
    // The mutex guards fLogged against the callback.
    VSystem::SetNotificationLog([this](const VString& title, const VString& message, bool critical) {
      std::lock_guard lock(fMutex);
      fLogged.push_back({title.ToUTF8(), message.ToUTF8(), critical});
    });
  }
  void TearDown() override {
    // The hook is removed before the base teardown, so no callback can reach a fixture that is
    // being destroyed.
    VSystem::SetNotificationLog(nullptr);
    LanguageErrorsTest::TearDown();
  }
  std::mutex fMutex;
  std::vector<LoggedNotification> fLogged;
};

TEST_F(NotificationsTest, WithoutASessionBusNotificationsGoToTheLog) {
  // The address points to a socket that does not exist, so no session bus can be reached and
  // notifications fall back to the log.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q7-no-bus");
  // The code 0 and the empty text each produce no notification.
  NotifyStoredProcError(5, 0);  // nothing to tell
  InstallNotification(VString(), true);
  EXPECT_TRUE(fLogged.empty());

  NotifyStoredProcError(0, 53);
  ASSERT_EQ(fLogged.size(), 1u);
  std::string expected = Str(100, 11);
  // Template (100,11) has its ^1 placeholder removed and ^0 replaced by the text of error 53.
  expected.replace(expected.find("^1"), 2, "");
  expected.replace(expected.find("^0"), 2, Str(29, 53));
  EXPECT_EQ(fLogged[0].message, expected);
  EXPECT_TRUE(fLogged[0].critical);
  EXPECT_EQ(fLogged[0].title, "");

  // Each number range picks its text: compiler texts for -20002, the bare number for -43, and
  // group 35 for 1001.
  NotifyStoredProcError(0, -20002);
  EXPECT_NE(fLogged.back().message.find(Str(159, 2)), std::string::npos);
  NotifyStoredProcError(0, -43);
  EXPECT_NE(fLogged.back().message.find("-43"), std::string::npos);
  NotifyStoredProcError(0, 1001);
  EXPECT_NE(fLogged.back().message.find(Str(35, 1)), std::string::npos);
}

// A private session bus (dbus-daemon) with a notification service on it that records what it gets.
class NotificationBus {
 public:
  // The daemon is spawned on a socket inside a temp folder. Start waits up to 200 × 10 ms, that is
  // 2 s, for the socket to appear, then as long again for the service thread to claim its name.
  bool Start() {
    fFolder = std::filesystem::temp_directory_path() / ("q7_bus_" + std::to_string(getpid()));
    std::filesystem::create_directories(fFolder);
    fAddress = "unix:path=" + (fFolder / "bus").string();
    std::string addressOption = "--address=" + fAddress;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", addressOption.c_str(), nullptr};
    // Passing environ lets the daemon inherit the test's environment.
    if (posix_spawnp(&fDaemon, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    for (int i = 0; i < 200 && !std::filesystem::exists(fFolder / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(fFolder / "bus")) return false;
    fThread = std::thread([this] { Serve(); });
    for (int i = 0; i < 200 && !fReady; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fReady;
  }
  // The service thread is stopped before the daemon is killed, so it closes its own connection
  // first. The daemon is then reaped so that no zombie is left behind.
  ~NotificationBus() {
    fStop = true;
    if (fThread.joinable()) fThread.join();
    if (fDaemon > 0) {
      kill(fDaemon, SIGTERM);
      waitpid(fDaemon, nullptr, 0);
    }
    std::filesystem::remove_all(fFolder);
  }
  const std::string& Address() const { return fAddress; }

  // fReceived is written by the service thread and read by the test, both under fMutex.
  std::mutex fMutex;
  std::vector<LoggedNotification> fReceived;

 private:
  // The handler reads app, replaces id, icon, summary and body, then skips the actions. It scans
  // the hints for the "urgency" byte, which defaults to 1, and replies with the running count as
  // the notification id.
  static int Notify(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* bus = static_cast<NotificationBus*>(self);
    const char *app, *icon, *summary, *body;
    uint32_t replaces;
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    sd_bus_message_skip(m, "as");
    uint8_t urgency = 1;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key;
      sd_bus_message_read(m, "s", &key);
      if (std::string(key) == "urgency") sd_bus_message_read(m, "v", "y", &urgency);
      else sd_bus_message_skip(m, "v");
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    {
      std::lock_guard lock(bus->fMutex);
      bus->fReceived.push_back({summary, body, urgency == 2});
    }
    return sd_bus_reply_method_return(m, "u", uint32_t(bus->fReceived.size()));
  }

  // Serve connects as a client of the private bus, registers the Notifications object and claims
  // the name. fReady is set only after all three succeed. The loop then waits 50 ms at a time when
  // idle, until fStop is set or processing fails.
  void Serve() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    sd_bus_set_address(bus, fAddress.c_str());
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 vtable, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
      sd_bus_unref(bus);
      return;
    }
    fReady = true;
    while (!fStop) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      // sd_bus_wait takes microseconds, so 50'000 means 50 ms.
      if (r == 0) sd_bus_wait(bus, 50'000);
    }
    sd_bus_flush_close_unref(bus);
  }

  std::filesystem::path fFolder;
  std::string fAddress;
  pid_t fDaemon = 0;
  std::thread fThread;
  // Both flags are atomic because they are shared between the service thread and the test thread.
  std::atomic<bool> fReady{false}, fStop{false};
};

TEST_F(NotificationsTest, TheDesktopServiceShowsNotificationsOverTheSessionBus) {
  NotificationBus bus;
  // Machines without dbus-daemon skip the test instead of failing it.
  if (!bus.Start()) GTEST_SKIP() << "dbus-daemon could not start a session bus";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str());

  InstallNotification(VString("The import ended."), false);
  NotifyStoredProcError(0, 53);
  EXPECT_TRUE(VSystem::DisplayNotification(VString("Title"), VString("Text"), 0));
  // All three notifications were delivered over the bus, so none fell back to the log.
  EXPECT_TRUE(fLogged.empty());
  // The lock is taken before reading fReceived, which the service thread also writes.
  std::lock_guard lock(bus.fMutex);
  ASSERT_EQ(bus.fReceived.size(), 3u);
  EXPECT_EQ(bus.fReceived[0].message, "The import ended.");
  EXPECT_FALSE(bus.fReceived[0].critical);
  EXPECT_NE(bus.fReceived[1].message.find(Str(29, 53)), std::string::npos);
  EXPECT_TRUE(bus.fReceived[1].critical);
  EXPECT_EQ(bus.fReceived[2].title, "Title");
}

}  // namespace
