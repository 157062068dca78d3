// The page scanner: rows read from the b-tree pages of an SQLite file image, every offset checked.
#include "engine/strata_page_scan.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace strata_sqlite {

namespace {

uint32_t Get16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Reads a varint at p, not past end; false when it runs past end.
bool GetVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  // Multi-byte varint: up to eight bytes give seven bits each while their high bit is set; for
  // example 0x81 0x00 gives 128. On failure p stands at end and out holds only part of the value.
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    uint8_t byte = *p++;
    // The ninth byte gives all eight of its bits, so nine bytes cover 8 × 7 + 8 = 64 bits.
    if (i == 8) {
      out = (out << 8) | byte;
      return true;
    }
    out = (out << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) return true;
  }
  return true;
}

// What a page is to the scan.
enum PageState : uint8_t { kUnseen, kUsed, kFree, kDamaged };

// One scan of one image. fState records for each page (index n - 1) whether it has been reached,
// so a page is read at most once and forged pointers cannot make a walk loop. ReadHeader must run
// first, because fPageSize, fPageCount and fState all come from it.
class Scanner {
 public:
  Scanner(const uint8_t* data, size_t size, PageScan& out) : fData(data), fSize(size), fOut(out) {}

  bool Run(bool (*progress)(void*, uint32_t, uint32_t), void* context);

 private:
  // Page n starts at (n - 1) × page size. Callers check InRange first, and fPageCount counts only
  // whole pages, so the page lies inside the image.
  const uint8_t* Page(uint32_t n) const { return fData + size_t(n - 1) * fOut.fPageSize; }
  bool InRange(uint32_t n) const { return n >= 1 && n <= fOut.fPageCount; }
  // Page 1 carries the 100-byte file header before its b-tree page header.
  uint32_t HeaderOffset(uint32_t n) const { return n == 1 ? 100 : 0; }
  void Damaged(uint32_t n) {
    // A page is listed only the first time it is reported; later reports leave fDamagedPages as it
    // is.
    if (InRange(n) && fState[n - 1] != kDamaged) {
      fState[n - 1] = kDamaged;
      fOut.fDamagedPages.push_back(n);
    }
  }
  void ReadHeader();
  void MarkFreeList();
  // Walks a table b-tree from root, appending the rows of its leaves; answers the pages that did
  // not read.
  uint32_t WalkTable(uint32_t root, std::vector<ScannedRow>& rows);
  // Marks the pages of an index b-tree as used.
  void WalkIndex(uint32_t root);
  // Reads the cells of a table leaf page; false when the page is no table leaf.
  bool ReadLeaf(uint32_t n, std::vector<ScannedRow>& rows);
  // The payload of a cell: local bytes, then the overflow chain; false when it does not read.
  bool Payload(const uint8_t* local, const uint8_t* pageEnd, uint64_t size, std::string& out);
  static bool DecodeRecord(const std::string& payload, ScannedRow& row);

  const uint8_t* fData;
  size_t fSize;
  PageScan& fOut;
  uint32_t fUsable = 0;
  std::vector<uint8_t> fState;
};

void Scanner::ReadHeader() {
  uint32_t pageSize = 0, reserved = 0;
  // The 16 compared bytes include the terminating NUL of the literal.
  if (fSize >= 100 && std::memcmp(fData, "SQLite format 3", 16) == 0) {
    pageSize = Get16(fData + 16);
    // The format stores 65536 as 1, since 65536 does not fit in 16 bits.
    if (pageSize == 1) pageSize = 65536;
    reserved = fData[20];
  }
  // A page size is a power of two from 512 to 65536; the usable part keeps at least 480 bytes.
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0 || pageSize - reserved < 480) {
    fOut.fHeaderDamaged = true;
    pageSize = 4096;  // SQLite's default, which this engine keeps
    reserved = 0;
  }
  fOut.fPageSize = pageSize;
  fUsable = pageSize - reserved;
  // Capped one below the uint32 maximum so that Run's loop (n <= fPageCount, ++n) can end. A
  // trailing partial page is not counted.
  fOut.fPageCount = uint32_t(std::min<size_t>(fSize / pageSize, 0xFFFFFFFEu));
  fState.assign(fOut.fPageCount, kUnseen);
}

