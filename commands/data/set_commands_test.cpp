// The set, named-selection and record-number array commands run from method text on the data
// commands' test database; set files are checked against a small Python peer (set_file_peer.py,
// beside this file) that writes and reads the format with its own struct code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "commands/data/set_commands.h"
#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "data/user_set.h"
#include "language/runtime/language_context.h"
#include "testing/harness/record_test_database.h"
#include "ui/file_dialogs.h"

namespace {

struct Case {
  std::string text;
  std::string expected;
};

// The record numbers of a set, in order, each followed by a space (the set becomes the selection).
std::string Members(const std::string& set) {
  // Builds method text rather than running it, and it replaces the People selection with the set,
  // so later cases see that selection; an empty set yields '' and a set holding records 1 and 3
  // yields '1 3 ' with its trailing space.
  return "Set to selection(\"" + set +
         "\")\n$s:=\"\"\nFor ($i;1;Count selected records([People]))\nGo to selection position([People];$i)\n"
         "$s:=$s+Value to text(Current record number([People]))+\" \"\nEnd for\n$0:=$s";
}

// The record numbers of the current selection of People, in order.
constexpr const char* kSelection =
    "\n$s:=\"\"\nFor ($i;1;Count selected records([People]))\nGo to selection position([People];$i)\n"
    "$s:=$s+Value to text(Current record number([People]))+\" \"\nEnd for\n$0:=$s";

// Returns the whole file as raw bytes; a missing or unreadable file gives an empty string.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so writing a shorter prefix over a longer earlier file leaves only the prefix,
// which the cut loop in DamagedSetFiles relies on.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs the Python peer; its standard output.
std::string Peer(const std::string& arguments) {
  // Q7_SOURCE_DIR locates the peer script; without it the path is taken from the current
  // directory.
  const char* source = std::getenv("Q7_SOURCE_DIR");
  std::string script = std::string(source ? source : ".") + "/commands/data/set_file_peer.py";
  // Standard error is merged into the output, so a Python failure shows up in the compared text;
  // the arguments go in unquoted, so callers quote paths themselves.
  std::string command = "python3 '" + script + "' " + arguments + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

class SetCommands : public testing::Test {
 protected:
  void SetUp() override {
    // A fresh database for every test, so record numbers always start at 0 and no set or named
    // selection survives from another test.
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    // The folder name carries the process id, and any leftover folder of that name is removed
    // before it is made again.
    fFolder = std::filesystem::temp_directory_path() / ("q7_sets_" + std::to_string(::getpid()));
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
  }
  void TearDown() override {
    // Scripted dialog answers are cleared so an answer a test did not use cannot reach the next
    // test's dialog.
    VFileDialog::ClearScriptedAnswers();
    fData.reset();
    std::filesystem::remove_all(fFolder);
  }

  std::string Run(const std::string& text) { return fData->Run(text); }
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Run(c.text), c.expected) << c.text;
  }
  // count saved people (records 0 to count - 1), all selected.
  void AddPeople(int count) {
    // Records are created in order, so they get numbers 0 to count - 1 and Rank 1 to count; the
    // assert checks that the whole selection was saved and that no error was raised.
    ASSERT_EQ(Run("For ($i;1;" + std::to_string(count) +
                  ")\nCreate new record([People])\n[People]Rank:=$i\nSave current record([People])\nEnd for\n"
                  "Select all records([People])\n$0:=Count selected records([People])"),
              std::to_string(count) + " | none");
  }
  // A set of People holding the records given.
  std::string MakeSet(const std::string& name, const std::vector<int>& records) {
    // Returns method text for the caller to Run, so several sets can be made in one run by
    // concatenating the results of MakeSet.
    std::string text = "Make empty set([People];\"" + name + "\")\n";
    for (int r : records)
      text += "Go to record number([People];" + std::to_string(r) + ")\nAdd current record to set([People];\"" + name +
              "\")\n";
    return text;
  }
  std::string Path(const std::string& name) const { return (fFolder / name).string(); }
  VDBTableContext* People() {
    return fData->Harness().GetContext()->GetBaseContext()->GetTableContext(fData->Db().Table("People"), true);
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
  std::filesystem::path fFolder;
};

// ------------------------------------------------------------------------------------------------
// Sets

TEST_F(SetCommands, CombineSets) {
  AddPeople(4);
  // Neither script assigns $0, hence "undefined"; each expected string pairs $0 with the error
  // raised, or "none".
  ASSERT_EQ(Run(MakeSet("A", {1, 2}) + MakeSet("B", {2, 3})), "undefined | none");
  RunCases({
      {"Set union(\"A\";\"B\";\"R\")\n", "undefined | none"},
      {Members("R"), "'1 2 3 ' | none"},
      {"Set intersection(\"A\";\"B\";\"R\")\n", "undefined | none"},
      {Members("R"), "'2 ' | none"},
      {"Set difference(\"A\";\"B\";\"R\")\n", "undefined | none"},
      {Members("R"), "'1 ' | none"},
      // The result may name an operand: it changes in place.
      {"Set difference(\"A\";\"B\";\"B\")\n$0:=Count records in set(\"B\")", "1 | none"},
      {"Copy set(\"A\";\"C\")\nSet union(\"C\";\"R\";\"C\")\n$0:=Count records in set(\"C\")", "2 | none"},
  });
}

// All four records are selected in creation order, so selection position 3 holds record 2; the set
// remembers it, and using the set later gives '2/4'. Removing record 3 from S leaves 3 of its 4
// records.
TEST_F(SetCommands, MembershipAndCurrentRecord) {
  AddPeople(4);
  RunCases({
      // The set remembers the record that was current: using it makes that record current again.
      {"Go to selection position([People];3)\nMake set from selection([People];\"S\")\nGo to first record([People])\n"
       "Set to selection(\"S\")\n$0:=Value to text(Current record number([People]))+\"/\"+"
       "Value to text(Count selected records([People]))",
       "'2/4' | none"},
      {"Go to record number([People];3)\n$0:=Record is in set(\"S\")", "true | none"},
      {"Make empty set([People];\"E\")\nGo to record number([People];3)\n$0:=Record is in set(\"E\")",
       "false | none"},
      {"Go to record number([People];3)\nRemove current record from set([People];\"S\")\n"
       "$0:=Count records in set(\"S\")",
       "3 | none"},
      // A new record that is not saved yet: the record at the current position is added.
      {"Make empty set([People];\"N\")\nSelect all records([People])\nGo to selection position([People];2)\n"
       "Create new record([People])\nAdd current record to set([People];\"N\")\n$0:=Count records in set(\"N\")",
       "1 | none"},
      {Members("N"), "'1 ' | none"},
  });
}

// With records 0 and 2 in UserSet, Set to selection with no name selects those two; Delete set
// with no name removes UserSet, and a missing set then counts 0.
TEST_F(SetCommands, UserSetIsTheDefaultName) {
  AddPeople(3);
  RunCases({
      {(MakeSet("UserSet", {0, 2}) + "Select all records([People])\nSet to selection\n"
                                     "$0:=Count selected records([People])")
           ,
       "2 | none"},
      {"Delete set\n$0:=Count records in set(\"UserSet\")", "0 | none"},
      // Deleting a set that does not exist is no error.
      {"Delete set\nDelete set(\"never\")\n$0:=OK", "0 | none"},
  });
}

TEST_F(SetCommands, MissingSetsAndOtherTables) {
  AddPeople(2);
  // C belongs to Cities, so combining it with a People set, or adding a People record to it,
  // raises 35, while a missing name raises 39.
  ASSERT_EQ(Run(MakeSet("A", {0}) + "Make empty set([Cities];\"C\")"), "undefined | none");
  RunCases({
      // Counting a missing set is no error: it holds no record.
      {"$0:=Count records in set(\"nope\")", "0 | none"},
      {"$0:=Record is in set(\"nope\")", "undefined | 39"},
      {"Copy set(\"nope\";\"X\")", "undefined | 39"},
      {"Set union(\"A\";\"nope\";\"X\")", "undefined | 39"},
      {"Set to selection(\"nope\")", "undefined | 39"},
      {"Go to record number([People];1)\nAdd current record to set([People];\"nope\")", "undefined | 39"},
      {"Set intersection(\"A\";\"C\";\"X\")", "undefined | 35"},
      {"Go to record number([People];1)\nAdd current record to set([People];\"C\")", "undefined | 35"},
      {"Copy set(\"A\";\"X\")\n$0:=Count records in set(\"X\")", "1 | none"},
  });
}

// The "<>" prefix makes the set visible to the new process, while the process set "Mine" is absent
// there and counts 0.
TEST_F(SetCommands, InterprocessSetsAreShared) {
  AddPeople(3);
  ASSERT_EQ(Run("Make set from selection([People];\"<>Shared\")\nMake set from selection([People];\"Mine\")"),
            "undefined | none");
  fData->Harness().NewProcess();
  RunCases({
      {"$0:=Count records in set(\"<>Shared\")", "3 | none"},
      {"$0:=Count records in set(\"Mine\")", "0 | none"},
      {"Set to selection(\"<>Shared\")\n$0:=Count selected records([People])", "3 | none"},
  });
}

// ------------------------------------------------------------------------------------------------
// Named selections and the selection

TEST_F(SetCommands, NamedSelections) {
  // Keep first records goes to the first record, so '2/0'; the named selection N is copied at
  // position 3 and restores record 2 as current; moving empties the table's selection; clearing N
  // makes using it fail with -9977, and clearing it a second time fails with -9946.
  AddPeople(4);
  RunCases({
      {"Keep first records([People];2)\n$0:=Value to text(Count selected records([People]))+\"/\"+"
       "Value to text(Current record number([People]))",
       "'2/0' | none"},
      {"Select all records([People])\nGo to selection position([People];3)\nCopy to named selection([People];\"N\")\n"
       "Keep first records([People];1)\nUse named selection(\"N\")\n"
       "$0:=Value to text(Count selected records([People]))+\"/\"+Value to text(Current record number([People]))",
       "'4/2' | none"},
      {"Move to named selection([People];\"M\")\n$0:=Count selected records([People])", "0 | none"},
      {"Use named selection(\"M\")\n$0:=Count selected records([People])", "4 | none"},
      {"Clear named selection(\"N\")\nUse named selection(\"N\")", "undefined | -9977"},
      {"Clear named selection(\"N\")", "undefined | -9946"},
  });
}

// ------------------------------------------------------------------------------------------------
// The user set

TEST_F(SetCommands, HighlightAndSaveTheUserSet) {
  // Each failing highlight sets OK to 0 even after OK:=1, and the error code tells a wrong table
  // (35) apart from a missing set (39).
  AddPeople(3);
  ASSERT_EQ(Run(MakeSet("A", {0, 2}) + "Make empty set([Cities];\"C\")"), "undefined | none");
  RunCases({
      {"OK:=1\nHighlight set records([People];\"C\")\n$0:=OK", "0 | 35"},
      {"OK:=1\nHighlight set records([People];\"nope\")\n$0:=OK", "0 | 39"},
      {"Highlight set records([People];\"A\")\n$0:=OK", "1 | none"},
  });
  // The user set is read directly from the People table context to check what the highlight
  // installed: records 0 and 2, with the flag 1.
  VNamedSet* user = People()->GetUserSet(false);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Count(), 2);
  EXPECT_TRUE(user->IsSelected(2));
  EXPECT_EQ(user->GetUserSetFlag(), 1);
  // A final * leaves the list where it stands.
  EXPECT_EQ(Run("Highlight set records(\"A\";*)\n$0:=OK"), "1 | none");
  // After the call ending with *, the flag is 0.
  EXPECT_EQ(user->GetUserSetFlag(), 0);

