// The collection members run from method text where a method file cannot show them: comparators that
// are no order on many elements, the order of every kind of value (dates included), and two processes
// whose members on shared collections wait for each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "commands/json/collection_support.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/language_context.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "testing/harness/language_harness.h"
#include "testing/harness/method_in_context.h"

namespace {

using kelp::VJSONArray;
using kelp::VJSONValue;
using kelp::VRefPtr;

void SetCollection(VLanguageHarness& harness, const std::string& name, VJSONArray* array) {
  ChampVar value;
  VJSONValueToCV_uninitialized(VJSONValue(array), value, 0);
  harness.SetVar(name, value);
  effcv(value);
}

// The numbers of the JSON text a process variable holds ("'[...]'", as the harness describes texts).
std::vector<double> NumbersOfText(VLanguageHarness& harness, const std::string& name) {
  std::string described = harness.Var(name);
  VJSONValue parsed;
  if (described.size() < 2 || kelp::VJSONImporter::ParseUTF8(described.substr(1, described.size() - 2), parsed) != kelp::VE_OK) {
    ADD_FAILURE() << name << " is " << described;
    return {};
  }
  std::vector<double> numbers;
  for (kelp::VIndex i = 0; parsed.GetArray() && i < parsed.GetArray()->GetCount(); ++i)
    numbers.push_back(parsed.GetArray()->GetNthRef(i).GetNumber());
  return numbers;
}

std::vector<double> Numbers(const VJSONArray* array) {
  std::vector<double> numbers;
  for (kelp::VIndex i = 0; array && i < array->GetCount(); ++i) numbers.push_back(array->GetNthRef(i).GetNumber());
  return numbers;
}

// The sort itself, with C++ comparators that are no strict weak order: whatever they answer, the
// result holds every element once.
TEST(CollectionSort, AnyComparatorLeavesAPermutation) {
  std::mt19937 random(7);
  const std::vector<std::function<bool(int, int)>> comparators = {
      [&](int, int) { return random() % 2 == 0; },
      [](int, int) { return true; },
      [](int, int) { return false; },
      [](int a, int b) { return a <= b; },  // not irreflexive
  };
  for (size_t c = 0; c < comparators.size(); ++c) {
    for (size_t size : {0u, 1u, 2u, 15u, 16u, 17u, 1000u, 10000u}) {
      std::vector<int> values(size);
      for (size_t i = 0; i < size; ++i) values[i] = int(random() % 100);
      std::vector<int> sorted = values;
      SortTolerant(sorted, comparators[c]);
      std::sort(values.begin(), values.end());
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, values) << "comparator " << c << ", " << size << " elements";
    }
  }
  // A strict weak order is sorted, equal elements keeping their order.
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 5000; ++i) pairs.emplace_back(int(random() % 50), i);
  std::vector<std::pair<int, int>> expected = pairs;
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
  SortTolerant(pairs, [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(pairs, expected);
}

// orderByMethod and sort with a project method that answers at random, or always true, on 10,000
// elements: no crash (the sanitizers watch), and the result is a permutation of the input.
TEST(CollectionMembers, MethodComparatorsThatAreNoOrderGiveAPermutation) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.Problems().empty());
  ASSERT_TRUE(harness.AddMethods(
      "=== At_random\n$1.result:=(Random number%2=0)\n"
      "=== Always\n$1.result:=True\n"
      "=== Sort\nout:=Value to JSON(big.orderByMethod($1))\n$r:=big.sort($1)\n"));
  auto big = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  for (int i = 0; i < 10000; ++i) big->Push(VJSONValue(double((i * 7919) % 10007)));
  std::vector<double> expected = Numbers(big.Get());
  std::sort(expected.begin(), expected.end());
  for (const char* method : {"At_random", "Always"}) {
    SCOPED_TRACE(method);
    auto copy = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
    for (kelp::VIndex i = 0; i < big->GetCount(); ++i) copy->Push(big->GetNthRef(i));
    SetCollection(harness, "big", copy.Get());
    ChampVar name;
    BuildEmptyCV(kCV_Undefined, 0, name);
    VStringToCV(kelp::VString(method), name);
    EXPECT_EQ(harness.Run("Sort", {name}), 0);
    effcv(name);
    EXPECT_EQ(harness.ErrorsText().substr(0, 100), "none");
    std::vector<double> inPlace = Numbers(copy.Get());
    std::sort(inPlace.begin(), inPlace.end());
    EXPECT_EQ(inPlace, expected);
    std::vector<double> ordered = NumbersOfText(harness, "out");
    std::sort(ordered.begin(), ordered.end());
    EXPECT_EQ(ordered, expected);
  }
}

