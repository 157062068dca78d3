// The ODBC driver manager as the rest of the program sees it: handles, return codes, the type and
// attribute codes of the ODBC standard, the date and time records, and one table of entry points.
//
// The table is filled with the driver manager's functions (iODBC). A caller may copy it and replace
// entries (a test stands in for a driver that way); every entry takes and answers our own plain types,
// so the ODBC headers stay inside this folder.
#pragma once

#include <cstdint>

namespace kelp::odbc {

using Handle = void*;
using Return = int16_t;
using Len = int64_t;   // lengths and indicators (SQLLEN)
using ULen = uint64_t;  // column sizes (SQLULEN)
using WChar = char32_t;  // the driver manager's wide character: one UTF-32 unit of 4 bytes

// Return codes.
enum : Return {
  kSuccess = 0,
  kSuccessWithInfo = 1,
  kStillExecuting = 2,
  kNeedData = 99,
  kNoData = 100,
  kError = -1,
  kInvalidHandle = -2,
};
// A success (with or without information).
inline bool Succeeded(Return r) { return r == kSuccess || r == kSuccessWithInfo; }

// Handle kinds.
enum : int16_t { kHandleEnv = 1, kHandleDbc = 2, kHandleStmt = 3 };

// Length indicators.
enum : Len { kNullData = -1, kDataAtExec = -2, kNoTotal = -4 };
enum : int32_t { kNTS = -3 };  // a zero-terminated text

// C types.
enum : int16_t {
  kC_CHAR = 1,
  kC_LONG = 4,
  kC_SHORT = 5,
  kC_FLOAT = 7,
  kC_DOUBLE = 8,
  kC_DATE = 9,
  kC_TIME = 10,
  kC_TIMESTAMP = 11,
  kC_TYPE_DATE = 91,
  kC_TYPE_TIME = 92,
  kC_TYPE_TIMESTAMP = 93,
  kC_INTERVAL_FIRST = 101,
  kC_INTERVAL_LAST = 113,
  kC_WCHAR = -8,
  kC_BIT = -7,
  kC_TINYINT = -6,
  kC_BIGINT_OLD = -5,  // read like the 64-bit types
  kC_BINARY = -2,
  kC_SSHORT = -15,
  kC_SLONG = -16,
  kC_USHORT = -17,
  kC_ULONG = -18,
  kC_SBIGINT = -25,
  kC_STINYINT = -26,
  kC_UBIGINT = -27,
  kC_UTINYINT = -28,
};

// SQL types.
enum : int16_t {
  kSQL_CHAR = 1,
  kSQL_NUMERIC = 2,
  kSQL_DECIMAL = 3,
  kSQL_INTEGER = 4,
  kSQL_SMALLINT = 5,
  kSQL_FLOAT = 6,
  kSQL_REAL = 7,
  kSQL_DOUBLE = 8,
  kSQL_DATE = 9,
  kSQL_TIME = 10,
  kSQL_TIMESTAMP = 11,
  kSQL_VARCHAR = 12,
  kSQL_TYPE_DATE = 91,
  kSQL_TYPE_TIME = 92,
  kSQL_TYPE_TIMESTAMP = 93,
  kSQL_DEFAULT = 99,
  kSQL_LONGVARCHAR = -1,
  kSQL_BINARY = -2,
  kSQL_VARBINARY = -3,
  kSQL_LONGVARBINARY = -4,
  kSQL_BIGINT = -5,
  kSQL_TINYINT = -6,
  kSQL_BIT = -7,
  kSQL_WCHAR = -8,
  kSQL_WVARCHAR = -9,
  kSQL_WLONGVARCHAR = -10,
  kSQL_GUID = -11,
};

// Parameter directions.
enum : int16_t { kParamInput = 1, kParamInputOutput = 2, kParamOutput = 4 };

// Attributes and information.
enum : int32_t {
  kAttrOdbcVersion = 200,
  kOvOdbc2 = 2,
  kAttrAutocommit = 102,
  kAttrConnectionTimeout = 113,
  kAttrMaxLength = 3,
  kAttrAsyncEnable = 4,
  kAttrPacketSize = 112,
  kAttrQueryTimeout = 0,
  kAttrMaxRows = 1,
  kIsUInteger = -5,
  kIsInteger = -6,
};
enum : uint16_t { kInfoAsyncMode = 10021, kInfoCollationSeq = 10004, kFunctionPutData = 49 };
enum : int16_t { kCommit = 0, kRollback = 1 };
// Fetch directions of the data-source list.
enum : uint16_t { kFetchNext = 1, kFetchFirst = 2, kFetchFirstUser = 31, kFetchFirstSystem = 32 };

#pragma pack(push, 2)
struct DateStruct {
  int16_t year;
  uint16_t month;
  uint16_t day;
};
struct TimeStruct {
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
};
#pragma pack(pop)
struct TimestampStruct {
  int16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint32_t fraction;  // nanoseconds
};
// An interval (C types 101 to 113): its kind, its sign, then either year and month or the day to
// second fields with a fraction in nanoseconds.
struct IntervalStruct {
  int32_t type;
  int16_t sign;
  union {
    struct {
      uint32_t year;
      uint32_t month;
    } yearMonth;
    struct {
      uint32_t day;
      uint32_t hour;
      uint32_t minute;
      uint32_t second;
      uint32_t fraction;
    } daySecond;
  } value;
};

// The driver manager's entry points, one per ODBC function the program calls. State texts are five
// characters and a terminating zero (six bytes).
struct DriverManager {
  Return (*AllocHandle)(int16_t type, Handle input, Handle* output);
  Return (*FreeHandle)(int16_t type, Handle handle);
  Return (*SetEnvAttr)(Handle env, int32_t attribute, intptr_t value, int32_t length);
  Return (*ConnectW)(Handle dbc, const WChar* dataSource, int16_t dataSourceLength, const WChar* user,
                     int16_t userLength, const WChar* password, int16_t passwordLength);
  Return (*Disconnect)(Handle dbc);
  Return (*Prepare)(Handle stmt, const char* text, int32_t length);
  Return (*PrepareW)(Handle stmt, const WChar* text, int32_t length);
  Return (*ExecDirect)(Handle stmt, const char* text, int32_t length);
  Return (*ExecDirectW)(Handle stmt, const WChar* text, int32_t length);
  Return (*Execute)(Handle stmt);
  Return (*ParamData)(Handle stmt, void** token);
  Return (*PutData)(Handle stmt, void* data, Len length);
  Return (*NumResultCols)(Handle stmt, int16_t* count);
  Return (*MoreResults)(Handle stmt);
  Return (*RowCount)(Handle stmt, Len* count);
  Return (*Fetch)(Handle stmt);
  Return (*DescribeCol)(Handle stmt, uint16_t column, char* name, int16_t capacity, int16_t* nameLength,
                        int16_t* dataType, ULen* columnSize, int16_t* digits, int16_t* nullable);
  Return (*DescribeColW)(Handle stmt, uint16_t column, WChar* name, int16_t capacity, int16_t* nameLength,
                         int16_t* dataType, ULen* columnSize, int16_t* digits, int16_t* nullable);
  Return (*GetData)(Handle stmt, uint16_t column, int16_t cType, void* target, Len capacity, Len* indicator);
  Return (*BindParameter)(Handle stmt, uint16_t number, int16_t ioType, int16_t cType, int16_t sqlType,
                          ULen columnSize, int16_t digits, void* value, Len capacity, Len* indicator);
  Return (*GetDiagRec)(int16_t type, Handle handle, int16_t record, char* state, int32_t* native, char* message,
                       int16_t capacity, int16_t* length);
  Return (*SetConnectAttr)(Handle dbc, int32_t attribute, intptr_t value, int32_t length);
  Return (*GetConnectAttr)(Handle dbc, int32_t attribute, void* value, int32_t capacity, int32_t* length);
  Return (*SetStmtAttr)(Handle stmt, int32_t attribute, intptr_t value, int32_t length);
  Return (*GetStmtAttr)(Handle stmt, int32_t attribute, void* value, int32_t capacity, int32_t* length);
  Return (*GetInfo)(Handle dbc, uint16_t info, void* value, int16_t capacity, int16_t* length);
  Return (*GetFunctions)(Handle dbc, uint16_t function, uint16_t* supported);
  Return (*EndTran)(int16_t type, Handle handle, int16_t completion);
  // The data sources one at a time (direction: kFetchNext, kFetchFirst, kFetchFirstUser, kFetchFirstSystem).
  Return (*DataSources)(Handle env, uint16_t direction, char* name, int16_t nameCapacity, int16_t* nameLength,
                        char* description, int16_t descriptionCapacity, int16_t* descriptionLength);
};

// The driver manager's own entry points (iODBC); the table lives as long as the program.
const DriverManager& GetDriverManager();

}  // namespace kelp::odbc
