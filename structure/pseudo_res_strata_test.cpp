// The structure's design resources in the table "Resources": reads, writes, renames and removals
// across reopenings, stamps, markers, deletions, byte order, read-only containers, duplicates,
// lists and free ids, checked through the container and, for the layout, with the sqlite3 tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vfile.h"
#include "structure/pseudo_res_strata.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Each type is four ASCII characters packed big-end first; any value other than 0 and 1 is an
// ordinary type, since those two are the reserved deletions and markers types.
constexpr uint32_t kText = 0x54455854;  // 'TEXT'
constexpr uint32_t kForm = 0x464F5137;  // 'FOQ7'
constexpr uint32_t kCode = 0x43435137;  // 'CCQ7'
constexpr uint32_t kMenu = 0x4D454E55;  // 'MENU'

// A text as the catalog's binary value bags hold it (UTF-16), as an SQL literal.
std::string Utf16(const char* text) {
  std::string hex;
  for (const char* c = text; *c; ++c) {
    char pair[8];
    std::snprintf(pair, sizeof pair, "%02X00", unsigned(uint8_t(*c)));
    hex += pair;
  }
  return "X'" + hex + "'";
}

// Copies exactly gethsize bytes, so embedded zeros survive. A null handle becomes "<null>", which
// lets EXPECT_EQ show a missing resource as text instead of crashing.
std::string Bytes(char** handle) { return handle ? std::string(*handle, size_t(gethsize(handle))) : "<null>"; }

class StructureResources : public ::testing::Test {
 protected:
  // Each test starts from a fresh, empty structure file that is already closed. Open can then go
  // through the manager like a real caller, and WriteRaw can reopen the file through the engine.
  void SetUp() override {
    fFolder = strata_test::MakeFolder("q7-resources");
    fPath = fFolder + "/app.q7b";
    fFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fPath))));
    fEngine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    kelp::VError error = kelp::VE_OK;
    CStrataBase* base = fEngine->CreateBase(fFile.Get(), 2, nullptr, &error);
    ASSERT_TRUE(base);
    // The base must be closed before any container opens the same file; otherwise two engine bases
    // would hold it at once.
    ASSERT_EQ(base->CloseAndRelease(true), kelp::VE_OK);
  }
  void TearDown() override {
    // Close(false) writes neither the stamp nor the deletion history, so a test that did not close
    // its containers cannot leave state that the folder removal would have to fight.
    for (CPseudoResContainer* container : fManager.GetCreatedFiles()) container->Close(false);
    strata_test::RemoveFolder(fFolder);
  }

  // The manager creates and owns the container; it stays listed in GetCreatedFiles until TearDown
  // closes it.
  CPseudoResStrata* Open(bool readOnly = false) { return fManager.OpenStrata(fFile.Get(), nullptr, readOnly); }
  int16_t Add(CPseudoResStrata* resources, uint32_t type, int32_t id, const std::string& bytes, const char* name = "",
              uint32_t* stamp = nullptr) {
    VResourceInfo info(VString(name), kelp::VTime::Now());
    // The name and the current time go in through VResourceInfo; the optional stamp pointer
    // receives the stamp the write took.
    return resources->AddResData(bytes.data(), int32_t(bytes.size()), type, id, &info, stamp, true);
  }
  std::string SQL(const std::string& sql) { return strata_test::RunSQLite(fPath, sql); }

  // Records written behind the container's back, through the engine (a fresh base has no index on
  // them): (type, id, stamp, bytes, little-endian).
  struct Raw {
    uint32_t type;
    int32_t id;
    int32_t stamp;
    std::string bytes;
    bool littleEndian = true;
    bool noData = false;
  };
  // Only fields 1 to 5 are set; name, options, attributes and time stay unset. No unique index
  // exists yet, so duplicate (type, id) pairs can be written, which the duplicates test relies on.
  void WriteRaw(const std::vector<Raw>& records) {
    kelp::VError error = kelp::VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(fEngine->OpenBase(fFile.Get(), 2, &error, true));
    ASSERT_TRUE(base);
    {
      auto structure = VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase());
      auto table = VRefPtr<CStrataTable>::Adopt(structure->FindAndRetainTable(VString("Resources")));
      auto ctx = VRefPtr<CStrataBaseContext>::Adopt(structure->NewContext());
      for (const Raw& raw : records) {
        auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx.Get()));
        record->SetLong(1, kelp::sLONG(raw.type));
        record->SetLong(2, raw.id);
        // A null field 3 is how a record is known without its data, which is different from an
        // empty blob.
        if (raw.noData)
          record->SetFieldToNull(3);
        else
          record->SetBlob(3, raw.bytes.data(), raw.bytes.size());
        record->SetBoolean(4, raw.littleEndian);
        record->SetLong(5, raw.stamp);
        ASSERT_TRUE(record->Save());
      }
    }
    // Forget hands the reference over to CloseAndRelease, so the VRefPtr does not release the base
    // a second time after it is closed.
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), kelp::VE_OK);
  }

  std::string fFolder;
  std::string fPath;
  VRefPtr<kelp::VFile> fFile;
  VRefPtr<CStrataManager> fEngine;
  CPseudoResManager fManager;
};

