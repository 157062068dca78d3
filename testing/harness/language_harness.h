// VLanguageHarness: runs method text for real. A test gives one or several methods as text; the
// harness makes a test database (a small structure, the method list, the methods' stored token
// lines), tokenizes the text with the program's own language and parser, and runs a method through
// the database's interpreted-mode root and a process's language context, with parameters. The test
// then checks the result, the process and interprocess variables, and the errors the run raised: the
// harness enables an error method for each run, which records every error handed to it with the
// method and line where it happened. Method files (methods and their expected values, see
// RunMethodFile) sit in the folder methods/ beside this one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vtask.h"

class calculLink;
class VDBLanguageContext;
struct runtimeq7Link;
class VDBLanguageRoot_modeinterp;
class VQ7Database;

// The arguments in parentheses after the link's current token, each evaluated (none without
// parentheses): what the doubles of the interpreter's fixture tests read.
std::vector<ChampVar> ReadCallArguments(calculLink* link);

// A value as a test writes it: "5" a longint, "2.5r" a real, "9L" a 64-bit integer, "'abc'" a text,
// "true"/"false", "undefined", "null", "pointer ->x" (its text form), "object {json}",
// "collection [json]", "blob N" (N bytes), "array N" (N elements), "kind N" otherwise.
std::string DescribeValue(const ChampVar& value);

// A new task of style (a fiber of stackSize bytes, or a thread) that runs *body (kept by the caller
// until the task is dead) once started; one reference for the caller.
kelp::VTask* NewBodyTask(kelp::ETaskStyle style, size_t stackSize, std::function<void()>* body);
// Runs body in a new task of style (a fiber of stackSize bytes, or a thread) and waits for its end.
void RunInTask(kelp::ETaskStyle style, size_t stackSize, std::function<void()> body);

class VLanguageHarness {
 public:
  // One error handed to the error method: its number, and the method and line where it happened.
  struct RecordedError {
    int32_t code;
    std::string method;
    int32_t line;
  };
  // One call of a command that the harness stands in for: its number and its arguments described.
  struct RecordedCall {
    int32_t command;
    std::vector<std::string> arguments;
  };
  // What a command the test gives a behaviour to does with its parameter block (read and written
  // through the command parameter API).
  using CommandBody = std::function<void(runtimeq7Link* link)>;

  // Loads the program's language (once), makes the test database with the tables Customers (1 Name,
  // 2 City, 3 Orders: a subtable of 1 Qty, 2 Parts: a subtable of 1 Weight, and 3 Item) and Invoices
  // (1 Total, 2 Customer), installs it as the application database, and makes its interpreted-mode
  // root and a process context, current for the calling task. Without unicode, the database's
  // language runs in the older byte mode (its texts are bytes in the application's script).
  explicit VLanguageHarness(bool unicode = true);
  // The same on a database the test made (retained; a builder-made database, database_builder.h):
  // installed as the application database for the harness's life, with its own methods.
  explicit VLanguageHarness(VQ7Database* database);
  ~VLanguageHarness();
  // Loads the program's language (once per test process); false when the resources are missing.
  static bool LoadLanguage();
  VLanguageHarness(const VLanguageHarness&) = delete;
  VLanguageHarness& operator=(const VLanguageHarness&) = delete;

  // Adds methods given as "=== name" blocks (every line up to the next block belongs to the method;
  // lines end with LF or CR), or one method by name. All names are known before any text is
  // tokenized, so methods call each other in any order. False (and a note in Problems) for text
  // that does not start with a block or a name already taken.
  bool AddMethods(const std::string& text);
  bool AddMethod(const std::string& name, const std::string& text);
  // Adds a component database with the methods of text ("=== name" blocks), gives it an
  // interpreted-mode root under the harness's, and remakes the process's component contexts. Answers
  // the component (kept by the harness), or null with a note in Problems.
  VQ7Database* AddComponent(const std::string& text);

