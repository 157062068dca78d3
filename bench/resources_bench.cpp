// Design resources read by type and id: 10,000 resources of 1 KB in the table "Resources" of a
// structure file, read one by one through a structure container opened afresh (its handle map
// cold), against a prepared SELECT on the same table and index through SQLite's C interface, in the
// same run. Goal: ratio <= 1.5.
// Run: build/release/bench/resources_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/engine_bench_support.h"
#include "bench/ratio_reporter.h"
#include "core/text/legacy_handles.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vfile.h"
#include "structure/pseudo_res_strata.h"

namespace {

constexpr uint32_t kType = 0x424E4348;  // 'BNCH'
constexpr int32_t kCount = 10000;
constexpr int32_t kSize = 1024;

// The structure file, made once for both sides.
struct Structure {
  engine_bench::Folder folder{"q7-resources-bench"};
  std::string path = folder.fPath + "/bench.q7b";
  kelp::VRefPtr<kelp::VFile> file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(path))));
  bool ready = false;

  Structure() {
    auto engine = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    kelp::VError error = kelp::VE_OK;
    CStrataBase* base = engine->CreateBase(file.Get(), 2, nullptr, &error);
    if (!base || base->CloseAndRelease(true) != kelp::VE_OK) return;
    CPseudoResManager manager;
    CPseudoResStrata* resources = manager.OpenStrata(file.Get(), nullptr, false);
    if (!resources) return;
    std::vector<char> bytes(kSize);
    for (int32_t id = 1; id <= kCount; ++id) {
      std::memset(bytes.data(), id & 0xFF, bytes.size());
      if (resources->AddResData(bytes.data(), kSize, kType, id, nullptr, nullptr, true) != 0) return;
    }
    resources->Close(true);
    ready = true;
  }
};

Structure& TheStructure() {
  static Structure structure;
  return structure;
}

// Shuffled ids, the same order for both sides.
std::vector<int32_t> Order() {
  std::vector<int32_t> ids(kCount);
  for (int32_t i = 0; i < kCount; ++i) ids[size_t(i)] = int32_t((uint64_t(i) * 7919) % kCount) + 1;
  return ids;
}

void BM_Container(benchmark::State& state) {
  Structure& structure = TheStructure();
  if (!structure.ready) {
    state.SkipWithError("cannot make the structure");
    return;
  }
  std::vector<int32_t> ids = Order();
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CPseudoResManager manager;
    CPseudoResStrata* resources = manager.OpenStrata(structure.file.Get(), nullptr, true);
    state.ResumeTiming();
    for (int32_t id : ids) bytes += gethsize(resources->GetRes(kType, id, nullptr));
    state.PauseTiming();
    resources->Close(false);
    state.ResumeTiming();
  }
  if (bytes != int64_t(state.iterations()) * kCount * kSize) state.SkipWithError("missing resources");
}

void BM_PlainSQLite(benchmark::State& state) {
  Structure& structure = TheStructure();
  if (!structure.ready) {
    state.SkipWithError("cannot make the structure");
    return;
  }
  std::vector<int32_t> ids = Order();
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  // The pages are read from the file itself: what the engine left in the write-ahead log goes in first.
  if (sqlite3_open_v2(structure.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT Data, LittleEndian FROM v_Resources WHERE Type = ? AND ID = ?", -1, &select,
                         nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  // The peer must search through the same index as the container.
  sqlite3_stmt* plan = nullptr;
  std::string detail;
  if (sqlite3_prepare_v2(db, "EXPLAIN QUERY PLAN SELECT Data, LittleEndian FROM v_Resources WHERE Type = ? AND ID = ?",
                         -1, &plan, nullptr) == SQLITE_OK)
    while (sqlite3_step(plan) == SQLITE_ROW) detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
  sqlite3_finalize(plan);
  state.SetLabel(detail);
  std::vector<char> buffer;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int32_t id : ids) {
      sqlite3_bind_int(select, 1, int(kType));
      sqlite3_bind_int(select, 2, id);
      if (sqlite3_step(select) == SQLITE_ROW) {
        int size = sqlite3_column_bytes(select, 0);
        buffer.assign(static_cast<const char*>(sqlite3_column_blob(select, 0)),
                      static_cast<const char*>(sqlite3_column_blob(select, 0)) + size);
        benchmark::DoNotOptimize(sqlite3_column_int(select, 1));
        bytes += size;
      }
      sqlite3_reset(select);
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (bytes != int64_t(state.iterations()) * kCount * kSize) state.SkipWithError("missing resources");
}

}  // namespace

int main(int argc, char** argv) {
  // The container's side runs first: the engine closes the file before SQLite opens it alone.
  benchmark::RegisterBenchmark("container_reads_10000", BM_Container)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("sqlite_reads_10000", BM_PlainSQLite)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"10,000 reads of 1 KB", "container_reads_10000", "sqlite_reads_10000"}}, "container ms",
                         "sqlite ms");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