// Every change takes the next stamp: adds 1 to 4, the handle write-back 5, the rename 6, the data
// write 7 (replacing stamp 3) and the removal 8.
TEST_F(StructureResources, WrittenRenamedAndRemovedResourcesReadBackAfterReopening) {
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  EXPECT_EQ(fManager.GetCurFile(), resources);
  EXPECT_TRUE(resources->HasTypeAndIDIndex());
  uint32_t stamp = 0;
  EXPECT_EQ(Add(resources, kText, 128, "hello", "Greeting", &stamp), 0);
  EXPECT_EQ(stamp, 1u);
  EXPECT_EQ(Add(resources, kText, 129, "bye"), 0);
  EXPECT_EQ(Add(resources, kForm, 1, "form one", "Main"), 0);
  EXPECT_EQ(Add(resources, kForm, 2, "form two"), 0);

  char** handle = resources->GetRes(kText, 128, nullptr);
  EXPECT_EQ(Bytes(handle), "hello");
  // While the data stays in the handle map, a second GetRes returns the pointer already handed out
  // rather than loading a copy.
  EXPECT_EQ(resources->GetRes(kText, 128, nullptr), handle) << "the same handle while it is loaded";
  // Writing the handle back, renaming and writing data.
  sethsize(handle, 6);
  std::memcpy(*handle, "howdy!", 6);
  EXPECT_EQ(fManager.WriteResource(handle), 0);
  EXPECT_EQ(fManager.SetResName(kText, 129, VString("Farewell")), 0);
  uint32_t oldStamp = 0, newStamp = 0;
  VResourceInfo info;
  EXPECT_EQ(resources->WriteResourceDataAndGetInfo(kForm, 1, "form 1b", 7, &oldStamp, &newStamp, &info), 0);
  // The old stamp is the one taken when FORM 1 was added, the third change; the new one comes
  // after the rename's 6.
  EXPECT_EQ(oldStamp, 3u);
  EXPECT_EQ(newStamp, 7u);
  EXPECT_EQ(info.GetName(), VString("Main"));
  EXPECT_EQ(fManager.RemoveResource(kForm, 2), 0);
  // The stamp counts every change, removals included, even though no record keeps the removal's
  // stamp.
  EXPECT_EQ(resources->GetDatabaseStamp(), 8u);
  resources->Close(true);
  EXPECT_EQ(fManager.GetCurFile(), nullptr);

  resources = Open();
  ASSERT_TRUE(resources);
  // Close(true) put 8 into the property bag, and this opening read it back, so nothing had to be
  // recomputed.
  EXPECT_EQ(resources->GetDatabaseStamp(), 8u);
  EXPECT_EQ(Bytes(resources->GetRes(kText, 128, nullptr)), "howdy!");
  VString name;
  EXPECT_EQ(resources->GetResName(kText, 129, name), 0);
  EXPECT_EQ(name, VString("Farewell"));
  EXPECT_EQ(Bytes(resources->GetRes(kForm, 1, nullptr)), "form 1b");
  int16_t error = 0;
  EXPECT_EQ(resources->GetRes(kForm, 2, &error), nullptr);
  EXPECT_EQ(error, kResErrNotFound);
  uint32_t formStamp = 0;
  EXPECT_EQ(resources->GetResStamp(kForm, 1, formStamp), 0);
  EXPECT_EQ(formStamp, 7u);
  // The single entry is FORM 2's removal. deletionsStamp stays 0 because the history has never
  // overflowed, so it is complete from the start.
  ASSERT_EQ(resources->GetDeletions().size(), 1u);
  EXPECT_EQ(resources->GetDeletions()[0].stamp, 8u);
  EXPECT_EQ(resources->GetDeletionsStamp(), 0u);
  // While open for writing, neither the stamp nor the deletions record is in the file.
  EXPECT_EQ(SQL("SELECT count(*) FROM v_Resources WHERE Type = 0"), "0\n");
  // The bag stores its keys as UTF-16, so the key is searched for as a binary literal rather than
  // as text.
  EXPECT_EQ(SQL("SELECT count(*) FROM q7_data WHERE instr(extra, " + Utf16("resman_stamp") + ") > 0"), "0\n");
  resources->Close(true);

  // The layout as any SQLite tool sees it.
  EXPECT_EQ(SQL("SELECT Type, ID, Name, Stamp, LittleEndian, Data FROM v_Resources WHERE Type > 1 ORDER BY Type, ID"),
            std::to_string(kForm) + "|1|Main|7|1|form 1b\n" + std::to_string(kText) + "|128|Greeting|5|1|howdy!\n" +
                std::to_string(kText) + "|129|Farewell|6|1|bye\n");
  // One 12-byte entry (type, id, stamp). The reserved record's own field 5 is 0, because it is not
  // a change and so takes no stamp.
  EXPECT_EQ(SQL("SELECT Type, ID, length(Data), Stamp FROM v_Resources WHERE Type = 0"), "0|0|12|0\n");
  // Two writable openings so far, each adding one 8-byte marker, give 16 bytes.
  EXPECT_EQ(SQL("SELECT Type, ID, length(Data) FROM v_Resources WHERE Type = 1"), "1|1|16\n");
  for (const char* index : {"TYPE and ID", "TYPE only", "stamp"})
    EXPECT_EQ(SQL("SELECT count(*) FROM q7_index WHERE catalog = 1 AND instr(definition, " + Utf16(index) + ") > 0"),
              "1\n")
        << index;
  EXPECT_EQ(SQL("SELECT count(*) FROM q7_data WHERE instr(extra, " + Utf16("resman_stamp") + ") > 0"), "1\n");
}

TEST_F(StructureResources, OpeningsKeepTheLatestTwentyMarkers) {
  std::vector<uint64_t> previous;
  // 25 openings exceed the limit of 20, so the last five must each push out the oldest marker.
  for (int opening = 1; opening <= 25; ++opening) {
    CPseudoResStrata* resources = Open();
    ASSERT_TRUE(resources);
    std::vector<uint64_t> markers = resources->GetMarkers();
    ASSERT_EQ(markers.size(), size_t(std::min(opening, 20)));
    // The older markers move up by one once the list is full.
    size_t kept = previous.size() == 20 ? 19 : previous.size();
    EXPECT_TRUE(std::equal(previous.end() - kept, previous.end(), markers.begin()));
    EXPECT_GE(markers.back(), markers.front());
    previous = markers;
    // Alternating Close(true) and Close(false) shows that the marker record is written at the
    // writable opening itself, not at closing.
    resources->Close(opening % 2 == 0);
  }
  // A read-only opening reads them and adds none.
  CPseudoResStrata* reader = Open(true);
  ASSERT_TRUE(reader);
  // A read-only opening still reads the markers record but appends no time stamp to it.
  EXPECT_EQ(reader->GetMarkers(), previous);
}

