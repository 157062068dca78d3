// The change stream's reading and writing (the format is described in strata_replication.h).
// Private to engine/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/strata_records_sqlite.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vuuid.h"

struct sqlite3_stmt;
namespace kelp {
class VStream;
}  // namespace kelp

namespace strata_sqlite {

// The stream's version this engine writes and reads.
inline constexpr kelp::uLONG kChangeStreamVersion = 1;

struct ChangeHeader {
  kelp::VUUID fTable;
  std::vector<kelp::sLONG> fFields;
  kelp::uLONG8 fCount = 0;  // rows announced
};

struct ChangeRow {
  kelp::uBYTE fAction = 0;
  kelp::sLONG8 fStamp = 0, fTime = 0, fRecord = -1;
  std::vector<Cell> fValues;  // key values of a deletion, else the fields' values
};

// A client's change set, read whole.
struct ChangeSet {
  kelp::VUUID fTable;
  std::vector<kelp::sLONG> fFields;
  std::vector<ChangeRow> fRows;
};

// --- writing
void AppendChangeHeader(std::string& out, const kelp::VUUID& table, const std::vector<kelp::sLONG>& fields,
                        kelp::uLONG8 count);
void AppendChangeRowHead(std::string& out, kelp::uBYTE action, kelp::sLONG8 stamp, kelp::sLONG8 time,
                         kelp::sLONG8 record);
void AppendChangeCount(std::string& out, kelp::uLONG count);
void AppendChangeCell(std::string& out, const CellRef& cell);
// Column index of the statement's current row.
void AppendChangeColumn(std::string& out, sqlite3_stmt* st, int index);

// --- reading. Each refusal pushes VE_DB_BAD_CHANGE_STREAM with the reason and answers it.
// Values one after the other, to the end of bytes; false when they do not read.
bool ReadChangeCells(std::string_view bytes, std::vector<Cell>& outCells);
// A change stream whole: header and rows (as many as it announces, and nothing after them).
kelp::VError ParseChangeStream(std::string_view bytes, ChangeSet& outSet);
// A change set as JSON text.
kelp::VError ParseChangeJSON(std::string_view text, ChangeSet& outSet);
// The stream as its JSON change set (ChangeStreamToJSON of strata_replication.h).
kelp::VError ChangeSetToJSON(std::string_view bytes, std::string& outJSON);
// Everything left in stream (opened for reading when it is not), 1 GiB at most.
kelp::VError ReadWholeStream(kelp::VStream& stream, std::string& outBytes);

// Reads a change stream from a stream, one row at a time.
class StreamChangeReader {
 public:
  explicit StreamChangeReader(kelp::VStream& stream) : fStream(stream) {}
  kelp::VError ReadHeader(ChangeHeader& outHeader);
  // end: the stream holds no more row (nothing is read then).
  kelp::VError ReadRow(ChangeRow& outRow, bool& outEnd);

 private:
  kelp::VStream& fStream;
};

}  // namespace strata_sqlite