  // The user set is rewritten directly to hold record 1 alone, so saving it gives H exactly '1 ',
  // and saving with no name fills UserSet with that one record.
  user->UnsetAll();
  user->Set(1);
  RunCases({
      {"Save highlighted records([People];\"H\")\n$0:=OK", "1 | none"},
      {Members("H"), "'1 ' | none"},
      {"Save highlighted records([People])\n$0:=Count records in set(\"UserSet\")", "1 | none"},
      // No table, and no form to take it from.
      {"OK:=1\nSave highlighted records\n$0:=OK", "0 | none"},
  });
}

// ------------------------------------------------------------------------------------------------
// Set files

TEST_F(SetCommands, SetFilesRoundTrip) {
  // The records are 0 to 4; Go to record number leaves record 4 as the only selected record, so A2
  // holds record 4 and remembers it, while A, made empty first, remembers none.
  AddPeople(5);
  std::string path = Path("a.set");
  ASSERT_EQ(Run(MakeSet("A", {1, 4}) + "Go to record number([People];4)\nMake empty set([People];\"X\")\n"
                "Go to selection position([People];1)\nMake set from selection([People];\"A2\")"),
            "undefined | none");
  RunCases({
      {("Write set to file(\"A\";\"" + path + "\")\n$0:=OK"), "1 | none"},
      {("Read set from file([People];\"B\";\"" + path + "\")\n$0:=OK"), "1 | none"},
      {Members("B"), "'1 4 ' | none"},
  });
  // Our file read by the peer: current record, then the members.
  EXPECT_EQ(Peer("read '" + path + "'"), "-1 1 4\n");
  // The remembered record travels with the set.
  ASSERT_EQ(Run("Write set to file(\"A2\";\"" + path + "\")\nRead set from file([People];\"B2\";\"" + path +
                "\")\nSelect all records([People])\nSet to selection(\"B2\")\n$0:=Current record number([People])"),
            "4 | none");
  // The peer prints the remembered record, then the members; A printed -1 for no current record,
  // and A2 prints 4 4.
  EXPECT_EQ(Peer("read '" + path + "'"), "4 4\n");
}

