// Method paths: every kind parsed, built and parsed again; the counts of parts each prefix demands;
// the escapes of a part both ways; the database-method names.
#include "language/runtime/method_path.h"

#include <gtest/gtest.h>

#include <string>

using kelp::VString;

namespace {

// Returns the built text as UTF-8 so expectations can be plain string literals.
std::string PathOf(const VMethodPath& path) {
  VString text;
  path.GetPath(text);
  return text.ToUTF8();
}

VString U(const char* utf8) { return VString(utf8); }

TEST(MethodPath, ParsesBuildsAndParsesAgain) {
  // One row per path: the text to parse, the fields expected from it, and what GetPath must build.
  // An empty string means an empty field.
  struct Case {
    const char* text;
    int32_t kind;
    const char* name;
    const char* table;
    const char* object;
    const char* built;  // GetPath after parsing
  };
  const Case cases[] = {
      {"AddContact", VMethodPath::kProjectMethod, "AddContact", "", "", "AddContact"},
      {"a%2Fb%3Ac", VMethodPath::kProjectMethod, "a/b:c", "", "", "a%2Fb%3Ac"},
      // Parts after a project method's name are ignored.
      {"a/b", VMethodPath::kProjectMethod, "a", "", "", "a"},
      {"[databaseMethod]/onStartup", VMethodPath::kDatabaseMethod, "onStartup", "", "", "[databaseMethod]/onStartup"},
      {"[databaseMethod]/none", VMethodPath::kDatabaseMethod, "none", "", "", "[databaseMethod]/none"},
      {"[trigger]/Customers", VMethodPath::kTrigger, "", "Customers", "", "[trigger]/Customers"},
      {"[trigger]/Big%25Deals", VMethodPath::kTrigger, "", "Big%Deals", "", "[trigger]/Big%25Deals"},
      {"[projectForm]/Entry/{formMethod}", VMethodPath::kProjectForm, "Entry", "", "",
       "[projectForm]/Entry/{formMethod}"},
      {"[projectForm]/Entry/ok%2A", VMethodPath::kProjectForm, "Entry", "", "ok*", "[projectForm]/Entry/ok%2A"},
      {"[tableForm]/Contacts/Input/{formMethod}", VMethodPath::kTableForm, "Input", "Contacts", "",
       "[tableForm]/Contacts/Input/{formMethod}"},
      {"[tableForm]/Contacts/Input/bOK", VMethodPath::kTableForm, "Input", "Contacts", "bOK",
       "[tableForm]/Contacts/Input/bOK"},
      // A prefix with the wrong count of parts designates nothing and builds back unchanged.
      {"[trigger]", VMethodPath::kNone, "", "", "", "[trigger]"},
      {"[trigger]/Customers/x/y", VMethodPath::kNone, "", "", "", "[trigger]/Customers/x/y"},
      {"[projectForm]/Entry", VMethodPath::kNone, "", "", "", "[projectForm]/Entry"},
      {"[tableForm]/Contacts/Input", VMethodPath::kNone, "", "", "", "[tableForm]/Contacts/Input"},
      {"[databaseMethod]", VMethodPath::kNone, "", "", "", "[databaseMethod]"},
      // Empty pieces are parts: never merged with their neighbours.
      {"[trigger]//Customers", VMethodPath::kNone, "", "", "", "[trigger]//Customers"},
      {"[trigger]/", VMethodPath::kTrigger, "", "", "", "[trigger]/"},
      {"[projectForm]//{formMethod}", VMethodPath::kProjectForm, "", "", "", "[projectForm]//{formMethod}"},
      {"", VMethodPath::kNone, "", "", "", ""},
  };
  // Each row is checked twice: parsed from its text, then parsed again from the built text, which
  // must give the same fields.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VMethodPath path(U(c.text));
    EXPECT_EQ(path.GetKind(), c.kind);
    EXPECT_EQ(path.GetName().ToUTF8(), c.name);
    EXPECT_EQ(path.GetTableName().ToUTF8(), c.table);
    EXPECT_EQ(path.GetObjectName().ToUTF8(), c.object);
    // The source text is always the input, whatever the kind.
    EXPECT_EQ(path.GetSourceText().ToUTF8(), c.text);
    EXPECT_EQ(PathOf(path), c.built);
    // A kNone row builds its own source text, so parsing that again adds nothing.
    if (c.kind == VMethodPath::kNone) continue;
    VMethodPath again(U(c.built));
    EXPECT_EQ(again.GetKind(), c.kind);
    EXPECT_EQ(again.GetName().ToUTF8(), c.name);
    EXPECT_EQ(again.GetTableName().ToUTF8(), c.table);
    EXPECT_EQ(again.GetObjectName().ToUTF8(), c.object);
  }
}

