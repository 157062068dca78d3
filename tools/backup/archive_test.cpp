/*
 * Tests the archive wrappers end to end. VArchiveStreamWrapper gathers folders, files and open
 * descriptors, and its Proceed writes them over the chosen layers. VArchiveUnStreamWrapper
 * restores them, either with one Proceed or with ProceedCatalog followed by ProceedFile, which
 * lets single entries be switched off in between. The fixture keeps a source and an out folder
 * under one temporary root, and WriteFolder and Extract point both wrappers at the same archive
 * path. Restored trees are compared with diff, find and sha256sum. WriteCrafted builds archives by
 * hand to check that hostile or damaged input stays inside the destination and ends in errors.
 */
#include "testing/support/core/file_test_support.h"
#include "tools/backup/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_desc.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstream.h"
#include "tools/backup/archive_layers.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

using test_files::ReadFile;

using test_files::WriteFile;

std::string MakeContent(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  // The opposite order to MakeData: the first 50,000 bytes cycle through 13 letters and the next
  // 50,000 are random, so i = 50001 is random.
  for (size_t i = 0; i < size; ++i) data[i] = (i / 50000) % 2 ? char(random()) : char('a' + i % 13);
  return data;
}

VRefPtr<VFile> FileAt(const std::string& path) { return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(path)))); }
VFilePath FolderPath(const std::string& path) { return VFilePath(VString(path + "/")); }

// A zero turns that layer off; a segment of 0 leaves the archive in one file.
struct Layers {
  int32_t mode;
  uint32_t n, f;
  uint64_t segment;
};

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/q7-archive-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fRoot = pattern;
    fs::create_directories(Source());
    fs::create_directories(Out());
  }
  void TearDown() override {
    // Owner rights are added back to the root so that remove_all can work even if a test removed
    // them.
    fs::permissions(fRoot, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(fRoot);
  }

  std::string Source() const { return fRoot + "/source"; }
  std::string Out() const { return fRoot + "/out"; }
  std::string ArchivePath() const { return fRoot + "/set.Q7BK"; }

  // Writes the folders (under their parent as root) into the archive.
  VError WriteFolder(const std::string& folder, const Layers& layers, VArchiveProgressCallBack callBack = nullptr,
                     VArchiveStreamWrapper* writer = nullptr) {
    VArchiveStreamWrapper own;
    // A caller-supplied writer lets the test read its results after Proceed.
    VArchiveStreamWrapper& w = writer ? *writer : own;
    w.SetDestinationFile(FileAt(ArchivePath()).Get());
    w.SetCompressionMode(layers.mode);
    w.SetRedundancy(layers.n);
    w.SetInterlacing(layers.f);
    w.SetSegmentSize(layers.segment);
    if (callBack) w.SetProgressCallBack(callBack);
    // EXPECT rather than ASSERT, so Proceed still runs and its answer is returned.
    EXPECT_EQ(w.AddFolder(FolderPath(folder)), VE_OK);
    return w.Proceed();
  }

  VError Extract(VArchiveUnStreamWrapper* reader = nullptr) {
    VArchiveUnStreamWrapper own;
    VArchiveUnStreamWrapper& r = reader ? *reader : own;
    r.SetSourceFile(FileAt(ArchivePath()).Get());
    r.SetDestinationFolder(FolderPath(Out()));
    return r.Proceed();
  }

  std::string fRoot;
};

TEST_F(Archive, FilesOfEverySizeComeBackOverEveryLayerSetting) {
  const uint64_t segment = 65536;
  // The sizes are empty, one byte, a file that fits in the first segment beside the header,
  // exactly one segment, and one spanning four.
  const size_t sizes[] = {0, 1, segment - 20 - 200, segment, 3 * segment + 5};
  // Plain, segmented only, three stacks of layers with segments, and compression in a single file.
  const Layers settings[] = {{0, 0, 0, 0}, {0, 0, 0, segment}, {1, 8, 16, segment}, {2, 4, 1, segment}, {1, 0, 0, 0}};
  for (size_t i = 0; i < std::size(sizes); ++i) WriteFile(Source() + "/f" + std::to_string(i), MakeContent(sizes[i], uint32_t(i)));
  for (const Layers& layers : settings) {
    SCOPED_TRACE(testing::Message() << "mode " << layers.mode << " N " << layers.n << " F " << layers.f << " S " << layers.segment);
    // Out is emptied for each setting so that a previous restore cannot hide a missing file.
    fs::remove_all(Out());
    fs::create_directories(Out());
    ASSERT_EQ(WriteFolder(Source(), layers), VE_OK);
    ASSERT_EQ(Extract(), VE_OK);
    for (size_t i = 0; i < std::size(sizes); ++i) {
      // Files come back under the folder's own name, because its parent is the root.
      std::string name = "/source/f" + std::to_string(i);
      EXPECT_EQ(ReadFile(Out() + name), ReadFile(fRoot + name)) << name;
    }
  }
}

