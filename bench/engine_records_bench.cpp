// The engine's records against SQLite's C interface on the same work: create 1,000,000 records of 8
// fields, load them all by number, change and save 100,000 of them, flush. SQLite works in
// transactions of 10,000 rows, reads included; both files run in WAL mode with synchronous=FULL
// and a 32 MiB page cache (the engine gives each of its two open files half of its 64 MiB).
// Run: build/release/bench/engine_records_bench  (the table at the end gives each phase's ratio)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/engine_bench_support.h"
#include "bench/items_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace {

using namespace engine_bench;
using namespace items_bench;

// Q7_BENCH_RECORDS=<count> runs a smaller (or larger) set, for a profiler; a tenth of it is changed.
const sLONG8 kRecords = RecordCount();
const sLONG8 kChanged = kRecords / 10;
constexpr int kBatch = 10000;

// The process's CPU time, to read the ratios on a busy machine, where the wall clock wanders.
double CPUSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Wall seconds of each phase, and CPU seconds.
struct Phases {
  double create = 0, load = 0, modify = 0;
  double createCPU = 0, loadCPU = 0, modifyCPU = 0;
};
std::map<std::string, Phases> gPhases;

// Stores the side's phases for the summary table printed at the end, and shows its three wall
// times as counters on the side's own console line.
void Report(benchmark::State& state, const char* side, const Phases& phases) {
  gPhases[side] = phases;
  state.counters["create_s"] = phases.create;
  state.counters["load_s"] = phases.load;
  state.counters["modify_s"] = phases.modify;
}

// ---------------------------------------------------------------------------------------------

void BM_Engine(benchmark::State& state) {
  // The engine's two files and the SQLite file below are all made in this folder.
  Folder folder("q7-records-bench");
  VRefPtr<CStrataManager> manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  // Builds a VFile for a name inside the folder; Adopt takes over the reference that new returns.
  auto file = [&](const char* name) { return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(folder.fPath + "/" + name)))); };
  VError error = VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(manager->CreateBase(file("bench.q7b").Get(), 2, nullptr, &error));
  VRefPtr<VValueBag> table = VRefPtr<VValueBag>::Adopt(new VValueBag);
  table->SetAttribute("name", "Items");
  // Fields are numbered 1 to 8 in this order; the load and change phases read them by these
  // numbers (1 and 8 as longs, 2 as a 64-bit value, 3 as a real, 4 and 5 as texts, 6 as a boolean,
  // 7 as a time), so the order and the types must stay in step with them.
  const std::pair<const char*, sLONG> fields[] = {{"Number", 4}, {"Big", 5},   {"Amount", 6}, {"Name", 10},
                                                  {"Note", 14},  {"Flag", 1}, {"When", 8},   {"Count", 4}};
  for (const auto& [name, type] : fields) {
    VRefPtr<VValueBag> field = VRefPtr<VValueBag>::Adopt(new VValueBag);
    field->SetAttribute("name", name);
    field->SetAttribute("type", type);
    table->AddElement("field", field.Get());
  }
  VRefPtr<VValueBag> structure = VRefPtr<VValueBag>::Adopt(new VValueBag);
  structure->AddElement("table", table.Get());
  // If any step fails, the run is marked skipped; after SkipWithError the empty loop runs no
  // iteration.
  if (!base || base->CreateElements(*structure) != VE_OK ||
      !base->CreateData(file("bench.q7d").Get(), 2, nullptr, 0, &error)) {
    state.SkipWithError("cannot create the base");
    for (auto _ : state) {
    }
    return;
  }
  // Table 1 is "Items", the only table described in the structure above.
  auto items = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
  Phases phases;
  bool ok = true;
  // main registers one iteration, so each phase is timed once.
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    double cpu = CPUSeconds();
    VTime when;
    // A failed Save sets ok to false, which ends this loop and keeps the later phases' loops from
    // starting.
    for (sLONG8 i = 0; i < kRecords && ok; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(items->NewRecord(ctx.Get()));
      SetFields(record.Get(), i);
      ok = record->Save();
    }
    // The flush is inside the timed span, so the create phase includes getting the records onto
    // disk.
    manager->FlushCache(true, false, 206);
    phases.create = Seconds(start);
    phases.createCPU = CPUSeconds() - cpu;

    start = Clock::now();
    cpu = CPUSeconds();
    sLONG8 sum = 0;
    VString text;
    for (sLONG8 i = 0; i < kRecords && ok; ++i) {
      // Records are asked for by the numbers 0 to kRecords-1, one per record made above, read-only
      // and never saved.
      auto record = VRefPtr<CStrataRecord>::Adopt(items->LoadRecord(i, kStrataLoad_ReadOnly, ctx.Get()));
      if (!record) {
        ok = false;
        break;
      }
      // Every field is read and folded into sum, and sum goes to DoNotOptimize, so no read can be
      // dropped as unused.
      sum += record->GetLong(1) + record->GetFieldValue(2)->GetLong8() + sLONG8(record->GetFieldValue(3)->GetReal());
      record->GetString(4, text);
      sum += text.GetLength();
      record->GetString(5, text);
      sum += text.GetLength() + record->GetBoolean(6);
      record->GetTime(7, when);
      sum += when.GetMilliseconds() + record->GetLong(8);
    }
    benchmark::DoNotOptimize(sum);
    phases.load = Seconds(start);
    phases.loadCPU = CPUSeconds() - cpu;

    start = Clock::now();
    cpu = CPUSeconds();
    // The step is kRecords / kChanged: with 1,000,000 records it is 10, so records 0, 10, 20 and
    // so on are changed, 100,000 in all.
    for (sLONG8 i = 0; i < kRecords && ok; i += kRecords / kChanged) {
      auto record = VRefPtr<CStrataRecord>::Adopt(items->LoadRecord(i, kStrataLoad_Write, ctx.Get()));
      if (!record) {
        ok = false;
        break;
      }
      // Count (field 8) and Amount (field 3) are each raised by one, the same two columns the
      // SQLite UPDATE sets.
      record->SetLong(8, record->GetLong(8) + 1);
      record->SetReal(3, record->GetFieldValue(3)->GetReal() + 1);
      ok = record->Save();
    }
    manager->FlushCache(true, false, 206);
    phases.modify = Seconds(start);
    phases.modifyCPU = CPUSeconds() - cpu;
  }
  // The engine's last error is checked once, after all three phases, as well as ok.
  if (!ok || GetLastError() != VE_OK) state.SkipWithError("the engine failed");
  Report(state, "engine", phases);
  // The context and the table are dropped before the base is closed, so this function holds no
  // reference to them at that point.
  ctx = nullptr;
  items = nullptr;
  base.Forget()->CloseAndRelease(true);
}