void Scanner::MarkFreeList() {
  // With a guessed page size, the trunk number at offset 32 means nothing.
  if (fOut.fHeaderDamaged) return;
  uint32_t trunk = Get32(fData + 32);
  uint32_t steps = 0;
  // A trunk reached twice or lying beyond the file ends the walk, and steps bounds the number of
  // trunks.
  while (InRange(trunk) && fState[trunk - 1] == kUnseen && steps++ < fOut.fPageCount) {
    fState[trunk - 1] = kFree;
    const uint8_t* page = Page(trunk);
    // A trunk holds the next trunk's number at offset 0, its leaf count at 4, and the leaf numbers
    // from 8.
    uint32_t leaves = Get32(page + 4);
    // The leaf numbers must fit in the usable bytes after the 8-byte head: with 4096 usable bytes,
    // at most 1022.
    if (leaves > fUsable / 4 - 2) break;
    for (uint32_t i = 0; i < leaves; ++i) {
      uint32_t leaf = Get32(page + 8 + 4 * i);
      // A leaf that is already marked keeps its state.
      if (InRange(leaf) && fState[leaf - 1] == kUnseen) fState[leaf - 1] = kFree;
    }
    trunk = Get32(page);
  }
}

bool Scanner::Payload(const uint8_t* local, const uint8_t* pageEnd, uint64_t size, std::string& out) {
  // How much of a table leaf's payload stays on the page (the file format's rule).
  const uint64_t usable = fUsable;
  // Example with 4096 usable bytes: maxLocal is 4061 and minLocal is 4084 × 32 / 255 − 23 = 489. A
  // 5000-byte payload gives k = 489 + 4511 % 4092 = 908, so 908 bytes stay on the page.
  const uint64_t maxLocal = usable - 35;
  uint64_t onPage = size;
  if (size > maxLocal) {
    uint64_t minLocal = ((usable - 12) * 32 / 255) - 23;
    uint64_t k = minLocal + (size - minLocal) % (usable - 4);
    onPage = k <= maxLocal ? k : minLocal;
  }
  if (local + onPage > pageEnd) return false;
  out.assign(reinterpret_cast<const char*>(local), size_t(onPage));
  if (onPage == size) return true;
  // The 4-byte number of the first overflow page follows the local bytes.
  if (local + onPage + 4 > pageEnd) return false;
  uint32_t next = Get32(local + onPage);
  while (out.size() < size) {
    // A chain that leads back to a page already reached fails here instead of looping.
    if (!InRange(next) || fState[next - 1] != kUnseen) return false;
    fState[next - 1] = kUsed;
    const uint8_t* page = Page(next);
    // Each overflow page holds the next page's number, then up to usable − 4 bytes of payload.
    size_t take = size_t(std::min<uint64_t>(size - out.size(), usable - 4));
    out.append(reinterpret_cast<const char*>(page + 4), take);
    next = Get32(page);
  }
  return true;
}

