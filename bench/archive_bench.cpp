// A data file of 1,000,000 records (about 1 GiB, made here through SQLite) written into a backup
// archive with compression "fast" (mode 1) and with compression off, and read back, against
// `zstd -1 -T1`, `zstd -d` and `cp` on the same file in the same run. Every writer's output is synced
// (the archive writer syncs its segments). Goals: mode 1 within 1.5 times `zstd -1`, no compression
// within 1.5 times `cp`, in both directions.
// Run: build/release/bench/archive_bench [folder]   (Q7_BENCH_RECORDS=n for a smaller file)
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "tools/backup/archive.h"

namespace fs = std::filesystem;

namespace {

// Times one step on the steady clock. A failing step ends the program with status 1, so no table
// is ever printed from a partial run.
double Seconds(const std::function<bool()>& run) {
  auto start = std::chrono::steady_clock::now();
  if (!run()) {
    fprintf(stderr, "a step failed\n");
    exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True only when the shell command exits with status 0.
bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

// Builds the input file as one transaction with journal and sync off. Only the archive and peer
// steps are timed, not this one. The old file is removed first so CREATE TABLE starts on an empty
// file.
void MakeDataFile(const std::string& path, long records) {
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE invoice(id INTEGER PRIMARY KEY, "
               "customer TEXT, city TEXT, amount REAL, issued INTEGER, note TEXT, scan BLOB); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO invoice VALUES(?,?,?,?,?,?,?)", -1, &insert, nullptr);
  static const char* kWords[] = {"customer", "invoice", "total", "delivery", "pending", "shipped", "order",
                                 "unit", "price", "the", "of", "and", "Paris", "Lyon", "Nantes", "note"};
  // A fixed seed gives the same file content on every run, so sizes and ratios compare across
  // runs.
  std::mt19937 random(42);
  std::string note, scan;
  for (long i = 0; i < records; ++i) {
    note.clear();
    while (note.size() < 380) (note += kWords[random() % 16]) += ' ';
    // Half of each scan is noise, half a table of small numbers.
    scan.assign(560, '\0');
    // Bytes 0–279 take the low byte of random output. Bytes 280–559 take (j*7+i)%40, values 0 to
    // 39, which compress well. For example, with i=0, j=280 gives 1960%40=0 and j=281 gives 7.
    for (size_t j = 0; j < scan.size(); ++j) scan[j] = char(j < 280 ? random() : (j * 7 + i) % 40);
    sqlite3_bind_int64(insert, 1, i + 1);
    // The customer string is a temporary that dies at the end of the statement, so SQLite must
    // copy it (SQLITE_TRANSIENT).
    sqlite3_bind_text(insert, 2, ("Customer " + std::to_string(random() % 50000)).c_str(), -1, SQLITE_TRANSIENT);
    // Indices 12 to 14 of kWords are the three city names.
    sqlite3_bind_text(insert, 3, kWords[12 + random() % 3], -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 4, double(random() % 1000000) / 100);
    sqlite3_bind_int64(insert, 5, 1700000000 + long(random() % 100000000));
    // note and scan are bound without a copy (SQLITE_STATIC). They are rebuilt only on the next
    // pass, after sqlite3_step has used them and sqlite3_reset has run.
    sqlite3_bind_text(insert, 6, note.c_str(), int(note.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 7, scan.data(), int(scan.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

kelp::VRefPtr<kelp::VFile> FileAt(const std::string& path) {
  return kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(path))));
}

// The source folder is the data file's parent, so the file is stored by its bare name. ReadArchive
// then restores it as <folder>/data.sqlite, the path compared at the end.
bool WriteArchive(const std::string& source, const std::string& archive, int mode) {
  VArchiveStreamWrapper writer;
  writer.SetDestinationFile(FileAt(archive).Get());
  writer.SetCompressionMode(mode);
  writer.SetRelativeFolderSource(kelp::VFilePath(kelp::VString(fs::path(source).parent_path().string() + "/")));
  return writer.AddFile(FileAt(source).Get(), kelp::VString()) == kelp::VE_OK && writer.Proceed() == kelp::VE_OK;
}

// Clears the destination first, so files left by an earlier run cannot take part.
bool ReadArchive(const std::string& archive, const std::string& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  VArchiveUnStreamWrapper reader;
  reader.SetSourceFile(FileAt(archive).Get());
  reader.SetDestinationFolder(kelp::VFilePath(kelp::VString(folder + "/")));
  return reader.Proceed() == kelp::VE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : (fs::temp_directory_path() / "q7-archive-bench").string();
  const char* count = getenv("Q7_BENCH_RECORDS");
  // atol gives 0 for a value that is not a number, which means an empty table.
  long records = count ? atol(count) : 1000000;
  fs::create_directories(folder);
  std::string data = folder + "/data.sqlite";
  // Single quote wrapped around each path, so paths with spaces pass to the shell as one word.
  std::string q = "'";
  MakeDataFile(data, records);
  printf("data file: %ld records, %.1f MiB\n", records, double(fs::file_size(data)) / (1 << 20));

  double fast = Seconds([&] { return WriteArchive(data, folder + "/fast.Q7BK", 1); });
  double plain = Seconds([&] { return WriteArchive(data, folder + "/plain.Q7BK", 0); });
  // The compressed file is synced, as the archive writer syncs its segments, so the two write
  // times measure the same work.
  double zstd = Seconds([&] { return Shell("zstd -1 -T1 -q -f " + q + data + q + " -o " + q + folder + "/data.zst' && sync " + q + folder + "/data.zst'"); });
  double cp = Seconds([&] { return Shell("cp " + q + data + q + " " + q + folder + "/copy' && sync " + q + folder + "/copy'"); });
  double fastBack = Seconds([&] { return ReadArchive(folder + "/fast.Q7BK", folder + "/fast"); });
  double plainBack = Seconds([&] { return ReadArchive(folder + "/plain.Q7BK", folder + "/plain"); });
  double zstdBack = Seconds([&] { return Shell("zstd -d -q -f " + q + folder + "/data.zst' -o " + q + folder + "/unzstd'"); });
  double cpBack = Seconds([&] { return Shell("cp " + q + folder + "/copy' " + q + folder + "/copy2'"); });
  // Both archive round trips must give back the exact bytes of the data file before any time
  // counts.
  if (!Shell("cmp -s " + q + data + q + " " + q + folder + "/fast/data.sqlite'") ||
      !Shell("cmp -s " + q + data + q + " " + q + folder + "/plain/data.sqlite'")) {
    fprintf(stderr, "the archives did not read back equal\n");
    return 1;
  }
  printf("%-28s %8s %10s %8s\n", "", "seconds", "MiB", "ratio");
  // Prints each step's seconds, the size of the file it produced, and its time divided by the
  // peer's. A peer's own row therefore shows 1.00.
  auto row = [&](const char* what, double seconds, const std::string& file, double peer) {
    printf("%-28s %8.2f %10.1f %8.2f\n", what, seconds, double(fs::file_size(file)) / (1 << 20), seconds / peer);
  };
  row("archive mode 1, write", fast, folder + "/fast.Q7BK", zstd);
  row("zstd -1 -T1", zstd, folder + "/data.zst", zstd);
  row("archive mode 1, read", fastBack, folder + "/fast/data.sqlite", zstdBack);
  row("zstd -d", zstdBack, folder + "/unzstd", zstdBack);
  // The plain archive is compared with the synced cp, and its read with the plain cp.
  row("archive mode 0, write", plain, folder + "/plain.Q7BK", cp);
  row("cp (synced)", cp, folder + "/copy", cp);
  row("archive mode 0, read", plainBack, folder + "/plain/data.sqlite", cpBack);
  row("cp", cpBack, folder + "/copy2", cpBack);
  // Removes the data file, the archives and every copy.
  fs::remove_all(folder);
  return 0;
}
