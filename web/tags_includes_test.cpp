// Include and base tags of the tag processor outside a web rendering, on a database written to disk:
// a table of include paths (inside ones included, every escaping one refused with the message while a
// marker file outside the structure's folder never shows), the BODY part, files including themselves
// or each other up to the bound, base folders, and included files decoded by what they declare.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/shell/application_database.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "web/tags_parser.h"

namespace {

namespace fs = std::filesystem;
using kelp::VRefPtr;
using kelp::VString;

constexpr const char* kMarker = "OUTSIDE-MARKER";
constexpr const char* kRefused = "--&gt; : The file cannot be included.";

class TagsIncludes : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-tags-includes");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Site", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ASSERT_TRUE(fHarness->AddMethod("Setup", "vLong:=42"));
    ASSERT_EQ(fHarness->Run("Setup"), 0);

    fRoot = fs::path(structure.GetPath().ToUTF8()).parent_path();
    fOutside = fRoot.string() + "2";  // a sibling whose name begins with the root's
    Write(fOutside / "marker.html", kMarker);
    Write(fRoot / "pages/index.shtml", "");
    Write(fRoot / "pages/part.html",
          "<html><head><title>no</title></head>\n<body class=\"x\">Part <!--#Q7VAR vLong--></body></html>");
    Write(fRoot / "pages/sub/deep.html", "deep<!--#Q7VAR $local-->");
    Write(fRoot / "shared/side.html", "side");
    Write(fRoot / "pages/self.html", "s<!--#Q7INCLUDE self.html-->");
    Write(fRoot / "pages/a.html", "a<!--#Q7INCLUDE b.html-->");
    Write(fRoot / "pages/b.html", "b<!--#Q7INCLUDE c.html-->");
    Write(fRoot / "pages/c.html", "c<!--#Q7INCLUDE a.html-->");
    Write(fRoot / "pages/blocks.html", "<!--#Q7IF vLong=42--><!--#Q7LOOP $n<2-->n<!--#Q7CODE $n:=$n+1--><!--#Q7ENDLOOP-->"
                                       "<!--#Q7ENDIF-->");
    fs::create_symlink(fOutside / "marker.html", fRoot / "pages/link.html");
    fs::create_symlink(fOutside, fRoot / "pages/outdir");
    fs::create_symlink(fRoot / "shared/side.html", fRoot / "pages/inlink.html");
  }
  void TearDown() override {
    fHarness.reset();
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
    std::error_code ignored;
    fs::remove_all(fOutside, ignored);
  }

  static void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string Render(const std::string& page, int32_t* passes = nullptr) {
    kelp::VFilePath path(VString((fRoot / "pages/index.shtml").string()));
    VQ7TagsParser parser(fHarness->GetContext(), &path, false, nullptr);
    VString output;
    kelp::VError error = parser.Parse(VString(page), output);
    if (passes) *passes = parser.GetPassCount();
    if (error != kelp::VE_OK) return "error " + std::to_string(error);
    return output.ToUTF8();
  }

  std::string fFolder;
  fs::path fRoot, fOutside;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
};

TEST_F(TagsIncludes, PathsStayInsideTheStructureFolder) {
  const struct {
    std::string path;
    const char* expected;  // null: refused
  } cases[] = {
      {"part.html", "Part 42"},
      {"  ./part.html ", "Part 42"},
      {"/part.html", "Part 42"},  // a leading "/" is no root
      {"sub/../part.html", "Part 42"},
      {"../shared/side.html", "side"},
      {"../../" + fRoot.filename().string() + "/shared/side.html", "side"},
      {"inlink.html", "side"},  // a link that stays inside
      {"../../" + fRoot.filename().string() + "2/marker.html", nullptr},
      {"../../../../../../../../../.." + fOutside.string() + "/marker.html", nullptr},
      {"../../../../../../../../../../etc/passwd", nullptr},
      {"link.html", nullptr},
      {"outdir/marker.html", nullptr},
      {"missing.html", nullptr},
      {"sub", nullptr},
      {"sub/", nullptr},
      {"..", nullptr},
      {"index.shtml", nullptr},  // the page itself
  };
  for (const auto& c : cases) {
    std::string output = Render("[<!--#Q7INCLUDE " + c.path + "-->]");
    EXPECT_EQ(output.find(kMarker), std::string::npos) << c.path;
    std::string trimmed = c.path;
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    std::string expected = c.expected ? "[" + std::string(c.expected) + "]" : "[&lt;!--Q7INCLUDE " + trimmed + kRefused + "]";
    EXPECT_EQ(output, expected) << c.path;
  }
}

