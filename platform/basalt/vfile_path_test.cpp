/*
 * Tests VFilePath as string logic alone, with no disk access: normalisation of absolute paths and
 * refusal of relative ones, splitting names and extensions, replacing and matching extensions,
 * moving to parents and children, containment, and resolving relative text that must stay inside
 * its folder. Each test builds its paths through a helper that fails the test when a text meant to
 * be valid is refused.
 */
#include "platform/basalt/vfile_path.h"

#include <gtest/gtest.h>

#include <string>

using namespace kelp;

namespace {

// EXPECT rather than ASSERT, so a refused text is reported and the test goes on with an empty
// path.
VFilePath Path(const char* text) {
  VFilePath p;
  EXPECT_TRUE(p.FromFullPath(VString(text))) << text;
  return p;
}

std::string Text(const VFilePath& p) { return p.GetPath().ToUTF8(); }

}  // namespace

TEST(FilePath, NormalisesAbsolutePaths) {
  struct Case {
    const char* input;
    const char* normalised;
    bool folder;
  };
  // Covers repeated separators, dropped "." segments, ".." popping a segment or stopping at the
  // root, dot names that are ordinary names, and non-ASCII names.
  const Case cases[] = {
      {"/", "/", true},
      {"/a/b/c.txt", "/a/b/c.txt", false},
      {"/a/b/", "/a/b/", true},
      {"//a///b//c", "/a/b/c", false},
      {"/a/./b/./", "/a/b/", true},
      {"/a/b/../c/d.txt", "/a/c/d.txt", false},
      {"/a/b/..", "/a/", true},
      {"/a/.", "/a/", true},
      {"/..", "/", true},
      {"/../../x", "/x", false},  // above the root is the root
      {"/a/../../b/", "/b/", true},
      {"/.hidden", "/.hidden", false},
      {"/a/...", "/a/...", false},  // three dots is a name
      {"/été/ü.txt", "/été/ü.txt", false},
  };
  for (const Case& c : cases) {
    VFilePath p = Path(c.input);
    EXPECT_EQ(Text(p), c.normalised) << c.input;
    EXPECT_EQ(p.IsFolder(), c.folder) << c.input;
    EXPECT_EQ(p.IsFile(), !c.folder) << c.input;
    EXPECT_TRUE(p.IsValid());
  }

  // Each bad text is applied to a valid path to show that a failing FromFullPath empties it rather
  // than keeping "/kept", unlike the other operations, which leave the path as it was.
  for (const char* bad : {"", "a/b", "./a", "../a", "~/a"}) {
    VFilePath p = Path("/kept");
    EXPECT_FALSE(p.FromFullPath(VString(bad))) << bad;
    EXPECT_TRUE(p.IsEmpty()) << bad;
    EXPECT_FALSE(p.IsValid());
    EXPECT_FALSE(p.IsFile());
    EXPECT_FALSE(p.IsFolder());
  }
  VFilePath withZero;
  // The explicit length of 4 keeps the zero character and the "b" after it; a plain literal would
  // end the string at the zero.
  EXPECT_FALSE(withZero.FromFullPath(VString(std::u16string_view(u"/a\0b", 4))));
}

TEST(FilePath, NamesAndExtensions) {
  struct Case {
    const char* path;
    const char* name;
    const char* withoutExtension;
    const char* extension;
  };
  // "trailing." drops its dot when the extension is removed yet has an empty extension; a folder
  // name splits like a file's; the root has an empty name.
  const Case cases[] = {
      {"/a/report.txt", "report.txt", "report", "txt"},
      {"/a/archive.tar.gz", "archive.tar.gz", "archive.tar", "gz"},
      {"/a/.profile", ".profile", ".profile", ""},
      {"/a/noext", "noext", "noext", ""},
      {"/a/trailing.", "trailing.", "trailing", ""},
      {"/a/Bundle.app/", "Bundle.app", "Bundle", "app"},
      {"/", "", "", ""},
  };
  for (const Case& c : cases) {
    VFilePath p = Path(c.path);
    VString s;
    p.GetName(s);
    EXPECT_EQ(s.ToUTF8(), c.name) << c.path;
    p.GetFileName(s, false);
    EXPECT_EQ(s.ToUTF8(), c.withoutExtension) << c.path;
    p.GetFileName(s, true);
    EXPECT_EQ(s.ToUTF8(), c.name) << c.path;
    p.GetExtension(s);
    EXPECT_EQ(s.ToUTF8(), c.extension) << c.path;
  }
}