bool Scanner::DecodeRecord(const std::string& payload, ScannedRow& row) {
  const uint8_t* start = reinterpret_cast<const uint8_t*>(payload.data());
  const uint8_t* end = start + payload.size();
  const uint8_t* p = start;
  uint64_t headerSize = 0;
  // The header size counts its own varint, so it must be at least the bytes just read and at most
  // the payload size.
  if (!GetVarint(p, end, headerSize) || headerSize < uint64_t(p - start) || headerSize > payload.size()) return false;
  const uint8_t* headerEnd = start + headerSize;
  const uint8_t* body = headerEnd;
  while (p < headerEnd) {
    uint64_t type = 0;
    if (!GetVarint(p, headerEnd, type)) return false;
    ScannedValue value;
    uint64_t length = 0;
    // Serial types 0, 8 and 9 have no body: NULL, integer 0 and integer 1.
    if (type == 0 || type == 8 || type == 9) {
      value.fKind = type == 0 ? ScannedValue::kNull : ScannedValue::kInteger;
      value.fInteger = type == 9 ? 1 : 0;
    } else if (type <= 7) {
      // Body lengths of serial types 1 to 7. Type 7 is a big-endian IEEE double.
      static const uint64_t kLengths[] = {0, 1, 2, 3, 4, 6, 8, 8};
      length = kLengths[type];
      if (uint64_t(end - body) < length) return false;
      uint64_t bits = 0;
      for (uint64_t i = 0; i < length; ++i) bits = (bits << 8) | body[i];
      if (type == 7) {
        value.fKind = ScannedValue::kReal;
        std::memcpy(&value.fReal, &bits, sizeof bits);
      } else {
        value.fKind = ScannedValue::kInteger;
        // Sign-extend from length bytes.
        unsigned shift = unsigned(64 - 8 * length);
        value.fInteger = int64_t(bits << shift) >> shift;
      }
    } else if (type >= 12) {
      // Even types are BLOBs and odd types are text, each (type − 12) / 2 bytes long; for example,
      // 19 is 3 bytes of text.
      length = (type - 12) / 2;
      if (uint64_t(end - body) < length) return false;
      value.fKind = (type & 1) ? ScannedValue::kText : ScannedValue::kBlob;
      value.fBytes.assign(reinterpret_cast<const char*>(body), size_t(length));
    } else {
      return false;  // 10 and 11 are reserved
    }
    body += length;
    row.fValues.push_back(std::move(value));
  }
  return true;
}

// Answers false only for a page that is no table leaf (header byte 0x0D, cell count at offset 3,
// 8-byte header). A bad cell is skipped and marks the page damaged, but the page still counts as
// read.
bool Scanner::ReadLeaf(uint32_t n, std::vector<ScannedRow>& rows) {
  const uint8_t* page = Page(n);
  const uint8_t* header = page + HeaderOffset(n);
  const uint8_t* pageEnd = page + fUsable;
  if (header[0] != 0x0D) return false;
  uint32_t cells = Get16(header + 3);
  const uint8_t* pointers = header + 8;
  if (pointers + 2 * size_t(cells) > pageEnd) return false;
  bool damaged = false;
  for (uint32_t i = 0; i < cells; ++i) {
    uint32_t offset = Get16(pointers + 2 * i);
    const uint8_t* cell = page + offset;
    // A cell must start after the pointer array and before the end of the usable bytes.
    if (cell < pointers + 2 * size_t(cells) || cell >= pageEnd) {
      damaged = true;
      continue;
    }
    const uint8_t* p = cell;
    uint64_t size = 0, rowid = 0;
    std::string payload;
    ScannedRow row;
    // The 2^31 cap makes a forged huge size fail here before any bytes are copied.
    if (!GetVarint(p, pageEnd, size) || !GetVarint(p, pageEnd, rowid) || size > (uint64_t(1) << 31) ||
        !Payload(p, pageEnd, size, payload) || !DecodeRecord(payload, row)) {
      damaged = true;
      continue;
    }
    row.fRowid = int64_t(rowid);
    rows.push_back(std::move(row));
  }
  if (damaged) Damaged(n);
  return true;
}

