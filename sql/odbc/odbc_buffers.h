// The buffers through which values cross the ODBC border: the raw element buffer with its length
// indicators (VODBCBuffer), the typed buffer with its setters and readers (VODBCVariant), and the data
// blocks that tie a buffer to a parameter or a result column of a statement (VODBCDatablock,
// VODBCParameter), with the binding of parameters and the sending of long values in pieces.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/odbc/vodbc_driver_manager.h"

namespace kelp {
class VPicture;
}

class VODBCRecordSet;

using DATE_STRUCT = kelp::odbc::DateStruct;
using TIME_STRUCT = kelp::odbc::TimeStruct;
using TIMESTAMP_STRUCT = kelp::odbc::TimestampStruct;

// A view of bytes held elsewhere (no copy): valid while the buffer it comes from is unchanged.
struct VLongBinary {
  const void* fData = nullptr;
  int64_t fSize = 0;
};

// Long values (above this many bytes) are sent while the statement executes, in pieces of this size.
inline constexpr int32_t kODBCPieceSize = 8000;

// ------------------------------------------------------------------------------------------------
// VODBCBuffer

// Element size x count bytes of data and one length indicator per element, both cleared when
// allocated. The driver reads and writes them directly while they are bound, so their addresses only
// change through AllocateBuffer, GrowBuffer and ResizeBuffer.
class VODBCBuffer : public kelp::VObject {
 public:
  VODBCBuffer(int32_t elementSize, int32_t count);
  ~VODBCBuffer() override;
  VODBCBuffer(const VODBCBuffer&) = delete;
  VODBCBuffer& operator=(const VODBCBuffer&) = delete;

  // Allocates both blocks when missing: 0 when both exist afterwards, 1 otherwise.
  virtual int16_t AllocateBuffer();
  // The data block grows by extra bytes (old bytes kept, new ones cleared) and so does the element
  // size; answers the address of the added part, or null when memory runs out (nothing changed).
  virtual char* GrowBuffer(int32_t extra);
  // The data block becomes exactly n bytes (n x count when it was missing) and n the element size;
  // 1 when memory runs out.
  int16_t ResizeBuffer(int32_t n);

  char* GetData() const { return fData; }
  // The element at a 1-based index, or null outside 1..count or without data.
  char* GetElement(int32_t index) const;
  kelp::odbc::Len* GetIndicators() const { return fIndicators; }
  // The indicator of a 1-based element (0 outside the range).
  kelp::odbc::Len GetIndicator(int32_t index) const;
  int32_t GetElementSize() const { return fElementSize; }
  int32_t GetCount() const { return fCount; }

 protected:
  // Stores the indicator of a 1-based element.
  void SetIndicator(int32_t index, kelp::odbc::Len value);

  char* fData = nullptr;                     // elementSize x count bytes, or null
  kelp::odbc::Len* fIndicators = nullptr;    // count values, or null
  int32_t fElementSize;                      // bytes of one element
  int32_t fCount;                            // elements; 1 for every buffer the program makes
};

// ------------------------------------------------------------------------------------------------
// VODBCVariant

// A buffer of one C type. Setters and readers take a 1-based element index; a reader answers 0 (or an
// empty value) outside 1..count or for a null element (indicator -1), and never reads past the
// element, whatever its C type.
class VODBCVariant : public VODBCBuffer {
 public:
  VODBCVariant(int16_t cType, int32_t size, int32_t count);

  // The element size a C type needs for a value of size (characters for the two text types).
  static int32_t ElementSizeFor(int16_t cType, int32_t size);

  int16_t GetCType() const { return fCType; }

  // Setters: 0 on success, 1 when the C type does not fit or the index exceeds the count. The
  // element's indicator receives the number of bytes stored.
  int16_t Set(const DATE_STRUCT& date, int32_t index);
  int16_t Set(const TIME_STRUCT& time, int32_t index);
  int16_t Set(const TIMESTAMP_STRUCT& stamp, int32_t index);
  // Text bytes (C types CHAR and WCHAR). With resize, the buffer first takes the value's length;
  // without, the value is cut to the element (a wide text to whole units).
  int16_t Set(const void* bytes, int64_t length, int32_t index, bool resize);
  int16_t Set(const VLongBinary& binary, int32_t index, bool resize);
  // A picture's bytes (C type BINARY).
  int16_t Adopt(const kelp::VPicture* picture, int32_t index, bool resize);