// Every direct builder gets a name holding each escaped character plus characters that must pass
// through (é, brackets, braces). Building and then parsing must restore the unescaped names
// exactly.
TEST(MethodPath, EveryBuilderRoundTripsWithAwkwardNames) {
  const VString awkward = U("a/b:c\\*?\"<>|%é[x]{y}");
  VMethodPath built[7];
  built[0].InitFromProjectMethod(awkward);
  // Database-method names are never escaped, so this builder gets a real path name.
  built[1].InitFromDatabaseMethod(U("onRESTAuthentication"));
  built[2].InitFromProjectFormMethod(awkward);
  built[3].InitFromProjectFormObjectMethod(awkward, awkward);
  built[4].InitFromTriggerMethod(awkward);
  built[5].InitFromTableFormMethod(awkward, awkward);
  built[6].InitFromTableFormObjectMethod(awkward, awkward, awkward);
  for (const VMethodPath& path : built) {
    VString text;
    path.GetPath(text);
    SCOPED_TRACE(text.ToUTF8());
    // Direct builders leave the source text empty.
    EXPECT_TRUE(path.GetSourceText().IsEmpty());
    VMethodPath parsed(text);
    EXPECT_EQ(parsed.GetKind(), path.GetKind());
    EXPECT_EQ(parsed.GetName().ToUTF8(), path.GetName().ToUTF8());
    EXPECT_EQ(parsed.GetTableName().ToUTF8(), path.GetTableName().ToUTF8());
    EXPECT_EQ(parsed.GetObjectName().ToUTF8(), path.GetObjectName().ToUTF8());
    // The copy must keep both the fields and the source text of the parse.
    VMethodPath copy(parsed);
    EXPECT_EQ(PathOf(copy), text.ToUTF8());
    EXPECT_EQ(copy.GetSourceText().ToUTF8(), text.ToUTF8());
  }
  // Each of the ten escaped characters becomes % and two upper-case digits; é, brackets and braces
  // stay as they are.
  EXPECT_EQ(PathOf(built[0]), "a%2Fb%3Ac%5C%2A%3F%22%3C%3E%7C%25é[x]{y}");
  // A project method named exactly like a prefix builds that text, which parses as nothing: the
  // prefixes are not escaped.
  VMethodPath trigger;
  trigger.InitFromProjectMethod(U("[trigger]"));
  EXPECT_EQ(PathOf(trigger), "[trigger]");
  EXPECT_EQ(VMethodPath(U("[trigger]")).GetKind(), VMethodPath::kNone);
}

// IsTableFormMethod needs a table and a form. IsFormObjectMethod also needs an object name, on a
// project or table form.
TEST(MethodPath, FormPredicates) {
  VMethodPath path(U("[tableForm]/Contacts/Input/{formMethod}"));
  EXPECT_TRUE(path.IsTableFormMethod());
  EXPECT_FALSE(path.IsFormObjectMethod());
  path.InitFromPath(U("[tableForm]/Contacts/Input/bOK"));
  EXPECT_TRUE(path.IsFormObjectMethod());
  path.InitFromPath(U("[tableForm]//Input/bOK"));
  EXPECT_FALSE(path.IsTableFormMethod());
  EXPECT_FALSE(path.IsFormObjectMethod());
  path.InitFromPath(U("[projectForm]/Entry/bOK"));
  EXPECT_FALSE(path.IsTableFormMethod());
  EXPECT_TRUE(path.IsFormObjectMethod());
  path.InitFromPath(U("[projectForm]//bOK"));
  EXPECT_FALSE(path.IsFormObjectMethod());
  // An empty first part is a project method without a name.
  path.InitFromPath(U("/AddContact"));
  EXPECT_EQ(path.GetKind(), VMethodPath::kProjectMethod);
  EXPECT_TRUE(path.GetName().IsEmpty());
  // Clear returns the kind to kNone and drops the source text from the last parse.
  path.Clear();
  EXPECT_TRUE(path.IsEmpty());
  EXPECT_TRUE(path.GetSourceText().IsEmpty());
}

TEST(MethodPath, DecodingAPart) {
  // Input and decoded result. A % near the end is dropped, a % before non-hex units is kept along
  // with them, and any two hex digits in either case decode.
  const std::pair<const char*, const char*> cases[] = {
      {"ab%", "ab"},      {"ab%c", "abc"},  {"%41", "A"},     {"%2f%2F", "//"}, {"%zz", "%zz"},
      {"a%4", "a4"},      {"%%41", "%A"},   {"", ""},         {"%E9", "é"},     {"%4G1", "%4G1"},
  };
  for (const auto& [in, out] : cases) {
    VString text = U(in);
    VMethodPath::DecodePartOfMethodPath(text);
    EXPECT_EQ(text.ToUTF8(), out) << in;
  }
  VString empty;
  VMethodPath::EncodePartOfMethodPath(empty);
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(MethodPath, DatabaseMethodNames) {
  VString name("kept");
  // 0 is the "none" placeholder and 17 is past the end; both fail and leave the name untouched.
  EXPECT_FALSE(VMethodPath::GetDatabaseMethodPathName(0, name));
  EXPECT_FALSE(VMethodPath::GetDatabaseMethodPathName(17, name));
  EXPECT_EQ(name.ToUTF8(), "kept");
  ASSERT_TRUE(VMethodPath::GetDatabaseMethodPathName(16, name));
  EXPECT_EQ(name.ToUTF8(), "onRESTAuthentication");
  // Each valid number gives a name that maps back to that same number.
  for (int32_t n = 1; n <= 16; ++n) {
    ASSERT_TRUE(VMethodPath::GetDatabaseMethodPathName(n, name));
    int32_t back = -1;
    EXPECT_TRUE(VMethodPath::GetDatabaseMethodIndexFromPathName(name, back));
    EXPECT_EQ(back, n);
  }
  int32_t number = -1;
  // "none" matches index 0, so the number is set to 0 and the answer is false.
  EXPECT_FALSE(VMethodPath::GetDatabaseMethodIndexFromPathName(U("none"), number));
  EXPECT_EQ(number, 0);
  EXPECT_FALSE(VMethodPath::GetDatabaseMethodIndexFromPathName(U(""), number));
  EXPECT_FALSE(VMethodPath::GetDatabaseMethodIndexFromPathName(U("onNothing"), number));
  EXPECT_EQ(number, 0);
  // Matching ignores case, so "ONEXIT" finds "onExit" at index 3.
  EXPECT_TRUE(VMethodPath::GetDatabaseMethodIndexFromPathName(U("ONEXIT"), number));
  EXPECT_EQ(number, 3);
}

}  // namespace
