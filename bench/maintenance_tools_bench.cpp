// The maintenance tools against the engine calls they wrap and against SQLite, on one data file of
// 1,000,000 records of 8 fields with a third of them deleted: a verification through VerifyDataTools
// (every check, the log written) against the engine's CheckAll alone and PRAGMA integrity_check; a
// compaction through CompactDataTools (a copy into a new base, the copy's check and the moves
// included) against the raw base's CompactInto alone and VACUUM INTO a new file. Each side times the
// same span: opening the files, the work, closing them; the best of three interleaved rounds. Goal: the tools at most 1.1 times the engine
// call; the engine's own ratios to SQLite are those of engine_maintenance_bench.
// Run: build/release/bench/maintenance_tools_bench   (Q7_BENCH_RECORDS=<n> for another count)
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/maintenance_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_maintenance.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "tools/maintenance/compact_tools.h"
#include "tools/maintenance/data_tools.h"

using namespace kelp;
using namespace engine_bench;

namespace {

bool SQLite(const std::string& path, const std::string& sql, int flags) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main() {
  const sLONG8 records = RecordCount();
  Folder folder("q7-bench-maintenance-tools");
  const std::string root = folder.fPath;
  auto manager = Adopt(CStrataManager::RetainManager());
  {
    auto base = MakeMaintenanceBase(*manager, root, records);
    if (!base) {
      std::fprintf(stderr, "could not make the data file\n");
      return 1;
    }
    base.Forget()->CloseAndRelease(true);
  }
  const std::string structure = root + "/bench.q7b", data = root + "/bench.q7d";
  std::printf("%lld records of 8 fields, a third deleted: data file %.1f MB\n", (long long)records,
              double(std::filesystem::file_size(data)) / 1e6);

  // Three rounds, the sides interleaved, the best time of each kept: the same data and the same
  // state of the system's file cache on every side. Before each compaction the data file is put
  // back from a pristine copy (not timed), since the tool replaces it.
  const std::string pristine = root + "/pristine.q7d";
  std::filesystem::copy_file(data, pristine);
  auto restore = [&] {
    std::error_code ignored;
    for (const char* name : {"/copy.q7b", "/copy.q7d", "/vacuum.sqlite"}) std::filesystem::remove(root + name, ignored);
    std::filesystem::remove_all(root + "/archive", ignored);
    std::filesystem::remove_all(root + "/Logs", ignored);
    std::filesystem::remove(data, ignored);
    std::filesystem::copy_file(pristine, data);
    std::filesystem::create_directories(root + "/archive");
  };
  Range tool, engine, integrity, compact, copy, vacuumInto;
  bool ok = true;
  auto add = [&ok](Range& range, double seconds) {
    if (seconds < 0) ok = false;
    range.Add(seconds);
  };
  for (int round = 0; round < 3; ++round) {
    add(tool, Time([&] {
      VerifyDataTools verify(File(structure).Get(), File(data).Get());
      verify.fCheckAll = true;
      return verify.Start(nullptr) == VE_OK;
    }));
    add(engine, Time([&] {
      VError error = VE_OK;
      auto raw = Adopt(manager->OpenBaseForMaintenance(File(structure).Get(), File(data).Get(), nullptr, &error, 3));
      return raw && raw->CheckAll(0, nullptr) == VE_OK;
    }));
    add(integrity, Time([&] { return SQLite(data, "PRAGMA integrity_check", SQLITE_OPEN_READONLY); }));

    restore();
    add(copy, Time([&] {
      VError error = VE_OK;
      auto raw = Adopt(manager->OpenBaseForMaintenance(File(structure).Get(), File(data).Get(), nullptr, &error, 3));
      auto destination = Adopt(manager->CreateBase(File(root + "/copy.q7b").Get(), 2, nullptr, &error));
      if (!raw || !destination || !destination->CreateData(File(root + "/copy.q7d").Get(), 2, nullptr, 0, &error))
        return false;
      bool copied = raw->CompactInto(destination.Get(), nullptr, true, true, true, 0) == VE_OK;
      return destination.Forget()->CloseAndRelease(true) == VE_OK && copied;
    }));
    add(vacuumInto,
        Time([&] { return SQLite(data, "VACUUM INTO '" + root + "/vacuum.sqlite'", SQLITE_OPEN_READONLY); }));
    restore();
    add(compact, Time([&] {
      CompactDataTools compactor(File(structure).Get(), File(data).Get(), File(root + "/archive/_bench.q7d").Get(),
                                 nullptr);
      compactor.fReplaceOriginals = true;
      compactor.SetArchiveFolder(Adopt(new VFolder(VFilePath(VString(root + "/archive/")))).Get());
      return compactor.Start(nullptr) == VE_OK;
    }));
    restore();
  }

  std::printf("best of 3: VerifyDataTools  %8.3f s   CheckAll alone %8.3f s   ratio %.2f (goal <= 1.1)   "
              "PRAGMA integrity_check %8.3f s   CheckAll / SQLite %.2f\n",
              tool.best, engine.best, tool.best / engine.best, integrity.best, engine.best / integrity.best);
  std::printf("best of 3: CompactDataTools %8.3f s   CompactInto    %8.3f s   ratio %.2f (goal <= 1.1)   "
              "VACUUM INTO            %8.3f s   CompactInto / SQLite %.2f\n",
              compact.best, copy.best, compact.best / copy.best, vacuumInto.best, copy.best / vacuumInto.best);
  return ok ? 0 : 1;
}