// ---------------------------------------------------------------------------------------------

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void BM_SQLite(benchmark::State& state) {
  Folder folder("q7-records-bench");
  sqlite3* db = nullptr;
  // A negative cache_size is read by SQLite in KiB: -32768 is 32 MiB; each step of the chain runs
  // only if the one before it succeeded.
  bool ok = sqlite3_open((folder.fPath + "/bench.sqlite").c_str(), &db) == SQLITE_OK &&
            Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-32768;") &&
            Exec(db, kCreateTable);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;
  ok = ok && sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "UPDATE items SET count = ?, amount = ? WHERE rec = ?", -1, &update, nullptr) == SQLITE_OK;
  Phases phases;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    double cpu = CPUSeconds();
    for (sLONG8 i = 0; i < kRecords && ok; ++i) {
      // A transaction opens at every multiple of kBatch and commits at the row before the next
      // one, e.g. rows 0 to 9,999 and then 10,000 to 19,999.
      if (i % kBatch == 0) ok = Exec(db, "BEGIN");
      // Declared inside the loop body, name and note live until the end of the row's step.
      std::string name, note;
      BindInsert(insert, i, name, note);
      ok = ok && sqlite3_step(insert) == SQLITE_DONE;
      // The reset lets the same prepared statement run for the next row.
      sqlite3_reset(insert);
      if (i % kBatch == kBatch - 1) ok = ok && Exec(db, "COMMIT");
    }
    // sqlite3_get_autocommit returns 0 while a transaction is open, so this commits a last,
    // partial batch: with 25,000 rows the commits fall at rows 9,999 and 19,999, and this one
    // closes rows 20,000 to 24,999.
    if (ok && !sqlite3_get_autocommit(db)) ok = Exec(db, "COMMIT");
    phases.create = Seconds(start);
    phases.createCPU = CPUSeconds() - cpu;

    start = Clock::now();
    cpu = CPUSeconds();
    sLONG8 sum = 0;
    for (sLONG8 i = 0; i < kRecords && ok; ++i) {
      if (i % kBatch == 0) ok = Exec(db, "BEGIN");
      sqlite3_bind_int64(select, 1, i);
      ok = ok && sqlite3_step(select) == SQLITE_ROW;
      sum += sqlite3_column_int64(select, 0) + sqlite3_column_int64(select, 1) + sLONG8(sqlite3_column_double(select, 2));
      sum += sqlite3_column_bytes(select, 3) + sqlite3_column_bytes(select, 4) + sqlite3_column_int(select, 5);
      sum += sqlite3_column_int64(select, 6) + sqlite3_column_int64(select, 7);
      // The two texts are also fetched as text and passed to DoNotOptimize, so both sides pay for
      // reading the strings.
      benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
      benchmark::DoNotOptimize(sqlite3_column_text(select, 4));
      sqlite3_reset(select);
      if (i % kBatch == kBatch - 1) ok = ok && Exec(db, "COMMIT");
    }
    if (ok && !sqlite3_get_autocommit(db)) ok = Exec(db, "COMMIT");
    benchmark::DoNotOptimize(sum);
    phases.load = Seconds(start);
    phases.loadCPU = CPUSeconds() - cpu;

    start = Clock::now();
    cpu = CPUSeconds();
    sLONG8 changed = 0;
    // Batches count the rows changed, not record numbers: at a step of 10, one batch of 10,000
    // updates spans 100,000 record numbers.
    for (sLONG8 i = 0; i < kRecords && ok; i += kRecords / kChanged, ++changed) {
      if (changed % kBatch == 0) ok = Exec(db, "BEGIN");
      sqlite3_bind_int64(select, 1, i);
      ok = ok && sqlite3_step(select) == SQLITE_ROW;
      // The old count and amount are copied into the UPDATE's bindings before the SELECT is reset,
      // because a column's value is only valid until the statement is reset.
      sqlite3_bind_int64(update, 1, sqlite3_column_int64(select, 7) + 1);
      sqlite3_bind_double(update, 2, sqlite3_column_double(select, 2) + 1);
      sqlite3_bind_int64(update, 3, i);
      sqlite3_reset(select);
      ok = ok && sqlite3_step(update) == SQLITE_DONE;
      sqlite3_reset(update);
      if (changed % kBatch == kBatch - 1) ok = ok && Exec(db, "COMMIT");
    }
    if (ok && !sqlite3_get_autocommit(db)) ok = Exec(db, "COMMIT");  // a count that is no multiple of kBatch
    phases.modify = Seconds(start);
    phases.modifyCPU = CPUSeconds() - cpu;
  }
  // sqlite3_errmsg gives the message of the most recent failed call on this connection.
  if (!ok) state.SkipWithError(sqlite3_errmsg(db));
  Report(state, "sqlite", phases);
  // Finalizing a statement that was never prepared (still nullptr) does nothing, so cleanup runs
  // whichever step failed.
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(update);
  sqlite3_close(db);
}