TEST_F(TagsIncludes, IncludedFilesRenderTheirBlocksAndTheLocalsOfThePage) {
  EXPECT_EQ(Render("<!--#Q7CODE $local:=\"!\"--><!--#Q7INCLUDE sub/deep.html-->"), "deep!");
  EXPECT_EQ(Render("<!--#Q7CODE $n:=0--><!--#Q7INCLUDE blocks.html-->:<!--#Q7VAR $n-->"), "nn:2");
}

TEST_F(TagsIncludes, IncludesNestAtMostToTheBound) {
  std::string message = "&lt;!--Q7INCLUDE self.html" + std::string(kRefused);
  EXPECT_EQ(Render("<!--#Q7INCLUDE self.html-->"), std::string(kMaxIncludeDepth, 's') + message);
  std::string cycle;
  for (int32_t depth = 0; depth < kMaxIncludeDepth; ++depth) cycle += "abc"[depth % 3];
  std::string next = std::string(1, "abc"[kMaxIncludeDepth % 3]) + ".html";
  EXPECT_EQ(Render("<!--#Q7INCLUDE a.html-->"), cycle + "&lt;!--Q7INCLUDE " + next + kRefused);
}

TEST_F(TagsIncludes, BaseTagsMoveWhereIncludesStart) {
  // An empty base (white space that is not only spaces: a tag of spaces is no tag) is the page's folder.
  EXPECT_EQ(Render("<!--#Q7BASE /shared--><!--#Q7INCLUDE side.html-->,<!--#Q7BASE \t--><!--#Q7INCLUDE part.html-->"),
            "side,Part 42");
  // The keyword brings the base back to the root (here the structure's folder) once a base is set.
  EXPECT_EQ(Render("<!--#Q7BASE pages/sub--><!--#Q7BASE WebFolder--><!--#Q7INCLUDE shared/side.html-->"), "side");
  // A base outside the root moves nothing past the containment.
  std::string outside = "../../../../../../../../../.." + fOutside.string();
  EXPECT_EQ(Render("<!--#Q7BASE " + outside + "--><!--#Q7INCLUDE marker.html-->"),
            "&lt;!--Q7INCLUDE marker.html" + std::string(kRefused));
  // Each base tag asks for another pass; a page makes at most the bound of passes.
  std::string page;
  for (int i = 0; i < kMaxTagPasses + 5; ++i) page += "<!--#Q7BASE shared--><!--#Q7VAR  -->";
  int32_t passes = 0;
  Render(page, &passes);
  EXPECT_EQ(passes, kMaxTagPasses);
}

TEST_F(TagsIncludes, IncludedFilesAreDecodedByWhatTheyDeclare) {
  Write(fRoot / "pages/latin.html",
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\"><body>caf\xE9</body>");
  // A byte-order mark says more than the declaration after it.
  Write(fRoot / "pages/marked.html",
        "\xEF\xBB\xBF<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\"><body>caf\xC3\xA9</body>");
  Write(fRoot / "pages/wide.html", std::string("\xFF\xFEh\0\xE9\0", 6));
  EXPECT_EQ(Render("<!--#Q7INCLUDE latin.html-->|<!--#Q7INCLUDE marked.html-->|<!--#Q7INCLUDE wide.html-->"),
            "caf\xC3\xA9|caf\xC3\xA9|h\xC3\xA9");
}

}  // namespace