// Twelve records exist, so record 11 is valid; each peer write replaces peer.set before it is read
// into P.
TEST_F(SetCommands, SetFilesFromThePeer) {
  AddPeople(12);
  // The other byte order, the older bit-array format, and an empty set right after the header.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"write-big 3 0 3 11", "'0 3 11 ' | none"},
      {"write-old 3 0 3 11", "'0 3 11 ' | none"},
      {"write-empty 2", "'' | none"},
  };
  for (const auto& [arguments, members] : files) {
    std::string path = Path("peer.set");
    // The peer prints nothing when it writes, and errors are merged in, so any Python failure
    // fails this assert.
    ASSERT_EQ(Peer(arguments + " '" + path + "'"), "") << arguments;
    EXPECT_EQ(Run("Read set from file([People];\"P\";\"" + path + "\")\n$0:=OK"), "1 | none") << arguments;
    EXPECT_EQ(Run(Members("P")), members) << arguments;
  }
}

TEST_F(SetCommands, DamagedSetFiles) {
  AddPeople(3);
  std::string path = Path("a.set");
  ASSERT_EQ(Run(MakeSet("A", {0, 2}) + "Write set to file(\"A\";\"" + path + "\")\n$0:=OK"), "1 | none");
  const std::string whole = ReadBytes(path);
  // The file must be longer than 16 bytes so that byte 12 exists and there are cuts past the
  // header.
  ASSERT_GT(whole.size(), 16u);
  std::string cut = Path("cut.set");
  // B is deleted before every read, so a failed read must leave no B behind: copying it then
  // raises 39 rather than finding an earlier B.
  std::string read = "Delete set(\"B\")\nOK:=1\nRead set from file([People];\"B\";\"" + cut + "\")\n$0:=OK";
  const std::string stored = "Copy set(\"B\";\"B2\")\n$0:=Count records in set(\"B2\")";
  // Every proper prefix of the file, from 0 bytes up, is tried; all cuts but the three checked
  // below must fail with OK 0 and error -1.
  for (size_t size = 0; size < whole.size(); ++size) {
    WriteBytes(cut, whole.substr(0, size));
    // Cut right after the header, or within the two bytes after it: an empty set.
    bool empty = size >= 8 && size <= 10;
    EXPECT_EQ(Run(read), empty ? "1 | none" : "0 | -1") << "cut at " << size;
    EXPECT_EQ(Run(stored), empty ? "0 | none" : "0 | 39") << "cut at " << size;
  }
  // Another version.
  std::string other = whole;
  // Changing this single byte makes the read fail with -2 instead of the -1 seen for damaged data.
  other[12] = 2;
  WriteBytes(cut, other);
  EXPECT_EQ(Run(read), "0 | -2");
  // An old-format count announcing far more bits than the file holds.
  WriteBytes(cut, std::string("\xff\xff\xff\xff\x7f\xff\xff\xf0\x01\x02\x03", 11));
  EXPECT_EQ(Run(read), "0 | -1");
  EXPECT_EQ(Run(stored), "0 | 39");
  // The whole file still reads.
  WriteBytes(cut, whole);
  // Reading the intact file again after the failures gives the two records, so the failed reads
  // left nothing that stops a later read.
  EXPECT_EQ(Run(read), "1 | none");
  EXPECT_EQ(Run(stored), "2 | none");
  // A missing file: OK 0 and no error.
  EXPECT_EQ(Run("OK:=1\nRead set from file([People];\"B\";\"" + Path("none.set") + "\")\n$0:=OK"), "0 | none");
}

