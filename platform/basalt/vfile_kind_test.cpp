// File kinds by identifier, extension and four-character code; the program's own kinds.
#include "platform/basalt/vfile_kind.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/basalt/vfolder.h"

using namespace kelp;

namespace {

// Adopts the reference a lookup returns, so each call releases it; a null lookup and a kind
// without extensions both read as "none".
std::string PreferredExtension(VFileKind* kind) {
  VRefPtr<VFileKind> held = VRefPtr<VFileKind>::Adopt(kind);
  VString extension;
  if (!held || !held->GetPreferredExtension(extension)) return "none";
  return extension.ToUTF8();
}

// Identifier lookup ignores case ("PUBLIC.JSON"), extension lookup too ("HTM"), but four-character
// codes compare exactly, so "text" finds nothing.
TEST(FileKinds, LookedUpByIdentifierExtensionOrCode) {
  VFileKindManager* manager = VFileKindManager::Get();
  EXPECT_EQ(PreferredExtension(manager->RetainFileKind(VString("public.plain-text"))), "txt");
  EXPECT_EQ(PreferredExtension(manager->RetainFileKind(VString("PUBLIC.JSON"))), "json");
  EXPECT_EQ(PreferredExtension(manager->RetainFileKind(VString("no.such.kind"))), "none");
  EXPECT_EQ(PreferredExtension(manager->RetainFirstFileKindMatchingWithExtension(VString("HTM"))), "html");
  EXPECT_EQ(PreferredExtension(manager->RetainFirstFileKindMatchingWithOsKind(VString("TEXT"))), "txt");
  EXPECT_EQ(PreferredExtension(manager->RetainFirstFileKindMatchingWithOsKind(VString("text"))), "none");
}

// The registry is one per process, so the identifier is one no built-in uses. The second kind
// differs only in letter case, so it replaces the first, and having no extension it reads as
// "none".
TEST(FileKinds, TheProgramRegistersItsOwnAndReplacesByIdentifier) {
  VFileKindManager* manager = VFileKindManager::Get();
  auto report = VRefPtr<VFileKind>::Adopt(new VFileKind(VString("test.q7.report"), VString("Report"), {VString("q7rp")}, {}));
  manager->RegisterFileKind(report.Get());
  EXPECT_EQ(PreferredExtension(manager->RetainFileKind(VString("test.q7.report"))), "q7rp");
  auto other = VRefPtr<VFileKind>::Adopt(new VFileKind(VString("Test.Q7.Report"), VString("Report"), {}, {}));
  manager->RegisterFileKind(other.Get());
  EXPECT_EQ(PreferredExtension(manager->RetainFileKind(VString("test.q7.report"))), "none");
}

// Every mount point must come back as a folder path, and the root must be among them.
TEST(Folders, MountPointsAreFoldersAndIncludeTheRoot) {
  std::vector<VFilePath> points = VFolder::GetVolumeMountPoints();
  ASSERT_FALSE(points.empty());
  for (const VFilePath& point : points) EXPECT_TRUE(point.IsFolder()) << point.GetPath().ToUTF8();
  EXPECT_NE(std::find(points.begin(), points.end(), VFilePath(VString("/"))), points.end());
}

}  // namespace
