// The collection members run from method text against C++ on the same JSON values in the same run:
// orderBy on 1,000,000 objects by a text and a number property against std::stable_sort of the same
// values with a C++ comparator on the same keys (the same collator for the texts), each building the
// sorted collection; and sum, min and max of 1,000,000 numbers (three member calls) against three C++
// loops over the same collection. The data is made before the timing starts.
// Run: build/release/bench/collection_members_bench  (Q7_BENCH_ELEMENTS=<count> for a smaller set)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/value/champvar.h"
#include "core/value/values_json.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vjson_value.h"
#include "testing/harness/language_harness.h"

using namespace kelp;

namespace {

VIndex ElementCount() {
  const char* given = std::getenv("Q7_BENCH_ELEMENTS");
  return given ? VIndex(std::atol(given)) : 1000000;
}

const VIndex kElements = ElementCount();
const VString kName("name");
const VString kNumber("n");

// Objects {name: eight random letters, n: a number from a few hundred values}, always the same.
VRefPtr<VJSONArray> MakeObjects() {
  auto array = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  array->Reserve(kElements);
  std::mt19937 random(42);
  for (VIndex i = 0; i < kElements; ++i) {
    std::string name;
    for (int k = 0; k < 8; ++k) name.push_back(char('a' + random() % 26));
    auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    object->SetProperty(kName, VJSONValue(VString(name)));
    object->SetProperty(kNumber, VJSONValue(double(random() % 500)));
    array->Push(VJSONValue(object.Get()));
  }
  return array;
}

VRefPtr<VJSONArray> MakeNumbers() {
  auto array = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  array->Reserve(kElements);
  std::mt19937 random(7);
  for (VIndex i = 0; i < kElements; ++i) array->Push(VJSONValue(double(random() % 1000000) / 7.0));
  return array;
}

void SetCollection(VLanguageHarness& harness, const char* name, VJSONArray* array) {
  ChampVar value;
  VJSONValueToCV_uninitialized(VJSONValue(array), value, 0);
  harness.SetVar(name, value);
  effcv(value);
}

// One harness for every benchmark, with the collections in its process variables.
struct Fixture {
  VLanguageHarness harness;
  VRefPtr<VJSONArray> objects = MakeObjects();
  VRefPtr<VJSONArray> numbers = MakeNumbers();
  bool ok = false;
  Fixture() {
    ok = harness.Problems().empty() && harness.AddMethod("Order", "$r:=objects.orderBy(\"name, n\")\n$0:=$r.length") &&
         harness.AddMethod("Statistics", "$0:=numbers.sum()+numbers.min()+numbers.max()");
    SetCollection(harness, "objects", objects.Get());
    SetCollection(harness, "numbers", numbers.Get());
  }
  const VCollator* Collator() const {
    VCollator* collator = harness.GetContext()->GetCollator();
    return collator ? collator : VCollator::GetCurrent();
  }
};

Fixture* TheFixture() {
  static Fixture* fixture = VLanguageHarness::LoadLanguage() ? new Fixture : nullptr;
  return fixture;
}

void MemberOrderBy(benchmark::State& state) {
  Fixture* f = TheFixture();
  bool ok = f && f->ok;
  for (auto _ : state) ok = ok && f->harness.Run("Order") == 0 && f->harness.Result() == std::to_string(kElements);
  if (!ok) state.SkipWithError("orderBy failed");
}

void StableSortOrderBy(benchmark::State& state) {
  Fixture* f = TheFixture();
  if (!f || !f->ok) {
    state.SkipWithError("no data");
    return;
  }
  const VCollator* collator = f->Collator();
  auto less = [collator](const VJSONValue& a, const VJSONValue& b) {
    VJSONValue nameA = a.GetObject()->GetProperty(kName), nameB = b.GetObject()->GetProperty(kName);
    std::u16string_view x = nameA.GetStringView(), y = nameB.GetStringView();
    sLONG order = collator->CompareString(reinterpret_cast<const UniChar*>(x.data()), VIndex(x.size()),
                                          reinterpret_cast<const UniChar*>(y.data()), VIndex(y.size()), true);
    if (order != 0) return order < 0;
    return a.GetObject()->GetProperty(kNumber).GetNumber() < b.GetObject()->GetProperty(kNumber).GetNumber();
  };
  for (auto _ : state) {
    std::vector<VJSONValue> values;
    values.reserve(size_t(f->objects->GetCount()));
    for (VIndex i = 0; i < f->objects->GetCount(); ++i) values.push_back(f->objects->GetNthRef(i));
    std::stable_sort(values.begin(), values.end(), less);
    auto sorted = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
    sorted->Reserve(VIndex(values.size()));
    for (VJSONValue& value : values) sorted->Push(std::move(value));
    benchmark::DoNotOptimize(sorted->GetCount());
  }
}

void MemberStatistics(benchmark::State& state) {
  Fixture* f = TheFixture();
  bool ok = f && f->ok;
  for (auto _ : state) ok = ok && f->harness.Run("Statistics") == 0;
  if (!ok) state.SkipWithError("the statistics failed");
}

void LoopStatistics(benchmark::State& state) {
  Fixture* f = TheFixture();
  if (!f || !f->ok) {
    state.SkipWithError("no data");
    return;
  }
  // Three passes, one per statistic, as the method makes three member calls.
  const VJSONArray* numbers = f->numbers.Get();
  for (auto _ : state) {
    double sum = 0;
    for (VIndex i = 0; i < numbers->GetCount(); ++i)
      if (numbers->GetNthRef(i).IsNumber()) sum += numbers->GetNthRef(i).GetNumber();
    double extremes[2] = {0, 0};
    for (int which = 0; which < 2; ++which) {
      bool first = true;
      for (VIndex i = 0; i < numbers->GetCount(); ++i) {
        const VJSONValue& value = numbers->GetNthRef(i);
        if (!value.IsNumber()) continue;
        double x = value.GetNumber();
        if (first || (which == 0 ? x < extremes[0] : x > extremes[1])) extremes[which] = x;
        first = false;
      }
    }
    benchmark::DoNotOptimize(sum + extremes[0] + extremes[1]);
  }
}

BENCHMARK(MemberOrderBy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StableSortOrderBy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemberStatistics)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoopStatistics)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"orderBy text, number", "MemberOrderBy", "StableSortOrderBy"},
                          {"sum, min and max", "MemberStatistics", "LoopStatistics"}},
                         "member", "c++");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