TEST_F(SetCommands, SavingSetFiles) {
  AddPeople(3);
  std::string path = Path("a.set");
  ASSERT_EQ(Run(MakeSet("A", {0, 2})), "undefined | none");
  RunCases({
      // A set that does not exist: error 39, OK 0 and no file.
      {("OK:=1\nWrite set to file(\"nope\";\"" + path + "\")\n$0:=OK"), "0 | 39"},
      {("OK:=1\nWrite set to file(\"A\";\"" + Path("no/where.set") + "\")\n$0:=OK"), "0 | 136"},
      // No path: the save and open dialogs, cancelled here.
      {"OK:=1\nWrite set to file(\"A\")\n$0:=OK", "0 | none"},
      {"OK:=1\nRead set from file([People];\"B\")\n$0:=OK", "0 | none"},
  });
  // None of the failed or cancelled writes created the file.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The dialog's answer is where the file goes.
  VFileDialog::ScriptNextAnswer(kelp::VFilePath(kelp::VString(path.c_str())));
  EXPECT_EQ(Run("Write set to file(\"A\")\n$0:=OK"), "1 | none");
  // A was made empty and then filled, so it remembers no record (-1) and holds records 0 and 2.
  EXPECT_EQ(Peer("read '" + path + "'"), "-1 0 2\n");

  // A save that fails midway (the file may not grow past a few bytes) leaves the old file whole.
  const std::string before = ReadBytes(path);
  ASSERT_EQ(Run(MakeSet("Big", {0, 1, 2})), "undefined | none");
  // The file size limit of this process is lowered to 20 bytes.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that exceeding the limit makes the write fail instead of killing the
  // test process.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string result = Run("OK:=1\nWrite set to file(\"Big\";\"" + path + "\")\n$0:=OK");
  // The limit and the signal handler are restored before any check, so later file work and
  // TearDown are not limited.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(result, "0 | -1");
  // The failed save raised -1 and left the earlier file byte for byte, so an existing file is
  // never half replaced.
  EXPECT_EQ(ReadBytes(path), before);
}

