// The page scanner of a repair: reads the rows of an SQLite database file straight from its b-tree
// pages, following the file format SQLite documents, without SQLite. It trusts nothing: every page
// number, offset, count, varint and length is checked against its page and the file, a page is
// visited once, and a page that does not read is noted as damaged and passed over. Private to
// engine/.
//
// What it finds: the schema (from page 1's b-tree), the rows of every table b-tree reached from its
// root, and the rows of table leaf pages that no b-tree reaches (their interior page was damaged)
// and that are not free pages. Rows of the WAL beside the file are not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace strata_sqlite {

// One value of a row, as its record stores it.
struct ScannedValue {
  enum Kind : uint8_t { kNull, kInteger, kReal, kText, kBlob };
  Kind fKind = kNull;
  int64_t fInteger = 0;
  double fReal = 0;
  std::string fBytes;  // text (the file's encoding, UTF-8 for ours) or BLOB
};

struct ScannedRow {
  int64_t fRowid = 0;
  std::vector<ScannedValue> fValues;  // in column order; a rowid alias column holds NULL
};

// One b-tree of the schema: a table, with the rows found under its root.
struct ScannedTable {
  std::string fName;
  std::string fSQL;
  uint32_t fRoot = 0;
  std::vector<ScannedRow> fRows;
  uint32_t fDamagedPages = 0;  // pages of its b-tree that did not read
};

struct PageScan {
  uint32_t fPageSize = 0;
  uint32_t fPageCount = 0;
  bool fHeaderDamaged = false;             // the file header did not read: the page size was guessed
  bool fSchemaDamaged = false;             // page 1's b-tree did not read whole
  std::vector<ScannedTable> fTables;       // in schema order
  // Rows of leaf pages no b-tree reached, by page number.
  std::map<uint32_t, std::vector<ScannedRow>> fOrphans;
  std::vector<uint32_t> fDamagedPages;     // in page order

  const ScannedTable* Table(const std::string& name) const;
};

// Scans the image of a database file (size bytes). progress, when given, is called with pages
// done and the page count and answers false to stop (the scan then answers false).
bool ScanDatabaseImage(const uint8_t* data, size_t size, PageScan& out,
                       bool (*progress)(void* context, uint32_t done, uint32_t total) = nullptr,
                       void* context = nullptr);

// The column names a data table's CREATE TABLE text gives, in order ("rec" first).
std::vector<std::string> ColumnsOfCreateSQL(const std::string& sql);

}  // namespace strata_sqlite
