/*
 * Exercises VJSONPointerResolver against a temporary folder tree. SetUp writes a base folder
 * holding chained, broken and looping JSON files, plus a file outside it that a symbolic link
 * inside the base folder reaches. Resolve parses a text, resolves it in place and reduces the
 * outcome to the stringified value and a comma-separated list of error codes. Each test compares
 * both with expected strings, covering pointers, escaping, files, merging, confinement, malformed
 * indexes and cycles; a last test checks storage locker identifiers.
 */
#include "platform/basalt/vjson_pointer_resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vsync_event.h"

using namespace kelp;

namespace {

VJSONValue Parse(const std::string& text) {
  VJSONValue value;
  EXPECT_EQ(VJSONImporter::ParseUTF8(text, value), VE_OK) << text;
  return value;
}

std::string Text(const VJSONValue& value) {
  VString text;
  value.Stringify(text);
  return text.ToUTF8();
}

// A base folder with files, and a file outside it, removed at the end.
class ResolverFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern then names the folder it created.
    char pattern[] = "/tmp/q7-resolver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fRoot = pattern;
    std::filesystem::create_directories(fRoot + "/base/sub");
    // size refers to color inside defs.json, so a reference into this file must also resolve the
    // references found in the loaded file.
    Write("base/defs.json", R"({"color": {"type": "string"}, "size": {"$ref": "#/color"}})");
    // The relative path more.json starts from sub/, the folder of inner.json, not from the base
    // folder.
    Write("base/sub/inner.json", R"({"deep": {"$ref": "more.json#/v"}})");
    Write("base/sub/more.json", R"({"v": 42})");
    // broken.json is cut short and so is not JSON (code 5); in loop.json, a and b lead to each
    // other (code 1).
    Write("base/broken.json", R"({"v": )");
    Write("base/loop.json", R"({"a": {"$ref": "#/b"}, "b": {"$ref": "#/a"}})");
    Write("secret.json", R"({"password": "x"})");
    // link.json is named inside the base folder, but its real location is secret.json outside it,
    // so it must be refused with code 3.
    std::filesystem::create_symlink(fRoot + "/secret.json", fRoot + "/base/link.json");
  }
  void TearDown() override { std::filesystem::remove_all(fRoot); }

  void Write(const std::string& name, const std::string& content) { std::ofstream(fRoot + "/" + name) << content; }

  VFilePath Base() const { return VFilePath(VString(fRoot + "/base/")); }

  // Resolves text; answers the resolved text and the error codes ("3,4") in codes.
  std::string Resolve(const std::string& text, std::string& codes, bool merge = false) {
    VJSONValue value = Parse(text);
    VJSONPointerResolver resolver(value, Base());
    // The value is resolved in place, so the Text of value afterwards is the resolved document.
    bool ok = resolver.ResolveRecursively(value, merge);
    codes.clear();
    VJSONArray* errors = resolver.GetErrors();
    for (VIndex i = 0; i < errors->GetCount(); ++i) {
      if (!codes.empty()) codes += ",";
      codes += std::to_string(int(errors->GetNth(i).GetObject()->GetProperty(VString("code")).GetNumber()));
    }
    // The answer of ResolveRecursively must be true exactly when no error object was recorded.
    EXPECT_EQ(ok, codes.empty());
    return Text(value);
  }

  std::string fRoot;
};

TEST_F(ResolverFiles, ReferencesInTheValueAndInFiles) {
  struct Case {
    const char* text;
    const char* resolved;
  } cases[] = {
      {R"({"a": 1, "b": {"$ref": "#/a"}})", R"({"a":1,"b":1})"},
      {R"({"list": [5, 6], "x": {"$ref": "#/list/1"}})", R"({"list":[5,6],"x":6})"},
      {R"({"a~b": {"c/d": 3}, "x": {"$ref": "#/a~0b/c~1d"}})", R"({"a~b":{"c/d":3},"x":3})"},
      {R"({"x": {"$ref": "defs.json#/size"}})", R"({"x":{"type":"string"}})"},
      {R"({"x": {"$ref": "defs.json"}})", R"({"x":{"color":{"type":"string"},"size":{"type":"string"}}})"},
      {R"({"x": {"$ref": "sub/inner.json#/deep"}})", R"({"x":42})"},
      {R"([{"$ref": "#/1"}, {"$ref": "#/2"}, 7])", R"([7,7,7])"},
      {R"({"$ref": "sub/more.json"})", R"({"v":42})"},
  };
  // In the array case, element 0 points at element 1, which is itself a reference and is resolved
  // first, so all three end as 7; the last case replaces the top value with the whole file.
  for (const Case& c : cases) {
    std::string codes;
    EXPECT_EQ(Resolve(c.text, codes), c.resolved) << c.text;
    EXPECT_EQ(codes, "") << c.text;
  }
}

TEST_F(ResolverFiles, MergeKeepsTheOtherPropertiesOfTheReference) {
  std::string codes;
  const char* text = R"({"base": {"a": 1, "b": 2}, "x": {"$ref": "#/base", "b": 3, "c": 4}})";
  // With merge, x starts from a copy of base, then b becomes 3 and c is added; without merge, b
  // and c are dropped and x equals base.
  EXPECT_EQ(Resolve(text, codes, true), R"({"base":{"a":1,"b":2},"x":{"a":1,"b":3,"c":4}})");
  EXPECT_EQ(Resolve(text, codes, false), R"({"base":{"a":1,"b":2},"x":{"a":1,"b":2}})");
}

// Nothing outside the base folder is ever read; every failure is an error object, the reference stays.
TEST_F(ResolverFiles, RefusesWhatLeavesTheBaseFolderAndReportsFailures) {
  struct Case {
    const char* ref;
    const char* codes;
  } cases[] = {
      {"../secret.json", "3"},
      {"sub/../../secret.json", "3"},
      {"/etc/passwd", "3"},
      {"link.json", "3"},  // a symbolic link out of the folder
      {"http://example.com/x.json", "3"},
      {"file:///etc/passwd", "3"},
      {"missing.json", "4"},
      {"sub", "4"},
      {"broken.json", "5"},
      {"#/nothing", "2"},
      {"#/a/0/x", "2"},
      {"#", "1"},
      {"loop.json#/a", "1"},
      {"#/x", "1"},
  };
  for (const Case& c : cases) {
    // "a": 1 sits beside the reference, so "#/a/0/x" steps into a number and finds nothing; "#"
    // and "#/x" designate a target that contains the reference itself.
    std::string text = std::string(R"({"a": 1, "x": {"$ref": ")") + c.ref + R"("}})";
    std::string codes;
    std::string resolved = Resolve(text, codes);
    EXPECT_EQ(codes, c.codes) << c.ref;
    // A failed reference stays in place, so "$ref" must still appear in the output.
    EXPECT_NE(resolved.find("$ref"), std::string::npos) << c.ref;
  }
}

// An array index is a number of at most nine digits without a leading zero; anything else
// designates nothing, however long it is.
TEST_F(ResolverFiles, ArrayIndexesTooLongOrMalformedDesignateNothing) {
  // Ten digits or more exceed nine, "01" has a leading zero, "1x" and "-1" are not digits only,
  // and "3" lies past the three elements (0 to 2).
  for (const char* index : {"12345678901", "99999999999999999999", "1234567890", "01", "1x", "-1", "3"}) {
    std::string codes;
    std::string resolved = Resolve(std::string(R"([{"$ref": "#/)") + index + R"("}, 5, 6])", codes);
    EXPECT_EQ(codes, "2") << index;
    EXPECT_NE(resolved.find("$ref"), std::string::npos) << index;
  }
  std::string codes;
  // Index 2 designates 6, which replaces the reference at element 0.
  EXPECT_EQ(Resolve(R"([{"$ref": "#/2"}, 5, 6])", codes), "[6,5,6]");
}

TEST_F(ResolverFiles, CyclesBetweenReferencesEndInErrors) {
  std::string codes;
  // Each of a and b leads to the other, so at least one cyclic error is expected, whatever the
  // count.
  Resolve(R"({"a": {"$ref": "#/b"}, "b": {"$ref": "#/a"}})", codes);
  EXPECT_NE(codes.find('1'), std::string::npos);
  // The target of the reference is a, which holds the reference, so exactly one cyclic error
  // results.
  Resolve(R"({"a": {"x": {"$ref": "#/a"}}})", codes);
  EXPECT_EQ(codes, "1");
  // A value that holds itself is walked once.
  auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  // The object holds itself without any reference: the walk must stop at the second visit and
  // report success.
  object->SetProperty(VString("self"), VJSONValue(object.Get()));
  VJSONValue value(object.Get());
  VJSONPointerResolver resolver(value, Base());
  EXPECT_TRUE(resolver.ResolveRecursively(value, false));
  // ClearAll empties the object so that its hold on itself is broken and it can be freed.
  object->ClearAll();
}

TEST(VJSONPointerResolver, WithoutABaseFolderFilesAreRefused) {
  VJSONValue value = Parse(R"({"a": 1, "x": {"$ref": "a.json"}, "y": {"$ref": "#/a"}})");
  // An empty base folder refuses the file reference as the only error, while "#/a" still resolves
  // to 1.
  VJSONPointerResolver resolver(value, VFilePath());
  EXPECT_FALSE(resolver.ResolveRecursively(value, false));
  EXPECT_EQ(resolver.GetErrors()->GetCount(), 1);
  EXPECT_EQ(Text(value), R"({"a":1,"x":{"$ref":"a.json"},"y":1})");
}

// The storage locker's identifier tells lockers apart.
TEST(VStorageLocker, IdentifiersAreUniqueAndNotZero) {
  // Two lockers built one after the other must have nonzero identifiers that differ.
  auto a = VRefPtr<VStorageLocker>::Adopt(new VStorageLocker());
  auto b = VRefPtr<VStorageLocker>::Adopt(new VStorageLocker());
  EXPECT_NE(a->GetID(), 0u);
  EXPECT_NE(a->GetID(), b->GetID());
}

}  // namespace
