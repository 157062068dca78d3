// A writer killed at any moment leaves its data file openable, holding exactly the records of its
// last completed flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

// The table's eight fields, all made from the round that last wrote the record and a serial, so
// that a record written by halves shows.
struct Content {
  sLONG fRound = 0;
  sLONG fSerial = 0;
  bool operator==(const Content&) const = default;
};

// What the file must hold after a number of flushes: the records by number, and the next number.
struct Model {
  std::map<sLONG8, Content> fRecords;
  sLONG8 fNext = 0;
  sLONG fRounds = 0;
};

constexpr int kInsertsPerRound = 25;

// One round of changes, as the writer makes them and the checker replays them: some records
// rewritten, some deleted, new ones added.
struct RoundPlan {
  std::vector<sLONG8> fUpdates, fDeletes;
};

RoundPlan Plan(const Model& model) {
  RoundPlan plan;
  sLONG next = model.fRounds + 1;
  for (const auto& [id, content] : model.fRecords) {
    if (id % 5 == next % 5)
      plan.fUpdates.push_back(id);
    else if (id % 7 == next % 7 && id % 2 == 0)
      plan.fDeletes.push_back(id);
  }
  return plan;
}

void Apply(Model& model) {
  RoundPlan plan = Plan(model);
  sLONG round = ++model.fRounds;
  for (sLONG8 id : plan.fUpdates) model.fRecords[id] = {round, sLONG(id)};
  for (sLONG8 id : plan.fDeletes) model.fRecords.erase(id);
  for (int i = 0; i < kInsertsPerRound; ++i) model.fRecords[model.fNext++] = {round, 1000 + i};
}

Model ModelAfter(sLONG rounds) {
  Model model;
  while (model.fRounds < rounds) Apply(model);
  return model;
}

void Write(CStrataRecord* record, const Content& c) {
  std::string bytes(size_t(16 + c.fSerial % 50), char('a' + c.fRound % 26));
  VTime when;
  when.FromUnixMilliseconds(sLONG8(c.fRound) * 86400000 + c.fSerial);
  VString text("round ");
  text.AppendLong(c.fRound).AppendUniChar(u'/').AppendLong(c.fSerial);
  record->SetLong(1, c.fRound);
  record->SetLong(2, c.fSerial);
  record->SetString(3, text);
  record->SetReal(4, c.fRound + c.fSerial / 10000.0);
  record->SetBoolean(5, (c.fRound + c.fSerial) % 2 == 0);
  record->SetTime(6, when);
  record->SetBlob(7, bytes.data(), bytes.size());
  record->SetLong8(8, sLONG8(c.fRound) << 32 | c.fSerial);
}

// True when the record holds exactly the content (all eight fields agree).
bool Holds(CStrataRecord* record, const Content& c) {
  std::string bytes(size_t(16 + c.fSerial % 50), char('a' + c.fRound % 26));
  VTime when;
  when.FromUnixMilliseconds(sLONG8(c.fRound) * 86400000 + c.fSerial);
  VString text("round ");
  text.AppendLong(c.fRound).AppendUniChar(u'/').AppendLong(c.fSerial);
  VString storedText;
  record->GetString(3, storedText);
  VTime storedWhen;
  record->GetTime(6, storedWhen);
  VBlobWithPtr storedBytes;
  record->GetBlob(7, storedBytes);
  return record->GetLong(1) == c.fRound && record->GetLong(2) == c.fSerial && storedText == text &&
         record->GetFieldValue(4)->GetReal() == c.fRound + c.fSerial / 10000.0 &&
         record->GetBoolean(5) == ((c.fRound + c.fSerial) % 2 == 0) && storedWhen == when &&
         std::string(reinterpret_cast<const char*>(storedBytes.GetDataPtr()), storedBytes.GetSize()) == bytes &&
         record->GetFieldValue(8)->GetLong8() == (sLONG8(c.fRound) << 32 | c.fSerial);
}

