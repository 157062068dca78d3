// The importer against simdjson's own DOM, on the JSON fuzz seeds and on generated documents: every
// text simdjson reads, the importer reads into a tree that holds the same values (numbers as the
// same doubles, every zero +0; a name given twice keeps its first place and its last value), and the
// text the writer makes of that tree, compact or indented, reads back equal.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"

namespace kelp {
namespace {

namespace dom = simdjson::dom;

// Whether value holds what element reads; where names the place for the failure message.
::testing::AssertionResult SameAsDOM(dom::element element, const VJSONValue& value, const std::string& where) {
  auto differ = [&](const std::string& what) { return ::testing::AssertionFailure() << where << ": " << what; };
  switch (element.type()) {
    case dom::element_type::NULL_VALUE:
      if (!value.IsNull()) return differ("null expected");
      break;
    case dom::element_type::BOOL:
      if (!value.IsBool() || value.GetBool() != bool(element.get_bool().value_unsafe())) return differ("bool");
      break;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: {
      double expected = element.type() == dom::element_type::INT64    ? double(element.get_int64().value_unsafe())
                        : element.type() == dom::element_type::UINT64 ? double(element.get_uint64().value_unsafe())
                                                                      : element.get_double().value_unsafe();
      if (expected == 0) expected = 0.0;  // every zero reads as +0
      if (!value.IsNumber() || value.GetNumber() != expected || std::signbit(value.GetNumber()) != std::signbit(expected))
        return differ("number " + std::to_string(expected));
      break;
    }
    case dom::element_type::STRING: {
      if (!value.IsString()) return differ("string expected");
      VString text;
      value.GetString(text);
      if (text.ToUTF8() != element.get_string().value_unsafe()) return differ("string content");
      break;
    }
    case dom::element_type::ARRAY: {
      dom::array array = element.get_array().value_unsafe();
      VJSONArray* ours = value.GetArray();
      if (!ours || size_t(ours->GetCount()) != array.size()) return differ("array size");
      VIndex i = 0;
      for (dom::element item : array) {
        auto same = SameAsDOM(item, ours->GetNthRef(i), where + "[" + std::to_string(i) + "]");
        if (!same) return same;
        ++i;
      }
      break;
    }
    case dom::element_type::OBJECT: {
      VJSONObject* ours = value.GetObject();
      if (!ours) return differ("object expected");
      // Names in the order of their first appearance, each with its last value.
      std::vector<std::pair<std::string, dom::element>> expected;
      dom::object object = element.get_object().value_unsafe();
      for (dom::key_value_pair entry : object) {
        auto it = std::find_if(expected.begin(), expected.end(), [&](auto& e) { return e.first == entry.key; });
        if (it == expected.end())
          expected.emplace_back(std::string(entry.key), entry.value);
        else
          it->second = entry.value;
      }
      if (size_t(ours->GetCount()) != expected.size()) return differ("property count");
      for (size_t i = 0; i < expected.size(); ++i) {
        VString name = ours->GetNthName(VIndex(i));
        if (name.ToUTF8() != expected[i].first) return differ("name at " + std::to_string(i));
        if (!(ours->GetProperty(name) == ours->GetNthValue(VIndex(i)))) return differ("lookup of " + expected[i].first);
        auto same = SameAsDOM(expected[i].second, ours->GetNthValue(VIndex(i)), where + "." + expected[i].first);
        if (!same) return same;
      }
      break;
    }
  }
  return ::testing::AssertionSuccess();
}

// Checks one text; false when simdjson refuses it (nothing is then compared).
bool Check(const std::string& text, const std::string& label) {
  dom::parser parser;
  dom::element root;
  if (parser.parse(text).get(root)) return false;
  StErrorContextInstaller errors(false);
  VJSONValue value;
  EXPECT_EQ(VJSONImporter::ParseUTF8(text, value), VE_OK) << label;
  EXPECT_TRUE(SameAsDOM(root, value, label));
  for (sLONG options : {sLONG(JSON_WRITER_DEFAULT), sLONG(JSON_WRITER_INDENT)}) {
    VString written;
    EXPECT_EQ(value.Stringify(written, options), VE_OK) << label;
    VJSONValue again;
    EXPECT_EQ(VJSONImporter::ParseString(written, again), VE_OK) << label;
    EXPECT_TRUE(again == value) << label << " written with options " << options;
  }
  return true;
}

// Random documents: nested objects and arrays (some objects large enough for the name index, some
// names repeated), strings with every escape and characters of one to four UTF-8 bytes, and numbers
// of every form.
class DocumentMaker {
 public:
  explicit DocumentMaker(unsigned seed) : fRng(seed) {}