  // Runs method name with parameters ($1, $2, ...; copies are passed) and answers the language error
  // it leaves (0 when the error method handled every error). The errors recorded and the result are
  // those of this run.
  int16_t Run(const std::string& name, const std::vector<ChampVar>& parameters = {});
  // $0 of the last run, described.
  std::string Result() const;
  const ChampVar& ResultValue() const { return fResult; }
  // The errors the error method recorded during the last run, and as text: "53@Method:4, 85@M:6",
  // "none" when there were none.
  const std::vector<RecordedError>& Errors() const { return fErrors; }
  std::string ErrorsText() const;
  // Whether each run enables the error method (true by default). Without it, a run stops at its
  // first error and Run answers it.
  void SetErrorMethodEnabled(bool enabled) { fErrorMethodEnabled = enabled; }
  // Installs the named error method (empty: none) by running the language's command in a method.
  void InstallErrorMethod(const char* name);

  // A variable described: "<>name" an interprocess variable, "name" a process variable; "missing"
  // when it does not exist.
  std::string Var(const std::string& name);
  // Sets a variable ("<>name" or "name") to a copy of value.
  void SetVar(const std::string& name, const ChampVar& value);
  // Makes a variable an array of kind (kCV_LongintArray, kCV_TextArray, ...) of size elements, each
  // empty, until the declaration commands exist.
  void DefineArray(const std::string& name, uint8_t kind, int32_t size);
  // Starts another process: a new context of the same root (new process variables, the same
  // interprocess ones).
  void NewProcess();

  // Commands. The fixture language adds test commands to the program's language at free numbers,
  // each with its prototype (kTestCommands), before any process exists, so that parameter passing is
  // tested before the real commands are built. SetCommand binds a body to a test command or, for
  // the life of the harness, to a real command number in place of its routine; every call of a
  // bound command is recorded with its arguments described (a reference as "->name", "$n",
  // "[table]field", an operator keyword as "op n", a formula as "formula"). The number of a command
  // by its English name (0 when the language has none).
  static int32_t CommandNumber(const std::string& name);
  void SetCommand(int32_t number, CommandBody body);
  const std::vector<RecordedCall>& Calls() const { return fCalls; }
  // The fixture language's test commands: name and prototype.
  struct TestCommand {
    const char* name;
    const char* prototype;
  };
  static const std::vector<TestCommand>& TestCommands();

  // Method files: "#" lines are comments, "=== name" blocks are methods, and directives run them and
  // check what they leave:
  //   >>> run Name(1; 2.5; "text"; true)   runs Name with those parameters (numbers are reals)
  //   >>> expect x = 3r                     a process variable ("<>x" interprocess, "$0" the result)
  //   >>> expect errors = 53@Name:4, 85@Name:6   the errors recorded (or "none")
  //   >>> expect returned = 0               what the run answered
  //   >>> process                           the runs that follow are another process
  //   >>> array a longint 3                 a process (or "<>") array of that kind and size (longint,
  //                                         real, text, boolean, pointer, blob, date, object)
  //   >>> blob b 4                          a BLOB of that many zero bytes
  //   >>> set o = {"a":1}                   a variable set from JSON (objects, collections, ...)
  // Answers one line per difference (empty when everything matched) with the file's line number.
  std::vector<std::string> RunMethodFile(const std::string& path);
  // The folder of the method files (under the source folder of Q7_SOURCE_DIR).
  static std::string MethodFolder();

  VDBLanguageContext* GetContext() const { return fContext; }
  VDBLanguageRoot_modeinterp* GetRoot() const { return fRoot; }
  VQ7Database* GetDatabase() const;
  // Notes on method text the harness could not take.
  const std::vector<std::string>& Problems() const { return fProblems; }

  // The harness of the calling test (the innermost one made).
  static VLanguageHarness* GetCurrent();
  // Runs the body bound to the link's command, recording the call (the commands' routine).
  void RunCommand(runtimeq7Link* link);
  void RecordError();

 private:
  struct Private;
  std::unique_ptr<Private> fPrivate;
  VDBLanguageRoot_modeinterp* fRoot = nullptr;  // one reference
  VDBLanguageContext* fContext = nullptr;       // one reference
  ChampVar fResult;                             // $0 of the last run (owned)
  std::vector<RecordedError> fErrors;
  std::vector<RecordedCall> fCalls;
  std::vector<std::string> fProblems;
  bool fErrorMethodEnabled = true;

  // AddMethods into database.
  bool AddMethodsTo(VQ7Database* database, const std::string& text);
};
