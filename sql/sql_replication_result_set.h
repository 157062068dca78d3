// SQLReplicationResultSet: the changed records of one table since a stamp, received from a server
// of this system as a replication stream, read as a result set so that the SQL commands load them
// into arrays like any other result.
//
// The stream: the count of primary-key positions, the positions (columns of the description), the
// row count (32-bit integers in the stream's byte order), then the engine's change stream of the
// table (engine/strata_replication.h), read one change at a time by the engine.
// The column description has one letter per column: "c" a field's value (the k-th "c" is the k-th
// value of a change), "a" the action, "s" the stamp (low 32 bits), "i" the record number (-1 here),
// any other letter -1.
#pragma once

#include <memory>
#include <vector>

#include "components/sqls/sql_result_set.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"

class CStrataBaseContext;
class CStrataTable;

// Errors of a replication result: the end of the rows, and a column outside the description.
constexpr kelp::VError kSQLReplicationEnd = kelp::MakeVError(kelp::MakeOsType("SQCO"), 1017);
constexpr kelp::VError kSQLReplicationBadColumn = kelp::MakeVError(kelp::MakeOsType("SQCO"), 1018);

class SQLReplicationResultSet : public VSQLQ7ResultSet {
 public:
  // Reads the stream's header; a missing table or context, or a header that does not read (a
  // truncated or forged stream), is kept as the error every later call answers.
  SQLReplicationResultSet(kelp::VStream& stream, const kelp::VString& columnDescription, CStrataTable* table,
                          CStrataBaseContext* context);
  ~SQLReplicationResultSet() override;

  kelp::sLONG GetRowCount() override { return fRowCount; }
  kelp::sLONG GetColumnCount() override { return fColumnCount; }
  void GetColumnAlias(kelp::sLONG column, kelp::VString& outAlias) override;
  const kelp::VValueSingle* GetValue(kelp::sLONG column, kelp::VError& outError) override;
  kelp::VError Next() override;
  kelp::VStream* GetRawStreamWithUse() override { return nullptr; }
  void UnUseRawStream() override {}
  kelp::VError CloseAndRelease() override { return kelp::VE_OK; }
  kelp::sLONG _GetBadPageCount() override { return 0; }

 private:
  void ClearValues();

  kelp::VStream& fStream;
  kelp::VString fDescription;
  std::vector<kelp::sLONG> fKeyPositions;
  CStrataTable* fTable = nullptr;          // retained
  CStrataBaseContext* fContext = nullptr;  // retained
  std::vector<kelp::sLONG> fColumnMap;     // per column: its index among the values, or -(letter)
  kelp::uBYTE fAction = 255;
  kelp::sLONG8 fStamp = 0;
  kelp::sLONG fRecordNumber = -1;
  kelp::sLONG fRowCount = -1;
  kelp::sLONG fColumnCount = 0;
  kelp::sLONG fDataColumns = 0;
  kelp::VLong fPseudo;                     // the answer of a column that is not a value
  std::vector<kelp::VValueSingle*> fValues;  // owned
  kelp::VError fError = kelp::VE_OK;
  // The engine's change stream, copied from fStream after the header, so that the engine reads it
  // from its start.
  std::unique_ptr<kelp::VMemoryStream> fChanges;
};