  std::string Make() {
    std::string out;
    Value(out, 0);
    return out;
  }

 private:
  unsigned Pick(unsigned n) { return unsigned(fRng() % n); }

  void Value(std::string& out, int depth) {
    switch (Pick(depth > 4 ? 5 : 8)) {
      case 0: out += Pick(2) ? "true" : "false"; break;
      case 1: out += "null"; break;
      case 2: case 3: Number(out); break;
      case 4: String(out); break;
      case 5: case 6: Object(out, depth); break;
      default: Array(out, depth); break;
    }
  }

  void Number(std::string& out) {
    static const char* kFixed[] = {"0", "-0", "-0.0", "1e-400", "-1e-400", "9007199254740993", "18446744073709551615",
                                   "-9223372036854775808", "1.7976931348623157e308", "5e-324", "0.1", "1E+2",
                                   "123456789012345678", "2.2250738585072014e-308", "100000000000000000000.0"};
    switch (Pick(4)) {
      case 0: out += kFixed[Pick(sizeof kFixed / sizeof *kFixed)]; break;
      case 1: out += std::to_string(int64_t(fRng()) - int64_t(fRng() >> 1)); break;
      case 2: {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", double(fRng()) / double(1 + fRng() % 100000));
        out += text;
        break;
      }
      default: {
        char text[40];
        std::snprintf(text, sizeof text, "%d.%de%d", int(Pick(1000)) - 500, int(Pick(1000)), int(Pick(600)) - 300);
        out += text;
        break;
      }
    }
  }

  void String(std::string& out, bool name = false) {
    static const char* kPieces[] = {"a", "id", "name", "Zürich", "København", "日本", "😀", "\\\"", "\\\\", "\\/", "\\b",
                                    "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001f", "\\u00e9", "\\ud83d\\ude00",
                                    "\\uFDD0", "\xEF\xB7\x90", " ", "2020-01-05", "x\x7F"};
    out += '"';
    // Names come from a small set so that they repeat within objects.
    unsigned pieces = name ? 1 + Pick(2) : Pick(6);
    for (unsigned i = 0; i < pieces; ++i)
      out += name ? kPieces[Pick(8)] : kPieces[Pick(sizeof kPieces / sizeof *kPieces)];
    out += '"';
  }

  void Object(std::string& out, int depth) {
    out += '{';
    unsigned count = Pick(8) == 0 ? 20 + Pick(30) : Pick(6);
    for (unsigned i = 0; i < count; ++i) {
      if (i) out += ',';
      out += Pick(4) ? " " : "";
      String(out, true);
      out += ':';
      Value(out, depth + 1);
    }
    out += '}';
  }

  void Array(std::string& out, int depth) {
    out += '[';
    unsigned count = Pick(8);
    for (unsigned i = 0; i < count; ++i) {
      if (i) out += ",\n";
      Value(out, depth + 1);
    }
    out += ']';
  }

  std::mt19937 fRng;
};

TEST(JSONDifferential, FuzzSeedsReadAsSimdjsonReadsThem) {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::filesystem::path seeds = std::filesystem::path(root) / "fuzz" / "corpus" / "json_parse";
  ASSERT_TRUE(std::filesystem::is_directory(seeds));
  int read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    if (Check(content.str(), entry.path().filename().string())) ++read;
  }
  EXPECT_GT(read, 0);
}

TEST(JSONDifferential, GeneratedDocumentsReadAsSimdjsonReadsThem) {
  DocumentMaker maker(19);
  int read = 0;
  for (int i = 0; i < 400; ++i)
    if (Check(maker.Make(), "document " + std::to_string(i))) ++read;
  EXPECT_EQ(read, 400);  // every one is JSON that simdjson reads
}

}  // namespace
}  // namespace kelp
