// The interpreter on two programs, run the way a method runs (text, token lines, the interpreted-mode
// context, through the language test harness): a loop of 10,000,000 iterations of integer and real
// arithmetic, and a loop that builds a text by concatenation. The same programs run in Lua 5.4 and
// Python 3 in the same run, and the ratios are printed (goal: the arithmetic loop at most twice
// Lua's time and faster than Python's).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench/peer_script_support.h"

namespace {

using peer_script::RunOutside;
using peer_script::RunQ7;

constexpr int kArithmeticIterations = 10000000;
constexpr int kConcatenations = 20000;

const std::string kArithmetic =
    "$n:=0\n$x:=0\nFor ($i;1;" + std::to_string(kArithmeticIterations) +
    ")\n$n:=$n+($i%7)\n$x:=$x+($i/3)\nEnd for\n$0:=$n";
const std::string kConcatenation =
    "$t:=\"\"\nFor ($i;1;" + std::to_string(kConcatenations) + ")\n$t:=$t+\"ab\"\nEnd for\n$0:=$t[[" + std::to_string(2 * kConcatenations) + "]]";

const std::map<std::string, std::string> kLua = {
    {"arithmetic", "local n, x = 0, 0.0\nfor i = 1, " + std::to_string(kArithmeticIterations) +
                       " do\n  n = n + (i % 7)\n  x = x + (i / 3)\nend\nprint(n)\n"},
    {"concatenation", "local t = ''\nfor i = 1, " + std::to_string(kConcatenations) +
                          " do\n  t = t .. 'ab'\nend\nprint(#t)\n"},
};
const std::map<std::string, std::string> kPython = {
    {"arithmetic", "n = 0\nx = 0.0\nfor i in range(1, " + std::to_string(kArithmeticIterations + 1) +
                       "):\n    n = n + (i % 7)\n    x = x + (i / 3)\nprint(n)\n"},
    {"concatenation", "t = ''\nfor i in range(1, " + std::to_string(kConcatenations + 1) +
                          "):\n    t = t + 'ab'\nprint(len(t))\n"},
};

void BM_Q7_Arithmetic(benchmark::State& state) { RunQ7(state, kArithmetic, "arithmetic"); }
void BM_Lua_Arithmetic(benchmark::State& state) { RunOutside(state, "lua5.4", kLua.at("arithmetic"), "arithmetic", "Lua"); }
void BM_Python_Arithmetic(benchmark::State& state) {
  RunOutside(state, "python3", kPython.at("arithmetic"), "arithmetic", "Python");
}
void BM_Q7_Concatenation(benchmark::State& state) { RunQ7(state, kConcatenation, "concatenation"); }
void BM_Lua_Concatenation(benchmark::State& state) {
  RunOutside(state, "lua5.4", kLua.at("concatenation"), "concatenation", "Lua");
}
void BM_Python_Concatenation(benchmark::State& state) {
  RunOutside(state, "python3", kPython.at("concatenation"), "concatenation", "Python");
}

BENCHMARK(BM_Q7_Arithmetic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_Arithmetic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Python_Arithmetic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Q7_Concatenation)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_Concatenation)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Python_Concatenation)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return peer_script::RunAndPrintRatios(argc, argv); }
