// VODBCBind: one item the statement commands bind to an ODBC statement (a result column or a
// parameter): a variable, an array or a field of a table context, and how values move between it and
// the statement's buffers. Also the storing of one SQL value into a language target, which the
// loaders of the SQL server's results share.
#pragma once

#include <cstdint>

#include <memory>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VValueSingle;
}
class VDataSource;
class VDataSource_array;
class VDataSource_field;
class VDBLanguageContext;
class VODBCConnection;
class VODBCDatablock;
class VODBCParameter;

// The error numbers of storing a value (signature 'SQLS').
enum : kelp::uLONG {
  kSQLErrValueNotStored = 1418,  // the value could not be converted or stored
  kSQLErrPointerLeadsNowhere = 1432,
};

// A new empty value for a cell kind (the caller's), or null for a kind without one: a real 0, a zero
// date-time, 16-, 32- and 64-bit zeros and a zero duration are plain values; texts, booleans, pictures
// and BLOBs are empty values with the null mark.
kelp::VValueSingle* CreateNULLVValue(uint8_t cellKind);

// Stores value (null: SQL NULL) into target in context's process: a pointer is followed; a missing
// value becomes the empty value of the target's kind (of its elements for an array: appended as a new
// last element when append); a BLOB going into a picture becomes a picture; a duration going into a
// date the date that many milliseconds after the origin, a date-time or duration going into a time
// its time of day, any value going into a text its text form. Other values are converted to the
// target's kind. Answers 0, 1432 for a pointer that leads nowhere, 1418 for a value that cannot be
// converted or that the target does not take (the target then keeps its value).
kelp::uLONG StoreSQLValue(VDBLanguageContext* context, VDataSource* target, const kelp::VValueSingle* value,
                          bool append);
// The value as a target of cellKind takes it, when it must change (see StoreSQLValue); null when it
// goes as it is. outError: 1418 for a missing value of a kind without an empty value.
kelp::VValueSingle* AdaptSQLValue(uint8_t cellKind, const kelp::VValueSingle* value, kelp::uLONG& outError);
// What source designates, retained: the variable or field a pointer it holds leads to (null when it
// leads nowhere), else source itself.
VDataSource* RetainSQLTarget(VDBLanguageContext* context, VDataSource* source);
// The element kind of an array kind (any other kind itself).
uint8_t SQLElementKind(uint8_t kind);

class VODBCBind : public kelp::VObject {
 public:
  // source is retained; direction 0 for a result column, else 1 input, 2 input-output, 4 output.
  VODBCBind(VODBCConnection* connection, VDataSource* source, int16_t direction);
  ~VODBCBind() override;
  VODBCBind(const VODBCBind&) = delete;
  VODBCBind& operator=(const VODBCBind&) = delete;

  VODBCConnection* GetConnection() const { return fConnection; }
  VDataSource* GetDataSource() const { return fDataSource; }
  VDataSource_field* GetFieldSource() const { return fFieldSource; }
  int16_t GetDirection() const { return fDirection; }
  // The value kind of the item (an array's own kind).
  uint8_t GetValueKind() const;

  // A field: the records of its table's current selection; an array: its elements; otherwise 1.
  int32_t ArraySize() const;
  // An array becomes empty, keeping its kind.
  void ResetArray();
  // The length in UTF-8 bytes of a text (of element for an array), 255 for a picture, the size of a
  // BLOB, 0 for other kinds.
  int32_t GetPrecision(int32_t element) const;
  // Fills the parameter's buffer from the item (an array's element row): 0, or the conversion's error.
  int16_t UpdateBuffer(VODBCParameter* parameter, int32_t row) const;
  // An output parameter's buffer into the item (appended to an array): 0 or 1.
  int16_t UpdateVar(const VODBCDatablock* block);
  // A fetched column value into the item (appended to an array; null for SQL NULL): 0 or 1. The
  // rows appended to an array reach its variable at FlushArray (or when the binding goes).
  int16_t UpdateVar(const kelp::VValueSingle* value);
  void FlushArray();

 private:
  std::unique_ptr<VDataSource_array> fAppending;  // the array being appended to, while rows load
  VODBCConnection* fConnection;        // borrowed
  VDataSource_field* fFieldSource;     // fDataSource seen as a field, or null
  VDataSource* fDataSource;            // one reference
  int16_t fDirection;
};