// A method that fails stops the member: an in-place sort leaves the collection as it was, a map ends
// with what it had gathered.
TEST(CollectionMembers, AFailingMethodStopsTheMemberAndLeavesAnInPlaceSortUnchanged) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.Problems().empty());
  harness.SetErrorMethodEnabled(false);
  ASSERT_TRUE(harness.AddMethods(
      "=== Fails_on_two\ncalls:=calls+1\n$e:=New collection\nIf ($1.value=2)\n$x:=$e[-1]\nEnd if\n$1.result:=True\n"
      "=== Sort\ncalls:=0\n$r:=c.sort(\"Fails_on_two\")\n"
      "=== Shared_sort\ncalls:=0\n$r:=s.sort(\"Fails_on_two\")\n"
      "=== Map\ncalls:=0\n$r:=c.map(\"Fails_on_two\")\n"
      "=== Make\nc:=New collection(5;4;3;2;1)\ns:=New shared collection(5;4;3;2;1)\n"));
  ASSERT_EQ(harness.Run("Make"), 0);
  harness.Run("Sort");
  EXPECT_EQ(harness.Var("c"), "collection [5,4,3,2,1]");
  harness.Run("Shared_sort");
  EXPECT_EQ(harness.Var("s"), "collection [5,4,3,2,1]");
  harness.Run("Map");
  EXPECT_EQ(harness.Var("calls"), "4r");  // the call for 2 was the last
}

// The order across kinds, dates included, ascending and descending.
TEST(CollectionMembers, ValuesOfEveryKindSortByKindThenValue) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.Problems().empty());
  ASSERT_TRUE(harness.AddMethods("=== Order\nasc:=Value to JSON(mixed.orderBy())\ndesc:=Value to JSON(mixed.orderBy(1))\n"));
  auto mixed = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  VJSONValue later, earlier;
  later.SetDate(2021, 5, 1);
  earlier.SetDate(2020, 12, 31);
  auto object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject);
  auto inner = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  for (const VJSONValue& value : {later, VJSONValue(inner.Get()), VJSONValue(kelp::VString("b")), VJSONValue(2.0),
                                   VJSONValue(kelp::JSON_null), VJSONValue(object.Get()), VJSONValue(true),
                                   VJSONValue(kelp::VString("A")), earlier, VJSONValue(false), VJSONValue(1.0)})
    mixed->Push(value);
  SetCollection(harness, "mixed", mixed.Get());
  EXPECT_EQ(harness.Run("Order"), 0);
  EXPECT_EQ(harness.ErrorsText(), "none");
  EXPECT_EQ(harness.Var("asc"), R"('[null,false,true,"A","b",1,2,{},[],"2020-12-31T00:00:00.000Z","2021-05-01T00:00:00.000Z"]')");
  EXPECT_EQ(harness.Var("desc"), R"('["2021-05-01T00:00:00.000Z","2020-12-31T00:00:00.000Z",[],{},2,1,"b","A",true,false,null]')");
}

// ------------------------------------------------------------------------------------------------
// Two processes (fibers, each with its own language context) whose members on shared collections call
// methods that use the other process's shared collection.