// ------------------------------------------------------------------------------------------------
// Record numbers in arrays

TEST_F(SetCommands, ArraysToSelectionsAndSets) {
  // Record numbers are read from element 1 on, so nums{0}:=-1 is ignored; 5 then 2 become the
  // selection in array order, and Position in selection is 1, giving '5 2 1'.
  AddPeople(6);
  VLanguageHarness& harness = fData->Harness();
  harness.DefineArray("nums", kCV_LongintArray, 2);
  harness.DefineArray("reals", kCV_RealArray, 2);
  harness.DefineArray("flags", kCV_BooleanArray, 2);
  harness.DefineArray("names", kCV_UnicodeArray, 1);
  RunCases({
      {(std::string("nums{0}:=-1\nnums{1}:=5\nnums{2}:=2\nRecord numbers to selection([People];nums)\n"
                    "$r:=Position in selection([People])") +
        kSelection + "+Value to text($r)")
           ,
       "'5 2 1' | none"},
      {(std::string("reals{1}:=3.9\nreals{2}:=1.2\nRecord numbers to selection([People];reals)") + kSelection)
           ,
       "'3 1 ' | none"},
      {"flags{1}:=(1=1)\nRecord numbers to set([People];flags;\"F\")\n", "undefined | none"},
      {Members("F"), "'1 ' | none"},
      {"Record numbers to set([People];nums)\n", "undefined | none"},
      {Members("UserSet"), "'2 5 ' | none"},
      {"Record numbers to selection([People];nums;\"NS\")\nUse named selection(\"NS\")" + std::string(kSelection),
       "'5 2 ' | none"},
  });
  // A number beyond the table: -10503, and nothing installed.
  RunCases({
      {"Select all records([People])\nnums{2}:=99\nRecord numbers to selection([People];nums)",
       "undefined | -10503"},
      {"$0:=Count selected records([People])", "6 | none"},
      {"Record numbers to set([People];nums;\"G\")", "undefined | -10503"},
      {"Copy set(\"G\";\"G2\")", "undefined | 39"},
  });
  // An array of another kind.
  std::string wrongKind = Run("Record numbers to set([People];names;\"T\")");
  EXPECT_NE(wrongKind.find("undefined | "), std::string::npos);
  EXPECT_EQ(wrongKind.find("none"), std::string::npos) << wrongKind;
  EXPECT_EQ(Run("Copy set(\"T\";\"T2\")"), "undefined | 39");
}

