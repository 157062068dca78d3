// The page scanner of a repair on any file image: random bytes, damaged pages, broken overflow
// chains and loops of page numbers must give rows or damaged pages, never a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "engine/strata_page_scan.h"

using namespace strata_sqlite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PageScan scan;
  ScanDatabaseImage(data, size, scan);
  for (const ScannedTable& table : scan.fTables) ColumnsOfCreateSQL(table.fSQL);
  return 0;
}
