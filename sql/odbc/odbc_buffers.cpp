// The ODBC value buffers: allocation, the typed setters and readers, parameter binding and the
// sending of long values in pieces.
#include "sql/odbc/odbc_buffers.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pigmo/vpicture.h"
#include "sql/odbc/odbc_connection.h"

namespace odbc = kelp::odbc;
using kelp::VString;

namespace {

// Each predicate groups the C type codes that are read the same way: the older and typed codes for
// dates, times and timestamps, and the signed and unsigned widths of each integer size.
bool IsCharType(int16_t c) { return c == odbc::kC_CHAR || c == odbc::kC_WCHAR; }
bool IsLongType(int16_t c) { return c == odbc::kC_LONG || c == odbc::kC_SLONG || c == odbc::kC_ULONG; }
bool IsShortType(int16_t c) { return c == odbc::kC_SHORT || c == odbc::kC_SSHORT || c == odbc::kC_USHORT; }
bool IsBigintType(int16_t c) { return c == odbc::kC_SBIGINT || c == odbc::kC_UBIGINT || c == odbc::kC_BIGINT_OLD; }
bool IsDateType(int16_t c) { return c == odbc::kC_DATE || c == odbc::kC_TYPE_DATE; }
bool IsTimeType(int16_t c) { return c == odbc::kC_TIME || c == odbc::kC_TYPE_TIME; }
bool IsStampType(int16_t c) { return c == odbc::kC_TIMESTAMP || c == odbc::kC_TYPE_TIMESTAMP; }
bool IsTinyType(int16_t c) { return c == odbc::kC_TINYINT || c == odbc::kC_STINYINT || c == odbc::kC_UTINYINT; }

// memcpy reads a value at any byte offset. Elements in the byte buffer need not be aligned for T,
// and a direct cast could break alignment and aliasing rules.
template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The leading decimal number of a text (0 when there is none).
void ParseNumber(std::string_view text, int64_t& integer, double& real, bool& isReal) {
  // Leading spaces and tabs are skipped, and a leading '+' is dropped because std::from_chars does
  // not accept one.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  text.remove_prefix(i);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double d = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, d);
  // A text with no number (for example "abc") gives 0.
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) d = 0;
  int64_t n = 0;
  // The text is parsed both as an integer and as a double. It counts as an integer only when the
  // integer parse succeeds and ends where the double parse ends. "42" gives 42 and 42.0. "3.5"
  // stops the integer parse at '.', so it is real: 3 and 3.5. "1e3" is real with 1000.
  auto ri = std::from_chars(text.data(), end, n);
  isReal = ri.ec != std::errc() || ri.ptr != r.ptr;
  integer = isReal ? int64_t(d) : n;
  real = isReal ? d : double(n);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// VODBCBuffer

VODBCBuffer::VODBCBuffer(int32_t elementSize, int32_t count) : fElementSize(elementSize), fCount(count) {}

// Both blocks come from calloc or realloc, so free is the matching release. std::free on null does
// nothing.
VODBCBuffer::~VODBCBuffer() {
  std::free(fData);
  std::free(fIndicators);
}

int16_t VODBCBuffer::AllocateBuffer() {
  // calloc zeroes memory, so every element and every indicator starts at 0. Only missing blocks
  // are allocated, so repeated calls are harmless.
  if (!fData && fElementSize > 0 && fCount > 0) fData = static_cast<char*>(std::calloc(size_t(fCount), size_t(fElementSize)));
  if (!fIndicators && fCount > 0) fIndicators = static_cast<odbc::Len*>(std::calloc(size_t(fCount), sizeof(odbc::Len)));
  // Success requires indicators and either data or a zero element size (a C type without a fixed
  // size). A count of 0 never gets indicators, so it returns 1.
  return (fData || fElementSize == 0) && fIndicators ? 0 : 1;
}

char* VODBCBuffer::GrowBuffer(int32_t extra) {
  // The whole block grows by extra bytes, and the element size grows by the same amount. For
  // example, one element of 10 bytes with extra 5 becomes 15 bytes, and the returned pointer is
  // data + 10, at the zeroed tail.
  const size_t old = size_t(fElementSize) * size_t(fCount);
  char* grown = static_cast<char*>(std::realloc(fData, old + size_t(extra)));
  if (!grown) return nullptr;
  std::memset(grown + old, 0, size_t(extra));
  fData = grown;
  fElementSize += extra;
  return grown + old;
}

int16_t VODBCBuffer::ResizeBuffer(int32_t n) {
  // With existing data, the block becomes n bytes. Without data, it becomes n times the count (at
  // least 1). For example, with a count of 3 and n of 10: 10 bytes with data, 30 bytes without.
  const size_t bytes = fData ? size_t(n) : size_t(n) * size_t(std::max(fCount, 1));
  // At least one byte is requested, so a zero size still yields a block and fData is non-null
  // after success.
  char* resized = static_cast<char*>(std::realloc(fData, std::max<size_t>(bytes, 1)));
  if (!resized) return 1;
  const size_t old = fData ? size_t(fElementSize) : 0;
  // Bytes beyond the previous element size are zeroed, so a grown text element stays terminated.
  if (bytes > old) std::memset(resized + old, 0, bytes - old);
  fData = resized;
  fElementSize = n;
  if (!fIndicators && fCount > 0) fIndicators = static_cast<odbc::Len*>(std::calloc(size_t(fCount), sizeof(odbc::Len)));
  return fIndicators ? 0 : 1;
}

char* VODBCBuffer::GetElement(int32_t index) const {
  if (!fData || index < 1 || index > fCount) return nullptr;
  // Indices are 1-based. Index 3 with 16-byte elements starts at offset 32. Out-of-range indices
  // and a missing block give null.
  return fData + size_t(index - 1) * size_t(fElementSize);
}

odbc::Len VODBCBuffer::GetIndicator(int32_t index) const {
  // An index out of range, or a missing indicator array, reads as 0.
  if (!fIndicators || index < 1 || index > fCount) return 0;
  return fIndicators[index - 1];
}

void VODBCBuffer::SetIndicator(int32_t index, odbc::Len value) {
  // Writes out of range are ignored.
  if (fIndicators && index >= 1 && index <= fCount) fIndicators[index - 1] = value;
}

// ------------------------------------------------------------------------------------------------
// VODBCVariant

int32_t VODBCVariant::ElementSizeFor(int16_t cType, int32_t size) {
  switch (cType) {
    // One extra byte holds the NUL terminator.
    case odbc::kC_CHAR: return size + 1;
    // Wide text is stored as 4-byte UTF-32 units plus a 4-byte zero terminator, so a size of 10
    // gives 44 bytes.
    case odbc::kC_WCHAR: return size * 4 + 4;
    case odbc::kC_BINARY: return size;
    case odbc::kC_BIT: return 1;
    case odbc::kC_SHORT: case odbc::kC_SSHORT: case odbc::kC_USHORT: return 2;
    case odbc::kC_LONG: case odbc::kC_FLOAT: case odbc::kC_SLONG: case odbc::kC_ULONG: return 4;
    case odbc::kC_DOUBLE: case odbc::kC_SBIGINT: case odbc::kC_UBIGINT: case odbc::kC_BIGINT_OLD: return 8;
    // An ODBC date or time struct is three 16-bit fields, 6 bytes.
    case odbc::kC_DATE: case odbc::kC_TIME: case odbc::kC_TYPE_DATE: case odbc::kC_TYPE_TIME: return 6;
    // An ODBC timestamp struct is six 16-bit fields plus a 32-bit fraction, 16 bytes.
    case odbc::kC_TIMESTAMP: case odbc::kC_TYPE_TIMESTAMP: return 16;
    // Any other C type has no fixed element. AllocateBuffer then allocates indicators only, and
    // the data is sized later by ResizeBuffer.
    default: return 0;
  }
}

VODBCVariant::VODBCVariant(int16_t cType, int32_t size, int32_t count)
    : VODBCBuffer(ElementSizeFor(cType, size), count), fCType(cType) {}

int16_t VODBCVariant::Set(const DATE_STRUCT& date, int32_t index) {
  char* element = GetElement(index);
  // The element must exist, and the buffer must have a date type and room for the struct.
  // Otherwise 1 is returned and nothing is written.
  if (!IsDateType(fCType) || !element || fElementSize < int32_t(sizeof(DATE_STRUCT))) return 1;
  DATE_STRUCT stored = date;
  // A date with a zero month or day is no date the driver can take: it is sent as the null date.
  if (stored.month == 0 || stored.day == 0) stored = DATE_STRUCT{0, 0, 0};
  std::memcpy(element, &stored, sizeof stored);
  // The indicator holds the byte length the driver reads.
  SetIndicator(index, sizeof stored);
  return 0;
}

int16_t VODBCVariant::Set(const TIME_STRUCT& time, int32_t index) {
  char* element = GetElement(index);
  // The same checks apply as for dates, but with no zero-value rule.
  if (!IsTimeType(fCType) || !element || fElementSize < int32_t(sizeof(TIME_STRUCT))) return 1;
  std::memcpy(element, &time, sizeof time);
  SetIndicator(index, sizeof time);
  return 0;
}

int16_t VODBCVariant::Set(const TIMESTAMP_STRUCT& stamp, int32_t index) {
  char* element = GetElement(index);
  if (!IsStampType(fCType) || !element || fElementSize < int32_t(sizeof(TIMESTAMP_STRUCT))) return 1;
  std::memcpy(element, &stamp, sizeof stamp);
  SetIndicator(index, sizeof stamp);
  return 0;
}

int16_t VODBCVariant::Set(const void* bytes, int64_t length, int32_t index, bool resize) {
  if (resize) {
    // Resizing makes the element exactly length plus a terminator, for example 104 bytes for 100
    // bytes of wide text. The guard keeps that sum inside int32_t.
    const int32_t terminator = fCType == odbc::kC_WCHAR ? 4 : 1;
    if (length > INT32_MAX - terminator) return 1;
    if (ResizeBuffer(int32_t(length) + terminator) != 0) return 1;
  }
  char* element = GetElement(index);
  if (!IsCharType(fCType) || !bytes || !element) return 1;
  // At most one element is copied. Wide text is then cut to whole 4-byte units, so 10 bytes
  // becomes 8.
  int64_t n = std::min<int64_t>(length, fElementSize);
  if (fCType == odbc::kC_WCHAR) n -= n % 4;
  std::memcpy(element, bytes, size_t(n));
  // The rest is zeroed, which terminates a shorter text. A text filling the whole element has no
  // terminator, and readers bound it by StoredLength.
  if (n < fElementSize) std::memset(element + n, 0, size_t(fElementSize - n));
  SetIndicator(index, n);
  return 0;
}

int16_t VODBCVariant::Set(const VLongBinary& binary, int32_t index, bool resize) {
  // A value over INT32_MAX bytes is cut to INT32_MAX when resizing.
  if (resize && ResizeBuffer(int32_t(std::min<int64_t>(binary.fSize, INT32_MAX))) != 0) return 1;
  char* element = GetElement(index);
  // A missing element is allowed only when the element size is 0. The index is then checked
  // separately, because GetElement alone would not tell a bad index apart.
  if (fCType != odbc::kC_BINARY || (!element && fElementSize > 0)) return 1;
  if (index < 1 || index > fCount) return 1;
  const int64_t n = std::min<int64_t>(binary.fSize, fElementSize);
  // A zero length skips memcpy and records an indicator of 0.
  if (n > 0) std::memcpy(element, binary.fData, size_t(n));
  SetIndicator(index, n);
  return 0;
}

int16_t VODBCVariant::Adopt(const kelp::VPicture* picture, int32_t index, bool resize) {
  if (fCType != odbc::kC_BINARY || !picture || index < 1 || index > fCount) return 1;
  // Pictures keep their encoded bytes, which are what a driver stores.
  const std::string& bytes = picture->GetBytes();
  // The picture's bytes are sent as binary, with the same resize and checks as Set.
  return Set(VLongBinary{bytes.data(), int64_t(bytes.size())}, index, resize);
}

int64_t VODBCVariant::StoredLength(int32_t index) const {
  const odbc::Len n = GetIndicator(index);
  // A negative indicator (a null value or no known total) is read as the whole element. Otherwise
  // the indicator is capped: a value of 5000 bytes fetched into a 256-byte element reads as 256.
  if (n < 0) return fElementSize;  // no total known: the whole element
  return std::min<int64_t>(n, fElementSize);
}

bool VODBCVariant::ReadNumber(int32_t index, int64_t& integer, double& real, bool& isReal) const {
  const char* e = GetElement(index);
  // False for SQL NULL or a bad index. The outputs are then left as they were, which is why the As
  // readers pre-set them.
  if (!e || GetIndicator(index) == odbc::kNullData) return false;
  integer = 0;
  real = 0;
  isReal = false;
  if (fCType == odbc::kC_CHAR) {
    const int64_t n = StoredLength(index);
    // strnlen stops at the first NUL within the stored length.
    ParseNumber(std::string_view(e, strnlen(e, size_t(n))), integer, real, isReal);
  } else if (fCType == odbc::kC_WCHAR) {
    // The low byte of each unit, at most 255 characters and never past the element.
    std::string narrow;
    // For example, 2000 bytes make 500 units, which are capped at 255. The loop also stops at a
    // zero unit.
    const int64_t units = std::min<int64_t>(StoredLength(index) / 4, 255);
    for (int64_t i = 0; i < units; ++i) {
      const char32_t u = Load<char32_t>(e + i * 4);
      if (u == 0) break;
      // Only the low byte is kept, which is enough for ASCII digits, signs, points and exponents.
      narrow.push_back(char(u & 0xFF));
    }
    ParseNumber(narrow, integer, real, isReal);
  } else if (fCType == odbc::kC_BIT || fCType == odbc::kC_UTINYINT) {
    // BIT and unsigned tiny integers read 0 to 255, while signed tiny integers read −128 to 127.
    integer = uint8_t(e[0]);
  } else if (IsTinyType(fCType)) {
    integer = int8_t(e[0]);
  } else if (IsShortType(fCType)) {
    integer = fCType == odbc::kC_USHORT ? int64_t(Load<uint16_t>(e)) : int64_t(Load<int16_t>(e));
  } else if (IsLongType(fCType)) {
    integer = fCType == odbc::kC_ULONG ? int64_t(Load<uint32_t>(e)) : int64_t(Load<int32_t>(e));
  } else if (IsBigintType(fCType)) {
    integer = Load<int64_t>(e);
  } else if (fCType == odbc::kC_DOUBLE) {
    real = Load<double>(e);
    isReal = true;
  } else if (fCType == odbc::kC_FLOAT) {
    real = Load<float>(e);
    isReal = true;
  } else {
    return false;  // dates, times and bytes are no numbers
  }
  // Reals saturate to the int64 range: 1e19 gives INT64_MAX. Integers are mirrored into real, so
  // both outputs are always filled.
  if (isReal)
    integer = real >= 9.2e18 ? INT64_MAX : real <= -9.2e18 ? INT64_MIN : int64_t(real);
  else
    real = double(integer);
  return true;
}

bool VODBCVariant::AsBool(int32_t index) const {
  const char* e = GetElement(index);
  if (!e || GetIndicator(index) == odbc::kNullData) return false;
  // Only the first character is tested: "1", "T" and "TRUE" are true, while "true" and "0" are
  // false.
  if (fCType == odbc::kC_CHAR) return StoredLength(index) > 0 && (e[0] == '1' || e[0] == 'T');
  if (fCType == odbc::kC_WCHAR) {
    if (StoredLength(index) < 4) return false;
    const char32_t u = Load<char32_t>(e);
    return u == U'1' || u == U'T';
  }
  int64_t n;
  double d;
  bool isReal;
  if (!ReadNumber(index, n, d, isReal)) return false;
  // Numbers count as true when they are nonzero. Dates, times and bytes are always false.
  return isReal ? d != 0 : n != 0;
}

int16_t VODBCVariant::AsShort(int32_t index) const {
  int64_t n = 0;
  double d;
  bool isReal;
  // The value is cut to its low 16 bits, so 70000 becomes 4464. NULL and non-numeric types give 0.
  return ReadNumber(index, n, d, isReal) ? int16_t(n) : 0;
}

int32_t VODBCVariant::AsLong(int32_t index) const {
  int64_t n = 0;
  double d;
  bool isReal;
  // The value is cut to its low 32 bits. NULL and non-numeric types give 0.
  return ReadNumber(index, n, d, isReal) ? int32_t(n) : 0;
}

int64_t VODBCVariant::AsBigint(int32_t index) const {
  int64_t n = 0;
  double d;
  bool isReal;
  // NULL and non-numeric types give 0. Reals are saturated by ReadNumber.
  return ReadNumber(index, n, d, isReal) ? n : 0;
}

double VODBCVariant::AsDouble(int32_t index) const {
  int64_t n;
  double d = 0;
  bool isReal;
  // NULL and non-numeric types give 0.0.
  return ReadNumber(index, n, d, isReal) ? d : 0;
}

DATE_STRUCT VODBCVariant::AsDate(int32_t index) const {
  const char* e = GetElement(index);
  // NULL and types other than dates and timestamps give the all-zero date.
  if (!e || GetIndicator(index) == odbc::kNullData) return DATE_STRUCT{0, 0, 0};
  if (IsDateType(fCType)) return Load<DATE_STRUCT>(e);
  if (IsStampType(fCType)) {
    const auto s = Load<TIMESTAMP_STRUCT>(e);
    // A timestamp gives its date and drops its time.
    return DATE_STRUCT{s.year, s.month, s.day};
  }
  return DATE_STRUCT{0, 0, 0};
}

TIME_STRUCT VODBCVariant::AsTime(int32_t index) const {
  const char* e = GetElement(index);
  // A timestamp gives its hour, minute and second and drops its date and fraction.
  if (!e || GetIndicator(index) == odbc::kNullData) return TIME_STRUCT{0, 0, 0};
  if (IsTimeType(fCType)) return Load<TIME_STRUCT>(e);
  if (IsStampType(fCType)) {
    const auto s = Load<TIMESTAMP_STRUCT>(e);
    return TIME_STRUCT{s.hour, s.minute, s.second};
  }
  return TIME_STRUCT{0, 0, 0};
}

void VODBCVariant::AsVString(VString& out, kelp::CharSet charSet, int32_t index) const {
  out.Clear();
  const char* e = GetElement(index);
  if (!e || GetIndicator(index) == odbc::kNullData) return;
  int64_t n = StoredLength(index);
  if (fCType == odbc::kC_CHAR) {
    // Narrow text is decoded with the caller's charSet up to the first NUL.
    out.FromBytes(e, kelp::VSize(strnlen(e, size_t(n))), charSet);
  } else if (fCType == odbc::kC_WCHAR) {
    // Wide text is cut to whole units and read as UTF-32LE up to the first zero unit.
    n -= n % 4;
    int64_t units = 0;
    while (units < n / 4 && Load<char32_t>(e + units * 4) != 0) ++units;
    out.FromBytes(e, kelp::VSize(units * 4), kelp::CharSet::UTF32LE);
  } else if (fCType == odbc::kC_BIT) {
    // BIT gives "1" or "0". Numbers, dates and bytes leave out empty.
    out = VString(e[0] ? "1" : "0");
  }
}

VLongBinary VODBCVariant::AsBinary(int32_t index) const {
  // Only a one-element buffer, read at index 1, can yield bytes. Any other buffer gives an empty
  // value.
  if (fCount != 1 || index != 1) return {};
  const char* e = GetElement(1);
  if (!e || GetIndicator(1) == odbc::kNullData) return {};
  // The result points into the buffer, so it stays valid only while the buffer is neither resized
  // nor freed.
  if (IsCharType(fCType) || fCType == odbc::kC_BINARY) return VLongBinary{e, StoredLength(1)};
  return {};
}

// ------------------------------------------------------------------------------------------------
// VODBCDatablock and VODBCParameter

VODBCDatablock::VODBCDatablock(VODBCRecordSet* recordSet, int16_t number, int16_t cType, int16_t sqlType, int32_t size,
                               int32_t count)
    : fRecordSet(recordSet),
      fNumber(number),
      fBuffer(new VODBCVariant(cType, size, count)),
      fSQLType(sqlType),
      fCType(cType),
      fColumnSize(size) {}

// The datablock owns its buffer.
VODBCDatablock::~VODBCDatablock() { delete fBuffer; }

// A plain datablock has no deferred value to send, so it always answers 1.
int16_t VODBCDatablock::Fixup(odbc::Handle) { return 1; }

VODBCParameter::VODBCParameter(VODBCRecordSet* recordSet, int16_t number, int16_t cType, int16_t sqlType, int32_t size,
                               int32_t count, int32_t ioType, int16_t decimalDigits)
    : VODBCDatablock(recordSet, number, cType, sqlType, size, count), fDecimalDigits(decimalDigits), fIOType(ioType) {}

int16_t VODBCParameter::BindOrdinary(odbc::Handle statement, int16_t sqlType, int16_t cType) {
  VODBCConnection* connection = fRecordSet->GetConnection();
  const auto& driver = connection->Driver();
  // The buffer's data, element size and indicator array are bound, so the driver reads whatever
  // the setters last wrote there.
  return connection->Retry([&] {
    return driver.BindParameter(statement, uint16_t(fNumber), int16_t(fIOType), cType, sqlType, odbc::ULen(fColumnSize),
                                fDecimalDigits, fBuffer->GetData(), fBuffer->GetElementSize(),
                                fBuffer->GetIndicators());
  });
}

int16_t VODBCParameter::Bind(odbc::Handle statement, EBindOperation operation) {
  // fBound is reset first. Fixup sends pieces only for a parameter that no branch below bound
  // ordinarily.
  fBound = 0;
  VODBCConnection* connection = fRecordSet->GetConnection();
  const auto& driver = connection->Driver();
  // A value that fits in one piece is bound ordinarily even when execution-time binding is asked
  // for.
  if (operation == eBindAtExecution && fBuffer->GetElementSize() <= kODBCPieceSize) operation = eBindOrdinary;

  if (operation == eBindOrdinary) {
    // An input parameter of default SQL type is sent as text, wide or narrow as the record set
    // reads characters.
    if ((fIOType == odbc::kParamInput || fIOType == odbc::kParamInputOutput) && fSQLType == odbc::kSQL_DEFAULT) {
      const bool wide = fRecordSet->UsesWideCharacters();
      fSQLType = wide ? odbc::kSQL_WCHAR : odbc::kSQL_CHAR;
      fCType = wide ? odbc::kC_WCHAR : odbc::kC_CHAR;
    }
    // Once one date bind has needed the fallback, later dates of the record set skip straight to
    // WVARCHAR.
    if (fSQLType == odbc::kSQL_DATE && fRecordSet->HasLearnedDateFallback()) fSQLType = odbc::kSQL_WVARCHAR;
    odbc::Return r = BindOrdinary(statement, fSQLType, fCType);
    // A refused date is retried once as wide text. Success is recorded on the record set for later
    // parameters.
    if (!odbc::Succeeded(r) && fSQLType == odbc::kSQL_DATE) {
      r = BindOrdinary(statement, odbc::kSQL_WVARCHAR, fCType);
      if (odbc::Succeeded(r)) fRecordSet->LearnDateFallback();
    }
    if (!odbc::Succeeded(r)) {
      fRecordSet->PushErrors();
      return 1;
    }
    fBound = 1;
    return 0;
  }

  if (operation == eBindAtExecution) {
    fExecLength = odbc::kDataAtExec;
    int16_t sqlType = fSQLType;
    // Text types are widened to their long forms, which take a value sent in pieces.
    if (sqlType == odbc::kSQL_WCHAR || sqlType == odbc::kSQL_WVARCHAR) sqlType = odbc::kSQL_WLONGVARCHAR;
    if (sqlType == odbc::kSQL_CHAR || sqlType == odbc::kSQL_VARCHAR) sqlType = odbc::kSQL_LONGVARCHAR;
    // The token SQLParamData gives back when the driver wants the value.
    odbc::Return r = connection->Retry([&] {
      // No buffer is bound: the token is the value the driver gives back, and the length points to
      // fExecLength. fBound stays 0, so Fixup sends the value afterwards.
      return driver.BindParameter(statement, uint16_t(fNumber), int16_t(fIOType), fCType, sqlType, odbc::ULen(-2), -2,
                                  fExecToken, 0, &fExecLength);
    });
    if (odbc::Succeeded(r)) return 0;
    if (fSQLType == odbc::kSQL_CHAR) {
      // If the driver refuses execution-time binding of narrow text, the whole buffer is bound at
      // once as long wide text.
      fColumnSize = fBuffer->GetElementSize();
      r = BindOrdinary(statement, odbc::kSQL_WLONGVARCHAR, fCType);
      if (odbc::Succeeded(r)) {
        fBound = 1;
        return 0;
      }
    }
    // Left unbound, the statement would run without the value: report the refusal.
    fRecordSet->PushErrors();
    return 1;
  }

  // eBindNull
  if (fIOType != odbc::kParamInput) return 0;
  // Only output-bearing directions skip this. Null is recognized by a missing element or a null
  // indicator.
  const char* e = fBuffer->GetElement(1);
  bool isNull = !e || fBuffer->GetIndicator(1) == odbc::kNullData;
  if (!isNull && fCType == odbc::kC_DATE)
    isNull = std::all_of(e, e + fBuffer->GetElementSize(), [](char c) { return c == 0; });
  if (!isNull) return 0;
  // The indicator is marked null before binding, so the driver reads SQL NULL.
  fBuffer->GetIndicators()[0] = odbc::kNullData;
  odbc::Return r = connection->Retry([&] {
    return driver.BindParameter(statement, uint16_t(fNumber), odbc::kParamInput, fCType, fSQLType,
                                odbc::ULen(fColumnSize), fDecimalDigits, fBuffer->GetData(), -1,
                                fBuffer->GetIndicators());
  });
  if (!odbc::Succeeded(r)) {
    // If binding with a buffer length of −1 fails, binding is retried with a length of 0 and the
    // parameter's own direction.
    r = connection->Retry([&] {
      return driver.BindParameter(statement, uint16_t(fNumber), int16_t(fIOType), fCType, fSQLType,
                                  odbc::ULen(fColumnSize), fDecimalDigits, fBuffer->GetData(), 0,
                                  fBuffer->GetIndicators());
    });
  }
  if (!odbc::Succeeded(r)) {
    fRecordSet->PushErrors();
    return 1;
  }
  fBound = 1;
  return 0;
}

void VODBCParameter::AnnounceExecLength() {
  if (fBound || fExecLength > odbc::kDataAtExec) return;
  // A negative indicator counts as 0.
  const int64_t total = std::max<int64_t>(fBuffer->GetIndicator(1), 0);
  // The length is announced in the ODBC data-at-exec form −100 − total. For example, 5000 bytes
  // give −5100. An empty value keeps kDataAtExec.
  fExecLength = total > 0 ? -100 - total : odbc::kDataAtExec;
}

int16_t VODBCParameter::Fixup(odbc::Handle statement) {
  // Bound parameters already passed their value at binding and have nothing to send.
  if (fBound) return 1;
  VODBCConnection* connection = fRecordSet->GetConnection();
  const auto& driver = connection->Driver();
  const int64_t total = std::max<int64_t>(fBuffer->GetIndicator(1), 0);
  char* data = fBuffer->GetData();
  if (total == 0) {
    // An empty value still needs one PutData of zero bytes to finish the parameter.
    const odbc::Return r = connection->Retry([&] { return driver.PutData(statement, data, 0); });
    if (odbc::Succeeded(r)) return 0;
    fRecordSet->PushErrors();
    return 1;
  }
  // The remainder goes first, so every later piece is full. With a total of two and a half pieces,
  // half a piece is sent first, then two full ones.
  int64_t piece = total % kODBCPieceSize;
  if (piece == 0) piece = kODBCPieceSize;
  for (int64_t sent = 0; sent < total; sent += piece, piece = kODBCPieceSize) {
    // Each piece continues from data + sent. A refusal stops the sending and reports the driver's
    // errors.
    const odbc::Return r = connection->Retry([&] { return driver.PutData(statement, data + sent, piece); });
    if (!odbc::Succeeded(r)) {
      fRecordSet->PushErrors();
      return 1;
    }
  }
  return 0;
}