// Depth first, using an explicit stack. An interior page (0x05) has a 12-byte header with the
// rightmost child at offset 8, and each of its cells starts with a 4-byte left child.
uint32_t Scanner::WalkTable(uint32_t root, std::vector<ScannedRow>& rows) {
  uint32_t damaged = 0;
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    uint32_t n = stack.back();
    stack.pop_back();
    if (!InRange(n) || fState[n - 1] != kUnseen) {
      // Only counted, not passed to Damaged: the page reached twice may itself read well.
      ++damaged;  // a page beyond the file, or reached twice: a damaged pointer
      continue;
    }
    fState[n - 1] = kUsed;
    const uint8_t* page = Page(n);
    const uint8_t* header = page + HeaderOffset(n);
    if (header[0] == 0x0D) {
      if (!ReadLeaf(n, rows)) ++damaged;
      continue;
    }
    if (header[0] != 0x05) {
      Damaged(n);
      ++damaged;
      continue;
    }
    uint32_t cells = Get16(header + 3);
    const uint8_t* pointers = header + 12;
    const uint8_t* pageEnd = page + fUsable;
    if (pointers + 2 * size_t(cells) > pageEnd) {
      Damaged(n);
      ++damaged;
      continue;
    }
    stack.push_back(Get32(header + 8));
    for (uint32_t i = 0; i < cells; ++i) {
      const uint8_t* cell = page + Get16(pointers + 2 * i);
      // A bad cell loses only its own child; the page's other children are still walked.
      if (cell < pointers + 2 * size_t(cells) || cell + 4 > pageEnd) {
        Damaged(n);
        continue;
      }
      stack.push_back(Get32(cell));
    }
  }
  return damaged;
}

// Only child numbers are read. Marking index pages as used makes a table walk that points into
// them count a damaged pointer.
void Scanner::WalkIndex(uint32_t root) {
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    uint32_t n = stack.back();
    stack.pop_back();
    if (!InRange(n) || fState[n - 1] != kUnseen) continue;
    fState[n - 1] = kUsed;
    const uint8_t* page = Page(n);
    const uint8_t* header = page + HeaderOffset(n);
    if (header[0] != 0x02) continue;  // a leaf (0x0A) or a damaged page: nothing below it
    uint32_t cells = Get16(header + 3);
    const uint8_t* pointers = header + 12;
    const uint8_t* pageEnd = page + fUsable;
    if (pointers + 2 * size_t(cells) > pageEnd) continue;
    stack.push_back(Get32(header + 8));
    for (uint32_t i = 0; i < cells; ++i) {
      const uint8_t* cell = page + Get16(pointers + 2 * i);
      if (cell >= pointers + 2 * size_t(cells) && cell + 4 <= pageEnd) stack.push_back(Get32(cell));
    }
  }
}

// The order matters. Free pages and index pages are marked before the table walks, and every walk
// comes before the orphan pass, so that the orphan pass reads only pages that nothing else
// claimed.
bool Scanner::Run(bool (*progress)(void*, uint32_t, uint32_t), void* context) {
  ReadHeader();
  if (fOut.fPageCount == 0) return true;
  MarkFreeList();
  // The schema: rows (type, name, tbl_name, rootpage, sql) of page 1's b-tree.
  std::vector<ScannedRow> schema;
  if (WalkTable(1, schema) != 0) fOut.fSchemaDamaged = true;
  std::vector<uint32_t> indexes;
  for (const ScannedRow& row : schema) {
    // A schema row with fewer than five values, or of the wrong kinds, is passed over.
    if (row.fValues.size() < 5 || row.fValues[0].fKind != ScannedValue::kText ||
        row.fValues[3].fKind != ScannedValue::kInteger)
      continue;
    const std::string& type = row.fValues[0].fBytes;
    int64_t root = row.fValues[3].fInteger;
    // Root 1 is the schema itself, and a root beyond the file cannot be read.
    if (root < 2 || root > int64_t(fOut.fPageCount)) continue;
    if (type == "table") {
      ScannedTable table;
      table.fName = row.fValues[1].fBytes;
      table.fRoot = uint32_t(root);
      if (row.fValues[4].fKind == ScannedValue::kText) table.fSQL = row.fValues[4].fBytes;
      fOut.fTables.push_back(std::move(table));
    } else if (type == "index") {
      indexes.push_back(uint32_t(root));
    }
  }
  for (uint32_t root : indexes) WalkIndex(root);
  uint32_t done = 0;
  for (ScannedTable& table : fOut.fTables) {
    table.fDamagedPages = WalkTable(table.fRoot, table.fRows);
    // The total counts one extra step for the orphan pass. A false answer stops the scan before
    // that pass.
    if (progress && !progress(context, ++done, uint32_t(fOut.fTables.size()) + 1)) return false;
  }
  // Table leaves no b-tree reached.
  for (uint32_t n = 2; n <= fOut.fPageCount; ++n) {
    // Pages from 2 on have their page header at offset 0.
    if (fState[n - 1] != kUnseen || Page(n)[0] != 0x0D) continue;
    fState[n - 1] = kUsed;
    std::vector<ScannedRow> rows;
    // A leaf with no readable row is not recorded.
    if (ReadLeaf(n, rows) && !rows.empty()) fOut.fOrphans[n] = std::move(rows);
  }
  return !progress || progress(context, done + 1, done + 1);
}

}  // namespace

