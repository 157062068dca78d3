// The interpreter against Lua 5.4 and Python 3 on the same programs: an integer loop (in a counted
// loop and in a While block), a real loop, recursive calls (fib 25), nested loops over array
// elements, a text built from 10,000 and from 100,000 pieces, a method call per iteration with two
// parameters and a result, and a sort of 100,000 array elements through the language's command.
//
// Like with like: every runner times only its own program body, in processor time of its own process
// (ours around the method's run, already tokenized as a method is when it runs; Lua with os.clock,
// Python with time.process_time), so neither a peer's start-up nor the load of a shared machine counts.
// The peers' programs are written as each language is: Python's loops inside a function, Lua's
// variables local. Each program runs once per runner by default (--repeat=N keeps the best of N);
// naming programs on the command line runs only those; --general runs our programs with the fast form
// of lines turned off (every line the general way), for a before/after in one binary. The goal: faster than Python and at most 10
// times Lua on every program, and the two text-building ratios the same within noise (linear growth).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include "language/runtime/fast_lines.h"
#include "testing/harness/language_harness.h"

namespace {

struct Program {
  std::string name;
  std::string q7;      // "=== Name" blocks; the first one runs
  std::string lua;     // defines local function body() returning the result
  std::string python;  // defines def body() returning the result
};

std::string N(long n) { return std::to_string(n); }

std::vector<Program> Programs() {
  const long kLoop = 10000000, kCalls = 1000000, kSort = 100000;
  std::vector<Program> programs;
  programs.push_back({"integer loop",
                      "=== Program\n$n:=0\nFor ($i;1;" + N(kLoop) + ")\n$n:=$n+($i%7)\nEnd for\n$0:=$n\n",
                      "local function body()\n  local n = 0\n  for i = 1, " + N(kLoop) +
                          " do\n    n = n + (i % 7)\n  end\n  return n\nend\n",
                      "def body():\n    n = 0\n    for i in range(1, " + N(kLoop + 1) +
                          "):\n        n = n + (i % 7)\n    return n\n"});
  // The integer loop's work in a While block: the counter stepped by a line of the body.
  programs.push_back({"while loop",
                      "=== Program\n$n:=0\n$i:=1\nWhile ($i<=" + N(kLoop) + ")\n$n:=$n+($i%7)\n$i:=$i+1\nEnd while\n$0:=$n\n",
                      "local function body()\n  local n, i = 0, 1\n  while i <= " + N(kLoop) +
                          " do\n    n = n + (i % 7)\n    i = i + 1\n  end\n  return n\nend\n",
                      "def body():\n    n = 0\n    i = 1\n    while i <= " + N(kLoop) +
                          ":\n        n = n + (i % 7)\n        i = i + 1\n    return n\n"});
  programs.push_back({"real loop",
                      "=== Program\n$x:=0\nFor ($i;1;" + N(kLoop) + ")\n$x:=$x+($i/3)\nEnd for\n$0:=$x\n",
                      "local function body()\n  local x = 0.0\n  for i = 1, " + N(kLoop) +
                          " do\n    x = x + (i / 3)\n  end\n  return x\nend\n",
                      "def body():\n    x = 0.0\n    for i in range(1, " + N(kLoop + 1) +
                          "):\n        x = x + (i / 3)\n    return x\n"});
  programs.push_back({"fib 25",
                      "=== Program\n$0:=Fib(25)\n=== Fib\nIf ($1<2)\n$0:=$1\nElse\n$0:=Fib($1-1)+Fib($1-2)\nEnd if\n",
                      "local function fib(n)\n  if n < 2 then return n end\n  return fib(n - 1) + fib(n - 2)\nend\n"
                      "local function body() return fib(25) end\n",
                      "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n"
                      "def body():\n    return fib(25)\n"});
  programs.push_back({"nested loops 1000x1000",
                      "=== Program\nMake longint array($a;1000)\nFor ($i;1;1000)\nFor ($j;1;1000)\n"
                      "$a{$j}:=$a{$j}+$i\nEnd for\nEnd for\n$0:=$a{1000}\n",
                      "local function body()\n  local a = {}\n  for j = 1, 1000 do a[j] = 0 end\n"
                      "  for i = 1, 1000 do\n    for j = 1, 1000 do\n      a[j] = a[j] + i\n    end\n  end\n"
                      "  return a[1000]\nend\n",
                      "def body():\n    a = [0] * 1001\n    for i in range(1, 1001):\n"
                      "        for j in range(1, 1001):\n            a[j] = a[j] + i\n    return a[1000]\n"});
  for (long pieces : {10000L, 100000L})
    programs.push_back({"text of " + N(pieces) + " pieces",
                        "=== Program\n$t:=\"\"\nFor ($i;1;" + N(pieces) + ")\n$t:=$t+\"ab\"\nEnd for\n$0:=Text length($t)\n",
                        "local function body()\n  local t = ''\n  for i = 1, " + N(pieces) +
                            " do\n    t = t .. 'ab'\n  end\n  return #t\nend\n",
                        "def body():\n    t = ''\n    for i in range(1, " + N(pieces + 1) +
                            "):\n        t = t + 'ab'\n    return len(t)\n"});
  programs.push_back({"method calls",
                      "=== Program\n$s:=0\nFor ($i;1;" + N(kCalls) + ")\n$s:=Add($i;$s)\nEnd for\n$0:=$s\n"
                      "=== Add\n$0:=$1+$2\n",
                      "local function add(a, b) return a + b end\n"
                      "local function body()\n  local s = 0\n  for i = 1, " + N(kCalls) +
                          " do\n    s = add(i, s)\n  end\n  return s\nend\n",
                      "def add(a, b):\n    return a + b\n"
                      "def body():\n    s = 0\n    for i in range(1, " + N(kCalls + 1) +
                          "):\n        s = add(i, s)\n    return s\n"});
  programs.push_back({"sort of 100000",
                      "=== Program\nMake longint array($a;" + N(kSort) + ")\n$s:=1\nFor ($i;1;" + N(kSort) +
                          ")\n$s:=(($s*75)+74)%65537\n$a{$i}:=$s\nEnd for\nSort array($a)\n$0:=$a{" + N(kSort) +
                          "}\n",
                      "local function body()\n  local a, s = {}, 1\n  for i = 1, " + N(kSort) +
                          " do\n    s = (s * 75 + 74) % 65537\n    a[i] = s\n  end\n  table.sort(a)\n"
                          "  return a[" + N(kSort) + "]\nend\n",
                      "def body():\n    a = [0] * " + N(kSort) + "\n    s = 1\n    for i in range(" + N(kSort) +
                          "):\n        s = (s * 75 + 74) % 65537\n        a[i] = s\n    a.sort()\n"
                          "    return a[-1]\n"});
  return programs;
}

double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Our time for the program's first method, or -1 when it fails.
double RunQ7(const Program& program, std::string& result) {
  VLanguageHarness harness;
  harness.SetErrorMethodEnabled(false);
  if (!harness.Problems().empty() || !harness.AddMethods(program.q7)) return -1;
  double start = ProcessSeconds();
  int16_t error = harness.Run("Program");
  double seconds = ProcessSeconds() - start;
  result = harness.Result();
  if (error != 0) {
    result = "error " + std::to_string(error);
    return -1;
  }
  return seconds;
}

// A peer's own figure for its body (the script prints it first), or -1 when it cannot run.
double RunPeer(const char* interpreter, const std::string& script, std::string& result) {
  const char* extension = std::strcmp(interpreter, "python3") == 0 ? ".py" : ".lua";
  std::string path = std::string("/tmp/q7_interpreter_bench_") + std::to_string(getpid()) + extension;
  std::ofstream(path) << script;
  std::string command = std::string(interpreter) + " " + path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  double seconds = -1;
  char line[256] = {0};
  if (pipe) {
    if (std::fgets(line, sizeof line, pipe)) {
      char* end = nullptr;
      seconds = std::strtod(line, &end);
      if (end == line) seconds = -1;
      result = end ? std::string(end) : std::string();
      while (!result.empty() && (result.back() == '\n' || result.front() == ' ')) {
        if (result.back() == '\n') result.pop_back(); else result.erase(0, 1);
      }
    }
    if (pclose(pipe) != 0) seconds = -1;
  }
  std::remove(path.c_str());
  return seconds;
}

std::string LuaScript(const Program& program) {
  return program.lua +
         "local start = os.clock()\nlocal result = body()\nlocal seconds = os.clock() - start\n"
         "io.write(string.format('%.6f %s\\n', seconds, tostring(result)))\n";
}

std::string PythonScript(const Program& program) {
  return "import time\n" + program.python +
         "start = time.process_time()\nresult = body()\nseconds = time.process_time() - start\n"
         "print('%.6f %s' % (seconds, result))\n";
}

double Best(int repeat, const std::function<double(std::string&)>& run, std::string& result) {
  double best = -1;
  for (int i = 0; i < repeat; ++i) {
    double seconds = run(result);
    if (seconds >= 0 && (best < 0 || seconds < best)) best = seconds;
  }
  return best;
}

std::string Ratio(double ours, double peer) {
  if (ours < 0 || peer <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ours / peer);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 1;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repeat=", 9) == 0)
      repeat = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strcmp(argv[i], "--general") == 0)
      VFastLine::SetEnabled(false);
    else
      only.push_back(argv[i]);
  }
  if (!VLanguageHarness::LoadLanguage()) {
    std::fprintf(stderr, "interpreter_bench: the language's resources are missing\n");
    return 1;
  }
  std::printf("%-24s %10s %10s %10s %9s %9s  %s\n", "program", "Q7 s", "Lua s", "Python s", "Q7/Lua", "Q7/Py",
              "results (Q7 / Lua / Python)");
  for (const Program& program : Programs()) {
    if (!only.empty() && std::find(only.begin(), only.end(), program.name) == only.end()) continue;
    std::string ours, lua, python;
    double q7 = Best(repeat, [&](std::string& r) { return RunQ7(program, r); }, ours);
    double luaSeconds = Best(repeat, [&](std::string& r) { return RunPeer("lua5.4", LuaScript(program), r); }, lua);
    double pySeconds =
        Best(repeat, [&](std::string& r) { return RunPeer("python3", PythonScript(program), r); }, python);
    std::printf("%-24s %10.3f %10.3f %10.3f %9s %9s  %s / %s / %s\n", program.name.c_str(), q7, luaSeconds, pySeconds,
                Ratio(q7, luaSeconds).c_str(), Ratio(q7, pySeconds).c_str(), ours.c_str(), lua.c_str(),
                python.c_str());
    std::fflush(stdout);
  }
  return 0;
}