// Each call starts from the previous result, including adding an extension back after removing it.
TEST(FilePath, SetsExtension) {
  VFilePath p = Path("/a/report.txt");
  EXPECT_TRUE(p.SetExtension(VString("md")));
  EXPECT_EQ(Text(p), "/a/report.md");
  EXPECT_TRUE(p.SetExtension(VString(".csv")));
  EXPECT_EQ(Text(p), "/a/report.csv");
  EXPECT_TRUE(p.SetExtension(VString()));
  EXPECT_EQ(Text(p), "/a/report");
  EXPECT_TRUE(p.SetExtension(VString("txt")));
  EXPECT_EQ(Text(p), "/a/report.txt");

  VFilePath folder = Path("/a/Bundle.app/");
  EXPECT_TRUE(folder.SetExtension(VString("bak")));
  EXPECT_EQ(Text(folder), "/a/Bundle.bak/");

  // Both texts hold a slash, so both are refused and the path stays "/a/report.txt".
  for (const char* bad : {"x/y", "../z"}) {
    EXPECT_FALSE(p.SetExtension(VString(bad))) << bad;
    EXPECT_EQ(Text(p), "/a/report.txt");
  }
  VFilePath dots = Path("/a/..x");  // removing ".x" would leave "."
  EXPECT_FALSE(dots.SetExtension(VString()));
  EXPECT_EQ(Text(dots), "/a/..x");
  // The root has no name to give an extension to.
  VFilePath root = Path("/");
  EXPECT_FALSE(root.SetExtension(VString("txt")));
  EXPECT_EQ(Text(root), "/");
}

// Each case checks both modes: ignoringCase is the default call, exactly the case-sensitive one.
// The ß cases expect "straße" and "STRASSE" to match only when case is ignored; ".profile" has no
// extension, and only what follows the last dot of "a.tar.gz" is its extension.
TEST(FilePath, MatchesExtensionIgnoringCase) {
  struct Case {
    const char* path;
    const char* extension;
    bool ignoringCase;
    bool exactly;
  } cases[] = {
      {"/a/Base.Q7B", "Q7B", true, true},      {"/a/Base.q7b", "Q7B", true, false},
      {"/a/Base.q7B", ".q7b", true, false},    {"/a/Base.Q7D", "Q7B", false, false},
      {"/a/Pkg.q7base/", "Q7BASE", true, false}, {"/a/x.STRASSE", "stra\xC3\x9F" "e", true, false},
      {"/a/x.Stra\xC3\x9F" "e", "STRASSE", true, false}, {"/a/noextension", "", true, true},
      {"/a/.profile", "profile", false, false}, {"/a/a.tar.gz", "tar.gz", false, false},
  };
  for (const auto& c : cases) {
    VFilePath p = Path(c.path);
    EXPECT_EQ(p.MatchExtension(VString(c.extension)), c.ignoringCase) << c.path << " " << c.extension;
    EXPECT_EQ(p.MatchExtension(VString(c.extension), true), c.exactly) << c.path << " " << c.extension;
  }
  // An empty path has an empty name and so no extension, which a non-empty extension never
  // matches.
  EXPECT_FALSE(VFilePath().MatchExtension(VString("txt")));
}