TEST_F(StructureResources, TheDeletionHistoryKeepsTheLast2000) {
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  // The adds take stamps 1 to 2001 and the removals 2002 to 4002, one deletion entry each.
  for (int32_t id = 1; id <= 2001; ++id) ASSERT_EQ(Add(resources, kText, id, "x"), 0);
  for (int32_t id = 1; id <= 2001; ++id) ASSERT_EQ(resources->RemoveResource(kText, id), 0);
  // The first removal took stamp 2002; its entry left the history, which is complete from it on.
  std::vector<DeleteResourceSpec> deletions = resources->GetDeletions();
  ASSERT_EQ(deletions.size(), 2000u);
  // The dropped entry was id 1 with stamp 2002. deletionsStamp takes that stamp, meaning the
  // history is complete only for stamps after 2002.
  EXPECT_EQ(resources->GetDeletionsStamp(), 2002u);
  EXPECT_EQ(deletions.front().id, 2u);
  EXPECT_EQ(deletions.back().stamp, 4002u);
  resources->Close(true);

  resources = Open();
  ASSERT_TRUE(resources);
  // The capped history and its deletionsStamp survive Close(true) and the next writable opening
  // together.
  EXPECT_EQ(resources->GetDeletions().size(), 2000u);
  EXPECT_EQ(resources->GetDeletionsStamp(), 2002u);
  // A whole type removed at once is one entry (0, type, stamp).
  ASSERT_EQ(Add(resources, kMenu, 1, "a"), 0);
  ASSERT_EQ(Add(resources, kMenu, 2, "b"), 0);
  // The two adds take 4003 and 4004; the type removal takes 4005 and writes one entry for the
  // whole type instead of two per-id entries.
  EXPECT_EQ(resources->RemoveResources(kMenu), 0);
  EXPECT_EQ(resources->CountRes(kMenu), 0);
  DeleteResourceSpec last = resources->GetDeletions().back();
  EXPECT_EQ(last.type, 0u);
  // In a whole-type entry, the id slot carries the removed type.
  EXPECT_EQ(last.id, kMenu);
  EXPECT_EQ(last.stamp, resources->GetDatabaseStamp());
}

TEST_F(StructureResources, CreatesANewStructureFile) {
  auto path = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fFolder + "/new.q7b"))));
  // Without a structure base, the container works from the file given here; Create builds that
  // file and the table together.
  auto* resources = new CPseudoResStrata(path.Get(), false, &fManager, nullptr, false);
  ASSERT_TRUE(resources->Create(0, 0, true, true));
  EXPECT_TRUE(resources->HasTypeAndIDIndex());
  // A new structure starts with stamp 0, so its first change takes 1.
  EXPECT_EQ(resources->GetDatabaseStamp(), 0u);
  EXPECT_EQ(Add(resources, kText, 1, "fresh"), 0);
  resources->Close(true);
  // Opened read-only, so the stamp comes from the bag written by Close(true) and is not taken out.
  auto* again = fManager.OpenStrata(path.Get(), nullptr, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(Bytes(again->GetRes(kText, 1, nullptr)), "fresh");
  EXPECT_EQ(again->GetDatabaseStamp(), 1u);
  // An existing file is not replaced.
  auto* twice = new CPseudoResStrata(fFile.Get(), false, &fManager, nullptr, false);
  // Create refuses a path whose file already exists and leaves that file untouched; the container
  // is then just closed.
  EXPECT_FALSE(twice->Create(0, 0, false, true));
  twice->Close(false);
}

// Entries are read only when the blob size is a multiple of the entry size: 12 bytes for
// deletions, 8 for markers. 13 and 9 are neither, so both histories start empty.
TEST_F(StructureResources, HistoriesOfAWrongSizeAreIgnored) {
  // 13 bytes of deletions, 9 of markers, and a resource known without its data.
  WriteRaw({{kResDeletionsType, kResDeletionsID, 40, std::string(13, 'd')},
            {kResMarkersType, kResMarkersID, 0, std::string(9, 'm')},
            {kText, 1, 3, "", true, true}});
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  EXPECT_TRUE(resources->GetDeletions().empty());
  EXPECT_EQ(resources->GetMarkers().size(), 1u) << "only this opening's";
  // The deletions record leaves the table at a writable opening even when its contents were thrown
  // away.
  EXPECT_FALSE(resources->FindID(kResDeletionsType, kResDeletionsID)) << "taken out all the same";
  int16_t error = 0;
  EXPECT_EQ(resources->GetRes(kText, 1, &error), nullptr);
  // A null field 3 is reported as kResErrNoData rather than kResErrNotFound, because the record
  // does exist.
  EXPECT_EQ(error, kResErrNoData);
  kelp::VBlobWithPtr blob;
  EXPECT_EQ(resources->GetResBlob(kText, 1, false, blob, nullptr), kResErrNoData);
  struct Ignore : IPseudoResFunctor {
    void operator()(CPseudoResContainer*, uint32_t, int32_t, const kelp::VBlob&) override {}
  } functor;
  EXPECT_EQ(resources->ApplyToRes(kText, 1, functor), kResErrNoData);
}