TEST_F(SetCommands, SetsAndSelectionsToArrays) {
  // With 100 records the boolean array grows to elements 0 to 99, so bits{100} is out of range
  // (53); the longint array holds the numbers from element 1, so nums{100} is 99.
  AddPeople(100);
  VLanguageHarness& harness = fData->Harness();
  harness.DefineArray("bits", kCV_BooleanArray, 0);
  harness.DefineArray("nums", kCV_LongintArray, 3);
  RunCases({
      {"Make set from selection([People];\"All\")\nSet to boolean array(bits;\"All\")\n$0:=bits{99}", "true | none"},
      {"$0:=bits{100}", "undefined | 53"},
      {"Selection to record numbers([People];nums)\n$0:=nums{100}", "99 | none"},
      {"Keep first records([People];0)\nSelection to record numbers([People];nums)\n$0:=nums{0}", "-1 | none"},
      {"$0:=nums{1}", "undefined | 53"},
      {"Select all records([People])\nKeep first records([People];2)\nCopy to named selection([People];\"Two\")\n"
       "Select all records([People])\nSelection to record numbers([People];nums;\"Two\")\n$0:=nums{2}",
       "1 | none"},
      {"Selection to record numbers([People];nums;\"nope\")", "undefined | -9977"},
      {"Set to boolean array(bits;\"nope\")", "undefined | 39"},
  });
}

TEST_F(SetCommands, BooleanArrayCoversNumbersAboveTheCount) {
  // Records 0 to 4 are deleted, so the five left keep numbers 5 to 9.
  AddPeople(10);
  // Deleted records leave their numbers unused: 5 records are left, numbered 5 to 9.
  ASSERT_EQ(Run("For ($i;0;4)\nGo to record number([People];$i)\nDelete current record([People])\nEnd for\n"
                "Select all records([People])\nMake set from selection([People];\"Left\")\n"
                "$0:=Count table records([People])"),
            "5 | none");
  fData->Harness().DefineArray("bits", kCV_BooleanArray, 0);
  // The array reaches the highest record number, 9, not the count, 5: bits{4} is False, bits{9} is
  // True, and bits{10} does not exist.
  RunCases({
      {"Set to boolean array(bits;\"Left\")\n$0:=Value to text(bits{4})+\"/\"+Value to text(bits{9})",
       "'False/True' | none"},
      {"$0:=bits{10}", "undefined | 53"},
  });
}

}  // namespace
