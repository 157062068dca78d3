// What the maintenance benchmarks share: the data file they work on (8 fields, a third of the records
// deleted), files by path, and timing one run of the work.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bench/engine_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"

namespace engine_bench {

template <class T>
kelp::VRefPtr<T> Adopt(T* object) {
  return kelp::VRefPtr<T>::Adopt(object);
}

inline kelp::VRefPtr<kelp::VFile> File(const std::string& path) {
  return Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(path))));
}

// Fills the base's table: n records of 8 fields, then every third deleted.
inline bool FillWithDeletions(CStrataManager& manager, CStrataBase& base, kelp::sLONG8 n) {
  auto process = Adopt(manager.NewContext());
  auto context = Adopt(process->RetainBaseContext(&base, true));
  auto table = Adopt(base.RetainNthTable(1));
  for (kelp::sLONG8 i = 0; i < n; ++i) {
    auto record = Adopt(table->NewRecord(context.Get()));
    if (!record) return false;
    record->SetLong(1, kelp::sLONG(i));
    record->SetLong8(2, i * 31);
    record->SetReal(3, double(i) / 7);
    record->SetString(4, kelp::VString(std::string_view("Code " + std::to_string(i % 5000))));
    record->SetString(5, kelp::VString(std::string_view("A longer text for record " + std::to_string(i))));
    record->SetBoolean(6, (i & 1) != 0);
    record->SetLong(7, kelp::sLONG(i % 1000));
    record->SetLong(8, kelp::sLONG(n - i));
    if (!record->Save()) return false;
  }
  for (kelp::sLONG8 i = 0; i < n; i += 3)
    if (table->DeleteRecord(i, context.Get()) != kelp::VE_OK) return false;
  manager.FlushCache(true, false, 206);
  return true;
}

// The base "bench" in folder root with its table of 8 fields, filled by FillWithDeletions; null when
// it could not be made.
inline kelp::VRefPtr<CStrataBase> MakeMaintenanceBase(CStrataManager& manager, const std::string& root,
                                                      kelp::sLONG8 n) {
  auto base = CreateBase(manager, root, "bench",
                         {{"Number", 4}, {"Big", 5}, {"Ratio", 6}, {"Code", 10}, {"Label", 14}, {"Flag", 1}, {"Group", 4},
                          {"Rank", 4}});
  if (!base || !FillWithDeletions(manager, *base, n)) return nullptr;
  return base;
}

// The seconds work took, or -1 when it failed.
inline double Time(const std::function<bool()>& work) {
  auto start = Clock::now();
  return work() ? Seconds(start) : -1;
}

}  // namespace engine_bench