// The first session takes stamps 1 to 3 and Close(true) stores 3 in the bag. The second session's
// opening removes it again, so Close(false) leaves nothing to read.
TEST_F(StructureResources, AStructureNotClosedProperlyRecomputesItsStamp) {
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  ASSERT_EQ(Add(resources, kText, 1, "one"), 0);
  ASSERT_EQ(Add(resources, kText, 2, "two"), 0);
  ASSERT_EQ(resources->RemoveResource(kText, 1), 0);
  resources->Close(true);
  resources = Open();
  ASSERT_TRUE(resources);
  ASSERT_EQ(Add(resources, kText, 3, "three"), 0);  // stamp 4
  ASSERT_EQ(resources->RemoveResource(kText, 2), 0);  // stamp 5, the largest is now 4
  resources->Close(false);                           // no stamp, no history written

  resources = Open();
  ASSERT_TRUE(resources);
  // With no stored stamp, the largest field 5 among the remaining records is used: TEXT 3 holds 4.
  // The removal's stamp 5 lives in no record and is lost.
  EXPECT_EQ(resources->GetDatabaseStamp(), 4u);
  EXPECT_TRUE(resources->GetDeletions().empty());
  // The lost deletions cannot be listed, so deletionsStamp is raised to the recomputed stamp;
  // history readers must treat anything older than 4 as unknown.
  EXPECT_EQ(resources->GetDeletionsStamp(), 4u);
}

TEST_F(StructureResources, ByteOrderOfStoredData) {
  // The swapper reverses every 4-byte group, so "ABCDWXYZ" turns into "DCBAZYXW".
  RegisterResourceSwapper(kCode, [](bool, uint32_t, int32_t size, void* data) {
    for (int32_t at = 0; at + 4 <= size; at += 4) std::reverse(static_cast<char*>(data) + at, static_cast<char*>(data) + at + 4);
    return true;
  });
  // Only the record whose field 4 is false goes through the swapper on GetRes; the record marked
  // little-endian comes back as stored.
  WriteRaw({{kCode, 5, 1, "ABCDWXYZ", false}, {kCode, 6, 2, "ABCD", true}});
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  char** handle = resources->GetRes(kCode, 5, nullptr);
  EXPECT_EQ(Bytes(handle), "DCBAZYXW");
  EXPECT_EQ(Bytes(resources->GetRes(kCode, 6, nullptr)), "ABCD");
  EXPECT_TRUE(resources->ReloadRes(handle));
  // ReloadRes fills the same handle but skips the swapper, so the handle now holds the stored byte
  // order.
  EXPECT_EQ(Bytes(handle), "ABCDWXYZ") << "a reload copies the stored bytes as they are";
  kelp::VBlobWithPtr blob;
  bool needsSwap = false;
  // Reopening drops the handle map, so GetResBlob below has to read the record itself.
  resources->Close(false);
  resources = Open();
  EXPECT_EQ(resources->GetResBlob(kCode, 5, false, blob, &needsSwap), 0);
  // With engineFlag false, the blob holds the stored bytes and needsSwap tells the caller to apply
  // the swap itself.
  EXPECT_TRUE(needsSwap);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.GetDataPtr()), blob.GetSize()), "ABCDWXYZ");
  RegisterResourceSwapper(kCode, nullptr);
}

TEST_F(StructureResources, ReadsFollowOtherConnectionsAndSavesNotYetInTheFile) {
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  ASSERT_EQ(Add(resources, kText, 7, "first"), 0);
  ASSERT_EQ(Add(resources, kText, 8, "other"), 0);
  char** handle = resources->GetRes(kText, 7, nullptr);
  ASSERT_EQ(Bytes(handle), "first");
  std::vector<int32_t> ids;
  // The query has to see the saved rows, so the engine writes its pending saves to the file before
  // answering.
  ASSERT_EQ(resources->GetResIDList(kText, ids), 0);  // a query: the saved rows are in the file now

  // Another connection changes the row in the file.
  std::string view = SQL("SELECT sql FROM sqlite_schema WHERE name = 'v_Resources'");
  std::smatch table, data;
  ASSERT_TRUE(std::regex_search(view, table, std::regex("FROM \"([^\"]+)\"")));
  ASSERT_TRUE(std::regex_search(view, data, std::regex("\"([^\"]+)\" AS \"Data\"")));
  // This update runs on another SQLite connection, which the container's engine does not know
  // about.
  EXPECT_EQ(strata_test::RunSQLite(fPath,
                                    "UPDATE [" + table[1].str() + "] SET [" + data[1].str() +
                                        "] = CAST('changed' AS BLOB) WHERE rec IN (SELECT rec FROM v_Resources WHERE "
                                        "Type = " + std::to_string(kText) + " AND ID = 7)",
                                    false),
            "");
  // The engine reads from one snapshot until its next write: a save of its own ends it.
  ASSERT_EQ(Add(resources, kText, 9, "nine"), 0);
  ASSERT_EQ(resources->GetResIDList(kText, ids), 0);
  ASSERT_TRUE(resources->ReloadRes(handle));
  EXPECT_EQ(Bytes(handle), "changed");
  EXPECT_EQ(Bytes(resources->GetRes(kText, 8, nullptr)), "other");

  // A save still in the engine's cache wins over the file.
  uint32_t stamp = 0;
  ASSERT_EQ(resources->WriteResourceData(kText, 7, "third", 5, &stamp), 0);
  // The engine's save of "third" is not in the file yet: the other connection still sees
  // "changed".
  ASSERT_EQ(SQL("SELECT CAST(Data AS TEXT) FROM v_Resources WHERE Type = " + std::to_string(kText) + " AND ID = 7"),
            "changed\n");
  ASSERT_TRUE(resources->ReloadRes(handle));
  // A reload reads through the engine's own cache, so the unwritten save wins over the file.
  EXPECT_EQ(Bytes(handle), "third");
  // And so does a removal.
  char** other = resources->GetRes(kText, 8, nullptr);
  ASSERT_EQ(resources->RemoveResource(kText, 8), 0);
  // ReloadRes answers false once the record is gone, and the handle is not refilled.
  EXPECT_FALSE(resources->ReloadRes(other));
  EXPECT_EQ(resources->GetRes(kText, 8, nullptr), nullptr);
}