// Prints the usual lines, then each phase's times and the engine's ratio to SQLite.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Finalize runs after both benchmarks have finished, so both sides' phases are in gPhases by
  // then; a side that never reported reads as zeros through operator[].
  void Finalize() override {
    ConsoleReporter::Finalize();
    const Phases& e = gPhases["engine"];
    const Phases& s = gPhases["sqlite"];
    auto row = [](const char* phase, double engine, double sqlite, double engineCPU, double sqliteCPU) {
      // Each ratio is engine over SQLite, so a value above 1 means the engine took longer: 1.3 s
      // against 1.0 s prints 1.30, the goal's limit.
      std::printf("%-26s %9.3f %9.3f %7.2f   %9.3f %9.3f %7.2f\n", phase, engine, sqlite, engine / sqlite, engineCPU,
                  sqliteCPU, engineCPU / sqliteCPU);
    };
    std::printf("\n%-26s %9s %9s %7s   %9s %9s %7s   (goal: wall ratio <= 1.3)\n", "phase", "engine s", "sqlite s",
                "ratio", "engine cpu", "sqlite cpu", "ratio");
    // The labels are fixed text and stay the same when Q7_BENCH_RECORDS changes the count.
    row("create 1,000,000 + flush", e.create, s.create, e.createCPU, s.createCPU);
    row("load all by number", e.load, s.load, e.loadCPU, s.loadCPU);
    row("change 100,000 + flush", e.modify, s.modify, e.modifyCPU, s.modifyCPU);
    row("total", e.create + e.load + e.modify, s.create + s.load + s.modify, e.createCPU + e.loadCPU + e.modifyCPU,
        s.createCPU + s.loadCPU + s.modifyCPU);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Each side runs one iteration and is reported in wall time, in milliseconds; both are
  // registered before Initialize so that command-line filters apply to them.
  benchmark::RegisterBenchmark("records/engine", BM_Engine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("records/sqlite", BM_SQLite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  // Passing this reporter makes the library call its Finalize, which adds the ratio table after
  // the usual lines.
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
