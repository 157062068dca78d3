#include "platform/basalt/vjson_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"

using namespace kelp;

namespace {

// The compact text of what the importer reads from utf8, or "error <number>".
std::string Reparse(std::string_view utf8, sLONG options = JSON_IMPORT_DEFAULT) {
  StErrorContextInstaller errors(false);
  VJSONValue value(true);
  VError err = VJSONImporter::ParseUTF8(utf8, value, options);
  if (err != VE_OK) {
    EXPECT_TRUE(value.IsUndefined());
    EXPECT_EQ(errors.GetLastError(), err);
    EXPECT_FALSE(errors.GetContext().GetLast()->GetParameter("reason").IsEmpty() && err != VE_MEMORY_FULL);
    return "error " + std::to_string(NumberOfError(err));
  }
  VString text;
  EXPECT_EQ(value.Stringify(text, JSON_WRITER_DATE_TEXT), VE_OK);
  return text.ToUTF8();
}

std::string Nested(int depth, const char* open, const char* close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

TEST(JSONImporter, ReadsStandardJSON) {
  struct Case {
    std::string text;
    const char* compact;
  } cases[] = {
      {" {\"b\" : 1 ,\n\t\"a\":[true,false,null]}\r\n", R"({"b":1,"a":[true,false,null]})"},
      {"\xEF\xBB\xBF[1]", "[1]"},  // a byte order mark is skipped
      {"\"x\"", R"("x")"},
      {"-12.5e2", "-1250"},
      {"100000000000000000000", "100000000000000000000"},  // beyond 64 bits
      {"[12345678901234567890123,-9223372036854775809]", "[1.2345678901234568e+22,-9223372036854776000]"},
      {"{\"big\":\"1234567890123456789012\",\"n\":1234567890123456789012}",
       R"({"big":"1234567890123456789012","n":1.2345678901234568e+21})"},
      {"18446744073709551615", "18446744073709552000"},
      {"-0", "0"},
      {"1e-400", "0"},
      {"0.1", "0.1"},
      {R"("\u00e9\ud83d\ude00\/\u0000")", "\"é\U0001F600/\\u0000\""},
      {"{\"a\":1,\"b\":2,\"a\":3}", R"({"a":3,"b":2})"},  // the last wins, in the first's place
      {"{}", "{}"},
      {"[[],{}]", "[[],{}]"},
      // More than 19 digits: simdjson's slow path for numbers.
      {"[100000000000000000000.0,0.1000000000000000000001,-1234567890.1234567890e-5,100000000000000003.6e+3]",
       "[100000000000000000000,0.1,-12345.678901234567,100000000000000000000]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reparse(c.text), c.compact) << c.text;
}

TEST(JSONImporter, RefusesWhatIsNotJSON) {
  const std::string syntax = "error 900", number = "error 903", string = "error 904";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", syntax},
      {" \n ", syntax},
      {"[1,]", syntax},
      {"{\"a\":1,}", syntax},
      {"[1 2]", syntax},
      {"[1]x", syntax},
      {"[1", syntax},
      {"{\"a\"}", syntax},
      {"{1:2}", syntax},
      {"'a'", syntax},
      {"// note\n1", syntax},
      {"NaN", syntax},
      {"tru", syntax},
      {"\"abc", syntax},
      {"[\"a\"\"b\"]", syntax},
      {"01", number},
      {"1.", number},
      {"[-]", number},
      {"1e400", number},
      {"[1, 12345678901234567890123e400]", number},
      {"\"\\x\"", string},
      {"\"a\tb\"", string},      // a raw control character
      {"\"\xFF\"", string},      // not UTF-8
      {"\"\xED\xA0\x80\"", string},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(Reparse(c.text), c.error) << c.text;

  // A text that is not well-formed UTF-16 is refused before parsing.
  StErrorContextInstaller errors(false);
  VJSONValue value;
  EXPECT_EQ(VJSONImporter::ParseString(VString(u"[\"\xD800\"]"), value), VE_JSON_INVALID_STRING);
  EXPECT_EQ(VJSONImporter(VString(u"[\"\U0001F600\"]"), 1).Parse(value), VE_OK);
  EXPECT_EQ(value.GetArray()->GetNth(0), VJSONValue(VString(u"\U0001F600")));
}

TEST(JSONImporter, UnpairedSurrogateEscapesReadBackUnchanged) {
  struct Case {
    const char* json;
    std::u16string text;
  } cases[] = {
      {R"("\ud800")", u"\xD800"},
      {R"("a\udc00x")", u"a\xDC00x"},
      {R"("\udbff\ud800")", u"\xDBFF\xD800"},  // two highs
      {R"("\ud83d\ude00\ud83d")", u"\U0001F600\xD83D"},
      // The noncharacter U+FDD0 of the text itself is kept, escaped or not, beside a surrogate.
      {"\"\\ufdd0\xEF\xB7\x90\\ud800\"", u"\xFDD0\xFDD0\xD800"},
      {"\"\xEF\xB7\x90\"", u"\xFDD0"},
  };
  for (const Case& c : cases) {
    VJSONValue value;
    ASSERT_EQ(VJSONImporter::ParseUTF8(c.json, value), VE_OK) << c.json;
    EXPECT_EQ(value, VJSONValue(VString(c.text))) << c.json;
  }
  // In names too, next to a long integer that also needs the second look.
  VJSONValue object;
  ASSERT_EQ(VJSONImporter::ParseUTF8(R"({"\ud800":1,"\udc00":12345678901234567890123})", object), VE_OK);
  ASSERT_EQ(object.GetObject()->GetCount(), 2);
  EXPECT_EQ(object.GetObject()->GetProperty(VString(u"\xD800")), VJSONValue(1.0));
  EXPECT_EQ(object.GetObject()->GetProperty(VString(u"\xDC00")), VJSONValue(1.2345678901234568e22));
}

TEST(JSONImporter, NegativeZeroReadsAsZero) {
  for (const char* text : {"-0", "-0.0", "-0e3", "-1e-400"}) {
    VJSONValue value;
    ASSERT_EQ(VJSONImporter::ParseUTF8(text, value), VE_OK) << text;
    EXPECT_EQ(value.GetNumber(), 0.0) << text;
    EXPECT_FALSE(std::signbit(value.GetNumber())) << text;
  }
}

TEST(JSONImporter, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string text;
    VError error;
    const char* cause;  // a part of the reason
    const char* line;
    const char* column;
  } cases[] = {
      {"01", VE_JSON_INVALID_NUMBER, "leading zero", "1", "1"},
      {"[1,\n  1.]", VE_JSON_INVALID_NUMBER, "decimal point", "2", "5"},
      {"1e400", VE_JSON_INVALID_NUMBER, "beyond the range", "1", "1"},
      {"[\xFF]", VE_JSON_INVALID_STRING, "not valid UTF-8 (outside any string)", "1", "2"},
      {"[\"é\xFF\"]", VE_JSON_INVALID_STRING, "string is not valid UTF-8", "1", "4"},
      {"{\"a\":\n\"b\tc\"}", VE_JSON_INVALID_STRING, "control character", "2", "3"},
      {"[\"\\x\"]", VE_JSON_INVALID_STRING, "unknown escape", "1", "3"},
      {"{\"a\" 1}", VE_JSON_SYNTAX_ERROR, "':' expected", "1", "6"},
      {"[1 2]", VE_JSON_SYNTAX_ERROR, "',' or ']'", "1", "4"},
      {"[1]x", VE_JSON_SYNTAX_ERROR, "more text after the value", "1", "4"},
      {"[1] [2]", VE_JSON_SYNTAX_ERROR, "more text after the value", "1", "5"},
      {"[[],{}] ]", VE_JSON_SYNTAX_ERROR, "more text after the value", "1", "9"},
      {"{\"a\":[\"b\",{}]} \n}", VE_JSON_SYNTAX_ERROR, "more text after the value", "2", "1"},
      {"[1,[2]", VE_JSON_SYNTAX_ERROR, "array is not closed", "1", "7"},
      {"{\"a\":{\"b\":1}", VE_JSON_SYNTAX_ERROR, "object is not closed", "1", "13"},
      {"\xEF\xBB\xBF  tru", VE_JSON_SYNTAX_ERROR, "true, false or null", "1", "4"},
      {"\"abc", VE_JSON_SYNTAX_ERROR, "not closed", "1", "1"},
      {"", VE_JSON_SYNTAX_ERROR, "no JSON value", "1", "1"},
      {Nested(kJSONMaxDepth + 1, "[", "]"), VE_JSON_TOO_DEEP, "nested too deep", "1", "1025"},
  };
  for (const Case& c : cases) {
    StErrorContextInstaller errors(false);
    VJSONValue value;
    EXPECT_EQ(VJSONImporter::ParseUTF8(c.text, value), c.error) << c.text;
    const VErrorBase* last = errors.GetContext().GetLast();
    ASSERT_NE(last, nullptr);
    std::string reason = last->GetParameter("reason").ToUTF8();
    EXPECT_NE(reason.find(c.cause), std::string::npos) << c.text << ": " << reason;
    EXPECT_EQ(last->GetParameter("line").ToUTF8(), c.line) << c.text << ": " << reason;
    EXPECT_EQ(last->GetParameter("column").ToUTF8(), c.column) << c.text << ": " << reason;
  }
}

TEST(JSONImporter, DepthLimit) {
  std::string arrays = Nested(kJSONMaxDepth, "[", "]");
  EXPECT_EQ(Reparse(arrays), arrays);
  EXPECT_EQ(Reparse("[" + arrays + "]"), "error 902");
  // Objects count as levels as well: each {"k":[ ]} is two.
  std::string objects = Nested(kJSONMaxDepth / 2, "{\"k\":[", "]}");
  EXPECT_EQ(Reparse(objects), objects);
  EXPECT_EQ(Reparse("[" + objects + "]"), "error 902");
}

TEST(JSONImporter, DatesOption) {
  const char* text = R"({"2020-01-05":["2020-02-29","2021-02-29","0000-00-00","2020-00-15","2020-1-05",)"
                     R"("2020-01-05T00:00:00Z","２０２０-01-05"]})";
  EXPECT_EQ(Reparse(text, JSON_IMPORT_DEFAULT), text);
  VJSONValue value;
  ASSERT_EQ(VJSONImporter::ParseUTF8(text, value, JSON_IMPORT_DATES | 3), VE_OK);
  VJSONArray* list = value.GetObject()->GetProperty("2020-01-05").GetArray();
  ASSERT_NE(list, nullptr);
  const JSONType types[] = {JSON_date, JSON_string, JSON_date, JSON_date, JSON_string, JSON_string, JSON_string};
  for (VIndex i = 0; i < 7; ++i) EXPECT_EQ(list->GetNth(i).GetType(), types[i]) << i;
  sLONG y, m, d;
  ASSERT_TRUE(list->GetNth(3).GetDate(y, m, d));
  EXPECT_EQ(y * 10000 + m * 100 + d, 20200015);
}

TEST(JSONImporter, LargeTextsAndRepeatedUse) {
  // Past the size of the reused parser, and then small again.
  std::string big = "[";
  for (int i = 0; i < 200000; ++i) big += (i ? ",\"item " : "\"item ") + std::to_string(i) + "\"";
  big += "]";
  VJSONValue value;
  ASSERT_EQ(VJSONImporter::ParseUTF8(big, value), VE_OK);
  ASSERT_EQ(value.GetArray()->GetCount(), 200000);
  EXPECT_EQ(value.GetArray()->GetNth(199999), VJSONValue(VString("item 199999")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Reparse("[" + std::to_string(i) + "]"), "[" + std::to_string(i) + "]");
}

TEST(JSONImporter, ParseFile) {
  char path[] = "/tmp/q7_json_file_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(path))));
  ASSERT_EQ(file->SetContent("\xEF\xBB\xBF{\"colors\": [\"red\"]}\n"), VE_OK);
  VJSONValue value;
  ASSERT_EQ(VJSONImporter::ParseFile(*file, value, 3), VE_OK);
  EXPECT_EQ(value.GetObject()->GetProperty("colors").GetArray()->GetNth(0), VJSONValue(VString("red")));
  std::remove(path);

  StErrorContextInstaller errors(false);
  EXPECT_EQ(VJSONImporter::ParseFile(*file, value, 3), VE_FILE_NOT_FOUND);
  EXPECT_TRUE(value.IsUndefined());
}

// A document's objects and arrays are carved from blocks of its own, all given back with it: no
// memory is kept for the next parse.
// Records that change shape from one to the next (names moved, missing, repeated, nested under
// the same name, empty or escaped) read as written, with and without the rewrite that escaped
// surrogates take.
TEST(JSONImporter, NamesOfRecordsThatChangeShape) {
  const std::string records =
      R"({"a":1,"b":{"a":2,"c":3}},{"a":4,"b":{"c":5,"a":6}},{"b":7,"a":8},{"a":9,"a":10,"ab":11},)"
      R"({"":12,"a":{"":13}},{"\u00e9":14,"\u00e8":15},{"é":16,"è":17},{"a":[{"a":18},{"b":19}]})";
  const std::string compact =
      R"({"a":1,"b":{"a":2,"c":3}},{"a":4,"b":{"c":5,"a":6}},{"b":7,"a":8},{"a":10,"ab":11},)"
      R"({"":12,"a":{"":13}},{"é":14,"è":15},{"é":16,"è":17},{"a":[{"a":18},{"b":19}]})";
  EXPECT_EQ(Reparse("[" + records + "]"), "[" + compact + "]");
  EXPECT_EQ(Reparse(R"([{"\ud800":0,"a":0},{"\ud800":1,"a":1},)" + records + "]"),
            R"([{"\ud800":0,"a":0},{"\ud800":1,"a":1},)" + compact + "]");
}

// Records of one shape take their names without looking for them among the names before: a name
// repeated within such records, or after the shape changed, still keeps one property (the last
// value, in the first one's place).
TEST(JSONImporter, RepeatedNamesInRecordsOfOneShape) {
  struct Case {
    const char* text;
    const char* compact;
  } cases[] = {
      {R"([{"a":1,"a":2},{"a":3,"a":4},{"a":5,"a":6}])", R"([{"a":2},{"a":4},{"a":6}])"},
      {R"([{"a":1,"b":2},{"a":3,"b":4},{"b":5,"b":6},{"b":7,"b":8}])", R"([{"a":1,"b":2},{"a":3,"b":4},{"b":6},{"b":8}])"},
      {R"([{"a":1,"b":2,"c":3},{"a":1,"b":2,"c":3},{"a":4,"c":5,"c":6},{"a":7,"c":8,"c":9}])",
       R"([{"a":1,"b":2,"c":3},{"a":1,"b":2,"c":3},{"a":4,"c":6},{"a":7,"c":9}])"},
      {R"({"x":[{"a":{"k":1,"m":2}},{"a":{"k":3,"m":4}},{"a":{"k":5,"k":6}},{"a":{"k":7,"k":8}}]})",
       R"({"x":[{"a":{"k":1,"m":2}},{"a":{"k":3,"m":4}},{"a":{"k":6}},{"a":{"k":8}}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reparse(c.text), c.compact) << c.text;
}

// Past the records that judge a place's values as never repeating, its strings are decoded without
// the shared table: they must read back the same, escaped unpaired surrogates included, and a place
// that later holds another property (or values that do repeat) is judged afresh.
TEST(JSONImporter, ValuesOfPlacesThatNeverRepeatReadBackWhole) {
  for (const char* odd : {"", "\\ud800", "\\u00e9"}) {
    std::string text = "[", expected = "[";
    for (int i = 0; i < 300; ++i) {
      std::string id = std::to_string(i);
      std::string mail = i < 200 ? "c" + id + odd + "@x" : std::string("same") + odd;
      std::string record = i < 150 ? R"({"id":)" + id + R"(,"mail":")" + mail + R"(","city":"Lyon"})"
                                   : R"({"id":)" + id + R"(,"city":")" + mail + R"(","mail":"Lyon"})";
      text += (i ? "," : "") + record;
      expected += (i ? "," : "") + record;
    }
    text += "]";
    expected += "]";
    // The writer escapes a lone surrogate as the text did, and writes é as itself.
    std::string written = expected;
    for (size_t at; (at = written.find("\\u00e9")) != std::string::npos;) written.replace(at, 6, "é");
    EXPECT_EQ(Reparse(text), written) << "with '" << odd << "'";
  }
}

// The objects and arrays of a document hold their members in one piece with them: edits past that
// room, removals, clearing and refilling, and a member kept after the document is gone all hold.
TEST(JSONImporter, ParsedObjectsAndArraysEditPastTheirRoom) {
  std::string wide = "{";  // more properties than fit in one piece, and enough for a name index
  for (int i = 0; i < 70; ++i) wide += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  VJSONValue value;
  ASSERT_EQ(VJSONImporter::ParseUTF8(R"([{"a":1,"b":[1,2],"c":{"d":"e"}},)" + wide + "]", value), VE_OK);
  VJSONObject* record = value.GetArray()->GetNth(0).GetObject();
  VJSONArray* pair = record->GetProperty(VString("b")).GetArray();
  VJSONObject* big = value.GetArray()->GetNth(1).GetObject();

  for (const char* name : {"x", "y", "z", "w"}) ASSERT_EQ(record->SetProperty(VString(name), VJSONValue(1.0)), VE_OK);
  EXPECT_TRUE(record->RemoveProperty(VString("a")));
  ASSERT_EQ(record->SetProperty(VString("b"), VJSONValue(pair)), VE_OK);  // itself, in place
  ASSERT_EQ(pair->Insert(0, VJSONValue(0.0)), VE_OK);
  ASSERT_EQ(pair->Push(VJSONValue(3.0)), VE_OK);
  ASSERT_EQ(pair->Remove(1, 1), VE_OK);
  ASSERT_EQ(pair->SetNth(6, VJSONValue(true)), VE_OK);
  ASSERT_EQ(pair->Insert(8, VJSONValue(false)), VE_OK);
  ASSERT_EQ(pair->Resize(7), VE_OK);
  VString text;
  ASSERT_EQ(record->GetProperty(VString("b")).Stringify(text), VE_OK);
  EXPECT_EQ(text.ToUTF8(), "[0,2,3,null,null,null,true]");

  EXPECT_TRUE(big->RemoveProperty(VString("p3")));
  ASSERT_EQ(big->SetProperty(VString("p70"), VJSONValue(70.0)), VE_OK);
  EXPECT_EQ(big->GetCount(), 70);
  EXPECT_EQ(big->GetProperty(VString("p69")).GetNumber(), 69);
  EXPECT_EQ(big->GetNthName(3).ToUTF8(), "p4");
  EXPECT_FALSE(big->HasProperty(VString("p3")));

  VJSONValue kept = record->GetProperty(VString("c")), keptPair(pair);
  pair->Clear();
  ASSERT_EQ(pair->Push(VJSONValue(4.0)), VE_OK);
  record->Clear();
  ASSERT_EQ(record->SetProperty(VString("again"), VJSONValue(2.0)), VE_OK);
  ASSERT_EQ(record->SetProperty(VString("pair"), VJSONValue(pair)), VE_OK);
  ASSERT_EQ(value.GetArray()->GetNth(0).Stringify(text), VE_OK);
  EXPECT_EQ(text.ToUTF8(), R"({"again":2,"pair":[4]})");
  value.SetUndefined();
  ASSERT_EQ(kept.Stringify(text), VE_OK);
  EXPECT_EQ(text.ToUTF8(), R"({"d":"e"})");
}

TEST(JSONImporter, ADocumentsBlocksGoBackWithIt) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"a\":[1,{}]}";
  text += "]";
  const size_t base = VJSONNodeArena::GetBlocksInUse();
  VJSONValue value;
  ASSERT_EQ(VJSONImporter::ParseUTF8(text, value), VE_OK);
  EXPECT_GT(VJSONNodeArena::GetBlocksInUse(), base + 10);
  EXPECT_EQ(Reparse(text), text);
  value.SetUndefined();
  EXPECT_EQ(VJSONNodeArena::GetBlocksInUse(), base);
}

// A document's strings live in its blocks: one taken out keeps its block and reads intact after the
// document is gone, and a change to it (even one that fits in place) writes a buffer of its own,
// which lets the block go.
TEST(JSONImporter, AStringTakenOutOfADocumentKeepsItsBlockAndIsNeverWrittenInPlace) {
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) text += std::string(i ? "," : "") + "{\"name\":\"customer " + std::to_string(i) + "\"}";
  text += "]";
  const size_t base = VJSONNodeArena::GetBlocksInUse();
  VJSONValue value;
  ASSERT_EQ(VJSONImporter::ParseUTF8(text, value), VE_OK);
  VString kept, shared;
  value.GetArray()->GetNth(1500).GetObject()->GetProperty(VString("name")).GetString(kept);
  value.GetArray()->GetNth(2999).GetObject()->GetProperty(VString("name")).GetString(shared);
  value.SetUndefined();
  EXPECT_EQ(VJSONNodeArena::GetBlocksInUse(), base + 2);
  EXPECT_EQ(kept.ToUTF8(), "customer 1500");

  VString copy = shared;
  copy.AppendUniChar(u'!');
  EXPECT_EQ(copy.ToUTF8(), "customer 2999!");
  EXPECT_EQ(shared.ToUTF8(), "customer 2999");

  const VStringBuffer* pooled = kept.GetBuffer();
  kept.Replace(VString("C"), 0, 1);  // the sole reference, and room enough: still a copy
  EXPECT_NE(kept.GetBuffer(), pooled);
  EXPECT_EQ(kept.ToUTF8(), "Customer 1500");
  EXPECT_EQ(VJSONNodeArena::GetBlocksInUse(), base + 1);
  std::thread([&shared] { shared.Clear(); }).join();
  EXPECT_EQ(VJSONNodeArena::GetBlocksInUse(), base);
}

// Blocks given back are kept for the next document, but never more than kMaxCachedBlocks of them.
TEST(JSONImporter, BlocksKeptForTheNextDocumentAreBounded) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"t\":[\"x" + std::to_string(i) + "\"]}";
  text += "]";
  for (int round = 0; round < 2; ++round) {
    const size_t base = VJSONNodeArena::GetBlocksInUse();
    VJSONValue value;
    ASSERT_EQ(VJSONImporter::ParseUTF8(text, value), VE_OK);
    ASSERT_GT(VJSONNodeArena::GetBlocksInUse(), base + VJSONNodeArena::kMaxCachedBlocks);
    value.SetUndefined();
    EXPECT_EQ(VJSONNodeArena::GetBlocksInUse(), base);
    EXPECT_EQ(VJSONNodeArena::GetBlocksCached(), VJSONNodeArena::kMaxCachedBlocks);
  }
  EXPECT_EQ(Reparse("{\"a\":[\"b\",{\"c\":\"d\"}]}"), "{\"a\":[\"b\",{\"c\":\"d\"}]}");
}
