// The start of a database: the built program Q7 started on a builder-made database whose On Startup
// quits (the program's whole life: start, open of the structure and the data file, the first process,
// On Startup, the quit and the close), against the sqlite3 shell opening the same structure and data
// files and reading one row of each. 20 runs of each in the same run; the ratio is printed, then the
// phases of one traced start, from the launch to the exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.h"
#include "engine/strata_types.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"

namespace {

std::string sFolder;     // the temporary folder of the run
std::string sStructure;  // the structure file the runs open

bool Prepare() {
  char folder[] = "/tmp/q7_startup_bench_XXXXXX";
  if (!mkdtemp(folder)) return false;
  sFolder = folder;
  // The program's per-user folders stay in the run's folder.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    std::string path = sFolder + "/" + name;
    std::system(("mkdir -p '" + path + "'").c_str());
    setenv(name, path.c_str(), 1);
  }
  if (!VLanguageHarness::LoadLanguage()) return false;
  database_builder::Description description;
  description.tables.push_back({"People", {{"Name", kStrataField_String, 80}}});
  description.databaseMethods[1] = "Quit application";
  std::string problem;
  kelp::VFilePath path = database_builder::BuildTestDatabase(description, sFolder, "Test", &problem);
  if (path.IsEmpty()) {
    std::fprintf(stderr, "the database could not be built: %s\n", problem.c_str());
    return false;
  }
  sStructure = path.GetPath().ToUTF8();
  return true;
}

void Run(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    int status = std::system(command.c_str());
    if (status != 0) {
      state.SkipWithError(("the command failed: " + command).c_str());
      break;
    }
  }
}

void BM_Q7_StartOnStartupQuits(benchmark::State& state) {
  Run(state, "'" Q7_PROGRAM "' --structure '" + sStructure + "' > /dev/null 2>&1");
}

void BM_SQLite_OpenAndReadOneRowOfEach(benchmark::State& state) {
  std::string data = sStructure.substr(0, sStructure.size() - 3) + "Q7D";
  Run(state, "sqlite3 '" + sStructure + "' \"ATTACH '" + data +
                 "' AS d; SELECT kind FROM q7_file LIMIT 1; SELECT hex(data_uuid) FROM d.q7_data LIMIT 1;\" > /dev/null 2>&1");
}

BENCHMARK(BM_Q7_StartOnStartupQuits)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLite_OpenAndReadOneRowOfEach)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!Prepare()) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"start, On Startup, quit", "BM_Q7_StartOnStartupQuits", "BM_SQLite_OpenAndReadOneRowOfEach"}},
                         "Q7 ms", "sqlite3 ms");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // One more start with its steps traced: where the time goes.
  // The program is given the launch time, so that the first phase (the shell, the exec, the dynamic
  // loader and the static constructors) is printed too; the last is the exit as seen from here.
  std::printf("\nphases of one start (ms since the program's statics were made):\n");
  std::fflush(stdout);
  const std::string steps = sFolder + "/steps.txt";
  auto launched = std::chrono::steady_clock::now();
  long long launchNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(launched.time_since_epoch()).count();
  std::system(("Q7_TRACE_STEPS=" + std::to_string(launchNanos) + " '" Q7_PROGRAM "' --structure '" + sStructure +
               "' 2>'" + steps + "' >/dev/null")
                  .c_str());
  double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - launched).count();
  std::system(("grep '^step' '" + steps + "'").c_str());
  std::printf("whole run, launch to exit: %.2f ms\n", total);
  std::system(("rm -rf '" + sFolder + "'").c_str());
  return 0;
}
