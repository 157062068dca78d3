// The engine's SQL export of a data file of 1,000,000 records (a whole number, a real, a text, a
// date and a BLOB each) against the sqlite3 tool's .dump of the same file, in one run. Each side
// writes into its own fresh folder a few times; the best and the worst time and their ratio are
// printed.
// Run: build/release/bench/engine_sql_export_bench  (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/engine_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_sql_export.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtime.h"

using namespace kelp;

namespace {

using namespace engine_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 3;

void BM_SQLExport(benchmark::State& state) {
  Folder folder("q7-sqlexport-bench");
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto base = CreateBase(*manager, folder.fPath, "bench",
                         {{"Number", 4}, {"Amount", 6}, {"Name", 10}, {"When", 8}, {"Data", 18}});
  if (!base) {
    state.SkipWithError("cannot create the base");
    for (auto _ : state) {
    }
    return;
  }
  auto items = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
  for (sLONG8 i = 0; i < kRecords; ++i) {
    auto record = VRefPtr<CStrataRecord>::Adopt(items->NewRecord(ctx.Get()));
    record->SetLong(1, sLONG(i * 7919 % 1000003));
    record->SetReal(2, double(i) / 7.0);
    record->SetString(3, VString("name " + std::to_string(i) + (i % 3 ? "" : " o'neil")));
    VTime when;
    when.FromUnixMilliseconds(1700000000000LL + i * 1000);
    record->SetTime(4, when);
    const unsigned char bytes[8] = {1, 2, 3, 4, uint8_t(i), uint8_t(i >> 8), 0, 255};
    record->SetBlob(5, bytes, sizeof bytes);
    record->Save();
  }
  manager->FlushCache(true, false, 0);

  Range engine, tool;
  bool ok = true;
  int round = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r, ++round) {
      std::string out = folder.fPath + "/export" + std::to_string(round);
      std::filesystem::create_directory(out);
      auto target = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(out + "/"))));
      Clock::time_point start = Clock::now();
      ok = ok && base->ExportToSQL(ctx.Get(), target.Get(), nullptr, nullptr) == VE_OK;
      engine.Add(Seconds(start));
      std::string command = "sqlite3 -readonly '" + folder.fPath + "/bench.q7d' .dump > '" + out + "/dump.sql'";
      start = Clock::now();
      ok = ok && std::system(command.c_str()) == 0;
      tool.Add(Seconds(start));
      std::filesystem::remove_all(out);
    }
  }
  std::printf("\n%lld records, %d rounds%s\n", (long long)kRecords, kRounds, ok ? "" : "  A SIDE FAILED");
  Print("SQL export", engine, tool, 1.0);
  state.counters["export_ratio"] = engine.best / tool.best;
  ctx = nullptr;
  items = nullptr;
  base.Forget()->CloseAndRelease(true);
}

}  // namespace

BENCHMARK(BM_SQLExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