VRefPtr<VValueBag> Structure() {
  VRefPtr<VValueBag> table = VRefPtr<VValueBag>::Adopt(new VValueBag);
  table->SetAttribute("name", "Log");
  const std::pair<const char*, sLONG> fields[] = {{"Round", 4}, {"Serial", 4}, {"Text", 14}, {"Amount", 6},
                                                  {"Even", 1},  {"When", 8},   {"Bytes", 18}, {"Key", 5}};
  for (const auto& [name, type] : fields) {
    VRefPtr<VValueBag> field = VRefPtr<VValueBag>::Adopt(new VValueBag);
    field->SetAttribute("name", name);
    field->SetAttribute("type", type);
    table->AddElement("field", field.Get());
  }
  VRefPtr<VValueBag> base = VRefPtr<VValueBag>::Adopt(new VValueBag);
  base->AddElement("table", table.Get());
  return base;
}

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-durability-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    GetCurrentErrorContext().Clear();
  }
  void TearDown() override {
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }

  VRefPtr<VFile> File(const char* name) const {
    return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fRoot + "/" + name))));
  }
  VRefPtr<CStrataBase> Open(bool writable) {
    VError error = VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(fManager->OpenBase(File("log.q7b").Get(), 2, &error, writable));
    if (base && !base->OpenData(File("log.q7d").Get(), 0x12, 0, &error, writable)) base = nullptr;
    return base;
  }

  // The writer: from the state of `model`, runs rounds of saves and a flush each, writing 'o' to
  // `report` once the file is open and one '.' after every completed flush, until it is killed.
  // Never returns.
  [[noreturn]] void Writer(Model model, int report) {
    auto fail = [&](char code) {
      ssize_t ignored = write(report, &code, 1);
      (void)ignored;
      _exit(3);
    };
    // Flushes happen only where the writer asks, so that the checker knows every state.
    fManager->SetFlushThreshold(uLONG8(1) << 40);
    auto base = Open(true);
    if (!base) fail('O');
    char opened = 'o';
    if (write(report, &opened, 1) != 1) _exit(4);
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
    auto ctx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    for (int round = 0; round < 60; ++round) {
      RoundPlan plan = Plan(model);
      Model next = model;
      Apply(next);
      for (sLONG8 id : plan.fUpdates) {
        auto record = VRefPtr<CStrataRecord>::Adopt(table->LoadRecord(id, kStrataLoad_Write, ctx.Get()));
        if (!record || record->IsReadOnly()) fail('L');
        Write(record.Get(), next.fRecords[id]);
        if (!record->Save()) fail('S');
      }
      for (sLONG8 id : plan.fDeletes)
        if (table->DeleteRecord(id, ctx.Get()) != VE_OK) fail('D');
      for (sLONG8 id = model.fNext; id < next.fNext; ++id) {
        auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx.Get()));
        if (!record) fail('N');
        Write(record.Get(), next.fRecords[id]);
        if (!record->Save() || record->GetID() != id) fail('#');
      }
      fManager->FlushCache(true, false, 206);
      if (GetLastError() != VE_OK) fail('F');
      model = next;
      char done = '.';
      if (write(report, &done, 1) != 1) _exit(4);
    }
    for (;;) pause();
  }

  // Which of the two models the file holds: 0 the first, 1 the second, -1 neither.
  int Match(const Model& a, const Model& b) {
    auto base = Open(false);
    EXPECT_TRUE(base) << "the file must open after any kill; " << GetLastError();
    if (!base) return -1;
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
    auto ctx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    int result = -1;
    for (int which = 0; which < 2 && result < 0; ++which) {
      const Model& model = which ? b : a;
      bool same = table->CountRecordsInTable(ctx.Get()) == sLONG8(model.fRecords.size());
      for (sLONG8 id = 0; same && id < b.fNext; ++id) {
        auto record = VRefPtr<CStrataRecord>::Adopt(table->LoadRecord(id, kStrataLoad_ReadOnly, ctx.Get()));
        auto expected = model.fRecords.find(id);
        same = expected == model.fRecords.end() ? !record : record && Holds(record.Get(), expected->second);
      }
      if (same) result = which;
    }
    // (The record numbers went with the rows: the next writer checks that its new records take the
    // numbers the model gives.)
    GetCurrentErrorContext().Clear();
    ctx = nullptr;
    table = nullptr;
    base.Forget()->CloseAndRelease(true);
    return result;
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
};

TEST_F(DurabilityTest, AKilledWriterLeavesTheRecordsOfItsLastCompletedFlush) {
  {
    VError error = VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(File("log.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(base) << error;
    ASSERT_EQ(base->CreateElements(*Structure()), VE_OK);
    ASSERT_TRUE(base->CreateData(File("log.q7d").Get(), 2, nullptr, 0, &error)) << error;
    base.Forget()->CloseAndRelease(true);
  }
  // A fixed seed: the same kill moments on every run, spread from before the file is open to the
  // middle of later flushes.
  std::mt19937 random(20240611);
  Model model;
  int killsAfterFlushes = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeEnds[0]);
      Writer(model, pipeEnds[1]);
    }
    close(pipeEnds[1]);
    // Every other kill counts its moment from the file's opening, so that a slow start on a busy
    // machine still leaves kills in the middle of flushes.
    // And every fourth waits for the writer's first flush as well, so that kills after completed
    // flushes happen however slow the machine is.
    std::string report;
    for (int awaited = attempt % 2 == 1 ? (attempt % 4 == 3 ? 2 : 1) : 0; awaited > 0; --awaited) {
      pollfd ready{pipeEnds[0], POLLIN, 0};
      char progress = 0;
      if (poll(&ready, 1, 10000) == 1 && read(pipeEnds[0], &progress, 1) == 1) report += progress;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(30000 + random() % 150000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) report.append(buffer, size_t(n));
    close(pipeEnds[0]);
    if (!report.empty() && report[0] == 'o') report.erase(0, 1);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << report;
    ASSERT_EQ(report.find_first_not_of('.'), std::string::npos) << "the writer failed: " << report;

    // The flushes it reported are in the file; the one it was in may be too, whole or not at all.
    Model reported = ModelAfter(model.fRounds + sLONG(report.size()));
    Model inFlight = ModelAfter(reported.fRounds + 1);
    int match = Match(reported, inFlight);
    ASSERT_GE(match, 0) << "kill " << attempt << ": the file holds neither the last flush nor the next one";
    model = match ? inFlight : reported;
    if (!report.empty()) ++killsAfterFlushes;
  }
  EXPECT_GT(model.fRounds, 0) << "no flush ever completed";
  EXPECT_GT(killsAfterFlushes, 0);
  // The peer agrees the file is sound.
  std::string out = strata_test::RunSQLite(fRoot + "/log.q7d", "PRAGMA integrity_check");
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