TEST(CollectionMembers, TwoProcessesWaitingForEachOthersSharedCollectionsDoNotHang) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.Problems().empty());
  // The first process sorts <>A in place with a comparator that writes into <>B; the second maps <>B
  // with a method that writes into <>A. The methods first wait until both processes are inside their
  // member, each holding its own collection, before they reach for the other's. Each process has an
  // error method that counts the deadlock errors and lets the method go on.
  ASSERT_TRUE(harness.AddMethods(
      "=== Setup\n<>A:=New shared collection(3;1;2)\n<>B:=New shared collection(1;2;3)\n<>arrived:=0\n"
      "<>deadlocks:=0\n<>refusedSort:=0\n<>done:=0\n"
      "=== Meet\n<>arrived:=<>arrived+1\nWhile (<>arrived<2)\nTest none\nEnd while\n"
      "=== Catch\nIf (Error=-10730)\n<>deadlocks:=<>deadlocks+1\n<>refusedSort:=<>refusedSort+sorting\nEnd if\n"
      "=== Sort_A\nInstall error method(\"Catch\")\nsorting:=1\n$r:=<>A.sort(\"Touch_B\")\n<>done:=<>done+1\n"
      "=== Map_B\nInstall error method(\"Catch\")\nsorting:=0\n$r:=<>B.map(\"Touch_A\")\n<>done:=<>done+1\n"
      "=== Touch_B\nMeet\nUse (<>B)\n<>B[3]:=1\nEnd use\n$1.result:=$1.value<$1.value2\n"
      "=== Touch_A\nMeet\nUse (<>A)\n<>A[3]:=1\nEnd use\n$1.result:=$1.value\n"
      "=== Read\na:=Value to JSON(<>A)\n"));
  harness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [](runtimeq7Link*) { kelp::VTaskMgr::YieldNow(); });
  VDBLanguageContext* contexts[2] = {harness.GetContext(), nullptr};
  contexts[1] = harness.GetRoot()->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent());
  ASSERT_NE(contexts[1], nullptr);
  int deadlocks = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    VDBLanguageContext::SetCurrent(harness.GetContext());
    ASSERT_EQ(harness.Run("Setup"), 0);
    const char* methods[2] = {"Sort_A", "Map_B"};
    std::function<void()> bodies[2];
    VRefPtr<kelp::VTask> tasks[2];
    for (int i = 0; i < 2; ++i) {
      bodies[i] = [&, i] { RunIn(harness, contexts[i], methods[i]); };
      tasks[i] = VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStyleFiber, 512 * 1024, &bodies[i]));
    }
    for (auto& task : tasks) ASSERT_TRUE(task->Run());
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!tasks[0]->IsDead() || !tasks[1]->IsDead()) && std::chrono::steady_clock::now() < limit)
      kelp::VTask::Sleep(1);
    if (!tasks[0]->IsDead() || !tasks[1]->IsDead()) {
      ADD_FAILURE() << "the two processes hang";
      for (auto& task : tasks) task->Kill();
      break;
    }
    VDBLanguageContext::SetCurrent(harness.GetContext());
    harness.Run("Read");
    // One of them is refused, once; both run to their end.
    EXPECT_EQ(harness.Var("<>deadlocks"), "1r");
    EXPECT_EQ(harness.Var("<>done"), "2r");
    deadlocks += harness.Var("<>deadlocks") != "0r";
    // A refused in-place sort leaves <>A's elements as they were (Touch_A may add a fourth).
    if (harness.Var("<>refusedSort") == "1r") {
      EXPECT_EQ(harness.Var("a").substr(0, 7), "'[3,1,2") << harness.Var("a");
    }
  }
  EXPECT_GT(deadlocks, 0);
  VDBLanguageContext::SetCurrent(harness.GetContext());
  contexts[1]->Release();
}

}  // namespace
