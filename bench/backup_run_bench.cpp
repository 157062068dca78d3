// A full backup of an open database whose data file is about 1.3 GiB (1,000,000 generated records):
// xBackupSaveAllFile with compression off against `cp` of the data file, with compression "fast"
// against `cp` followed by `zstd -1 -T1` of the copy, and with compression off against a copy through
// SQLite's online backup API (sqlite3_backup_step with -1 into a new file), in the same run on the same
// file. Every output is synced (the archive writer syncs its segments, the backup API's copy commits
// with synchronous=FULL). The backup also takes the structure file and the lock: the copies do not.
// Goal: each ratio within 1.5.
// Run: build/release/bench/backup_run_bench [folder]   (Q7_BENCH_RECORDS=n for a smaller file)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/shell/application_database.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "structure/q7_database.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "tools/backup/backup_run.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/backup/backup_settings.h"

namespace fs = std::filesystem;

namespace {

// The best of three runs; prepare (untimed) runs before each.
double Best(const std::function<void()>& prepare, const std::function<bool()>& run) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    prepare();
    auto start = std::chrono::steady_clock::now();
    if (!run()) {
      std::fprintf(stderr, "a step failed\n");
      exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Fills the people table of the closed data file with records of about 1 KiB: a name and a text of
// words and hexadecimal noise (about half of it compresses).
bool Fill(const std::string& dataFile, long records) {
  sqlite3* db = nullptr;
  if (sqlite3_open(dataFile.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_stmt* query = nullptr;
  std::string table, name, notes;
  sqlite3_prepare_v2(db, "select name from sqlite_master where type='table' and sql like '%rec INTEGER PRIMARY KEY%'",
                     -1, &query, nullptr);
  while (sqlite3_step(query) == SQLITE_ROW) {
    std::string candidate = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    sqlite3_stmt* columns = nullptr;
    sqlite3_prepare_v2(db, ("select name from pragma_table_info('" + candidate + "') where name <> 'rec'").c_str(), -1,
                       &columns, nullptr);
    std::vector<std::string> names;
    while (sqlite3_step(columns) == SQLITE_ROW) names.push_back(reinterpret_cast<const char*>(sqlite3_column_text(columns, 0)));
    sqlite3_finalize(columns);
    if (names.size() == 2) {
      table = candidate;
      name = names[0];
      notes = names[1];
    }
  }
  sqlite3_finalize(query);
  if (table.empty()) return false;
  std::string sql = "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(records) + ") INSERT INTO \"" + table + "\"(rec, \"" + name + "\", \"" + notes +
                    "\") SELECT i, 'Person ' || i, substr(replace(hex(zeroblob(120)), '00', 'word note '), 1, 500) || "
                    "hex(randomblob(250)) FROM n; COMMIT;";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool OnlineBackup(const std::string& source, const std::string& destination) {
  sqlite3 *from = nullptr, *to = nullptr;
  bool ok = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_open(destination.c_str(), &to) == SQLITE_OK;
  if (ok) {
    sqlite3_exec(to, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    ok = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    if (backup) sqlite3_backup_finish(backup);
  }
  sqlite3_close(to);
  sqlite3_close(from);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : (fs::temp_directory_path() / "q7-backup-run-bench").string();
  const char* count = getenv("Q7_BENCH_RECORDS");
  long records = count ? atol(count) : 1000000;
  fs::remove_all(folder);
  fs::create_directories(folder);
  setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  if (!VLanguageHarness::LoadLanguage()) {
    std::fprintf(stderr, "the language could not be loaded (set Q7_RESOURCES)\n");
    return 1;
  }
  database_builder::Description description;
  description.tables = {{"People", {{"Name", kStrataField_String, 40}, {"Notes", kStrataField_Text, 0}}}};
  std::string problem;
  kelp::VFilePath structure = database_builder::BuildTestDatabase(description, folder, "Bench", &problem);
  std::string data = fs::path(structure.GetPath().ToUTF8()).replace_extension(".Q7D").string();
  if (structure.IsEmpty() || !Fill(data, records)) {
    std::fprintf(stderr, "the database could not be made: %s\n", problem.c_str());
    return 1;
  }
  VQ7Database_application_impl* database = database_builder::OpenTestDatabase(structure, &problem);
  if (!database || !gBackupPref) {
    std::fprintf(stderr, "the database could not be opened: %s\n", problem.c_str());
    return 1;
  }
  std::printf("data file: %ld records, %.1f MiB\n", records, double(fs::file_size(data)) / (1 << 20));

  const std::string destination = folder + "/backups/";
  const std::string copies = folder + "/copies/";
  auto clean = [&] {
    fs::remove_all(destination);
    fs::remove_all(copies);
    fs::create_directories(copies);
  };
  auto backup = [&](int mode) {
    sBackupPref& p = gBackupPref->GetPrefs();
    p.fDestinationFolder = kelp::VString(destination);
    p.fIncludeStructureFile = p.fIncludeDataFile = true;
    p.fAttachments.clear();
    p.fCompression = mode;
    gBackupPref->Save(kelp::VFilePath(), false);
    xBackupSaveAllFile(database, nullptr);
    return xBackupGetLastError() == 0;
  };
  double plain = Best(clean, [&] { return backup(0); });
  double fast = Best(clean, [&] { return backup(1); });
  double cp = Best(clean, [&] { return Shell("cp " + Quoted(data) + " " + Quoted(copies + "data") + " && sync " + Quoted(copies + "data")); });
  double zstd = Best(clean, [&] {
    return Shell("cp " + Quoted(data) + " " + Quoted(copies + "data") + " && zstd -1 -T1 -q -f " + Quoted(copies + "data") +
                 " -o " + Quoted(copies + "data.zst") + " && sync " + Quoted(copies + "data.zst"));
  });
  double online = Best(clean, [&] { return OnlineBackup(data, copies + "online.sqlite"); });

  std::printf("%-44s %8s %8s\n", "", "seconds", "ratio");
  std::printf("%-44s %8.2f %8.2f\n", "backup, compression off", plain, plain / cp);
  std::printf("%-44s %8.2f\n", "cp (synced)", cp);
  std::printf("%-44s %8.2f %8.2f\n", "backup, compression fast", fast, fast / zstd);
  std::printf("%-44s %8.2f\n", "cp then zstd -1 -T1 (synced)", zstd);
  std::printf("%-44s %8.2f %8.2f\n", "backup, compression off, against the backup API", plain, plain / online);
  std::printf("%-44s %8.2f\n", "sqlite3_backup_step(-1)", online);

  gDatabase_application = nullptr;
  VQ7Database::SetApplicationDatabase(nullptr);
  database->Release();
  fs::remove_all(folder);
  return 0;
}
