// ODBCToolBox: the conversions between the language's values (ChampVar) and ODBC buffers, and the
// tables that choose an SQL type, a C type and a column size for each value kind.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"

class VODBCDatablock;
class VODBCParameter;

class ODBCToolBox {
 public:
  // Fills element index of the parameter's buffer from a value: 0 on success, 1 on a type or index
  // mismatch, 9915 for a picture value without a picture, else the setter's result; null value: 0.
  // A buffer the driver holds keeps its size (the value is cut to fit); an unbound one (a long value
  // sent at execution time) takes the value's full length.
  static int16_t CVToColumn(VODBCParameter* parameter, ChampVar* value, int32_t index);
  // Stores element 1 of the buffer into the value, keeping its kind: 0, or 1 when memory runs out.
  static int16_t ColumnToCV(const VODBCDatablock* block, ChampVar* value);

  // The SQL type and the C type for a value kind; wide when the connection uses wide characters.
  static int16_t QsevenToSQL(bool wide, uint8_t kind);
  static int16_t QsevenToCType(bool wide, uint8_t kind);
  // The column size to declare for a parameter.
  static int32_t GetPrecision(int16_t sqlType, uint8_t kind);
};