TEST_F(StructureResources, RefusalsAndMissingResources) {
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  // Type 0 is the reserved deletions type, so adding to it is refused.
  EXPECT_EQ(Add(resources, 0, 5, "zero"), kResErrFailed);
  EXPECT_EQ(resources->GetResSize(kText, 9), 0);
  uint32_t stamp = 9;
  EXPECT_EQ(resources->SetResNameAndGetStamp(kText, 9, VString("none"), &stamp), kResErrNotFound);
  // On failure the out stamp is cleared to 0 rather than left at the caller's 9.
  EXPECT_EQ(stamp, 0u);
  EXPECT_EQ(resources->RemoveResource(kText, 9), kResErrNotFound);
  EXPECT_EQ(resources->WriteResourceData(kText, 9, "x", 1, &stamp), kResErrNotFound);

  // Handles of another container, and detached ones, are not written.
  ASSERT_EQ(Add(resources, kText, 1, "mine"), 0);
  // A handle from nouvhandle was never in this container's map, so the container cannot tell which
  // (type, id) it would belong to.
  char** foreign = nouvhandle(3);
  EXPECT_EQ(resources->WriteResource(foreign), kResErrNotFound);
  char** handle = resources->GetRes(kText, 1, nullptr);
  // Once detached, the handle leaves the map and belongs to the caller, so it must be freed with
  // effhandle; afterwards GetRes loads a new handle.
  resources->DetachRes(handle);
  EXPECT_EQ(resources->WriteResource(handle), kResErrNotFound);
  EXPECT_FALSE(resources->FindRes(handle));
  effhandle(handle);
  effhandle(foreign);
  EXPECT_NE(resources->GetRes(kText, 1, nullptr), nullptr);

  // The reserved records are listed and counted.
  std::unique_ptr<std::vector<uint32_t>> types(resources->GetTypeList());
  ASSERT_TRUE(types);
  // The markers record counts as type 1. The deletions record was taken out at this writable
  // opening, so type 0 is missing and there are two types in total.
  EXPECT_EQ(std::count(types->begin(), types->end(), 1u), 1) << "the markers";
  EXPECT_EQ(std::count(types->begin(), types->end(), kText), 1);
  // Two records: the markers record and TEXT 1.
  EXPECT_EQ(resources->CountRes(), 2);
  EXPECT_EQ(resources->CompteTypes(), 2);
  resources->Close(true);

  CPseudoResStrata* reader = Open(true);
  ASSERT_TRUE(reader);
  char** held = reader->GetRes(kText, 1, nullptr);
  EXPECT_EQ(Bytes(held), "mine");
  struct Count : IPseudoResFunctor {
    void operator()(CPseudoResContainer*, uint32_t, int32_t, const kelp::VBlob&) override { ++calls; }
    int calls = 0;
  } functor;
  // Every write path answers kResErrReadOnly before doing anything, ApplyToRes included, so the
  // functor is never called.
  EXPECT_EQ(Add(reader, kText, 2, "new"), kResErrReadOnly);
  EXPECT_EQ(reader->WriteResource(held), kResErrReadOnly);
  EXPECT_EQ(reader->SetResName(kText, 1, VString("n")), kResErrReadOnly);
  EXPECT_EQ(reader->RemoveResource(kText, 1), kResErrReadOnly);
  EXPECT_EQ(reader->RemoveResources(kText), kResErrReadOnly);
  EXPECT_EQ(reader->ApplyToRes(kText, 1, functor), kResErrReadOnly);
  EXPECT_FALSE(reader->RemoveAll());
  EXPECT_EQ(functor.calls, 0);
  reader->Close(true);
  // The deletions record written by the earlier Close(true) is still in the file, because a
  // read-only opening does not take it out.
  EXPECT_EQ(strata_test::RunSQLite(fPath, "SELECT count(*) FROM v_Resources WHERE Type = 0"), "1\n");

  // A file that is not a structure is refused and left as it is.
  std::string other = fFolder + "/notes.txt";
  FILE* file = std::fopen(other.c_str(), "w");
  std::fputs("not a structure", file);
  std::fclose(file);
  auto notes = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(other))));
  // A file that fails to open as a structure leaves no container behind: none is current and none
  // is listed as created.
  EXPECT_EQ(fManager.OpenStrata(notes.Get(), nullptr, false), nullptr);
  EXPECT_EQ(fManager.GetCurFile(), nullptr);
  EXPECT_TRUE(fManager.GetCreatedFiles().empty());
  char text[32] = {};
  file = std::fopen(other.c_str(), "r");
  std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  EXPECT_STREQ(text, "not a structure");
}

