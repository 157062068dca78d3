// The selection and array transfers and the distinct values and attribute paths, run from method text
// on the data commands' test database: ranges of the selection, pairs gathered over calls ending with
// "*", a round trip of every field kind arrays hold, a refused pair that writes nothing, records held
// by another process, and distinct values with their counts checked against the sqlite3 tool.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands/data/selection_array_commands.h"
#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "data/named_sets.h"
#include "language/runtime/table_context.h"
#include "language/runtime/transfer_settings.h"
#include "data/user_set.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

constexpr const char* kOK = "\n$0:=OK";

class SelectionArrayCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
  }
  void TearDown() override { fData.reset(); }

  // Runs text after making the arrays that the "{name:kind:size}" marks at its start declare.
  std::string Run(std::string text) {
    static const std::map<std::string, uint8_t> kKinds = {
        {"longint", kCV_LongintArray}, {"text", kCV_UnicodeArray}, {"boolean", kCV_BooleanArray},
        {"integer", kCV_IntegerArray}, {"real", kCV_RealArray},    {"date", kCV_DateArray},
        {"time", kCV_TimeArray},       {"picture", kCV_PictureArray}, {"BLOB", kCV_BlobArray},
        {"object", kCV_ObjectArray}};
    while (!text.empty() && text[0] == '{') {
      size_t end = text.find('}');
      std::istringstream mark(text.substr(1, end - 1));
      std::string name, kind, size;
      std::getline(mark, name, ':');
      std::getline(mark, kind, ':');
      std::getline(mark, size);
      fData->Harness().DefineArray(name, kKinds.at(kind), std::stoi(size));
      text.erase(0, end + 1);
    }
    return fData->Run(text);
  }
  VDBLanguageContext* Language() { return fData->Harness().GetContext(); }
  VDBBaseContext* Base() { return Language()->GetBaseContext(); }

  // Saves one person per count (Count and Rank the count, Name "p<count>"), then selects them all.
  void AddPeople(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
      text += "Create new record([People])\n[People]Count:=" + std::to_string(i) + "\n[People]Rank:=" +
              std::to_string(i) + "\n[People]Name:=\"p" + std::to_string(i) + "\"\nSave current record([People])\n";
    ASSERT_EQ(Run(text + "Select all records([People])\n$0:=Count selected records([People])"),
              std::to_string(count) + " | none");
  }

  // The elements 1 to n of an array variable, separated by ","; "missing" without the array.
  std::string Elements(const char* name) {
    ChampVar* array = Language()->GetVariableValue(1, kelp::VString(name), 0);
    if (!array || !IsArrayKind(array->kind)) return "missing";
    std::string out;
    for (int32_t i = 1; i <= GetArraySize(*array); ++i) {
      ChampVar cell;
      bool owns = false;
      GetArrayCVElem(*array, i, -1, cell, owns, false);
      out += (i > 1 ? "," : "") + Describe(cell);
      if (owns) effcv(cell);
    }
    return out;
  }
  uint8_t Kind(const char* name) {
    ChampVar* array = Language()->GetVariableValue(1, kelp::VString(name), 0);
    return array ? array->kind : uint8_t(kCV_Undefined);
  }
  static std::string Describe(const ChampVar& cell) {
    if (cell.kind == kCV_Picture) return "picture " + (CVPicture(cell) ? CVPicture(cell)->GetBytes() : "");
    if (cell.kind == kCV_Blob) {
      char** handle = CVGet<char**>(cell, kCVOff_BlobHandle);
      int32_t size = CVGet<int32_t>(cell, kCVOff_BlobSize);
      return "blob " + (handle ? std::string(*handle, size_t(size)) : "");
    }
    return DescribeValue(cell);
  }

  // Sets elements 1 to n of the array variable name (already of its kind and size) to values.
  void SetElements(const char* name, std::vector<ChampVar> values) {
    auto source = kelp::VRefPtr<VDataSource>::Adopt(
        new VDataSource_variable(Language(), 1, kelp::VString(name), kDSOption_Convert));
    VDataSource_array array(source.Get());
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(array.SetElementValue(int32_t(i + 1), values[i], 0), kDS_OK);
      effcv(values[i]);
    }
  }
  static ChampVar Picture(const char* bytes) {
    ChampVar cell;
    BuildEmptyCV(kCV_Picture, 0, cell);
    CVSet<kelp::VPicture*>(cell, kCVOff_Payload, new kelp::VPicture(bytes));
    return cell;
  }
  static ChampVar Blob(const char* bytes) {
    ChampVar cell;
    BuildEmptyCV(kCV_Blob, 0, cell);
    int32_t size = int32_t(std::strlen(bytes));
    char** handle = nouvhandle(size, 0);
    std::memcpy(*handle, bytes, size_t(size));
    CVSet<char**>(cell, kCVOff_BlobHandle, handle);
    CVSet<int32_t>(cell, kCVOff_BlobSize, size);
    return cell;
  }

  std::string LockedSet() {
    kelp::VRefPtr<VNamedSet> set = ens_GetNamedSet(Language(), kelp::VString("LockedSet"));
    if (!set) return "missing";
    std::vector<kelp::sLONG> numbers;
    set->FillArrayOfLongs(numbers, -1);
    std::string out;
    for (kelp::sLONG n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

// ------------------------------------------------------------------------------------------------
// The selection to arrays

// The range command's positions are 1-based; a first below 1 starts at the first record, a last
// not beyond the first gives that record alone, and a range past the selection stops at its end.
TEST_F(SelectionArrayCommands, RangeOfTheSelection) {
  AddPeople(6);
  struct Case {
    const char* range;
    const char* counts;
  } cases[] = {
      {"0;5", "1,2,3,4,5"}, {"5;2", "5"}, {"2;4", "2,3,4"}, {"-3;1", "1"}, {"5;100", "5,6"}, {"9;12", ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run("{aCount:longint:3}Selection range to arrays(" + std::string(c.range) +
                  ";[People]Count;aCount)"),
              "undefined | none")
        << c.range;
    EXPECT_EQ(Elements("aCount"), c.counts) << c.range;
  }
  // A table in place of a field gives the record numbers.
  ASSERT_EQ(Run("Selection to record numbers([People];aAll)\nSelection range to arrays(2;3;[People];aNumbers;"
                "[People]Name;aNames)"),
            "undefined | none");
  std::string all = Elements("aAll");
  std::string second = all.substr(all.find(',') + 1);
  EXPECT_EQ(Elements("aNumbers"), second.substr(0, second.find(',', second.find(',') + 1)));
  EXPECT_EQ(Elements("aNames"), "'p2','p3'");
  EXPECT_EQ(Kind("aNumbers"), kCV_LongintArray);
}

// Pairs given with "*" wait for a call without it, which fills them all from the selection of that
// moment; a refused pair drops them.
TEST_F(SelectionArrayCommands, ContinuationMarkerGathersPairs) {
  AddPeople(4);
  ASSERT_EQ(Run("{aCount:longint:2}{aName:text:0}"
                "Selection to arrays([People]Count;aCount;*)\nSelection to arrays([People]Rank;aRank;*)"),
            "undefined | none");
  EXPECT_EQ(Elements("aCount"), "0,0");
  EXPECT_EQ(Elements("aRank"), "missing");
  ASSERT_EQ(Run("Selection to arrays([People]Name;aName)"), "undefined | none");
  EXPECT_EQ(Elements("aCount"), "1,2,3,4");
  EXPECT_EQ(Elements("aRank"), "1,2,3,4");
  EXPECT_EQ(Elements("aName"), "'p1','p2','p3','p4'");
  EXPECT_TRUE(Base()->GetSelectionToArraySettings().GetEntries().empty());

  // The next transfer fills only its own arrays.
  ASSERT_EQ(Run("Selection range to arrays(1;1;[People]Name;aName)"), "undefined | none");
  EXPECT_EQ(Elements("aName"), "'p1'");
  EXPECT_EQ(Elements("aCount"), "1,2,3,4");

  // An array of another kind takes the field's kind.
  ASSERT_EQ(Run("{aOther:longint:1}Selection to arrays([People]Name;aOther)"), "undefined | none");
  EXPECT_EQ(Elements("aOther"), "'p1','p2','p3','p4'");
  EXPECT_TRUE(Base()->GetSelectionToArraySettings().GetEntries().empty());
}

// ------------------------------------------------------------------------------------------------
// Arrays to the selection

// Arrays of every kind written into a table without records, then read back by the selection: each
// comes back as it went, the 64-bit integer through a real array.
TEST_F(SelectionArrayCommands, RoundTripOfEveryFieldKindArraysHold) {
  ASSERT_EQ(Run("{aName:text:3}{aActive:boolean:3}{aRank:integer:3}"
                "{aCount:longint:3}{aBig:real:3}{aPrice:real:3}"
                "{aRatio:real:3}{aBorn:date:3}{aSpent:time:3}"
                "{aNotes:text:3}{aPhoto:picture:3}{aData:BLOB:3}"
                "{aInfo:object:3}"
                "aName{1}:=\"Ann\"\naName{2}:=\"Bob\"\naName{3}:=\"Élodie\"\n"
                "aActive{1}:=(1=1)\naActive{3}:=(2=2)\n"
                "aRank{1}:=-7\naRank{2}:=32000\naRank{3}:=0\n"
                "aCount{1}:=2000000000\naCount{2}:=-5\naCount{3}:=1\n"
                "aBig{1}:=9007199254740992\naBig{2}:=-3\naBig{3}:=0\n"
                "aPrice{1}:=1.25\naPrice{2}:=-0.5\naPrice{3}:=1E+300\n"
                "aRatio{1}:=0.5\naRatio{2}:=2\naRatio{3}:=-4.25\n"
                "aBorn{1}:=!2024-02-29!\naBorn{3}:=!1999-12-31!\n"
                "aSpent{1}:=?01:02:03?\naSpent{2}:=?100:00:00?\n"
                "aNotes{1}:=\"a long text\"\naNotes{2}:=\"\"\naNotes{3}:=\"line\"\n"
                "aInfo{1}:=New object(\"a\";1)\naInfo{3}:=New object(\"b\";New object(\"c\";\"x\"))"),
            "undefined | none");
  SetElements("aPhoto", {Picture("png1"), Picture(""), Picture("jpeg")});
  SetElements("aData", {Blob("bytes"), Blob("x"), Blob("")});
  const char* pairs[][2] = {{"aName", "Name"},   {"aActive", "Active"}, {"aRank", "Rank"},   {"aCount", "Count"},
                            {"aBig", "Big"},     {"aPrice", "Price"},   {"aRatio", "Ratio"}, {"aBorn", "Born"},
                            {"aSpent", "Spent"}, {"aNotes", "Notes"},   {"aPhoto", "Photo"}, {"aData", "Data"},
                            {"aInfo", "Info"}};
  // Half the pairs wait for the second call.
  std::string first = "Arrays to selection(", second = "Arrays to selection(", back = "Selection to arrays(";
  for (size_t i = 0; i < std::size(pairs); ++i) {
    std::string& call = i < 6 ? first : second;
    call += std::string(pairs[i][0]) + ";[People]" + pairs[i][1] + ";";
    back += std::string("[People]") + pairs[i][1] + ";" + pairs[i][0] + "Back;";
  }
  first += "*)";
  second.back() = ')';
  back.back() = ')';
  ASSERT_EQ(Run(first + "\n$0:=Count table records([People])"), "0 | none");
  ASSERT_EQ(Run(second + "\n$0:=Count table records([People])"), "3 | none");
  ASSERT_EQ(Run("Select all records([People])\n" + back), "undefined | none");
  for (auto& pair : pairs) {
    std::string backName = std::string(pair[0]) + "Back";
    EXPECT_EQ(Elements(backName.c_str()), Elements(pair[0])) << pair[1];
  }
  EXPECT_EQ(Kind("aBigBack"), kCV_RealArray);
  EXPECT_EQ(Kind("aRatioBack"), kCV_RealArray);
  EXPECT_EQ(Kind("aDataBack"), kCV_BlobArray);
}

// A refused pair, in any call of a gathering, raises its error, forgets every pair gathered and
// writes nothing; the next transfer writes only its own pairs.
TEST_F(SelectionArrayCommands, ARefusedPairWritesNothing) {
  AddPeople(3);
  const char* counts = "Selection to arrays([People]Count;aCountBack;[People]Rank;aRankBack;[People]Name;aNameBack)";
  struct Case {
    const char* calls;
    const char* errors;
  } cases[] = {
      // A text array for an integer field, after a pair gathered by an earlier call.
      {"Arrays to selection(aCount;[People]Count;*)\nArrays to selection(aName;[People]Rank)", "73"},
      // The same within one call, after an accepted pair.
      {"Arrays to selection(aCount;[People]Count;aName;[People]Rank;aName;[People]Name)", "73"},
      // A longint array for a text field, with the marker.
      {"Arrays to selection(aCount;[People]Count;aCount;[People]Name;*)", "52"},
      // Arrays of different sizes.
      {"Arrays to selection(aCount;[People]Count;aShort;[People]Rank)", "74"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run("{aCount:longint:3}{aName:text:3}{aShort:integer:2}aCount{1}:=7\naCount{2}:=8\naCount{3}:=9\n" +
                  std::string(c.calls)),
              std::string("undefined | ") + c.errors)
        << c.calls;
    EXPECT_TRUE(Base()->GetArrayToSelectionSettings().GetEntries().empty()) << c.calls;
    ASSERT_EQ(Run(std::string("Select all records([People])\n") + counts), "undefined | none");
    EXPECT_EQ(Elements("aCountBack"), "1,2,3") << c.calls;
    EXPECT_EQ(Elements("aRankBack"), "1,2,3") << c.calls;
    EXPECT_EQ(Elements("aNameBack"), "'p1','p2','p3'") << c.calls;
  }
  ASSERT_EQ(Run("Arrays to selection(aCount;[People]Rank)\nSelect all records([People])\n" + std::string(counts)),
            "undefined | none");
  EXPECT_EQ(Elements("aCountBack"), "1,2,3");
  EXPECT_EQ(Elements("aRankBack"), "7,8,9");
}

// A record another process holds keeps its values and is listed in "LockedSet"; the others are written.
TEST_F(SelectionArrayCommands, HeldRecordsAreLeftAndListed) {
  AddPeople(3);
  ASSERT_EQ(Run("Selection to record numbers([People];aNumbers)"), "undefined | none");
  std::string numbers = Elements("aNumbers");
  int32_t held = std::stoi(numbers.substr(numbers.find(',') + 1));
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  ASSERT_TRUE(other.Table("People")->GotoRecord(held, 0));
  ASSERT_FALSE(other.Table("People")->IsCurrentRecordReadOnly());
  ASSERT_EQ(Run("{aCount:longint:3}aCount{1}:=7\naCount{2}:=8\naCount{3}:=9\n"
                "Arrays to selection(aCount;[People]Count)\nSelection to arrays([People]Count;aBack)"),
            "undefined | none");
  EXPECT_EQ(Elements("aBack"), "7,2,9");
  EXPECT_EQ(LockedSet(), std::to_string(held));
  other.Table("People")->UnloadCurrentRecord(false);
}

// ------------------------------------------------------------------------------------------------
// Distinct values and attribute paths

// Distinct names and counts with the number of records of each, as GROUP BY gives them through the
// sqlite3 tool on the data file; without the third array only the values are filled.
TEST_F(SelectionArrayCommands, DistinctValuesAndCountsAgreeWithGroupBy) {
  std::mt19937 random(20261215);
  const char* words[] = {"ash", "birch", "cedar", "elm", "fir", "oak", "pine", "yew"};
  std::uniform_int_distribution<int> word(0, 7), count(-20, 20);
  std::string text;
  for (int i = 0; i < 150; ++i)
    text += std::string("Create new record([People])\n[People]Name:=\"") + words[word(random)] +
            "\"\n[People]Count:=" + std::to_string(count(random)) + "\nSave current record([People])\n";
  ASSERT_EQ(Run(text + "Select all records([People])\n$0:=Count selected records([People])"), "150 | none");
  fData->Flush();
  for (const char* field : {"Name", "Count"}) {
    SCOPED_TRACE(field);
    std::string rows = strata_test::RunSQLite(
        fData->Db().DataPath(),
        std::string("SELECT ") + field + ", count(*) FROM v_People GROUP BY " + field + " ORDER BY " + field + ";");
    std::string values, counts;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
      size_t bar = line.find('|');
      ASSERT_NE(bar, std::string::npos) << rows;
      bool name = std::string(field) == "Name";
      values += (values.empty() ? "" : ",") + (name ? "'" + line.substr(0, bar) + "'" : line.substr(0, bar));
      counts += (counts.empty() ? "" : ",") + line.substr(bar + 1);
    }
    ASSERT_EQ(Run("{aCounts:text:1}OK:=0\nDistinct field values([People]" + std::string(field) + ";aValues;aCounts)" + kOK),
              "1 | none");
    EXPECT_EQ(Elements("aValues"), values);
    EXPECT_EQ(Elements("aCounts"), counts);
    EXPECT_EQ(Kind("aCounts"), kCV_LongintArray);
    ASSERT_EQ(Run("{aCounts:longint:1}Distinct field values([People]" + std::string(field) + ";aValues)" + kOK),
              "1 | none");
    EXPECT_EQ(Elements("aValues"), values);
    EXPECT_EQ(Elements("aCounts"), "0");
  }
  EXPECT_EQ(Kind("aValues"), kCV_LongintArray);
  ASSERT_EQ(Run("Distinct field values([People]Name;aValues)" + std::string(kOK)), "1 | none");
  EXPECT_EQ(Kind("aValues"), kCV_UnicodeArray);
}

// The array takes the field's kind; a BLOB field raises 59 and fills nothing.
TEST_F(SelectionArrayCommands, DistinctValuesOfEachKind) {
  ASSERT_EQ(Run("Create new record([People])\n[People]Born:=!2024-02-29!\n[People]Active:=(1=1)\n"
                "Save current record([People])\nCreate new record([People])\n[People]Born:=!2020-01-01!\n[People]Active:=(1=2)\n"
                "Save current record([People])\nSelect all records([People])"),
            "undefined | none");
  ASSERT_EQ(Run("Distinct field values([People]Born;aDates)" + std::string(kOK)), "1 | none");
  EXPECT_EQ(Kind("aDates"), kCV_DateArray);
  EXPECT_EQ(Elements("aDates").find(',') != std::string::npos, true) << Elements("aDates");
  ASSERT_EQ(Run("Distinct field values([People]Active;aFlags)" + std::string(kOK)), "1 | none");
  EXPECT_EQ(Elements("aFlags"), "false,true");
  EXPECT_EQ(Run("{aData:longint:2}OK:=1\nDistinct field values([People]Data;aData)" + std::string(kOK)), "0 | 59");
  EXPECT_EQ(Elements("aData"), "0,0");
}

// Paths and values of an object field whose objects nest objects and collections.
TEST_F(SelectionArrayCommands, AttributePathsAndValuesOfAnObjectField) {
  const char* documents[] = {
      R"({"a":1,"b":{"c":"x","d":[1,2]}})",
      R"({"a":2,"b":{"c":"y"},"e":[{"f":true},{"f":false,"g":3}]})",
      R"({"a":1})",
  };
  std::string text;
  for (const char* document : documents) {
    std::string escaped;
    for (char c : std::string(document)) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    text += "Create new record([People])\n[People]Info:=JSON to value(\"" + escaped +
            "\")\nSave current record([People])\n";
  }
  ASSERT_EQ(Run(text + "Select all records([People])\n$0:=Count selected records([People])"), "3 | none");
  ASSERT_EQ(Run("{aPaths:longint:4}OK:=0\nDistinct attribute paths([People]Info;aPaths)" + std::string(kOK)),
            "1 | none");
  EXPECT_EQ(Kind("aPaths"), kCV_UnicodeArray);
  EXPECT_EQ(Elements("aPaths"), "'a','b','b.c','b.d','b.d[]','e','e[]','e[].f','e[].g'");

  // Numbers do not go into a text array: the kind error names the field.
  struct Case {
    const char* path;
    const char* declaration;  // a variable that is no array (or none yet), or an array
    const char* name;
    const char* run;
    const char* values;
    uint8_t kind;
  } cases[] = {
      {"b.c", "aFresh1:=0\n", "aFresh1", "1 | none", "'x','y'", kCV_UnicodeArray},
      {"b.c", "", "aUndefined", "1 | none", "'x','y'", kCV_UnicodeArray},
      {"a", "aFresh2:=\"text\"\n", "aFresh2", "0 | -10533", nullptr, kCV_UnicodeArray},
      {"a", "{aValues:real:5}", "aValues", "1 | none", "1r,2r", kCV_RealArray},
      {"b.d[]", "{aValues:longint:1}", "aValues", "1 | none", "1,2", kCV_LongintArray},
      {"e[].g", "{aValues:real:0}", "aValues", "1 | none", "3r", kCV_RealArray},
      {"e[].g", "{aValues:text:2}", "aValues", "0 | -10533", nullptr, kCV_UnicodeArray},
      {"nowhere", "{aValues:longint:3}", "aValues", "1 | none", "", kCV_LongintArray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Run(std::string(c.declaration) + "OK:=1\nDistinct attribute values([People]Info;\"" + c.path + "\";" +
                  c.name + ")" + kOK),
              c.run);
    if (c.values) {
      EXPECT_EQ(Elements(c.name), c.values);
    }
    EXPECT_EQ(Kind(c.name), c.kind);
  }
}

}  // namespace
