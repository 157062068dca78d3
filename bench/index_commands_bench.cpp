// The index command "Set field index" run from method text, waiting for the engine's build, against
// CREATE INDEX through SQLite's C interface on a copy of the same data file, in one run, on
// 1,000,000 records:
// - a longint field (the engine: an SQLite index on the column);
// - a text field (the engine: an index on the texts' first-level collation keys, the language's
//   equality; the peer: a plain index on the column, which compares bytes).
// The peer's connection is set as the engine's build connection is (WAL, synchronous=FULL, the
// default page cache, no automatic checkpoint: the WAL is checkpointed between rounds, outside the
// timing). A larger page cache makes SQLite's own build slower, not faster.
// Goal: each ratio <= 1.5. Each build runs a few times, the index removed between rounds outside the
// timing; the best and the worst time of each side and their ratio are printed.
// Run: Q7_SOURCE_DIR=<source folder> build/release/bench/index_commands_bench
// (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "bench/engine_bench_support.h"
#include "language/runtime/base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"

using namespace kelp;

namespace {

using namespace engine_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 3;

sLONG Code(sLONG8 i) { return sLONG((uint64_t(i) * 2654435761u) % 200003); }
std::string Word(sLONG8 i) {
  uint64_t x = uint64_t(i) * 2246822519u + 7;
  std::string word;
  int length = 4 + int(x % 9);
  for (int k = 0; k < length; ++k, x /= 26) word += char('a' + x % 26);
  if (i % 3 == 0) word[0] = char(word[0] - 'a' + 'A');
  return word;
}

// The SQLite names of the engine's table and columns: "t_" and "f_" before the UUID.
std::string SQLName(const char* prefix, const VUUID& id) {
  VString hex;
  id.GetString(hex);
  return prefix + hex.ToUTF8();
}

void Skip(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
  for (auto _ : state) {
  }
}

void BM_SetFieldIndex(benchmark::State& state) {
  if (!VLanguageHarness::LoadLanguage()) return Skip(state, "the language cannot be loaded (Q7_SOURCE_DIR?)");
  Folder folder("q7-index-commands-bench");
  database_builder::Description description;
  description.tables = {{"Items", {{"Code", kStrataField_Long}, {"Word", kStrataField_Text}}}};
  std::string problem;
  VFilePath structure = database_builder::BuildTestDatabase(description, folder.fPath, "Bench", &problem);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      structure.IsEmpty() ? nullptr : database_builder::OpenTestDatabase(structure, &problem));
  if (!database) return Skip(state, "cannot build the database: " + problem);
  {
    VLanguageHarness harness(database.Get());
    CStrataBaseContext* ctx = harness.GetContext()->GetBaseContext()->GetStrataBaseContext();
    VStrataTableProxy* proxy = database->GetCritHandle(1);
    auto table = VRefPtr<CStrataTable>::Adopt(proxy->RetainStrataTable());
    for (sLONG8 i = 0; i < kRecords; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx));
      record->SetLong(1, Code(i));
      record->SetString(2, VString(Word(i)));
      record->Save();
    }
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 0);

    // The peer: a copy of the data file as it stands, through SQLite's own copy.
    VString dataPath;
    database->GetStrataBase()->GetDataFilePath(dataPath);
    const std::string copyPath = folder.fPath + "/copy.sqlite";
    sqlite3* db = nullptr;
    bool same = sqlite3_open_v2(dataPath.ToUTF8().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                Exec(db, ("VACUUM INTO '" + copyPath + "'").c_str());
    sqlite3_close(db);
    db = nullptr;
    same = same && sqlite3_open(copyPath.c_str(), &db) == SQLITE_OK &&
           Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                    " PRAGMA wal_autocheckpoint=0;");
    auto code = VRefPtr<CStrataField>::Adopt(table->RetainNthField(1));
    auto word = VRefPtr<CStrataField>::Adopt(table->RetainNthField(2));
    const std::string tableName = SQLName("t_", table->GetUUID());

    harness.AddMethod("CodeOn", "Set field index([Items]Code;0)\n$0:=OK");
    harness.AddMethod("CodeOff", "Set field index([Items]Code;(1=0))\n$0:=OK");
    harness.AddMethod("WordOn", "Set field index([Items]Word;0)\n$0:=OK");
    harness.AddMethod("WordOff", "Set field index([Items]Word;(1=0))\n$0:=OK");
    struct Side {
      const char* what;
      const char* on;
      const char* off;
      std::string column;
      Range ours, peer;
    };
    Side sides[] = {{"longint", "CodeOn", "CodeOff", SQLName("f_", code->GetUUID()), {}, {}},
                    {"text", "WordOn", "WordOff", SQLName("f_", word->GetUUID()), {}, {}}};
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        for (Side& side : sides) {
          Clock::time_point start = Clock::now();
          same = same && harness.Run(side.on) == 0 && harness.Result() == "1";
          side.ours.Add(Seconds(start));
          same = same && harness.Run(side.off) == 0 && harness.Result() == "1";

          const std::string create =
              "CREATE INDEX peer ON \"" + tableName + "\"(\"" + side.column + "\")";
          start = Clock::now();
          same = same && Exec(db, create.c_str());
          side.peer.Add(Seconds(start));
          same = same && Exec(db, "DROP INDEX peer") && Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        }
      }
    }
    sqlite3_close(db);
    std::printf("\n%lld records, %d rounds%s\n", (long long)kRecords, kRounds, same ? "" : "  SOMETHING FAILED");
    for (const Side& side : sides) {
      Print(side.what, side.ours, side.peer, 1.5);
      state.counters[std::string(side.what) + "_ratio"] = side.ours.best / side.peer.best;
    }
  }
  database = nullptr;
}

}  // namespace

BENCHMARK(BM_SetFieldIndex)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