const ScannedTable* PageScan::Table(const std::string& name) const {
  // Linear search; among tables of the same name, the first in schema order wins.
  for (const ScannedTable& table : fTables)
    if (table.fName == name) return &table;
  return nullptr;
}

bool ScanDatabaseImage(const uint8_t* data, size_t size, PageScan& out, bool (*progress)(void*, uint32_t, uint32_t),
                       void* context) {
  // Reset, so nothing from an earlier scan stays in out.
  out = PageScan();
  return Scanner(data, size, out).Run(progress, context);
}

// Takes the first name of each top-level comma-separated item inside the first unquoted '(' and
// skips table constraints. For example, (rec INTEGER, "a""b" TEXT, PRIMARY KEY(x)) gives rec and
// a"b.
std::vector<std::string> ColumnsOfCreateSQL(const std::string& sql) {
  std::vector<std::string> columns;
  size_t i = sql.find('(');
  if (i == std::string::npos) return columns;
  // Skip a quoted table name holding '(': the first '(' outside quotes.
  bool inQuote = false;
  for (i = 0; i < sql.size(); ++i) {
    if (sql[i] == '"') inQuote = !inQuote;
    if (!inQuote && sql[i] == '(') break;
  }
  // When no unquoted '(' is found, i becomes size + 1 and the list stays empty.
  ++i;
  int depth = 0;
  bool atStart = true;
  while (i < sql.size()) {
    char c = sql[i];
    if (atStart) {
      while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t')) ++i;
      std::string name;
      if (i < sql.size() && sql[i] == '"') {
        for (++i; i < sql.size(); ++i) {
          if (sql[i] == '"') {
            // A doubled quote inside a quoted name stands for one quote.
            if (i + 1 < sql.size() && sql[i + 1] == '"') {
              name += '"';
              ++i;
              continue;
            }
            ++i;
            break;
          }
          name += sql[i];
        }
      } else {
        while (i < sql.size() && (isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) name += sql[i++];
      }
      // An item that starts with one of these words, in any case, is a table constraint and not a
      // column.
      static const char* kConstraints[] = {"PRIMARY", "UNIQUE", "CHECK", "FOREIGN", "CONSTRAINT"};
      bool constraint = false;
      for (const char* word : kConstraints)
        if (strcasecmp(name.c_str(), word) == 0) constraint = true;
      if (!name.empty() && !constraint) columns.push_back(name);
      atStart = false;
      continue;
    }
    if (c == '"') {
      // Quoted text is skipped, so commas and parentheses inside it do not count; the ++i below
      // moves past the closing quote.
      for (++i; i < sql.size() && sql[i] != '"'; ++i) {
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // The ')' that closes the column list ends the scan.
      if (depth-- == 0) break;
    } else if (c == ',' && depth == 0) {
      atStart = true;
    }
    ++i;
  }
  return columns;
}

}  // namespace strata_sqlite
