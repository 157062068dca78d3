// SQL texts and what the preprocessor makes of them for ODBC: the statement with its markers and the
// placeholders in order, in a process of the record test database (fields by name, pointers followed).
#include "sql/stmt_preprocessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/harness/record_test_database.h"

using kelp::VString;

namespace {

class StmtPreprocessor : public ::testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    ASSERT_EQ(fData->Run("vB:=1\nvC:=\"c\"\n<>ip:=2\nvP:=->[People]City\nvQ:=->vC\nvPP:=->vP\n"
                         "Make longint array(a3;3)\nvE:=->a3{2}"),
              "undefined | none");
  }

  // "output | placeholders": a variable as "v<scope>:<name>" (with "{n}" for an element a pointer
  // designated), a field as "f<table>.<field>".
  std::string Preprocess(const std::string& sql, bool skipComments = true) {
    VStmtPreprocessor preprocessor(VString(sql), fData->Harness().GetContext());
    if (skipComments) preprocessor.SkipComments();
    EXPECT_EQ(preprocessor.Start(), 0);
    std::string out = preprocessor.GetOutputStatement().ToUTF8() + " |";
    for (const VStmtPlaceholder& p : preprocessor.GetPlaceholders()) {
      if (p.fKind == VStmtPlaceholder::kVariable) {
        out += " v" + std::to_string(p.fScope) + ":" + p.fName.ToUTF8();
        if (p.fElement >= 0) out += "{" + std::to_string(p.fElement) + "}";
      } else {
        out += " f" + std::to_string(p.fTable) + "." + std::to_string(p.fField);
      }
    }
    return out;
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

TEST_F(StmtPreprocessor, ReferencesBecomeMarkersWithTheirPlaceholders) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      // Both forms, in order of appearance.
      {"SELECT a FROM T WHERE b = :vB AND c = <<vC>>", "SELECT a FROM T WHERE b = ? AND c = ? | v1:vB v1:vC"},
      {"INSERT INTO T VALUES(:vB,:vC)", "INSERT INTO T VALUES(?,?) | v1:vB v1:vC"},
      // Scopes; a name that no variable has yet is kept by name.
      {"x = :$loc AND y = :<>ip AND z = <<<>ip>> AND w = :vNotYet",
       "x = ? AND y = ? AND z = ? AND w = ? | v0:loc v2:ip v2:ip v1:vNotYet"},
      // Fields, written four ways, all the same field.
      {"a = :[People]City OR a = :People.City OR a = <<[People].[City]>> OR a = :People.[City]",
       "a = ? OR a = ? OR a = ? OR a = ? | f1.15 f1.15 f1.15 f1.15"},
      // Array elements, and a name in brackets.
      {"a = :a3{2} AND b = :[my var]", "a = ? AND b = ? | v1:a3{2} v1:my var"},
      // Pointers: to a field, to a variable, to an element; a pointer to a pointer is no reference.
      {"a = :vP AND b = :vQ AND c = :vE AND d = :vPP", "a = ? AND b = ? AND c = ? AND d = :vPP | f1.15 v1:vC v1:a3{2}"},
      // Inside quotes nothing is a reference.
      {"SELECT '12:30', \"x:y\", 'it''s :vB' FROM T", "SELECT '12:30', \"x:y\", 'it''s :vB' FROM T |"},
      // A colon before an equals sign or a space, a digit, another colon: no name.
      {"a := 3, b : c, c = :1, d = ::vB", "a := 3, b : c, c = :1, d = :? | v1:vB"},
      // An escaped colon stays with its backslash.
      {"a = \\:vB", "a = \\:vB |"},
      // A colon needs two characters after it.
      {"a = :v", "a = :v |"},
      // A table or field the structure does not know.
      {"a = :[Nowhere]City OR b = :People.Nothing", "a = :[Nowhere]City OR b = :People.Nothing |"},
      // An unterminated text: the rest is inside it.
      {"a = 'open :vB", "a = 'open :vB |"},
      // A no-break space outside texts becomes a space.
      {"a\xC2\xA0= :vB", "a = ? | v1:vB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Preprocess(c.sql), c.expected) << c.sql;
}

TEST_F(StmtPreprocessor, CommentsAreRemovedOutsideQuotes) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"/* :vA */x = :vB // :vC\nAND y = 1", "x = ? AND y = 1 | v1:vB"},
      // "/*/" is a whole comment; an unclosed one runs to the end; so does a last line comment.
      {"/*/x = :vB", "x = ? | v1:vB"},
      {"x = :vB /* :vC", "x = ?  | v1:vB"},
      {"x = :vB // :vC", "x = ?  | v1:vB"},
      // Quotes of every kind keep what looks like a comment.
      {"x = '/* :vB */' AND `a//b` = \"c/*\"", "x = '/* :vB */' AND `a//b` = \"c/*\" |"},
      // Two minus signs start no comment; a lone slash stays.
      {"x = 4/2 -- :vB\n/", "x = 4/2 -- ?\n/ | v1:vB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Preprocess(c.sql), c.expected) << c.sql;
  // Without the comment pass the marking still leaves quoted text alone.
  EXPECT_EQ(Preprocess("'/* :vB */' /* :vC */", false), "'/* :vB */' /* ? */ | v1:vC");
}

}  // namespace