TEST_F(StructureResources, ApplyAndLoadedHandles) {
  // Record 2 has an empty blob, not a null field 3, so it is applied with empty data instead of
  // answering kResErrNoData.
  WriteRaw({{kCode, 1, 1, "WXYZ", false}, {kCode, 2, 2, "", true}});
  // Reversing the whole buffer turns "WXYZ" into "ZYXW"; record 1 goes through it because its
  // field 4 is false.
  RegisterResourceSwapper(kCode, [](bool, uint32_t, int32_t size, void* data) {
    std::reverse(static_cast<char*>(data), static_cast<char*>(data) + size);
    return true;
  });
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  struct Collect : IPseudoResFunctor {
    void operator()(CPseudoResContainer*, uint32_t, int32_t, const kelp::VBlob& data) override {
      std::string bytes(data.GetSize(), '\0');
      data.GetData(bytes.data(), bytes.size());
      seen.push_back(bytes);
    }
    std::vector<std::string> seen;
  } functor;
  EXPECT_EQ(resources->ApplyToRes(kCode, 1, functor), 0);
  EXPECT_EQ(resources->ApplyToRes(kCode, 2, functor), 0);
  // Asked through the manager, every container in the chain misses, so the answer is
  // kResErrNotFound.
  EXPECT_EQ(fManager.ApplyToRes(kCode, 3, functor), kResErrNotFound);
  EXPECT_EQ(functor.seen, (std::vector<std::string>{"ZYXW", ""}));
  // A handle handed out sees the data written since.
  char** handle = resources->GetRes(kCode, 1, nullptr);
  EXPECT_EQ(resources->WriteResourceData(kCode, 1, "new!", 4, nullptr), 0);
  // Writing by (type, id) updates the handle that was already handed out, in place.
  EXPECT_EQ(Bytes(handle), "new!");
  EXPECT_EQ(fManager.GetResConnect(kCode, 1), handle);
  EXPECT_EQ(resources->SetPurgeable(kCode, 1, true), 0);
  EXPECT_EQ(resources->SetPurgeable(kCode, 9, true), kResErrNotFound);
  // Marked purgeable, the 4-byte data of CODE 1 is released. LibereRes returns how many bytes it
  // freed, and afterwards GetResConnect finds no loaded handle.
  EXPECT_EQ(resources->LibereRes(1, 0), 4);
  EXPECT_EQ(resources->GetResConnect(kCode, 1), nullptr);
  RegisterResourceSwapper(kCode, nullptr);
}

TEST_F(StructureResources, DuplicatesAreRenumberedOrDeleted) {
  // FORM 1 appears twice (stamps 3 and 9) and TEXT 4 three times (2, 8, 5); in each set, the
  // record with the largest stamp is the one kept.
  WriteRaw({{kForm, 1, 3, "form old"},
            {kForm, 1, 9, "form new"},
            {kForm, 2, 1, "form two"},
            {kText, 4, 2, "text old"},
            {kText, 4, 8, "text new"},
            {kText, 4, 5, "text mid"}});
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  // Duplicates stop the unique index from being built, so lookups fall back to queries and
  // CountRes sees all three TEXT 4 records.
  EXPECT_FALSE(resources->HasTypeAndIDIndex()) << "duplicates keep the unique index from being built";
  EXPECT_EQ(resources->CountRes(kText), 3);
  std::vector<std::pair<uint32_t, int32_t>> found;
  resources->CheckDuplicateResources({kForm, kCode}, found);
  // One pair per older record. FORM is in renumberTypes, so its old record gets the first free id,
  // 3; TEXT is not, so its two older records are deleted.
  EXPECT_EQ(found, (std::vector<std::pair<uint32_t, int32_t>>{{kForm, 1}, {kText, 4}, {kText, 4}}));
  // With the duplicates gone, the unique index is built in the same call.
  EXPECT_TRUE(resources->HasTypeAndIDIndex());
  EXPECT_EQ(Bytes(resources->GetRes(kForm, 1, nullptr)), "form new");
  EXPECT_EQ(Bytes(resources->GetRes(kForm, 3, nullptr)), "form old");
  EXPECT_EQ(Bytes(resources->GetRes(kText, 4, nullptr)), "text new");
  EXPECT_EQ(resources->CountRes(kText), 1);
}

TEST_F(StructureResources, FreeIDs) {
  // Free ids: TEXT 1, 2, 4 gives 3; FORM 1 to 3 gives 4; MENU holds -5, 0, 2, 3, and because the
  // search starts at 1, it gives 1.
  WriteRaw({{kText, 1, 1, ""}, {kText, 2, 1, ""}, {kText, 4, 1, ""},
            {kForm, 1, 1, ""}, {kForm, 2, 1, ""}, {kForm, 3, 1, ""},
            {kMenu, -5, 1, ""}, {kMenu, 0, 1, ""}, {kMenu, 2, 1, ""}, {kMenu, 3, 1, ""},
            {kCode, 1, 1, ""}, {kCode, 3, 1, ""}, {0x50415137, 2, 1, ""}, {0x50415137, 5, 1, ""}});
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  int16_t error = 1;
  EXPECT_EQ(resources->UniqueID(kText, &error), 3);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(resources->UniqueID(kForm, nullptr), 4);
  EXPECT_EQ(resources->UniqueID(0x12345678, nullptr), 1);
  EXPECT_EQ(resources->UniqueID(kMenu, nullptr), 1);
  EXPECT_EQ(resources->UniqueID(kText, nullptr), 3) << "UniqueID reserves nothing";
  EXPECT_EQ(resources->UniqueID32(kForm, nullptr), 4);
  // The ids of both types are joined, 1, 2, 3 and 5, so the first id free in both is 4.
  EXPECT_EQ(resources->UniqueID32_TwoTypes(kCode, 0x50415137, &error), 4);
  EXPECT_EQ(error, 0);

  // UniqueID32 reserves what it hands out until a resource takes it.
  EXPECT_EQ(resources->UniqueID32(kText, &error), 3);
  EXPECT_EQ(resources->UniqueID32(kText, &error), 5);
  EXPECT_EQ(resources->UniqueID(kText, nullptr), 3);
  // Adding TEXT 3 uses up its reservation, leaving 1 to 4 taken and 5 reserved, so UniqueID32
  // gives 6 while UniqueID gives 5.
  ASSERT_EQ(Add(resources, kText, 3, "taken"), 0);
  EXPECT_EQ(resources->UniqueID32(kText, &error), 6);
  EXPECT_EQ(resources->UniqueID(kText, nullptr), 5);
}

