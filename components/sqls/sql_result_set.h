// VSQLQ7ResultSet: a result read row by row, as the SQL commands load it into arrays: the rows of a
// statement run by a server of this system, or the changed records of a replication stream
// (sql/sql_replication_result_set.h).
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VStream;
class VValueSingle;
}  // namespace kelp

class VSQLQ7ResultSet : public kelp::VObject, public kelp::IRefCountable {
 public:
  virtual kelp::sLONG GetRowCount() = 0;
  virtual kelp::sLONG GetColumnCount() = 0;
  // Appends the column's alias to outAlias.
  virtual void GetColumnAlias(kelp::sLONG column, kelp::VString& outAlias) = 0;
  // The current row's value of column (from 0), borrowed until the next call; null for none.
  virtual const kelp::VValueSingle* GetValue(kelp::sLONG column, kelp::VError& outError) = 0;
  // Moves to the next row (the first at the first call).
  virtual kelp::VError Next() = 0;
  // The result's raw stream, for a caller that reads it whole (null when there is none), given back
  // with UnUseRawStream.
  virtual kelp::VStream* GetRawStreamWithUse() = 0;
  virtual void UnUseRawStream() = 0;
  // Ends the result on its server's side.
  virtual kelp::VError CloseAndRelease() = 0;
  virtual kelp::sLONG _GetBadPageCount() = 0;

 protected:
  ~VSQLQ7ResultSet() override = default;
};
