// Verification and compaction against SQLite on the same file: a data file of 1,000,000 records of
// 8 fields with a third of them deleted. CheckAll against PRAGMA integrity_check on the file; the
// raw base's compaction into a new base and the open base's CompactDataTo against SQLite's VACUUM
// of a copy of the same file (the copy is not timed). Ratios printed.
// Run: build/release/bench/engine_maintenance_bench   (Q7_BENCH_RECORDS=<n> for another count)
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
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

using namespace kelp;
using namespace engine_bench;

int main() {
  const sLONG8 records = RecordCount();
  Folder folder("q7-bench-maintenance");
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

  // Verification.
  double check = Time([&] {
    VError error = VE_OK;
    auto raw = Adopt(manager->OpenBaseForMaintenance(File(structure).Get(), File(data).Get(), nullptr, &error, 3));
    return raw && raw->CheckAll(0, nullptr) == VE_OK;
  });
  double integrity = Time([&] {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(data.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              Exec(db, "PRAGMA integrity_check");
    sqlite3_close(db);
    return ok;
  });

  // Compaction by the raw base into a new base.
  double copy = Time([&] {
    VError error = VE_OK;
    auto raw = Adopt(manager->OpenBaseForMaintenance(File(structure).Get(), File(data).Get(), nullptr, &error, 3));
    auto destination = Adopt(manager->CreateBase(File(root + "/copy.q7b").Get(), 2, nullptr, &error));
    if (!raw || !destination || !destination->CreateData(File(root + "/copy.q7d").Get(), 2, nullptr, 0, &error))
      return false;
    bool ok = raw->CompactInto(destination.Get(), nullptr, true, true, true, 0) == VE_OK;
    return destination.Forget()->CloseAndRelease(true) == VE_OK && ok;
  });
  // Compaction by the open base.
  double vacuumInto = -1;
  {
    VError error = VE_OK;
    auto base = Adopt(manager->OpenBase(File(structure).Get(), 2, &error, true));
    if (base && base->OpenData(File(data).Get(), 0x12, 0, &error, true))
      vacuumInto = Time([&] { return base->CompactDataTo(File(root + "/vacuum.q7d").Get(), nullptr, true) == VE_OK; });
    if (base) base.Forget()->CloseAndRelease(true);
  }
  // SQLite's VACUUM of a copy of the same file.
  std::filesystem::copy_file(data, root + "/plain.sqlite");
  double vacuum = Time([&] {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open((root + "/plain.sqlite").c_str(), &db) == SQLITE_OK && Exec(db, "VACUUM");
    sqlite3_close(db);
    return ok;
  });

  std::printf("CheckAll            %9.3f s   PRAGMA integrity_check %9.3f s   ratio %.2f\n", check, integrity,
              check / integrity);
  std::printf("CompactInto         %9.3f s   VACUUM of a copy       %9.3f s   ratio %.2f   (%.1f MB)\n", copy, vacuum,
              copy / vacuum, double(std::filesystem::file_size(root + "/copy.q7d")) / 1e6);
  std::printf("CompactDataTo       %9.3f s   VACUUM of a copy       %9.3f s   ratio %.2f   (%.1f MB)\n", vacuumInto,
              vacuum, vacuumInto / vacuum, double(std::filesystem::file_size(root + "/vacuum.q7d")) / 1e6);
  return check < 0 || copy < 0 || vacuumInto < 0 ? 1 : 0;
}
