// Fuzzes the reading of result values from a driver that answers anything: the column's SQL type,
// return codes, lengths and indicators (too long, no total, null, negative) and the bytes of every
// piece come from the input. Every value is read without fault and never past the buffers; the typed
// readers of a buffer are run over the same bytes as elements of every C type.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/basalt/vvalue_single.h"
#include "sql/odbc/odbc_connection.h"

namespace odbc = kelp::odbc;

namespace {

const uint8_t* gData = nullptr;
size_t gSize = 0;
int gReads = 0;  // reads of the current value: a driver that always has more is a memory test, not this one

uint8_t Byte() {
  if (gSize == 0) return 0;
  --gSize;
  return *gData++;
}

int32_t Word() { return int32_t(Byte()) << 8 | Byte(); }

char gHandle;

odbc::Return Ok() { return odbc::kSuccess; }

odbc::DriverManager MakeDriver() {
  odbc::DriverManager d = odbc::GetDriverManager();
  d.AllocHandle = [](int16_t, odbc::Handle, odbc::Handle* out) -> odbc::Return {
    *out = &gHandle;
    return odbc::kSuccess;
  };
  d.FreeHandle = [](int16_t, odbc::Handle) { return Ok(); };
  d.SetEnvAttr = [](odbc::Handle, int32_t, intptr_t, int32_t) { return Ok(); };
  d.ConnectW = [](odbc::Handle, const odbc::WChar*, int16_t, const odbc::WChar*, int16_t, const odbc::WChar*,
                  int16_t) { return Ok(); };
  d.Disconnect = [](odbc::Handle) { return Ok(); };
  d.Prepare = [](odbc::Handle, const char*, int32_t) { return Ok(); };
  d.ExecDirect = [](odbc::Handle, const char*, int32_t) -> odbc::Return { return odbc::kError; };
  d.Execute = [](odbc::Handle) { return Ok(); };
  d.NumResultCols = [](odbc::Handle, int16_t* n) {
    *n = 4;
    return Ok();
  };
  d.MoreResults = [](odbc::Handle) -> odbc::Return { return odbc::kNoData; };
  d.RowCount = [](odbc::Handle, odbc::Len* n) {
    *n = 0;
    return Ok();
  };
  d.Fetch = [](odbc::Handle) { return Ok(); };
  d.DescribeColW = [](odbc::Handle, uint16_t, odbc::WChar*, int16_t, int16_t*, int16_t* type, odbc::ULen*, int16_t*,
                      int16_t*) {
    *type = int16_t(int8_t(Byte()));
    return Ok();
  };
  d.GetConnectAttr = [](odbc::Handle, int32_t, void* value, int32_t, int32_t*) {
    const uint32_t packet = uint32_t(Word()) * 64;
    std::memcpy(value, &packet, 4);
    return Ok();
  };
  d.GetDiagRec = [](int16_t, odbc::Handle, int16_t, char*, int32_t*, char*, int16_t, int16_t*) -> odbc::Return {
    return odbc::kNoData;
  };
  d.GetData = [](odbc::Handle, uint16_t, int16_t, void* target, odbc::Len capacity, odbc::Len* indicator) {
    static const odbc::Return codes[] = {odbc::kSuccess, odbc::kSuccessWithInfo, odbc::kNoData, odbc::kError,
                                         odbc::kSuccessWithInfo, odbc::kSuccessWithInfo};
    const odbc::Return r = ++gReads > 12 ? odbc::kSuccess : codes[Byte() % 6];
    const uint8_t how = Byte();
    const odbc::Len n = odbc::Len(Word()) * (how & 0x80 ? 97 : 1);
    *indicator = how % 5 == 0 ? odbc::kNullData : how % 5 == 1 ? odbc::kNoTotal : n;
    // The driver writes at most the capacity it was given.
    const size_t write = std::min<size_t>(size_t(std::max<odbc::Len>(capacity, 0)), std::min<size_t>(gSize, 64));
    if (target) {
      std::memcpy(target, gData, write);
      gData += write;
      gSize -= write;
    }
    return r;
  };
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const odbc::DriverManager driver = MakeDriver();
  gData = data;
  gSize = size;
  VODBCConnection connection(nullptr, &driver);
  if (connection.Connect(kelp::VString("fuzz"), kelp::VString(), kelp::VString()) != 0) return 0;
  connection.SetCharset(Byte() & 1 ? kelp::CharSet::UTF32LE : kelp::CharSet::UTF8);
  VODBCRecordSet* rs = connection.GetRecordSet();
  if (rs->PrepareSQL(kelp::VString("SELECT")) != 0 || rs->Execute() != 0) return 0;
  for (int row = 0; row < 3 && gSize > 0; ++row) {
    if (rs->MoveNext() != 0 || rs->IsEOF()) break;
    for (int16_t column = 1; column <= 4; ++column) {
      gReads = 0;
      std::unique_ptr<kelp::VValueSingle>(rs->CreateVValue(column, column == 4));
    }
  }

  // The readers of one element of each C type over the remaining bytes.
  static const int16_t types[] = {odbc::kC_CHAR, odbc::kC_WCHAR, odbc::kC_BINARY, odbc::kC_BIT, odbc::kC_SSHORT,
                                  odbc::kC_SLONG, odbc::kC_FLOAT, odbc::kC_DOUBLE, odbc::kC_SBIGINT, odbc::kC_DATE,
                                  odbc::kC_TYPE_TIME, odbc::kC_TIMESTAMP, odbc::kC_TINYINT};
  for (int16_t type : types) {
    VODBCVariant v(type, int32_t(Byte() % 8), 1);
    if (v.AllocateBuffer() != 0) continue;
    const size_t n = std::min<size_t>(size_t(v.GetElementSize()), gSize);
    if (n > 0) std::memcpy(v.GetElement(1), gData, n);
    v.GetIndicators()[0] = odbc::Len(int8_t(Byte())) * 3;
    kelp::VString text;
    (void)v.AsBool(1);
    (void)v.AsShort(1);
    (void)v.AsLong(1);
    (void)v.AsBigint(1);
    (void)v.AsDouble(1);
    (void)v.AsDate(1);
    (void)v.AsTime(1);
    (void)v.AsBinary(1);
    v.AsVString(text, kelp::CharSet::UTF8, 1);
  }
  return 0;
}
