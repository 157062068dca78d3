// The table of driver-manager entry points filled with iODBC's functions, each converting our plain
// types to the ODBC header's.
#include "platform/odbc/vodbc_driver_manager.h"

#include <cstddef>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

namespace kelp::odbc {

namespace {

// Our codes must be the standard's: a caller never sees the header's macros.
static_assert(sizeof(SQLWCHAR) == sizeof(WChar), "iODBC's wide characters are 4-byte units");
// Sizes must match because some entries pass our pointers straight through: the parameter
// indicator is reinterpreted as SQLLEN*.
static_assert(sizeof(SQLLEN) == sizeof(Len) && sizeof(SQLULEN) == sizeof(ULen));
// Matching sizes let buffers of our date, time, timestamp and interval structs be handed to the
// library as the header's own structs.
static_assert(sizeof(DATE_STRUCT) == sizeof(DateStruct) && sizeof(TIME_STRUCT) == sizeof(TimeStruct));
static_assert(sizeof(TIMESTAMP_STRUCT) == sizeof(TimestampStruct));
static_assert(sizeof(SQL_INTERVAL_STRUCT) == sizeof(IntervalStruct));
// Equal sizes alone would not prove the same layout, so the position of fraction is checked as
// well.
static_assert(offsetof(TIMESTAMP_STRUCT, fraction) == offsetof(TimestampStruct, fraction));
// The codes and constants equal the header's, so return values and arguments pass through
// unconverted.
static_assert(kSuccessWithInfo == SQL_SUCCESS_WITH_INFO && kStillExecuting == SQL_STILL_EXECUTING);
static_assert(kNeedData == SQL_NEED_DATA && kNoData == SQL_NO_DATA && kNoTotal == SQL_NO_TOTAL);
static_assert(kDataAtExec == SQL_DATA_AT_EXEC && kNullData == SQL_NULL_DATA && kNTS == SQL_NTS);
static_assert(kC_WCHAR == SQL_C_WCHAR && kC_SBIGINT == SQL_C_SBIGINT && kC_UTINYINT == SQL_C_UTINYINT);
static_assert(kC_TYPE_TIMESTAMP == SQL_C_TYPE_TIMESTAMP && kC_BINARY == SQL_C_BINARY);
static_assert(kSQL_WLONGVARCHAR == SQL_WLONGVARCHAR && kSQL_GUID == SQL_GUID && kSQL_DEFAULT == SQL_DEFAULT);
static_assert(kAttrPacketSize == SQL_ATTR_PACKET_SIZE && kAttrConnectionTimeout == SQL_ATTR_CONNECTION_TIMEOUT);
static_assert(kFetchFirstUser == SQL_FETCH_FIRST_USER && kFetchFirstSystem == SQL_FETCH_FIRST_SYSTEM);
static_assert(kFetchNext == SQL_FETCH_NEXT && kFetchFirst == SQL_FETCH_FIRST);
static_assert(kInfoAsyncMode == SQL_ASYNC_MODE && kInfoCollationSeq == SQL_COLLATION_SEQ);

// The header's prototypes take non-const pointers, so these helpers cast away const for text
// passed in.
SQLWCHAR* W(const WChar* text) { return reinterpret_cast<SQLWCHAR*>(const_cast<WChar*>(text)); }
SQLCHAR* N(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }
// Integer attribute values travel in ODBC's pointer-typed value parameter. P turns our intptr_t
// into that pointer.
SQLPOINTER P(intptr_t value) { return reinterpret_cast<SQLPOINTER>(value); }

// Entries are positional, so their order must follow the field order of DriverManager.
const DriverManager kIODBC = {
    [](int16_t type, Handle input, Handle* output) -> Return { return SQLAllocHandle(type, input, output); },
    [](int16_t type, Handle handle) -> Return { return SQLFreeHandle(type, handle); },
    [](Handle env, int32_t attribute, intptr_t value, int32_t length) -> Return {
      return SQLSetEnvAttr(env, attribute, P(value), length);
    },
    [](Handle dbc, const WChar* dsn, int16_t dsnLength, const WChar* user, int16_t userLength, const WChar* password,
       int16_t passwordLength) -> Return {
      return SQLConnectW(dbc, W(dsn), dsnLength, W(user), userLength, W(password), passwordLength);
    },
    [](Handle dbc) -> Return { return SQLDisconnect(dbc); },
    [](Handle stmt, const char* text, int32_t length) -> Return { return SQLPrepare(stmt, N(text), length); },
    [](Handle stmt, const WChar* text, int32_t length) -> Return { return SQLPrepareW(stmt, W(text), length); },
    [](Handle stmt, const char* text, int32_t length) -> Return { return SQLExecDirect(stmt, N(text), length); },
    [](Handle stmt, const WChar* text, int32_t length) -> Return { return SQLExecDirectW(stmt, W(text), length); },
    [](Handle stmt) -> Return { return SQLExecute(stmt); },
    [](Handle stmt, void** token) -> Return { return SQLParamData(stmt, token); },
    [](Handle stmt, void* data, Len length) -> Return { return SQLPutData(stmt, data, length); },
    [](Handle stmt, int16_t* count) -> Return { return SQLNumResultCols(stmt, count); },
    [](Handle stmt) -> Return { return SQLMoreResults(stmt); },
    [](Handle stmt, Len* count) -> Return {
      // The count goes through a local SQLLEN initialised to 0. count itself is written without a
      // null check, so callers must pass one.
      SQLLEN n = 0;
      const Return r = SQLRowCount(stmt, &n);
      *count = n;
      return r;
    },
    [](Handle stmt) -> Return { return SQLFetch(stmt); },
    [](Handle stmt, uint16_t column, char* name, int16_t capacity, int16_t* nameLength, int16_t* dataType,
       ULen* columnSize, int16_t* digits, int16_t* nullable) -> Return {
      SQLULEN size = 0;
      const Return r = SQLDescribeCol(stmt, column, reinterpret_cast<SQLCHAR*>(name), capacity, nameLength, dataType,
                                      &size, digits, nullable);
      // The library always gets a valid local for the size. The caller's columnSize may be null
      // and is then left unwritten.
      if (columnSize) *columnSize = size;
      return r;
    },
    [](Handle stmt, uint16_t column, WChar* name, int16_t capacity, int16_t* nameLength, int16_t* dataType,
       ULen* columnSize, int16_t* digits, int16_t* nullable) -> Return {
      SQLULEN size = 0;
      const Return r = SQLDescribeColW(stmt, column, reinterpret_cast<SQLWCHAR*>(name), capacity, nameLength,
                                       dataType, &size, digits, nullable);
      if (columnSize) *columnSize = size;
      return r;
    },
    [](Handle stmt, uint16_t column, int16_t cType, void* target, Len capacity, Len* indicator) -> Return {
      // The indicator is copied out only when the caller passed one. Otherwise it gets the local,
      // and a NULL column's indicator is lost.
      SQLLEN n = 0;
      const Return r = SQLGetData(stmt, column, cType, target, capacity, &n);
      if (indicator) *indicator = n;
      return r;
    },
    [](Handle stmt, uint16_t number, int16_t ioType, int16_t cType, int16_t sqlType, ULen columnSize, int16_t digits,
       void* value, Len capacity, Len* indicator) -> Return {
      // The indicator is passed straight through, not copied, because ODBC reads a bound
      // parameter's indicator later, at execution. The local-copy pattern used elsewhere would
      // leave a dangling pointer.
      return SQLBindParameter(stmt, number, ioType, cType, sqlType, columnSize, digits, value, capacity,
                              reinterpret_cast<SQLLEN*>(indicator));
    },
    [](int16_t type, Handle handle, int16_t record, char* state, int32_t* native, char* message, int16_t capacity,
       int16_t* length) -> Return {
      SQLINTEGER n = 0;
      // The SQLSTATE buffer takes five characters plus a NUL. The native error is narrowed to
      // int32_t and written only when native is given.
      const Return r = SQLGetDiagRec(type, handle, record, N(state), &n, N(message), capacity, length);
      if (native) *native = int32_t(n);
      return r;
    },
    [](Handle dbc, int32_t attribute, intptr_t value, int32_t length) -> Return {
      return SQLSetConnectAttr(dbc, attribute, P(value), length);
    },
    [](Handle dbc, int32_t attribute, void* value, int32_t capacity, int32_t* length) -> Return {
      // The reported length goes through a local, so length may be null.
      SQLINTEGER n = 0;
      const Return r = SQLGetConnectAttr(dbc, attribute, value, capacity, &n);
      if (length) *length = int32_t(n);
      return r;
    },
    [](Handle stmt, int32_t attribute, intptr_t value, int32_t length) -> Return {
      return SQLSetStmtAttr(stmt, attribute, P(value), length);
    },
    [](Handle stmt, int32_t attribute, void* value, int32_t capacity, int32_t* length) -> Return {
      SQLINTEGER n = 0;
      const Return r = SQLGetStmtAttr(stmt, attribute, value, capacity, &n);
      if (length) *length = int32_t(n);
      return r;
    },
    [](Handle dbc, uint16_t info, void* value, int16_t capacity, int16_t* length) -> Return {
      // length passes straight through, since int16_t* matches the header's SQLSMALLINT*.
      return SQLGetInfo(dbc, info, value, capacity, length);
    },
    [](Handle dbc, uint16_t function, uint16_t* supported) -> Return { return SQLGetFunctions(dbc, function, supported); },
    [](int16_t type, Handle handle, int16_t completion) -> Return { return SQLEndTran(type, handle, completion); },
    [](Handle env, uint16_t direction, char* name, int16_t nameCapacity, int16_t* nameLength, char* description,
       int16_t descriptionCapacity, int16_t* descriptionLength) -> Return {
      // The direction picks the listing, such as kFetchFirstUser or kFetchFirstSystem, which the
      // asserts tie to the header's values.
      return SQLDataSources(env, direction, N(name), nameCapacity, nameLength, N(description), descriptionCapacity,
                            descriptionLength);
    },
};

}  // namespace

// Answers the one static table, which lives for the whole program. Callers may keep the reference.
const DriverManager& GetDriverManager() { return kIODBC; }

}  // namespace kelp::odbc