std::string Sha256Listing(const std::string& folder) {
  // Hashes every regular file in sorted order, then lists every path with its permission string
  // and link target. Working from inside the folder keeps the paths relative, so two trees compare
  // equal. -r makes xargs skip sha256sum when there are no files.
  std::string command = "cd '" + folder + "' && find . -type f -print0 | sort -z | xargs -0 -r sha256sum && find . -printf '%p %M %l\\n' | sort";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST_F(Archive, AFolderTreeComesBackIdentical) {
  const char* big = getenv("Q7_ARCHIVE_BIG_MB");  // 300 for the full-size check
  // 12 MiB by default; the variable gives the size in MB.
  size_t bigSize = size_t(big ? atoi(big) : 12) << 20;
  std::string tree = Source() + "/tree";
  WriteFile(tree + "/a/b/c/deep.txt", "deep");
  WriteFile(tree + "/a/empty", "");
  WriteFile(tree + "/émigré/naïve – ☃.txt", MakeContent(5000, 1));
  WriteFile(tree + "/big.bin", MakeContent(bigSize, 2));
  WriteFile(tree + "/run.sh", "#!/bin/sh\n");
  chmod((tree + "/run.sh").c_str(), 0755);
  WriteFile(tree + "/private", "secret");
  chmod((tree + "/private").c_str(), 0600);
  // A relative link that must come back as a link rather than as a copy of its target.
  ASSERT_EQ(symlink("../big.bin", (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(WriteFolder(tree, {1, 16, 16, 0}), VE_OK);
  ASSERT_EQ(Extract(), VE_OK);
  // --no-dereference makes diff compare the links themselves.
  EXPECT_EQ(system(("diff -r --no-dereference '" + tree + "' '" + Out() + "/tree'").c_str()), 0);
  EXPECT_EQ(Sha256Listing(Out() + "/tree"), Sha256Listing(tree));
  char text[64] = {};
  // readlink does not terminate the text; the zeroed buffer does.
  ASSERT_GT(readlink((Out() + "/tree/a/link").c_str(), text, sizeof text), 0);
  EXPECT_STREQ(text, "../big.bin");
}

TEST_F(Archive, AFileAddedTwiceIsOneEntryAndPreserveParentKeepsItsFolder) {
  WriteFile(Source() + "/dir/one.txt", "1");
  VArchiveStreamWrapper writer;
  writer.SetDestinationFile(FileAt(ArchivePath()).Get());
  writer.SetRelativeFolderSource(FolderPath(Source()));
  // The same file added twice with different extra strings, and again through its folder, must
  // still give one entry result.
  ASSERT_EQ(writer.AddFile(FileAt(Source() + "/dir/one.txt").Get(), VString("x")), VE_OK);
  ASSERT_EQ(writer.AddFile(FileAt(Source() + "/dir/one.txt").Get(), VString("y")), VE_OK);
  ASSERT_EQ(writer.AddFolder(FolderPath(Source() + "/dir")), VE_OK);
  ASSERT_EQ(writer.Proceed(), VE_OK);
  ASSERT_EQ(writer.GetEntryResults().size(), 1u);

  VArchiveStreamWrapper parent;
  parent.SetDestinationFile(FileAt(ArchivePath()).Get());
  parent.SetRelativeFolderSource(FolderPath(Source()));
  // true keeps the parent folder, so the stored path includes "dir".
  ASSERT_EQ(parent.AddFile(FileAt(Source() + "/dir/one.txt").Get(), true), VE_OK);
  // A file outside the relative source and a missing file are refused at AddFile, and Proceed
  // still succeeds.
  EXPECT_EQ(parent.AddFile(FileAt(fRoot + "/elsewhere").Get(), true), kArchiveErrNotUnderRoot);
  EXPECT_EQ(parent.AddFile(FileAt(Source() + "/missing").Get(), false), kArchiveErrFileMissing);
  ASSERT_EQ(parent.Proceed(), VE_OK);
  VArchiveUnStreamWrapper reader;
  reader.SetSourceFile(FileAt(ArchivePath()).Get());
  reader.SetDestinationFolder(FolderPath(Out()));
  ASSERT_EQ(reader.ProceedCatalog(), VE_OK);
  ASSERT_EQ(reader.GetCatalog().size(), 1u);
  EXPECT_EQ(reader.GetCatalog()[0]->GetStoredPath(), VString("./dir/one.txt"));
  // ProceedFile restores the entries listed by ProceedCatalog.
  ASSERT_EQ(reader.ProceedFile(), VE_OK);
  EXPECT_EQ(ReadFile(Out() + "/dir/one.txt"), "1");
}

TEST_F(Archive, ALinkAddedWithAnExtraStringOfItsOwnStandsForItsTarget) {
  WriteFile(fRoot + "/target.txt", "target");
  ASSERT_EQ(symlink((fRoot + "/target.txt").c_str(), (Source() + "/attachment").c_str()), 0);
  VArchiveStreamWrapper writer;
  writer.SetDestinationFile(FileAt(ArchivePath()).Get());
  writer.SetRelativeFolderSource(FolderPath(Source()));
  // The link's target lies outside the source; the extra string given here makes the target's
  // content be stored instead of the link.
  ASSERT_EQ(writer.AddFile(FileAt(Source() + "/attachment").Get(), VString(Source())), VE_OK);
  ASSERT_EQ(writer.Proceed(), VE_OK);
  ASSERT_EQ(Extract(), VE_OK);
  EXPECT_FALSE(fs::is_symlink(Out() + "/attachment"));
  EXPECT_EQ(ReadFile(Out() + "/attachment"), "target");
}

TEST_F(Archive, AStopFromTheCallBackAnswers206AndLeavesNoArchive) {
  WriteFile(Source() + "/big", MakeContent(3 << 20, 3));
  int calls = 0;
  // Sets stop on the second progress call that reports bytes done, which is somewhere inside the 3
  // MiB file.
  auto stopInData = [&](eCallBackAction action, uint64_t done, uint64_t, bool& stop) {
    if (action == eCallBackProgress && done > 0 && ++calls == 2) stop = true;
  };
  EXPECT_EQ(WriteFolder(Source(), {1, 8, 0, 1 << 20}, stopInData), kArchiveErrStopped);
  // No name containing the archive name may remain, including .tmp segments.
  for (const auto& entry : fs::directory_iterator(fRoot)) EXPECT_EQ(entry.path().filename().string().find("set.Q7BK"), std::string::npos);
}

TEST_F(Archive, AFileThatCannotBeReadIsReportedInItsEntryAndTheAnswer) {
  WriteFile(Source() + "/keep", "kept");
  WriteFile(Source() + "/gone", "lost");
  WriteFile(Source() + "/held", "held open");
  VArchiveStreamWrapper writer;
  writer.SetDestinationFile(FileAt(ArchivePath()).Get());
  writer.SetRelativeFolderSource(FolderPath(Source()));
  int fd = open((Source() + "/held").c_str(), O_RDONLY);
  // The file is added through its open descriptor, so it can still be read after its name is
  // removed.
  auto desc = VRefPtr<VFileDesc>::Adopt(new VFileDesc(fd, VFilePath(VString(Source() + "/held")), nullptr));
  ASSERT_EQ(writer.AddFileDesc(desc.Get(), VString("DataFile")), VE_OK);
  ASSERT_EQ(writer.AddFile(FileAt(Source() + "/keep").Get(), VString()), VE_OK);
  ASSERT_EQ(writer.AddFile(FileAt(Source() + "/gone").Get(), VString()), VE_OK);
  fs::remove(Source() + "/gone");
  fs::remove(Source() + "/held");  // still open: it is read through its descriptor
  // Proceed reports the missing file and still writes the others.
  EXPECT_EQ(writer.Proceed(), VE_FILE_NOT_FOUND);
  const auto& results = writer.GetEntryResults();
  // Results come in the order the entries were added.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].error, VE_OK);
  EXPECT_EQ(results[1].error, VE_OK);
  EXPECT_EQ(results[2].error, VE_FILE_NOT_FOUND);
  EXPECT_EQ(results[2].storedPath, VString("./gone"));
  // The archive itself is whole.
  EXPECT_EQ(Extract(), VE_OK);
  EXPECT_EQ(ReadFile(Out() + "/held"), "held open");
  EXPECT_EQ(ReadFile(Out() + "/keep"), "kept");
  // The failed entry is restored as an empty file.
  EXPECT_EQ(ReadFile(Out() + "/gone"), "");
}

// Writes an archive without layers whose entries are given as they are, bypassing every check.
struct CraftedEntry {
  // The stored path, "::", and an optional JSON text of attributes.
  std::string description;
  std::string data;
};

// Header words are the tag, mode, N and F all 0, then 1. A count of 0 or more replaces the true
// number of entries.
void WriteCrafted(const std::string& path, const std::vector<CraftedEntry>& entries, sLONG8 count = -1) {
  VMemoryStream stream;
  stream.OpenWriting();
  const uint32_t header[] = {kTagBK07, 0, 0, 0, 1};
  stream.PutData(header, sizeof header);
  stream.PutLong(sLONG(kTagFPBK));
  stream.PutByte(4);
  stream.PutLong8(count >= 0 ? count : sLONG8(entries.size()));
  stream.PutLong(sLONG(kTagLIST));
  // The catalogue lists every entry first, then the data section follows it in the same order.
  for (const CraftedEntry& entry : entries) {
    stream.PutLong(sLONG(kTagFile));
    VString description;
    description.FromUTF8(entry.description);
    stream.PutString(description);
    stream.PutLong8(sLONG8(entry.data.size()));
    stream.PutLong8(0);
    stream.PutLong(0);
    stream.PutLong(0);
  }
  for (const CraftedEntry& entry : entries) {
    stream.PutLong(sLONG(kTagFdat));
    stream.PutLong8(sLONG8(entry.data.size()));
    stream.PutData(entry.data.data(), entry.data.size());
    stream.PutLong(sLONG(kTagFrez));
    stream.PutLong8(0);
  }
  stream.CloseWriting();
  WriteFile(path, std::string(reinterpret_cast<const char*>(stream.GetDataPtr()), stream.GetDataSize()));
}

TEST_F(Archive, CraftedArchivesWriteNothingOutsideTheDestination) {
  std::string dest = Out() + "/dest";
  fs::create_directories(dest);
  // Entries 0 to 4 try to leave the destination through "..", an absolute path, a climb, an empty
  // component and a NUL.
  WriteCrafted(ArchivePath(), {
                                  {"./../x::", "escape"},
                                  {"/etc/x::", "absolute"},
                                  {"./a/../../x::", "climb"},
                                  {".//x::", "empty component"},
                                  {std::string("./n\0ul::", 7), "nul"},
                                  {"./root::{\"symLink\":\"/\"}", ""},
                                  {"./root/x::", "through the link"},
                                  {"./up::{\"symLink\":\"../..\"}", ""},
                                  {"./p/q/r::{\"symLink\":\"..\"}", ""},
                                  {"./chain::{\"symLink\":\"p/q/r/../../..\"}", ""},
                                  {"./inside::{\"symLink\":\"ok.txt\"}", ""},
                                  {"./setuid::{\"mode\":3583}", "suid"},
                                  {"./ok.txt::", "fine"},
                                  {"./" + std::string(300, 'n') + "::", "long name"},
                              });
  VArchiveUnStreamWrapper reader;
  reader.SetSourceFile(FileAt(ArchivePath()).Get());
  reader.SetDestinationFolder(FolderPath(dest));
  StErrorContextInstaller errors(false);
  // Proceed answers damaged once any entry was refused, yet it goes on with the rest.
  EXPECT_EQ(reader.Proceed(), kArchiveErrDamaged);
  // Nothing beside the destination, nothing in it but what is safe.
  std::vector<std::string> outside;
  for (const auto& entry : fs::directory_iterator(Out())) outside.push_back(entry.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"dest"});
  EXPECT_FALSE(fs::exists(fRoot + "/x"));
  // Every link left in the destination must resolve inside it, and no file name may start with
  // ".q7-restore".
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    if (fs::is_symlink(entry.symlink_status())) {
      std::string real = fs::canonical(entry.path()).string();
      EXPECT_EQ(real.rfind(fs::canonical(dest).string(), 0), 0u) << entry.path() << " -> " << real;
    }
    EXPECT_EQ(entry.path().filename().string().rfind(".q7-restore", 0), std::string::npos);
  }
  EXPECT_FALSE(fs::is_symlink(dest + "/root"));
  EXPECT_FALSE(fs::exists(dest + "/up"));
  EXPECT_FALSE(fs::is_symlink(dest + "/chain"));
  EXPECT_TRUE(fs::is_symlink(dest + "/inside"));
  EXPECT_EQ(ReadFile(dest + "/inside"), "fine");
  EXPECT_EQ(ReadFile(dest + "/ok.txt"), "fine");
  // The link to "/" was refused, so "root" became a real folder and entry 6 was written into it.
  EXPECT_EQ(ReadFile(dest + "/root/x"), "through the link");  // a folder of its own, not "/"
  struct stat info {};
  ASSERT_EQ(stat((dest + "/setuid").c_str(), &info), 0);
  // Mode 3583 is 06777; it comes back as 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  const auto& results = reader.GetEntryResults();
  ASSERT_EQ(results.size(), 14u);
  // The refused entries are the five bad paths, the link to "/", the link "../..", and the chained
  // link.
  for (size_t i : {0, 1, 2, 3, 4, 5, 7, 9}) EXPECT_EQ(results[i].error, kArchiveErrDamaged) << i;
  for (size_t i : {6, 8, 10, 11, 12}) EXPECT_EQ(results[i].error, VE_OK) << i;
  EXPECT_NE(results[13].error, VE_OK);  // the file system's own refusal of the name
}

TEST_F(Archive, DamagedArchivesAreClearErrorsAndLeaveNoCutFiles) {
  WriteFile(Source() + "/a", MakeContent(300000, 4));
  WriteFile(Source() + "/b", MakeContent(300000, 5));
  ASSERT_EQ(WriteFolder(Source(), {1, 0, 0, 0}), VE_OK);
  std::string good = ReadFile(ArchivePath());
  StErrorContextInstaller errors(false);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not BK07", "XXXX" + good.substr(4)},
      {"cut in the header", good.substr(0, 10)},
      {"cut in the catalogue", good.substr(0, 80)},
      {"cut in the second file", good.substr(0, good.size() - 1000)},
      {"garbage in a block", good.substr(0, good.size() / 2) + std::string(100, '\x55') + good.substr(good.size() / 2 + 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Out());
    fs::create_directories(Out());
    WriteFile(ArchivePath(), c.bytes);
    VError err = Extract();
    EXPECT_NE(err, VE_OK);
    // The header-incomplete answer is also accepted, since some cuts end inside the header.
    EXPECT_TRUE(err == kArchiveErrDamaged || err == kArchiveErrHeaderIncomplete) << err;
    // Each damage lies after the start of the archive, so the second file never comes back whole.
    EXPECT_FALSE(fs::exists(Out() + "/source/b"));
    for (const auto& entry : fs::recursive_directory_iterator(Out())) {
      if (entry.is_regular_file()) {
        // Any regular file that did come back must equal the source file of the same name.
        EXPECT_EQ(ReadFile(entry.path()), ReadFile(Source() + "/" + entry.path().filename().string()));
      }
    }
  }
  // A catalogue that promises more entries than the file holds.
  WriteCrafted(ArchivePath(), {{"./one::", "1"}}, sLONG8(1) << 39);
  // A count of 2^39 entries must be reported as damage.
  EXPECT_EQ(Extract(), kArchiveErrDamaged);
  EXPECT_TRUE(errors.GetContext().Contains(kArchiveErrDamaged));
}

TEST_F(Archive, AnEntryTurnedOffIsReadThroughAndTheOthersExtract) {
  WriteFile(Source() + "/1", "one");
  WriteFile(Source() + "/2", "two");
  WriteFile(Source() + "/3", "three");
  ASSERT_EQ(WriteFolder(Source(), {2, 0, 0, 0}), VE_OK);
  VArchiveUnStreamWrapper reader;
  reader.SetSourceFile(FileAt(ArchivePath()).Get());
  reader.SetDestinationFolder(FolderPath(Out()));
  ASSERT_EQ(reader.ProceedCatalog(), VE_OK);
  ASSERT_EQ(reader.GetCatalog().size(), 3u);
  // Entry 1 holds the file "2"; it is read past but not written.
  reader.GetCatalog()[1]->SetExtractFlag(false);
  ASSERT_EQ(reader.ProceedFile(), VE_OK);
  EXPECT_EQ(ReadFile(Out() + "/source/1"), "one");
  EXPECT_FALSE(fs::exists(Out() + "/source/2"));
  EXPECT_EQ(ReadFile(Out() + "/source/3"), "three");
}

}  // namespace