  bool AsBool(int32_t index) const;
  int16_t AsShort(int32_t index) const;
  int32_t AsLong(int32_t index) const;
  int64_t AsBigint(int32_t index) const;
  double AsDouble(int32_t index) const;
  DATE_STRUCT AsDate(int32_t index) const;
  TIME_STRUCT AsTime(int32_t index) const;
  void AsVString(kelp::VString& out, kelp::CharSet charSet, int32_t index) const;
  VLongBinary AsBinary(int32_t index) const;

 private:
  // The bytes of a stored element: at most its indicator, never past the element.
  int64_t StoredLength(int32_t index) const;
  // The element as a number, whatever its C type (texts are parsed); false for a null element.
  bool ReadNumber(int32_t index, int64_t& integer, double& real, bool& isReal) const;

  int16_t fCType;
};

// ------------------------------------------------------------------------------------------------
// VODBCDatablock and VODBCParameter

// One parameter or result column of a statement and its buffer.
class VODBCDatablock : public kelp::VObject {
 public:
  VODBCDatablock(VODBCRecordSet* recordSet, int16_t number, int16_t cType, int16_t sqlType, int32_t size,
                 int32_t count);
  ~VODBCDatablock() override;

  int32_t GetArraySize() const { return fBuffer ? fBuffer->GetCount() : 0; }
  VODBCVariant* GetBuffer() const { return fBuffer; }
  VODBCRecordSet* GetRecordSet() const { return fRecordSet; }
  int16_t GetNumber() const { return fNumber; }
  int16_t GetSQLType() const { return fSQLType; }
  int16_t GetCType() const { return fCType; }
  int32_t GetColumnSize() const { return fColumnSize; }
  bool IsBound() const { return fBound != 0; }

  // Sends the value while the statement executes; the base sends nothing and answers 1.
  virtual int16_t Fixup(kelp::odbc::Handle statement);

 protected:
  VODBCRecordSet* fRecordSet;  // not owned
  int16_t fNumber;             // from 1
  VODBCVariant* fBuffer;       // owned
  int16_t fSQLType;
  int16_t fCType;
  int32_t fColumnSize;
  uint8_t fBound = 0;          // the buffer's address is registered with the driver
};

enum EBindOperation : int16_t {
  eBindOrdinary = 0,      // the buffer's address is given to the driver
  eBindAtExecution = 1,   // the value is sent in pieces while the statement executes
  eBindNull = 2,          // bound again as a null value when the buffer holds none
};

class VODBCParameter : public VODBCDatablock {
 public:
  VODBCParameter(VODBCRecordSet* recordSet, int16_t number, int16_t cType, int16_t sqlType, int32_t size,
                 int32_t count, int32_t ioType, int16_t decimalDigits);

  int32_t GetIOType() const { return fIOType; }
  int16_t GetDecimalDigits() const { return fDecimalDigits; }

  // Sends the value in pieces of 8,000 bytes, the remainder first: 1 when bound (nothing to send) or
  // when a piece fails (diagnostics pushed), 0 otherwise.
  int16_t Fixup(kelp::odbc::Handle statement) override;
  // 0 on success; 1 when the driver refuses (diagnostics pushed).
  virtual int16_t Bind(kelp::odbc::Handle statement, EBindOperation operation);

 private:
  int16_t BindOrdinary(kelp::odbc::Handle statement, int16_t sqlType, int16_t cType);

  int16_t fDecimalDigits;
  int32_t fIOType;                       // 1 input, 2 input-output, 4 output
  kelp::odbc::Len fExecLength = 0;       // the length indicator of a value sent at execution time
  // The token of a value sent at execution time, which SQLParamData gives back: the address of this
  // slot rather than the parameter's number, since some drivers write through the token.
  alignas(16) char fExecToken[64] = {};

 public:
  // Before the statement executes: a value sent at execution time announces its length
  // (SQL_LEN_DATA_AT_EXEC), which some drivers need to take binary data in pieces.
  void AnnounceExecLength();
  // Whether a token given back by the driver is this parameter's.
  bool IsExecToken(const void* token) const { return token == fExecToken; }
};