TEST_F(StructureResources, ListsNamesAndIndexedAccess) {
  CPseudoResStrata* resources = Open();
  ASSERT_TRUE(resources);
  std::string longName(40, 'n');
  ASSERT_EQ(Add(resources, kText, 10, "ten", "Same"), 0);
  ASSERT_EQ(Add(resources, kText, 11, "eleven", "Same"), 0);
  ASSERT_EQ(Add(resources, kText, 12, "twelve", longName.c_str()), 0);
  ASSERT_EQ(Add(resources, kText, 13, "thirteen", "Unique"), 0);
  ASSERT_EQ(Add(resources, kForm, 1, "form"), 0);

  EXPECT_EQ(resources->GetResID(kText, VString("Unique")), 13);
  EXPECT_EQ(fManager.GetResID(kText, VString("Unique")), 13);
  // A name held by two resources gives 0, the same answer as a name no resource holds.
  EXPECT_EQ(resources->GetResID(kText, VString("Same")), 0) << "two resources of that name";
  EXPECT_EQ(resources->GetResID(kText, VString("Nothing")), 0);

  char** names = resources->GetResNameList(kText);
  // One 32-byte Pascal string per named resource, in id order: a length byte, then the characters.
  ASSERT_EQ(gethsize(names), 4 * 32);
  // Entry 2 is id 12's 40-character name; its length byte says 31, the most a 32-byte entry can
  // hold.
  EXPECT_EQ(uint8_t((*names)[2 * 32]), 31) << "a long name is cut";
  EXPECT_EQ(std::string(*names + 3 * 32 + 1, 6), "Unique");
  effhandle(names);
  names = resources->GetResNameList(kForm);
  ASSERT_TRUE(names);
  // FORM 1 has an empty name, so nothing is listed: an empty handle, not a null one.
  EXPECT_EQ(gethsize(names), 0);
  effhandle(names);

  int32_t id = 7;
  // Indexes count from 1; index 0 fails and clears the out id.
  EXPECT_EQ(resources->GetIndResID(kText, 0, &id), kResErrNotFound);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(resources->GetIndResID(kText, 2, &id), 0);
  EXPECT_EQ(id, 11);
  EXPECT_EQ(Bytes(resources->GetIndRes(kForm, 1)), "form");
  EXPECT_EQ(resources->GetIndRes(kForm, 2), nullptr);
  std::vector<int32_t> ids;
  EXPECT_EQ(resources->GetResIDList(kText, ids), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{10, 11, 12, 13}));
  ids.clear();
  // The stamps of TEXT 10 to 13 were 1 to 4, so only ids 12 and 13 are above 2.
  EXPECT_EQ(resources->GetResIDListGreaterStamp(kText, 2, ids), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{12, 13}));

  EXPECT_EQ(resources->GetIndTyp(0), kResNoType);
  // At this point there are three types (markers, TEXT, FORM), so index 4 is outside the list just
  // as 0 is.
  EXPECT_EQ(resources->GetIndTyp(4), kResNoType);
  // A new type is seen by the cached type list at once.
  ASSERT_EQ(Add(resources, kMenu, 1, "menu"), 0);
  std::vector<uint32_t> seen;
  for (int16_t i = 1; i <= int16_t(resources->CompteTypes()); ++i) seen.push_back(resources->GetIndTyp(i));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, kForm, kMenu, kText}));

  char** list = resources->GetResList();
  // 20 bytes per record, reserved records included: the type sits at offset 0 and the id at offset
  // 4.
  ASSERT_EQ(gethsize(list), 20 * resources->CountRes());
  std::vector<std::pair<uint32_t, int32_t>> entries;
  for (int64_t at = 0; at < gethsize(list); at += 20) {
    uint32_t type = 0;
    int32_t entryID = 0;
    std::memcpy(&type, *list + at, 4);
    std::memcpy(&entryID, *list + at + 4, 4);
    entries.emplace_back(type, entryID);
  }
  effhandle(list);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), std::make_pair(kText, 12)), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), std::make_pair(kResMarkersType, 1)), 1);
}

TEST_F(StructureResources, ACacheThatCannotBeSavedAnswersAnError) {
  kelp::VError error = kelp::VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(fEngine->OpenBase(fFile.Get(), 0, &error, false));
  ASSERT_TRUE(base);
  auto structure = VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase());
  // A client cache has no file of its own; it works on the structure base it is given.
  auto* cache = new CPseudoResStrata(nullptr, false, &fManager, structure.Get(), true);
  ASSERT_EQ(cache->Init(false, false, false), 0);
  EXPECT_TRUE(cache->IsCacheMode());
  // The save cannot be done on this base, so Add fails and leaves no resource that FindID would
  // find.
  EXPECT_EQ(Add(cache, kText, 1, "lost?"), kResErrFailed);
  EXPECT_FALSE(cache->FindID(kText, 1));
  cache->Close(true);
  structure = nullptr;
  base.Forget()->CloseAndRelease(true);
}

TEST_F(StructureResources, TheDatabaseOpensItsStructuresResources) {
  kelp::VError error = kelp::VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(fEngine->OpenBase(fFile.Get(), 2, &error, true));
  ASSERT_TRUE(base);
  {
    auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    CPseudoResManager* manager = database->GetResourceManager();
    // Before OpenResources, the manager's current file is a container the database already had.
    CPseudoResContainer* memory = manager->GetCurFile();
    ASSERT_TRUE(memory);
    CPseudoResStrata* resources = database->OpenResources(base.Get(), false);
    ASSERT_TRUE(resources);
    EXPECT_EQ(manager->GetDBResFile(), resources);
    EXPECT_EQ(manager->GetCurFile(), resources);
    EXPECT_EQ(resources->GetKind(), kResKindStructure);
    // A null handle has no data to add, so AddRes fails.
    EXPECT_EQ(manager->AddRes(nullptr, kText, 1, true), kResErrFailed);
    char** handle = nouvhandle(3);
    std::memcpy(*handle, "abc", 3);
    // The added handle becomes the map's own handle, so FindRes and GetRes answer with this very
    // pointer.
    EXPECT_EQ(manager->AddRes(handle, kText, 1, true), 0);
    EXPECT_EQ(manager->FindRes(handle), resources);
    EXPECT_EQ(manager->GetRes(kText, 1, nullptr), handle);
  }  // the database closes its containers
  auto structure = VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase());
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(structure->RetainDataExtraProperties());
  kelp::sLONG stamp = 0;
  EXPECT_TRUE(bag->GetLong(VString("resman_stamp"), stamp));
  // One change took stamp 1, and the database's closing used Close(true), which put it into the
  // bag.
  EXPECT_EQ(stamp, 1);
  structure = nullptr;
  base.Forget()->CloseAndRelease(true);
}

