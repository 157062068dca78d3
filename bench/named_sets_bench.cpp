// Named sets against plain bitmaps, on a table of 1,000,000 records written before the timing starts:
// - the intersection and the union of two interprocess named sets of 500,000 random records each,
//   through ens_melange into a third interprocess set (the sets' locks, the copy of the first
//   operand, the engine operation, the compaction and the store in the shared list included),
//   against the same on two std::vector<uint64_t> bitmaps (the first copied, then combined);
// - ens_useset of one of the sets (its records as the current selection, the first one loaded),
//   against listing the bitmap's members into a std::vector<int32_t>.
// Goals: ratio <= 1.5 for the combinations, <= 2 for the use.
// Run: build/release/bench/named_sets_bench  (Q7_BENCH_RECORDS=<count> for a smaller table)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "structure/q7_database.h"
#include "bench/engine_bench_support.h"
#include "bench/ratio_reporter.h"
#include "language/runtime/base_context.h"
#include "data/named_sets.h"
#include "language/runtime/table_context.h"
#include "data/user_set.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "testing/harness/language_harness.h"

using namespace kelp;

namespace {

const sLONG8 kRecords = engine_bench::RecordCount();
constexpr int16_t kTable = 1;

// The database, its records and the two sets, made once for every benchmark.
struct Fixture {
  std::unique_ptr<VLanguageHarness> harness;
  VDBLanguageContext* context = nullptr;
  std::vector<uint64_t> a, b;  // the peer's bitmaps of the same records
  bool ok = false;

  Fixture() {
    harness = std::make_unique<VLanguageHarness>();
    context = harness->GetContext();
    VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
    auto table = VRefPtr<CStrataTable>::Adopt(GetCritHandle(kTable) ? GetCritHandle(kTable)->RetainStrataTable() : nullptr);
    if (!base || !table) return;
    for (sLONG8 i = 0; i < kRecords; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(base->GetStrataBaseContext()));
      if (!record || !record->Save()) return;
    }
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 206);
    ok = MakeSet("<>A", 1, a) && MakeSet("<>B", 2, b);
  }
  // Half the records, drawn at random, in the named set and in the bitmap.
  bool MakeSet(const char* name, unsigned seed, std::vector<uint64_t>& bits) {
    if (ens_createemptyset(context, VString(name), kTable) != 0) return false;
    VRefPtr<VNamedSet> set = ens_GetNamedSet(context, VString(name));
    if (!set) return false;
    bits.assign(size_t((kRecords + 63) / 64), 0);
    std::vector<int32_t> order(static_cast<size_t>(kRecords));
    for (size_t i = 0; i < order.size(); ++i) order[i] = int32_t(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    order.resize(order.size() / 2);
    for (int32_t id : order) {
      set->Set(id);
      bits[size_t(id) >> 6] |= uint64_t(1) << (id & 63);
    }
    return set->Count() == int32_t(order.size());
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void Melange(benchmark::State& state, int32_t operation) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("no database");
    return;
  }
  int32_t count = 0;
  for (auto _ : state) {
    if (ens_melange(f.context, operation, VString("<>A"), VString("<>B"), VString("<>R")) != 0) {
      state.SkipWithError("ens_melange failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  ens_cardinal(f.context, VString("<>R"), &count);
  state.counters["records"] = count;
}

void Bitmaps(benchmark::State& state, bool intersection) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("no database");
    return;
  }
  sLONG8 count = 0;
  for (auto _ : state) {
    std::vector<uint64_t> r = f.a;
    if (intersection)
      for (size_t i = 0; i < r.size(); ++i) r[i] &= f.b[i];
    else
      for (size_t i = 0; i < r.size(); ++i) r[i] |= f.b[i];
    benchmark::DoNotOptimize(r.data());
    benchmark::ClobberMemory();
    count = r.back();
  }
  benchmark::DoNotOptimize(count);
}

void MelangeIntersection(benchmark::State& state) { Melange(state, kNamedSet_Intersection); }
void MelangeUnion(benchmark::State& state) { Melange(state, kNamedSet_Union); }
void BitmapIntersection(benchmark::State& state) { Bitmaps(state, true); }
void BitmapUnion(benchmark::State& state) { Bitmaps(state, false); }

void UseSet(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("no database");
    return;
  }
  VDBTableContext* table = f.context->GetBaseContext()->GetTableContext(kTable, true);
  for (auto _ : state) {
    if (ens_useset(f.context, VString("<>A"), true, nullptr, nullptr) != 0) {
      state.SkipWithError("ens_useset failed");
      break;
    }
  }
  state.counters["records"] = table->CountSelectedRecords();
}

void BitmapMembers(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("no database");
    return;
  }
  size_t count = 0;
  for (auto _ : state) {
    std::vector<int32_t> members;
    for (size_t i = 0; i < f.a.size(); ++i)
      for (uint64_t word = f.a[i]; word; word &= word - 1) members.push_back(int32_t(i * 64) + std::countr_zero(word));
    benchmark::DoNotOptimize(members.data());
    count = members.size();
  }
  state.counters["records"] = double(count);
}

BENCHMARK(MelangeIntersection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BitmapIntersection)->Unit(benchmark::kMicrosecond);
BENCHMARK(MelangeUnion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BitmapUnion)->Unit(benchmark::kMicrosecond);
BENCHMARK(UseSet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BitmapMembers)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"intersection (goal <= 1.5)", "MelangeIntersection", "BitmapIntersection"},
                          {"union (goal <= 1.5)", "MelangeUnion", "BitmapUnion"},
                          {"use a set (goal <= 2)", "UseSet", "BitmapMembers"}},
                         "named sets", "bitmaps");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Shared().harness.reset();
  return 0;
}