// Climbs from a file to the root, where ToParent fails and changes nothing, then builds a path
// downward again.
TEST(FilePath, MovesUpAndDown) {
  VFilePath p = Path("/a/b/c.txt");
  EXPECT_TRUE(p.ToParent());
  EXPECT_EQ(Text(p), "/a/b/");
  EXPECT_TRUE(p.ToParent());
  EXPECT_TRUE(p.ToParent());
  EXPECT_EQ(Text(p), "/");
  EXPECT_FALSE(p.ToParent());
  EXPECT_EQ(Text(p), "/");

  EXPECT_TRUE(p.ToSubFolder(VString("x")));
  EXPECT_TRUE(p.ToSubFile(VString("y.txt")));
  EXPECT_EQ(Text(p), "/x/y.txt");
  EXPECT_FALSE(p.ToSubFile(VString("z")));  // a file has no children
  EXPECT_EQ(Text(p), "/x/y.txt");

  VFilePath folder = Path("/x/");
  // Each of these is refused as a segment, including "" and a text with a leading slash, and the
  // folder stays "/x/".
  for (const char* bad : {"", ".", "..", "a/b", "/a"}) {
    EXPECT_FALSE(folder.ToSubFolder(VString(bad))) << bad;
    EXPECT_FALSE(folder.ToSubFile(VString(bad))) << bad;
    EXPECT_FALSE(VFilePath::IsValidName(VString(bad))) << bad;
  }
  EXPECT_EQ(Text(folder), "/x/");
  VFilePath empty;
  // An empty path has no parent and no children.
  EXPECT_FALSE(empty.ToParent());
  EXPECT_FALSE(empty.ToSubFile(VString("a")));
}

TEST(FilePath, ChildOf) {
  VFilePath folder = Path("/data/base/");
  EXPECT_TRUE(Path("/data/base/x.txt").IsChildOf(folder));
  EXPECT_TRUE(Path("/data/base/a/b/").IsChildOf(folder));
  EXPECT_FALSE(folder.IsChildOf(folder));
  // "/data/base/" is a folder path, so its trailing slash keeps the prefix test from matching
  // "basement".
  EXPECT_FALSE(Path("/data/basement/x").IsChildOf(folder));  // a prefix of the name is not inside
  EXPECT_FALSE(Path("/data/x").IsChildOf(folder));
  EXPECT_FALSE(Path("/data/base/x").IsChildOf(Path("/data/base")));  // a file is no folder
}

TEST(FilePath, ResolveRelativeStaysInsideTheFolder) {
  VFilePath folder = Path("/srv/web/");
  struct Case {
    const char* relative;
    const char* resolved;  // null: refused
  };
  const Case cases[] = {
      {"index.html", "/srv/web/index.html"},
      {"img/logo.png", "/srv/web/img/logo.png"},
      {"img/", "/srv/web/img/"},
      {"a/./b//c.txt", "/srv/web/a/b/c.txt"},
      {"a/../b.txt", "/srv/web/b.txt"},
      {"", "/srv/web/"},
      {".", "/srv/web/"},
      {"a/..", "/srv/web/"},
      {"../x", nullptr},
      {"..", nullptr},
      {"a/../../x", nullptr},
      {"a/../../web/x", nullptr},  // comes back in, but climbed out on the way
      {"/etc/passwd", nullptr},
      {"//etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    // out starts as a valid path so that a refusal can be seen leaving it untouched.
    VFilePath out = Path("/untouched");
    bool ok = VFilePath::ResolveRelative(folder, VString(c.relative), out);
    EXPECT_EQ(ok, c.resolved != nullptr) << c.relative;
    EXPECT_EQ(Text(out), c.resolved ? c.resolved : "/untouched") << c.relative;
    if (ok) {
      // Every accepted result must be the folder itself or lie inside it.
      EXPECT_TRUE(out == folder || out.IsChildOf(folder)) << c.relative;
    }
  }
  VFilePath out;
  // The explicit length of 10 keeps the zero character, which is refused before the ".." segments
  // are looked at.
  EXPECT_FALSE(VFilePath::ResolveRelative(folder, VString(std::u16string_view(u"a\0/../../x", 10)), out));
  // A file path cannot serve as the folder to resolve against.
  EXPECT_FALSE(VFilePath::ResolveRelative(Path("/srv/file"), VString("x"), out));
  EXPECT_FALSE(VFilePath::ResolveRelative(VFilePath(), VString("x"), out));
  // out was empty before these three refused calls and stays so.
  EXPECT_TRUE(out.IsEmpty());
}