// Containers opened into the chain while another thread searches it: opening takes the container's
// lock and puts the container in the chain, a search takes the manager's lock and then each
// container's. Both keep the one order (ThreadSanitizer reports an inversion under the tsan preset),
// no search misses the resource, and every opened container ends in the chain.
TEST_F(StructureResources, ContainersJoinTheChainWhileAnotherThreadSearchesIt) {
  kelp::VError error = kelp::VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(fEngine->OpenBase(fFile.Get(), 2, &error, true));
  ASSERT_TRUE(base);
  auto structure = VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase());
  // Init(true) puts the container at the head of the manager's chain; every container here shares
  // one structure base and so one table.
  CPseudoResStrata* first = new CPseudoResStrata(nullptr, false, &fManager, structure.Get(), false);
  ASSERT_EQ(first->Init(true, false, false), 0);
  ASSERT_EQ(Add(first, kText, 7, "seven"), 0);

  constexpr int kOpenings = 40;
  // The deadline caps both loops, so a stuck thread fails the counts below instead of hanging the
  // run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<bool> opening{true};
  std::atomic<int> opened{0}, searches{0}, missed{0};
  std::thread opener([&] {
    for (int n = 0; n < kOpenings && std::chrono::steady_clock::now() < deadline; ++n) {
      auto* container = new CPseudoResStrata(nullptr, false, &fManager, structure.Get(), false);
      if (container->Init(true, false, false) == 0) ++opened;
    }
    opening = false;
  });
  std::thread searcher([&] {
    while (opening && std::chrono::steady_clock::now() < deadline) {
      // Containers of the chain are asked in turn, each under its own lock; all read one table.
      if (!fManager.FindID(kText, 7)) ++missed;
      ++searches;
    }
  });
  opener.join();
  searcher.join();
  EXPECT_EQ(opened, kOpenings);
  EXPECT_GT(searches, 0);
  EXPECT_EQ(missed, 0);
  int chained = 0;
  for (CPseudoResContainer* file = fManager.GetFirstFile(); file; file = file->GetNext()) ++chained;
  // The 40 containers plus the first; after the openings, first is no longer the current file.
  EXPECT_EQ(chained, kOpenings + 1);
  EXPECT_NE(fManager.GetCurFile(), first);

  for (CPseudoResContainer* container : fManager.GetCreatedFiles()) container->Close(false);
  structure = nullptr;
  base.Forget()->CloseAndRelease(true);
}

TEST(TestDatabaseResources, AreTheStructuresOwn) {
  structure_test::TestDatabase db({{"Things", {{"Number", kStrataField_Long}}}});
  ASSERT_TRUE(db.IsReady());
  EXPECT_EQ(db.AddResource(kForm, 1, "form", "Input"), 0);
  CPseudoResManager* manager = db.Database()->GetResourceManager();
  EXPECT_EQ(manager->GetDBResFile(), db.Resources());
  EXPECT_EQ(Bytes(manager->GetRes(kForm, 1, nullptr)), "form");
  EXPECT_EQ(manager->GetResID(kForm, VString("Input")), 1);
}

TEST(ResourceCollections, RowsOutsideTheSizeAreRefused) {
  // The table is null here; SetNthElement and SetCollectionSize get by without a field.
  VCollection_sLONG ids(nullptr, 2);
  ASSERT_EQ(ids.SetCollectionSize(2, true), kelp::VE_OK);
  std::vector<uint32_t> owned;
  SimpleLongCollection types(&owned);
  ASSERT_EQ(types.SetCollectionSize(2), kelp::VE_OK);
  StrataCollectionManager* both[] = {&ids, &types};
  for (StrataCollectionManager* collection : both) {
    // Rows count from 1 to the size, 2 here, so 0, 3 and -1 are all refused.
    for (kelp::sLONG8 row : {0, 3, -1}) EXPECT_EQ(collection->SetNthElement(row, 1, kelp::VLong(5)), kelp::VE_UNIMPLEMENTED);
    EXPECT_EQ(collection->SetNthElement(1, 1, kelp::VLong(-4)), kelp::VE_OK);
    EXPECT_EQ(collection->SetNthElement(2, 1, kelp::VLong(9)), kelp::VE_OK);
  }
  EXPECT_EQ(ids.GetValues(), (std::vector<int32_t>{-4, 9}));
  // The caller's vector holds uint32_t, so -4 is stored as its unsigned bit pattern.
  EXPECT_EQ(owned, (std::vector<uint32_t>{uint32_t(-4), 9}));
  EXPECT_EQ(types.AddOneElement(1, kelp::VLong(12)), kelp::VE_OK);
  EXPECT_EQ(owned.back(), 12u);
  // Only SimpleLongCollection appends one element at a time; VCollection_sLONG answers
  // VE_MEMORY_FULL.
  EXPECT_EQ(ids.AddOneElement(1, kelp::VLong(12)), kelp::VE_MEMORY_FULL);
  EXPECT_EQ(ids.PutInto(nullptr), MakeStrataError(1091));
  SimpleLongCollection none(nullptr);
  // With no vector to write into, sizing is refused.
  EXPECT_EQ(none.SetCollectionSize(1), kelp::VE_UNIMPLEMENTED);
}

}  // namespace
