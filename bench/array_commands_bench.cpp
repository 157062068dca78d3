// The array commands through the language on 1,000,000 elements, run the way a method runs: an
// array made by its command and filled by element assignment, sorted, then searched (sequentially
// for one value, and by halves in the sorted array), once with longints and once with texts. The
// same work runs in Lua 5.4 tables (table.sort) and Python 3 lists in the same run, and the ratios
// are printed (goal: at most twice Lua's time).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench/peer_script_support.h"

namespace {

using peer_script::RunOutside;
using peer_script::RunQ7;

const std::string kCount = "1000000";

std::string Q7Program(const char* make, const char* value) {
  return std::string(make) + "($a;" + kCount + ")\nFor ($i;1;" + kCount + ")\n$a{$i}:=" + value +
         "\nEnd for\nSort array($a)\n$v:=$a{500000}\n$n:=Find array element($a;$v)\n"
         "$found:=Find in sorted array($a;$v;>;$p)\n$0:=$n";
}

const std::map<std::string, std::string> kQ7 = {
    {"longint", Q7Program("Make longint array", "($i*7919)%1000003")},
    {"text", Q7Program("Make text array", "Value to text(($i*7919)%1000003)")},
};

std::string LuaProgram(const char* value) {
  return "local a = {}\nfor i = 1, " + kCount + " do\n  a[i] = " + value +
         "\nend\ntable.sort(a)\nlocal v = a[500000]\nlocal n = -1\nfor i = 1, #a do\n  if a[i] == v then n = i break end\n"
         "end\nlocal lo, hi = 1, #a\nwhile lo < hi do\n  local mid = (lo + hi) // 2\n  if a[mid] < v then lo = mid + 1 else "
         "hi = mid end\nend\nprint(n, lo)\n";
}

std::string PythonProgram(const char* value) {
  return "import bisect\na = [None] * " + kCount + "\nfor i in range(1, " + kCount + " + 1):\n    a[i - 1] = " + value +
         "\na.sort()\nv = a[499999]\nn = a.index(v) + 1\np = bisect.bisect_left(a, v) + 1\nprint(n, p)\n";
}

const std::map<std::string, std::string> kLua = {
    {"longint", LuaProgram("(i * 7919) % 1000003")},
    {"text", LuaProgram("tostring((i * 7919) % 1000003)")},
};
const std::map<std::string, std::string> kPython = {
    {"longint", PythonProgram("(i * 7919) % 1000003")},
    {"text", PythonProgram("str((i * 7919) % 1000003)")},
};

void BM_Q7_Longint(benchmark::State& state) { RunQ7(state, kQ7.at("longint"), "longint"); }
void BM_Lua_Longint(benchmark::State& state) { RunOutside(state, "lua5.4", kLua.at("longint"), "longint", "Lua"); }
void BM_Python_Longint(benchmark::State& state) {
  RunOutside(state, "python3", kPython.at("longint"), "longint", "Python");
}
void BM_Q7_Text(benchmark::State& state) { RunQ7(state, kQ7.at("text"), "text"); }
void BM_Lua_Text(benchmark::State& state) { RunOutside(state, "lua5.4", kLua.at("text"), "text", "Lua"); }
void BM_Python_Text(benchmark::State& state) { RunOutside(state, "python3", kPython.at("text"), "text", "Python"); }

BENCHMARK(BM_Q7_Longint)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_Longint)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Python_Longint)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Q7_Text)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_Text)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Python_Text)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return peer_script::RunAndPrintRatios(argc, argv); }
