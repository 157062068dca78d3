// The ODBC layer against a real driver (the SQLite ODBC driver, through its own data source made in a
// temporary folder), and against doubles of the driver manager for what a driver rarely does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/text/resources_folder.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"
#include "sql/odbc/odbc_connection.h"
#include "sql/odbc/odbc_errors.h"
#include "sql/odbc/odbc_toolbox.h"
#include "sql/sql_sessions.h"
#include "testing/support/core/text/localization_test_host.h"

namespace odbc = kelp::odbc;
using kelp::VString;

// The SQLite ODBC driver reads its settings through the other driver manager's settings library,
// which keeps what it read: not ours to mend.
extern "C" const char* __lsan_default_suppressions() { return "leak:libodbcinst\nleak:libsqlite3odbc\n"; }

namespace {

// Runs a shell command and returns everything it wrote to standard output, read in 4 KB blocks
// until the pipe ends; standard error is included only when the command redirects it. If popen
// fails the result is empty, and the command's exit status is discarded, so callers judge success
// by the text alone.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the command to finish, so the returned text is complete.
  pclose(pipe);
  return out;
}

// The driver's absolute path as the package lists it: the driver manager does not search the other
// driver manager's folder.
std::string DriverPath() {
  // dpkg -L prints one installed path per line, and its errors are discarded. When the package is
  // missing the list is empty and the function returns an empty path, which SetUpTestSuite turns
  // into a failure.
  std::string list = Shell("dpkg -L libsqliteodbc 2>/dev/null");
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    // The last line may have no trailing newline; taking the end of the text as its end keeps it
    // from being skipped.
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(pos, end - pos);
    // The first listed path that ends with the driver's file name is used.
    if (line.ends_with("/libsqlite3odbc.so")) return line;
    pos = end + 1;
  }
  return {};
}

// Set once in SetUpTestSuite and read by Sqlite, the data source file and TearDownTestSuite; every
// test in the suite shares the one database file.
std::string gFolder;
std::string gDatabase;
FixedLocalizationHost gHost;

// Runs SQL through the sqlite3 tool on the shared database file, with no header and "|" between
// columns, which is the layout ReadAll produces, so the two outputs can be compared as whole
// strings. Errors are folded into the output, so a failing query makes the comparison fail
// visibly. The SQL is wrapped in double quotes for the shell, so it must not itself contain a
// double quote.
std::string Sqlite(const std::string& sql) {
  return Shell("sqlite3 -batch -noheader -separator '|' '" + gDatabase + "' \"" + sql + "\" 2>&1");
}

// The descriptions of the errors on the stack, in order.
std::vector<std::string> Errors(const kelp::VErrorContext& context) {
  // Each error's description is converted to UTF-8 in the order the context holds them; an empty
  // context gives an empty list.
  std::vector<std::string> texts;
  for (const auto& e : context.GetErrors()) {
    VString d;
    e->GetErrorDescription(d);
    texts.push_back(d.ToUTF8());
  }
  return texts;
}

// True when any text contains the part as a substring; an empty list always gives false.
bool AnyContains(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& t : texts)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// Each text is followed by a newline, which makes the result readable as a failure message.
std::string Join(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  return all;
}

// The fixture's suite setup builds one data source named Q7Test for every test; each test gets a
// fresh error context through fErrors.
class ODBC : public ::testing::Test {
 protected:
  // The order matters: the configuration files and the two environment variables must exist before
  // any connection is opened, because the driver manager looks up the data source and the driver
  // through them.
  static void SetUpTestSuite() {
    // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
    // array; it returns null when the folder cannot be made.
    char folder[] = "/tmp/q7-odbc-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    gFolder = folder;
    gDatabase = gFolder + "/test.db";
    const std::string driver = DriverPath();
    // An assertion failure here returns from the suite setup, and the message names the missing
    // package.
    ASSERT_FALSE(driver.empty()) << "the SQLite ODBC driver (libsqliteodbc) is not installed";
    // Kept loaded when the driver lets them go, so that the leak checker can name them.
    dlopen(driver.c_str(), RTLD_NOW | RTLD_NODELETE);
    // The result of dlopen is not checked; a failure here leaves the tests running, only without
    // the kept library.
    dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
    // odbcinst.ini registers a driver named SQLite3 by its absolute path, and odbc.ini defines the
    // Q7Test data source on that driver with the database in the temporary folder; Connect reaches
    // it as "ODBC:Q7Test".
    std::ofstream(gFolder + "/odbcinst.ini") << "[SQLite3]\nDriver=" << driver << "\n";
    std::ofstream(gFolder + "/odbc.ini") << "[ODBC Data Sources]\nQ7Test=SQLite3\n\n[Q7Test]\nDriver=SQLite3\nDatabase="
                                         << gDatabase << "\n";
    setenv("ODBCINI", (gFolder + "/odbc.ini").c_str(), 1);
    setenv("ODBCINSTINI", (gFolder + "/odbcinst.ini").c_str(), 1);
    // The localization host reads the resources folder, so error descriptions and LocalizeQ7String
    // in the tests below come from the same strings.
    gHost.UseFolder(GetResourcesFolder());
    SetQ7LocalizationHost(&gHost);
  }
  // The host is unset before the folder is removed; the removal goes through the shell and its
  // result is ignored.
  static void TearDownTestSuite() {
    SetQ7LocalizationHost(nullptr);
    Shell("rm -rf '" + gFolder + "'");
  }

  // An assertion in a helper returns only from the helper, but it still marks the test failed; the
  // message lists every error description gathered so far.
  void Connect(VODBCConnection& c) {
    ASSERT_EQ(c.Connect(VString("ODBC:Q7Test"), VString("alice"), VString("")), 0) << Join(Errors(fErrors.GetContext()));
  }
  // Runs a statement at once; true on success.
  bool Exec(VODBCConnection& c, const char* sql) {
    // Every statement reuses the connection's single record set, so whatever it held is closed
    // first.
    VODBCRecordSet* rs = c.GetRecordSet();
    rs->Close();
    rs->SetDirectExecution(true);
    // Execute runs only when PrepareSQL returned 0, since && stops at the first failure.
    return rs->PrepareSQL(VString(sql)) == 0 && rs->Execute() == 0;
  }

  // Installed for the length of each test, it collects the errors the code under test pushes;
  // tests clear it right before the step whose errors they check.
  kelp::StErrorContextInstaller fErrors{false};
};

// ------------------------------------------------------------------------------------------------
// Doubles of the driver manager: the real one with some entries replaced.

odbc::DriverManager gDouble;
// Counted by ForeverExecute, so a test can prove that a still-executing answer was retried.
int gExecuteCalls = 0;
// The length handed to each PutData call, in order, kept by RecordingPutData.
std::vector<odbc::Len> gPieces;
int32_t gPacketSize = 0;  // 0: the attribute is refused

// Answers wide characters correctly: the text read narrow (UTF-8) once and handed over as UTF-32 in
// pieces cut to the buffer as a driver does, each answer telling what remains in bytes.
struct WidePending {
  // The statement and column whose value is being served; a call for any other pair starts a new
  // value.
  odbc::Handle stmt = nullptr;
  uint16_t column = 0;
  // The value as UTF-32LE bytes, converted once on the first call for the pair.
  std::string bytes;
  // Bytes already handed over; after the last piece it is moved past the end so the next call
  // answers no data.
  size_t offset = 0;
} gWide;

// Requests for anything but wide characters go to the real driver unchanged. For wide ones, the
// first call reads the value narrow into a 4 KB buffer, converts it to UTF-32LE and keeps it in
// gWide; that call and the later ones hand it over in pieces. Each answer reports the bytes still
// remaining as its indicator, and success with info while more is left.
odbc::Return WideGetData(odbc::Handle stmt, uint16_t column, int16_t cType, void* target, odbc::Len capacity,
                         odbc::Len* indicator) {
  if (cType != odbc::kC_WCHAR) return odbc::GetDriverManager().GetData(stmt, column, cType, target, capacity, indicator);
  if (gWide.stmt != stmt || gWide.column != column) {
    char narrow[4096] = {};
    odbc::Len n = 0;
    const odbc::Return r = odbc::GetDriverManager().GetData(stmt, column, odbc::kC_CHAR, narrow, sizeof narrow, &n);
    // A failed read or a null indicator is passed straight back, and the cached value is left as
    // it was.
    if (!odbc::Succeeded(r) || n < 0) {
      *indicator = n;
      return r;
    }
    VString text;
    text.FromBytes(narrow, kelp::VSize(n), kelp::CharSet::UTF8);
    // The state is reset before conversion, so a value from an earlier column or statement never
    // mixes into this one.
    gWide = WidePending{stmt, column, {}, 0};
    text.ToBytes(gWide.bytes, kelp::CharSet::UTF32LE);
  } else if (gWide.offset >= gWide.bytes.size() && gWide.offset > 0) {
    return odbc::kNoData;
  }
  // The indicator always gives the bytes not yet handed over, not the size of the piece.
  const odbc::Len remaining = odbc::Len(gWide.bytes.size() - gWide.offset);
  *indicator = remaining;
  // Four bytes are kept back for the terminator, and the rest is rounded down to whole 4-byte
  // characters: a capacity of 10 gives room for 4 bytes (one character), and a capacity of 3 gives
  // no room at all.
  const odbc::Len room = capacity >= 4 ? (capacity - 4) / 4 * 4 : 0;
  const odbc::Len copied = std::min(room, remaining);
  // A buffer under 4 bytes is not written to at all, not even a terminator, but the remaining
  // count is still reported.
  if (capacity >= 4) {
    std::memcpy(target, gWide.bytes.data() + gWide.offset, size_t(copied));
    std::memset(static_cast<char*>(target) + copied, 0, 4);
  }
  gWide.offset += size_t(copied);
  // A cut value answers success with info, so the caller comes back for the rest.
  if (copied < remaining) return odbc::kSuccessWithInfo;
  // Moving the offset past the end (to 1 when the value is empty) marks the value delivered for
  // the check above.
  gWide.offset = gWide.bytes.size() + (gWide.bytes.empty() ? 1 : 0);
  return odbc::kSuccess;
}

// Never tells the total of a value that does not fit.
odbc::Return NoTotalGetData(odbc::Handle stmt, uint16_t column, int16_t cType, void* target, odbc::Len capacity,
                            odbc::Len* indicator) {
  // When a value did not fit, a non-negative total length is replaced by "no total", so the reader
  // has to grow its buffer without knowing the final size; null and other negative indicators pass
  // through unchanged.
  const odbc::Return r = odbc::GetDriverManager().GetData(stmt, column, cType, target, capacity, indicator);
  if (r == odbc::kSuccessWithInfo && *indicator >= 0) *indicator = odbc::kNoTotal;
  return r;
}

// Records each piece's length, then forwards the call so the data still reaches the database.
odbc::Return RecordingPutData(odbc::Handle stmt, void* data, odbc::Len length) {
  gPieces.push_back(length);
  return odbc::GetDriverManager().PutData(stmt, data, length);
}

// Never finishes, so the caller can only stop by its own time-out; each call is counted.
odbc::Return ForeverExecute(odbc::Handle) {
  ++gExecuteCalls;
  return odbc::kStillExecuting;
}

// Only the packet-size attribute is scripted, and every other one goes to the real driver. A
// gPacketSize of 0 answers an error; otherwise 4 bytes are written and the length output is left
// untouched.
odbc::Return PacketGetConnectAttr(odbc::Handle dbc, int32_t attribute, void* value, int32_t capacity, int32_t* length) {
  if (attribute != odbc::kAttrPacketSize) return odbc::GetDriverManager().GetConnectAttr(dbc, attribute, value, capacity, length);
  if (gPacketSize == 0) return odbc::kError;
  std::memcpy(value, &gPacketSize, 4);
  return odbc::kSuccess;
}

// Copies the real driver manager's table into gDouble on every call, which undoes any entries a
// previous test replaced; callers replace entries only after this call.
const odbc::DriverManager* Double() {
  gDouble = odbc::GetDriverManager();
  return &gDouble;
}

// ------------------------------------------------------------------------------------------------
// Cells

struct Cell {
  // Owns one ChampVar: built as undefined by the constructor and passed to effcv by the
  // destructor.
  ChampVar cv{};
  Cell() { BuildEmptyCV(kCV_Undefined, 0, cv); }
  ~Cell() { effcv(cv); }
  // Both factories run effcv on the newly built cell before filling it, then return it owned by
  // the unique pointer.
  static std::unique_ptr<Cell> From(const kelp::VValueSingle& v) {
    auto c = std::make_unique<Cell>();
    effcv(c->cv);
    // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(VValueToCV(&v, c->cv), 0);
    return c;
  }
  static std::unique_ptr<Cell> Of(uint8_t kind) {
    auto c = std::make_unique<Cell>();
    effcv(c->cv);
    BuildEmptyCV(kind, 0, c->cv);
    return c;
  }
};

// Two uppercase digits per byte, high nibble first, as sqlite's hex() prints them: the byte 0xFE
// becomes "FE", and an empty block gives an empty string.
std::string Hex(const void* data, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<const unsigned char*>(data)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A value as the sqlite3 tool prints it (reals through %.15g, dates as text, BLOBs through hex()).
std::string Text(const kelp::VValueSingle* v) {
  // ReadAll never passes a null value, since it prints nothing for one; "<null>" makes a null
  // visible when Text is called directly.
  if (!v) return "<null>";
  char buffer[64];
  switch (v->GetValueKind()) {
    case kelp::VK_STRING: return static_cast<const kelp::VStringValue*>(v)->Get().ToUTF8();
    case kelp::VK_REAL:
      // The same format the tool query uses through printf('%.15g'): -1.25e10 prints as
      // -12500000000, and 0.5 as 0.5.
      std::snprintf(buffer, sizeof buffer, "%.15g", v->GetReal());
      return buffer;
    case kelp::VK_BLOB: {
      const auto* b = static_cast<const kelp::VBlobWithPtr*>(v);
      return Hex(b->GetDataPtr(), b->GetSize());
    }
    case kelp::VK_TIME: {
      kelp::sLONG y, mo, d, h, mi, s, ms;
      static_cast<const kelp::VTime*>(v)->GetUTCTime(y, mo, d, h, mi, s, ms);
      // The precision follows the content: milliseconds add ".mmm", any time of day gives seconds,
      // and a midnight value prints as a date only. For example 2021-03-04 05:06:07.891 gives ms
      // 891 and prints all three parts.
      if (ms)
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
      else if (h || mi || s)
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
      else
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", y, mo, d);
      return buffer;
    }
    case kelp::VK_DURATION: {
      // Milliseconds are divided down to whole seconds and printed as hours, minutes and seconds,
      // with the hours not wrapped at 24: 3725 seconds give 01:02:05.
      const auto ms = static_cast<const kelp::VDuration*>(v)->ConvertToMilliseconds() / 1000;
      std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", (long long)(ms / 3600), (long long)(ms % 3600 / 60),
                    (long long)(ms % 60));
      return buffer;
    }
    // Any other kind prints through its own string conversion.
    default: {
      VString s;
      v->GetString(s);
      return s.ToUTF8();
    }
  }
}

// Reads the whole result: one text per value, "|" between columns, one line per row.
std::string ReadAll(VODBCRecordSet* rs, int columns, bool asPicture = false) {
  std::string out;
  for (;;) {
    // MoveNext comes before each row, the first one included, and the end shows only after a move;
    // a failing move is reported and the loop still ends at the end of the result.
    EXPECT_EQ(rs->MoveNext(), 0);
    if (rs->IsEOF()) break;
    for (int c = 1; c <= columns; ++c) {
      // Columns are numbered from 1; a null value prints as nothing, which matches what sqlite3
      // prints for NULL.
      std::unique_ptr<kelp::VValueSingle> v(rs->CreateVValue(int16_t(c), asPicture));
      if (c > 1) out += "|";
      out += v ? Text(v.get()) : "";
    }
    out += "\n";
  }
  return out;
}

// ------------------------------------------------------------------------------------------------
// Buffers and conversions (no driver)

TEST(ODBCBuffers, SettersCutAndReadersNeverReadPastTheElement) {
  // The buffer is declared for 5 characters and a single row.
  VODBCVariant text(odbc::kC_CHAR, 5, 1);
  ASSERT_EQ(text.AllocateBuffer(), 0);
  // The element holds 6 bytes: the declared 5 plus one.
  EXPECT_EQ(text.GetElementSize(), 6);
  // A 10-byte text is cut to the element, and the indicator gives the 6 bytes that were kept.
  EXPECT_EQ(text.Set("0123456789", 10, 1, false), 0);
  EXPECT_EQ(text.GetIndicator(1), 6);
  EXPECT_EQ(std::string(text.GetElement(1), 6), "012345");
  // Row 2 lies past the count of 1, so the setter refuses it and returns 1.
  EXPECT_EQ(text.Set("x", 1, 2, false), 1);  // past the count
  // The cases pin which words read as true: "True" and "1" do, and "yes" and "false" do not.
  for (auto [word, truth] : {std::pair{"True", true}, std::pair{"yes", false}, std::pair{"1", true},
                             std::pair{"false", false}}) {
    text.Set(word, int64_t(std::strlen(word)), 1, false);
    EXPECT_EQ(text.AsBool(1), truth) << word;
  }
  text.Set("12.75abc", 8, 1, true);
  // The number is read from the front and stops at the first character that cannot belong to it;
  // AsLong drops the fraction, so 12.75 gives 12.
  EXPECT_EQ(text.AsDouble(1), 12.75);
  EXPECT_EQ(text.AsLong(1), 12);

  // A 4-byte element read as every width: converted, never 8 bytes read (the sanitizer watches).
  VODBCVariant four(odbc::kC_SLONG, 0, 1);
  ASSERT_EQ(four.AllocateBuffer(), 0);
  const int32_t v = -42;
  std::memcpy(four.GetElement(1), &v, 4);
  // The value was copied in by hand, bypassing Set, so the indicator has to be filled in by hand
  // too.
  four.GetIndicators()[0] = 4;
  EXPECT_EQ(four.AsDouble(1), -42.0);
  EXPECT_EQ(four.AsBigint(1), -42);
  EXPECT_EQ(four.AsShort(1), -42);
  four.GetIndicators()[0] = odbc::kNullData;
  // A null indicator reads as zero whatever the stored bytes.
  EXPECT_EQ(four.AsLong(1), 0);

  // Dates: the null date stays null; a date with a zero month or day becomes the null date.
  VODBCVariant date(odbc::kC_DATE, 0, 1);
  ASSERT_EQ(date.AllocateBuffer(), 0);
  for (auto [in, out] : {std::pair{DATE_STRUCT{2020, 12, 0}, DATE_STRUCT{0, 0, 0}},
                         std::pair{DATE_STRUCT{0, 0, 0}, DATE_STRUCT{0, 0, 0}},
                         std::pair{DATE_STRUCT{2024, 2, 29}, DATE_STRUCT{2024, 2, 29}}}) {
    // Each pair gives the date written and the date expected back: a day of 0 turns the whole date
    // into 0-0-0, while a real leap day is kept.
    EXPECT_EQ(date.Set(in, 1), 0);
    const DATE_STRUCT got = date.AsDate(1);
    EXPECT_EQ(got.year, out.year);
    EXPECT_EQ(got.month, out.month);
    EXPECT_EQ(got.day, out.day);
  }
  // A time cannot be stored in a date buffer, so the setter returns 1.
  EXPECT_EQ(date.Set(TIME_STRUCT{1, 2, 5}, 1), 1);  // not a time buffer
}

TEST(ODBCBuffers, TypeTablesAndValuesBackIntoCells) {
  struct Case {
    uint8_t kind;
    int16_t sqlType, cType;
    int32_t precision;
  } cases[] = {
      {kCV_Real, odbc::kSQL_DOUBLE, odbc::kC_DOUBLE, 7},          {kCV_Integer, odbc::kSQL_SMALLINT, odbc::kC_SSHORT, 6},
      {kCV_Longint, odbc::kSQL_INTEGER, odbc::kC_SLONG, 11},     {kCV_Long8, odbc::kSQL_BIGINT, odbc::kC_SBIGINT, 20},
      {kCV_Boolean, odbc::kSQL_BIT, odbc::kC_BIT, 1},            {kCV_Date, odbc::kSQL_DATE, odbc::kC_DATE, 10},
      {kCV_Time, odbc::kSQL_TIME, odbc::kC_TYPE_TIME, 11},       {kCV_Blob, odbc::kSQL_BINARY, odbc::kC_BINARY, 32700},
      {kCV_Picture, odbc::kSQL_BINARY, odbc::kC_BINARY, 255},    {kCV_TextArray, odbc::kSQL_CHAR, odbc::kC_CHAR, 255},
      {kCV_TimeArray, odbc::kSQL_CHAR, odbc::kC_TYPE_TIME, 255}, {kCV_Text, odbc::kSQL_CHAR, odbc::kC_CHAR, 255},
  };
  // For each kind: its SQL type, its C type and the precision used as the column size. Arrays map
  // to their element type, so a time array binds as a time.
  for (const Case& k : cases) {
    EXPECT_EQ(ODBCToolBox::QsevenToSQL(false, k.kind), k.sqlType) << int(k.kind);
    EXPECT_EQ(ODBCToolBox::QsevenToCType(false, k.kind), k.cType) << int(k.kind);
    EXPECT_EQ(ODBCToolBox::GetPrecision(k.sqlType, k.kind), k.precision) << int(k.kind);
  }
  // The wide flag moves text kinds to the wide SQL and C types.
  EXPECT_EQ(ODBCToolBox::QsevenToSQL(true, kCV_Text), odbc::kSQL_WCHAR);
  EXPECT_EQ(ODBCToolBox::QsevenToCType(true, kCV_Unicode), odbc::kC_WCHAR);
  EXPECT_EQ(ODBCToolBox::GetPrecision(odbc::kSQL_LONGVARCHAR, kCV_Text), 32760);

  // A character buffer read into cells of several kinds.
  VODBCConnection connection;
  VODBCRecordSet rs(&connection);
  VODBCDatablock block(&rs, 1, odbc::kC_CHAR, odbc::kSQL_CHAR, 64, 1);
  ASSERT_EQ(block.GetBuffer()->AllocateBuffer(), 0);
  // "12.5" is read into each kind: the real keeps 12.5, the longint is truncated to 12, the
  // boolean reads 1, and both the text and the undefined cell keep the characters.
  block.GetBuffer()->Set("12.5", 4, 1, false);
  auto real = Cell::Of(kCV_Real), longint = Cell::Of(kCV_Longint), boolean = Cell::Of(kCV_Boolean),
       text = Cell::Of(kCV_Text), undefined = std::make_unique<Cell>();
  for (Cell* c : {real.get(), longint.get(), boolean.get(), text.get(), undefined.get()})
    EXPECT_EQ(ODBCToolBox::ColumnToCV(&block, &c->cv), 0);
  EXPECT_EQ(CVGet<double>(real->cv, kCVOff_Payload), 12.5);
  EXPECT_EQ(CVGet<int32_t>(longint->cv, kCVOff_Payload), 12);
  EXPECT_EQ(CVGet<uint8_t>(boolean->cv, kCVOff_Payload), 1);
  VString s;
  EXPECT_TRUE(CVToString(text->cv, s));
  EXPECT_EQ(s.ToUTF8(), "12.5");
  EXPECT_TRUE(CVToString(undefined->cv, s));
  EXPECT_EQ(s.ToUTF8(), "12.5");

  // A long text is not cut on its way into a Unicode text or an undefined variable; a legacy text
  // record keeps its own limit of 32,000 bytes.
  const std::string longText(40000, 'q');
  VODBCDatablock big(&rs, 2, odbc::kC_CHAR, odbc::kSQL_LONGVARCHAR, 40000, 1);
  ASSERT_EQ(big.GetBuffer()->AllocateBuffer(), 0);
  big.GetBuffer()->Set(longText.data(), int64_t(longText.size()), 1, false);
  // Unicode and undefined targets keep all 40,000 characters, while a text target stops at
  // kMaxTextRecordLength.
  for (auto [kind, length] : {std::pair{kCV_Unicode, 40000}, std::pair{kCV_Undefined, 40000},
                               std::pair{kCV_Text, int(kMaxTextRecordLength)}}) {
    auto target = Cell::Of(kind);
    EXPECT_EQ(ODBCToolBox::ColumnToCV(&big, &target->cv), 0);
    EXPECT_TRUE(CVToString(target->cv, s));
    EXPECT_EQ(s.GetLength(), length) << int(kind);
  }
}

// ------------------------------------------------------------------------------------------------
// Connections

TEST_F(ODBC, ConnectsToTheDataSourceAndRefusesUnknownOnes) {
  VODBCConnection c;
  Connect(c);
  EXPECT_TRUE(c.IsConnected());
  VString s;
  // The connection string is built from the data source name and the user alone, and the password
  // is left out.
  c.GetConnStr(s);
  EXPECT_EQ(s.ToUTF8(), "DSN=Q7Test;UID=alice");
  c.GetDSNName(s);
  EXPECT_EQ(s.ToUTF8(), "Q7Test");
  c.Disconnect();
  EXPECT_FALSE(c.IsConnected());
  c.GetConnStr(s);
  // After Disconnect both parts are empty but the keys remain.
  EXPECT_EQ(s.ToUTF8(), "DSN=;UID=");

  // Cleared so that only the failed connection's errors are checked.
  fErrors.GetContext().Clear();
  VODBCConnection unknown;
  // A name without the "ODBC:" prefix that matches no data source: Connect returns -1 and the
  // connection has no record set.
  EXPECT_EQ(unknown.Connect(VString("NoSuchSource"), VString("u"), VString("p")), -1);
  EXPECT_FALSE(unknown.IsConnected());
  EXPECT_EQ(unknown.GetRecordSet(), nullptr);
  ASSERT_FALSE(fErrors.GetContext().IsEmpty());
  EXPECT_EQ(kelp::ComponentOfError(fErrors.GetContext().GetErrors()[0]->GetError()), kCOMPONENT_Q7RT);
  // Either wording is accepted, because the text comes from the driver manager's own message.
  EXPECT_TRUE(AnyContains(Errors(fErrors.GetContext()), "NoSuchSource") ||
              AnyContains(Errors(fErrors.GetContext()), "not found"))
      << Join(Errors(fErrors.GetContext()));
}

TEST_F(ODBC, WideCharactersAreUsedOnlyWhenTheyReadBackIntact) {
  // This driver was built for 2-byte wide characters: the probe finds them broken, and texts travel
  // as UTF-8 even when the connection asks for UTF-32.
  VODBCConnection narrow;
  Connect(narrow);
  EXPECT_FALSE(narrow.WideProbePassed());
  // The probe failed, so asking for UTF-32 leaves the connection on UTF-8.
  narrow.SetCharset(kelp::CharSet::UTF32LE);
  EXPECT_FALSE(narrow.UsesWideCharacters());
  ASSERT_TRUE(Exec(narrow, "DROP TABLE IF EXISTS w"));
  ASSERT_TRUE(Exec(narrow, "CREATE TABLE w(t VARCHAR(20))"));
  // The literal holds UTF-8 bytes; reading back the same bytes proves they travelled narrow
  // without change.
  ASSERT_TRUE(Exec(narrow, "INSERT INTO w VALUES('w\xC3\xB6rld \xE2\x82\xAC')"));
  VODBCRecordSet* rs = narrow.GetRecordSet();
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("SELECT t FROM w")), 0);
  ASSERT_EQ(rs->Execute(), 0);
  EXPECT_EQ(ReadAll(rs, 1), "w\xC3\xB6rld \xE2\x82\xAC\n");

  // A driver that answers UTF-32 correctly gets the wide path.
  const odbc::DriverManager* driver = Double();
  gDouble.GetData = WideGetData;
  // The first argument is login options (none here); the second is the function table the
  // connection calls instead of the real driver manager.
  VODBCConnection wide(nullptr, driver);
  Connect(wide);
  EXPECT_TRUE(wide.WideProbePassed());
  EXPECT_FALSE(wide.UsesWideCharacters());  // UTF-8 until the connection is set to UTF-32
  wide.SetCharset(kelp::CharSet::UTF32LE);
  EXPECT_TRUE(wide.UsesWideCharacters());
  rs = wide.GetRecordSet();
  // This connection's record set is new, so it has nothing to close first.
  ASSERT_EQ(rs->PrepareSQL(VString("SELECT t FROM w WHERE t LIKE 'w%'")), 0);
  ASSERT_EQ(rs->Execute(), 0);
  EXPECT_EQ(ReadAll(rs, 1), "w\xC3\xB6rld \xE2\x82\xAC\n");
}

// ------------------------------------------------------------------------------------------------
// Column values

TEST_F(ODBC, ColumnTypesReadAsTheSqliteToolReadsThem) {
  VODBCConnection c;
  Connect(c);
  ASSERT_TRUE(Exec(c, "DROP TABLE IF EXISTS kinds"));
  ASSERT_TRUE(Exec(c,
                   "CREATE TABLE kinds(i INTEGER, s SMALLINT, b BIGINT, r REAL, d DOUBLE, n NUMERIC(10,2), "
                   "v VARCHAR(40), x TEXT, bl BLOB, dt DATE, tm TIME, ts TIMESTAMP, ti TINYINT, odd FOOBAR)"));
  // The first row holds extremes and mixed content: the smallest 32-bit and 16-bit values,
  // non-ASCII text, a real newline inside a text and a three-byte BLOB.
  ASSERT_TRUE(Exec(c,
                   "INSERT INTO kinds VALUES(-2147483648, -32768, 123456789, 0.5, -1.25e10, 12.5, 'na\xC3\xAFve', "
                   "'line1\nline2', x'00FF10', '2021-03-04', '05:06:07', '2021-03-04 05:06:07.891', 7, 'strange')"));
  // The second row holds zeros and empty values; the empty BLOB prints as an empty hex string on
  // both sides.
  ASSERT_TRUE(Exec(c, "INSERT INTO kinds VALUES(0, 0, 0, 0, 0, 0, '', '', x'', '1999-12-31', '23:59:59', "
                      "'1999-12-31 23:59:59', 0, '')"));
  VODBCRecordSet* rs = c.GetRecordSet();
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("SELECT i, s, b, r, d, n, v, x, bl, dt, tm, ts, ti, odd FROM kinds ORDER BY rowid")),
            0);
  ASSERT_EQ(rs->Execute(), 0);
  const std::string ours = ReadAll(rs, 14);
  // The tool query formats each value the way Text does. Reals go through %.15g and BLOBs through
  // hex(). A timestamp keeps its first 19 characters plus, when it is longer, a point and three
  // digits padded with zeros: '2021-03-04 05:06:07.891' gives '.891', and '1999-12-31 23:59:59'
  // gets no suffix.
  const std::string tool = Sqlite(
      "SELECT i, s, b, printf('%.15g', r), printf('%.15g', d), printf('%.15g', n), v, x, hex(bl), dt, tm, "
      "substr(ts, 1, 19) || CASE WHEN length(ts) > 19 THEN substr(ts || '000', 20, 4) ELSE '' END, ti, odd "
      "FROM kinds ORDER BY rowid");
  EXPECT_EQ(ours, tool);
}

TEST_F(ODBC, NullsReadTheSameOnEveryRow) {
  VODBCConnection c;
  Connect(c);
  ASSERT_TRUE(Exec(c, "DROP TABLE IF EXISTS nulls"));
  ASSERT_TRUE(Exec(c, "CREATE TABLE nulls(v VARCHAR(10), b BLOB, n NUMERIC(5,1))"));
  ASSERT_TRUE(Exec(c, "INSERT INTO nulls VALUES(NULL, NULL, NULL)"));
  ASSERT_TRUE(Exec(c, "INSERT INTO nulls VALUES(NULL, NULL, NULL)"));
  VODBCRecordSet* rs = c.GetRecordSet();
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("SELECT v, b, n FROM nulls")), 0);
  ASSERT_EQ(rs->Execute(), 0);
  // The same check on both rows shows that a null read once does not change how the next row's
  // null is read.
  for (int row = 0; row < 2; ++row) {
    ASSERT_EQ(rs->MoveNext(), 0);
    ASSERT_FALSE(rs->IsEOF());
    std::unique_ptr<kelp::VValueSingle> v(rs->CreateVValue(1, false)), b(rs->CreateVValue(2, false)),
        n(rs->CreateVValue(3, false));
    // Null text and BLOB columns give no value at all.
    EXPECT_EQ(v, nullptr) << "row " << row;
    EXPECT_EQ(b, nullptr) << "row " << row;
    // A null NUMERIC column gives a real 0 instead of no value.
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->GetReal(), 0);
  }
}

TEST_F(ODBC, AnUpdateGivesOneRowWithTheAffectedRowCount) {
  VODBCConnection c;
  Connect(c);
  ASSERT_TRUE(Exec(c, "DROP TABLE IF EXISTS counted"));
  ASSERT_TRUE(Exec(c, "CREATE TABLE counted(a INTEGER)"));
  ASSERT_TRUE(Exec(c, "INSERT INTO counted VALUES(1),(2),(3)"));
  for (auto [sql, rows] : {std::pair{"UPDATE counted SET a = a + 1 WHERE a >= 2", 2},
                           std::pair{"UPDATE counted SET a = 0 WHERE a > 100", 0}}) {
    VODBCRecordSet* rs = c.GetRecordSet();
    rs->Close();
    ASSERT_EQ(rs->PrepareSQL(VString(sql)), 0);
    ASSERT_EQ(rs->Execute(), 0);
    // An update has no result columns, yet the record set answers one row with the affected count
    // in column 1, followed by the end.
    EXPECT_FALSE(rs->HasResultColumns());
    ASSERT_EQ(rs->MoveNext(), 0);
    ASSERT_FALSE(rs->IsEOF());
    std::unique_ptr<kelp::VValueSingle> v(rs->CreateVValue(1, false));
    ASSERT_NE(v, nullptr);
    // The count follows what the statement changed: 2 rows for a >= 2 on the values 1, 2 and 3,
    // and 0 when nothing matches, which still gives a row.
    EXPECT_EQ(v->GetLong(), rows) << sql;
    ASSERT_EQ(rs->MoveNext(), 0);
    EXPECT_TRUE(rs->IsEOF());
  }
  VODBCRecordSet* rs = c.GetRecordSet();
  rs->Close();
  // After Close there is no statement to run, and Execute returns 1.
  EXPECT_EQ(rs->Execute(), 1);  // nothing prepared
}

// ------------------------------------------------------------------------------------------------
// Parameters

TEST_F(ODBC, ParametersOfEveryKindGoInAndComeBack) {
  VODBCConnection c;
  Connect(c);
  ASSERT_TRUE(Exec(c, "DROP TABLE IF EXISTS params"));
  ASSERT_TRUE(Exec(c,
                   "CREATE TABLE params(r DOUBLE, i SMALLINT, l INTEGER, l8 BIGINT, b BIT, d DATE, t TIME, "
                   "s VARCHAR(40), bl BLOB, p BLOB, tx TEXT)"));
  std::vector<std::unique_ptr<Cell>> cells;
  // One cell per parameter, in the order of the table's columns.
  cells.push_back(Cell::From(kelp::VReal(-3.75)));
  cells.push_back(Cell::Of(kCV_Integer));
  CVSet<int16_t>(cells.back()->cv, kCVOff_Payload, -1234);
  cells.push_back(Cell::Of(kCV_Longint));
  CVSet<int32_t>(cells.back()->cv, kCVOff_Payload, 2000000000);
  cells.push_back(Cell::Of(kCV_Long8));
  CVSet<int64_t>(cells.back()->cv, kCVOff_Payload, 9000000000000LL);
  cells.push_back(Cell::Of(kCV_Boolean));
  CVSet<uint8_t>(cells.back()->cv, kCVOff_Payload, 1);
  cells.push_back(Cell::Of(kCV_Date));
  // The date structure here is given as day, month and year, so this is 2024-02-29.
  CVSet<datum>(cells.back()->cv, kCVOff_Payload, datum{29, 2, 2024});
  cells.push_back(Cell::Of(kCV_Time));
  // The time is stored as seconds since midnight: 3725 seconds is 01:02:05.
  CVSet<int32_t>(cells.back()->cv, kCVOff_Payload, 3725);
  // SQL syntax inside a parameter is only data; the check below finds it stored exactly as given.
  cells.push_back(Cell::From(kelp::VStringValue(VString("'; DROP TABLE params; --"))));
  const unsigned char bytes[] = {0, 1, 2, 0xFE, 0xFF};
  cells.push_back(Cell::From(kelp::VBlobWithPtr(bytes, sizeof bytes)));
  // Twelve bytes held as a picture, stored as a BLOB and compared through hex().
  cells.push_back(Cell::From(kelp::VPicture(std::string_view("\x89PNG\r\n\x1a\nrest", 12))));
  cells.push_back(Cell::Of(kCV_Text));
  {
    // The text cell gets its content by copying a Unicode string cell into it with type
    // adjustment; the temporary cell is released at the end of the block.
    Cell text;
    VStringToCV(VString("caf\xC3\xA9"), text.cv);
    copycv_adjustetype(text.cv, cells.back()->cv, true, true);
  }

  VODBCRecordSet* rs = c.GetRecordSet();
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("INSERT INTO params VALUES(?,?,?,?,?,?,?,?,?,?,?)")), 0);
  for (size_t n = 0; n < cells.size(); ++n) {
    ChampVar& cv = cells[n]->cv;
    // The bound types follow whether the connection uses wide characters.
    const bool wide = c.UsesWideCharacters();
    const int16_t sqlType = ODBCToolBox::QsevenToSQL(wide, cv.kind);
    const int16_t cType = ODBCToolBox::QsevenToCType(wide, cv.kind);
    // BLOBs and pictures are bound with a size of 64, and every other kind with the precision from
    // the table.
    const int32_t size = cv.kind == kCV_Blob || cv.kind == kCV_Picture ? 64 : ODBCToolBox::GetPrecision(sqlType, cv.kind);
    ASSERT_EQ(rs->BindParam(int16_t(n + 1), odbc::kParamInput, cType, sqlType, size, 0, eBindOrdinary), 0)
        << "parameter " << n + 1 << Join(Errors(fErrors.GetContext()));
    // Copies the cell into row 1 of the parameter's buffer.
    ASSERT_EQ(ODBCToolBox::CVToColumn(rs->GetParam(int16_t(n + 1)), &cv, 1), 0) << "parameter " << n + 1;
  }
  EXPECT_EQ(rs->GetBoundParameterCount(), int16_t(cells.size()));
  ASSERT_EQ(rs->Execute(), 0) << Join(Errors(fErrors.GetContext()));

  // Checked through the sqlite3 tool, so the values are read without this code: the bit is stored
  // as 1, and the date and time as text.
  EXPECT_EQ(Sqlite("SELECT r, i, l, l8, b, d, t, s, hex(bl), hex(p), tx FROM params"),
            "-3.75|-1234|2000000000|9000000000000|1|2024-02-29|01:02:05|'; DROP TABLE params; --|0001"
            "02FEFF|89504E470D0A1A0A72657374|caf\xC3\xA9\n");

  // And back through the buffers into cells of each kind.
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("SELECT r, i, l, b, d, t, s, bl FROM params")), 0);
  ASSERT_EQ(rs->Execute(), 0);
  ASSERT_EQ(rs->MoveNext(), 0);
  // Only the date and time columns are checked, through the same formatting as the tool.
  std::unique_ptr<kelp::VValueSingle> d(rs->CreateVValue(5, false)), t(rs->CreateVValue(6, false));
  EXPECT_EQ(Text(d.get()), "2024-02-29");
  EXPECT_EQ(Text(t.get()), "01:02:05");
}

TEST_F(ODBC, BindingRefusalsAreReported) {
  VODBCConnection c;
  Connect(c);
  ASSERT_TRUE(Exec(c, "DROP TABLE IF EXISTS strict"));
  ASSERT_TRUE(Exec(c, "CREATE TABLE strict(a INTEGER NOT NULL UNIQUE)"));
  VODBCRecordSet* rs = c.GetRecordSet();
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("INSERT INTO strict VALUES(?)")), 0);
  // Too few: only a parameter the statement does not have (this driver takes its number) is bound,
  // and the statement is refused with the driver's reason.
  ASSERT_EQ(rs->BindParam(2, odbc::kParamInput, odbc::kC_SLONG, odbc::kSQL_INTEGER, 11, 0, eBindOrdinary), 0);
  fErrors.GetContext().Clear();
  // The driver refuses the statement with unbound parameters, and Execute returns 1.
  EXPECT_EQ(rs->Execute(), 1);
  EXPECT_TRUE(AnyContains(Errors(fErrors.GetContext()), "unbound parameters")) << Join(Errors(fErrors.GetContext()));
  // A value that breaks a constraint.
  auto none = Cell::Of(kCV_Longint);
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("INSERT INTO strict VALUES(?)")), 0);
  ASSERT_EQ(rs->BindParam(1, odbc::kParamInput, odbc::kC_SLONG, odbc::kSQL_INTEGER, 11, 0, eBindOrdinary), 0);
  ASSERT_EQ(ODBCToolBox::CVToColumn(rs->GetParam(1), &none->cv, 1), 0);
  // The indicator is overwritten after the copy, so the parameter goes to the driver as NULL and
  // breaks the NOT NULL constraint.
  rs->GetParam(1)->GetBuffer()->GetIndicators()[0] = odbc::kNullData;
  fErrors.GetContext().Clear();
  EXPECT_EQ(rs->Execute(), 1);
  EXPECT_TRUE(AnyContains(Errors(fErrors.GetContext()), "NOT NULL")) << Join(Errors(fErrors.GetContext()));
  // Neither refused statement stored a row.
  EXPECT_EQ(Sqlite("SELECT count(*) FROM strict"), "0\n");
}

TEST_F(ODBC, LongValuesAreSentInPiecesAndReadBackWhole) {
  const odbc::DriverManager* driver = Double();
  // Pieces are recorded on the way in, and the totals are hidden on the way back out.
  gDouble.PutData = RecordingPutData;
  gDouble.GetData = NoTotalGetData;
  VODBCConnection c(nullptr, driver);
  Connect(c);
  ASSERT_TRUE(Exec(c, "DROP TABLE IF EXISTS big"));
  ASSERT_TRUE(Exec(c, "CREATE TABLE big(t TEXT, b BLOB)"));

  // A fixed seed gives the same text and BLOB on every run.
  std::mt19937 random(7);
  std::string text(5 * 1024 * 1024, 'x');
  for (auto& ch : text) ch = char('a' + random() % 26);
  // Two bytes are replaced by one two-byte character, so the length in bytes stays the same while
  // the character count drops by one.
  text.replace(1000, 2, "\xC3\xA9");  // a two-byte character inside
  std::string blob(20 * 1024 * 1024, '\0');
  for (auto& ch : blob) ch = char(random());

  auto textCell = std::make_unique<Cell>();
  {
    VString s;
    s.FromBytes(text.data(), text.size(), kelp::CharSet::UTF8);
    effcv(textCell->cv);
    VStringToCV(s, textCell->cv);
  }
  auto blobCell = Cell::From(kelp::VBlobWithPtr(blob.data(), blob.size()));

  VODBCRecordSet* rs = c.GetRecordSet();
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("INSERT INTO big VALUES(?, ?)")), 0);
  // Parameters declared with the values' lengths are sent at execution; their unbound buffers take
  // the values whole.
  for (int16_t n : {1, 2}) {
    ChampVar& cv = n == 1 ? textCell->cv : blobCell->cv;
    const int32_t length = int32_t(n == 1 ? text.size() : blob.size());
    // Bound for sending at execution, with the value's whole length as the column size; the
    // parameter then reports itself as not bound, and its buffer takes the whole value.
    ASSERT_EQ(rs->BindParam(n, odbc::kParamInput, ODBCToolBox::QsevenToCType(false, cv.kind),
                            ODBCToolBox::QsevenToSQL(false, cv.kind), length, 0, eBindAtExecution),
              0)
        << Join(Errors(fErrors.GetContext()));
    VODBCParameter* p = rs->GetParam(n);
    EXPECT_FALSE(p->IsBound());
    ASSERT_EQ(ODBCToolBox::CVToColumn(p, &cv, 1), 0);
  }
  gPieces.clear();
  ASSERT_EQ(rs->Execute(), 0) << Join(Errors(fErrors.GetContext()));
  // The text first: remainder then full pieces; then the BLOB likewise.
  const int64_t textPieces = (int64_t(text.size()) + kODBCPieceSize - 1) / kODBCPieceSize;
  ASSERT_EQ(int64_t(gPieces.size()), textPieces + (int64_t(blob.size()) + kODBCPieceSize - 1) / kODBCPieceSize);
  EXPECT_EQ(gPieces[0], odbc::Len(text.size() % kODBCPieceSize));
  EXPECT_EQ(gPieces[1], kODBCPieceSize);
  EXPECT_EQ(gPieces[size_t(textPieces)], odbc::Len(blob.size() % kODBCPieceSize));
  // The cast to BLOB makes length() count bytes, not characters.
  EXPECT_EQ(Sqlite("SELECT length(CAST(t AS BLOB)), length(b) FROM big"),
            std::to_string(text.size()) + "|" + std::to_string(blob.size()) + "\n");

  // Read back with a driver that never tells the total.
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("SELECT t, b FROM big")), 0);
  ASSERT_EQ(rs->Execute(), 0);
  ASSERT_EQ(rs->MoveNext(), 0);
  std::unique_ptr<kelp::VValueSingle> t(rs->CreateVValue(1, false)), b(rs->CreateVValue(2, false));
  ASSERT_NE(t, nullptr);
  ASSERT_NE(b, nullptr);
  // Compared through EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(static_cast<kelp::VStringValue*>(t.get())->Get().ToUTF8() == text);
  const auto* readBlob = static_cast<kelp::VBlobWithPtr*>(b.get());
  ASSERT_EQ(readBlob->GetSize(), blob.size());
  EXPECT_EQ(std::memcmp(readBlob->GetDataPtr(), blob.data(), blob.size()), 0);
  // After reading large values the record set's data buffer is back to at most 2063 bytes.
  EXPECT_LE(rs->GetDataBufferLength(), 2063);  // a large value does not keep its memory
}

// ------------------------------------------------------------------------------------------------
// Errors

TEST_F(ODBC, DriverFailuresBecomeLanguageErrorsWithTheDriversMessage) {
  VODBCConnection c;
  Connect(c);
  ASSERT_TRUE(Exec(c, "DROP TABLE IF EXISTS uniq"));
  ASSERT_TRUE(Exec(c, "CREATE TABLE uniq(a INTEGER UNIQUE)"));
  ASSERT_TRUE(Exec(c, "INSERT INTO uniq VALUES(1)"));
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELEC * FROM uniq", "syntax error"},
      {"INSERT INTO uniq VALUES(1)", "UNIQUE constraint failed"},
      {"SELECT * FROM no_such_table", "no such table"},
  };
  for (const Case& k : cases) {
    fErrors.GetContext().Clear();
    // Each statement has to fail, leave at least one error, and contain the driver's own reason.
    EXPECT_FALSE(Exec(c, k.sql)) << k.sql;
    const auto texts = Errors(fErrors.GetContext());
    ASSERT_FALSE(texts.empty()) << k.sql;
    EXPECT_TRUE(AnyContains(texts, k.message)) << k.sql << ":\n" << Join(texts);
    // Every error belongs to the runtime component and carries a 5-character SQL state as its
    // action description.
    for (const auto& e : fErrors.GetContext().GetErrors()) {
      EXPECT_EQ(kelp::ComponentOfError(e->GetError()), kCOMPONENT_Q7RT);
      EXPECT_EQ(e->GetParameter(kelp::kErrorActionDescriptionKey).GetLength(), 5);  // the SQL state
    }
    EXPECT_FALSE(AnyContains(texts, "[SQLite]")) << "driver prefixes are removed";
    // After a failure the connection's error state reads -1.
    EXPECT_EQ(c.GetErrorState(), -1);
  }
  // The refused duplicate left the table with its single row.
  EXPECT_EQ(Sqlite("SELECT count(*) FROM uniq"), "1\n");
}

// Three scripted diagnostic records numbered from 1, and no data after them. The message is cut to
// the capacity while the length reports the full text, as a driver does.
odbc::Return ScriptedDiagRec(int16_t, odbc::Handle, int16_t record, char* state, int32_t* native, char* message,
                             int16_t capacity, int16_t* length) {
  static const struct {
    const char* state;
    int32_t native;
    const char* message;
  } records[] = {{"00000", 0, "[V][D]nothing"}, {"42S02", 208, "[Vendor][Driver]Table not found"},
                 {"01004", 1, "[V]cut."}};
  if (record > 3) return odbc::kNoData;
  // Records are numbered from 1, so record 1 is the first entry.
  const auto& r = records[record - 1];
  std::strcpy(state, r.state);
  *native = r.native;
  std::snprintf(message, size_t(capacity), "%s", r.message);
  *length = int16_t(std::strlen(r.message));
  return odbc::kSuccess;
}

TEST_F(ODBC, DiagnosticsLoseTheirPrefixesNotTheirLastCharacter) {
  const odbc::DriverManager* driver = Double();
  gDouble.GetDiagRec = ScriptedDiagRec;
  VODBCConnection c(nullptr, driver);
  // Init is enough to have a connection handle to read diagnostics from; no data source is
  // involved.
  ASSERT_EQ(c.Init(), 0);
  fErrors.GetContext().Clear();
  // Of the three records only two become errors: the one with state 00000 is left out. The
  // bracketed prefixes are removed, and the native code 208 becomes the error number.
  EXPECT_EQ(c._EnstackODBC(c.GetConnectionHandle(), odbc::kHandleDbc), -1);  // the first kept record is an error
  const auto& errors = fErrors.GetContext().GetErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(ErrorQ7Number(errors[0]->GetError()), 208);
  EXPECT_EQ(errors[0]->GetParameter(kelp::kErrorActionDescriptionKey).ToUTF8(), "42S02");
  EXPECT_EQ(static_cast<VErrorQ7_generic*>(errors[0].Get())->GetDetail().ToUTF8(), "Table not found");
  // A message ending in a period keeps it; only the prefixes are removed.
  EXPECT_EQ(static_cast<VErrorQ7_generic*>(errors[1].Get())->GetDetail().ToUTF8(), "cut.");
  int32_t native = 0;
  VString state, message;
  // GetLastError gives the first record untouched, prefixes included.
  EXPECT_TRUE(c.GetLastError(native, state, message));
  EXPECT_EQ(state.ToUTF8(), "00000");
  EXPECT_EQ(message.ToUTF8(), "[V][D]nothing");
}

TEST_F(ODBC, ADriverStillExecutingIsRetriedUntilTheConnectionTimeOut) {
  const odbc::DriverManager* driver = Double();
  gDouble.Execute = ForeverExecute;
  ODBCLoginOptions options{{5, VString("1")}};
  VODBCConnection c(&options, driver);
  Connect(c);
  VODBCRecordSet* rs = c.GetRecordSet();
  ASSERT_EQ(rs->PrepareSQL(VString("SELECT 1")), 0);
  gExecuteCalls = 0;
  fErrors.GetContext().Clear();
  // ForeverExecute never finishes: Execute returns 1 after more than two attempts and reports a
  // time-out.
  EXPECT_EQ(rs->Execute(), 1);
  EXPECT_GT(gExecuteCalls, 2);
  EXPECT_TRUE(AnyContains(Errors(fErrors.GetContext()), "time-out")) << Join(Errors(fErrors.GetContext()));
}

TEST_F(ODBC, ChunkSizeFollowsThePacketSize) {
  const odbc::DriverManager* driver = Double();
  gDouble.GetConnectAttr = PacketGetConnectAttr;
  VODBCConnection c(nullptr, driver);
  Connect(c);
  // Each pair gives a packet size and the chunk size it should produce. A small packet gives 1032,
  // 65536 is kept as is, a very large one is held at 1,048,576, and a refused attribute (0) gives
  // 131,072.
  for (auto [packet, chunk] : {std::pair{512, 1032}, std::pair{65536, 65536}, std::pair{4000000, 1048576},
                               std::pair{0, 131072}}) {
    gPacketSize = packet;
    // The chunk size follows gPacketSize as it changes between rounds on the same connection, so
    // it is worked out again for each statement.
    VODBCRecordSet* rs = c.GetRecordSet();
    rs->Close();
    ASSERT_EQ(rs->PrepareSQL(VString("SELECT 1")), 0);
    ASSERT_EQ(rs->Execute(), 0);
    ASSERT_EQ(rs->MoveNext(), 0);
    EXPECT_EQ(rs->GetChunkSize(), chunk) << packet;
  }
}

TEST_F(ODBC, AFetchStoppedByTheUserEndsTheResultWithError9919) {
  VODBCConnection c;
  Connect(c);
  VODBCRecordSet* rs = c.GetRecordSet();
  rs->Close();
  ASSERT_EQ(rs->PrepareSQL(VString("SELECT 1 UNION ALL SELECT 2")), 0);
  ASSERT_EQ(rs->Execute(), 0);
  ASSERT_NE(rs->GetProgress(), nullptr);
  // Stopped after Execute and before the first fetch.
  rs->GetProgress()->Stop();
  fErrors.GetContext().Clear();
  // The fetch itself returns 0, but the result ends at once and exactly one error, the stop error,
  // is pushed.
  EXPECT_EQ(rs->MoveNext(), 0);
  EXPECT_TRUE(rs->IsEOF());
  ASSERT_EQ(fErrors.GetContext().GetCount(), 1u);
  EXPECT_EQ(ErrorQ7Number(fErrors.GetContext().GetLastError()), kODBCErr_Stopped);
}

// ------------------------------------------------------------------------------------------------
// The commands' error reporters

TEST_F(ODBC, ProcerrPushesTheNumberWithItsDescription) {
  // Each code pushes one error whose number is the code and whose action is a fixed text.
  for (int16_t code : {kODBCErr_NoConnection, kODBCErr_ArraySizes, kODBCErr_NoBuffer, kODBCErr_Stopped,
                       kODBCErr_Connection, kODBCErr_Statement}) {
    fErrors.GetContext().Clear();
    ODBCCommands::Procerr(code, nullptr);
    ASSERT_EQ(fErrors.GetContext().GetCount(), 1u);
    auto* e = static_cast<VErrorQ7_generic*>(fErrors.GetContext().GetLast());
    EXPECT_EQ(e->GetError(), MakeErrorQ7(code));
    EXPECT_EQ(e->GetParameter(kelp::kErrorActionDescriptionKey).ToUTF8(), "Q7 ODBC command: internal error");
    VString expected;
    // The detail is entry code - 9899 of the ODBC error strings, so code 9900 would read the first
    // entry.
    ASSERT_TRUE(LocalizeQ7String(kSTR_ODBCErrors, code - 9899, expected)) << code;
    EXPECT_EQ(e->GetDetail(), expected);
  }
  // With a connection, its pending diagnostics come first.
  VODBCConnection c;
  Connect(c);
  VODBCRecordSet* rs = c.GetRecordSet();
  // A statement handle is allocated so ExecDirect can be called on it straight through the driver
  // table, leaving the diagnostics pending on the handle.
  ASSERT_EQ(rs->AllocateStmt(), 0);
  fErrors.GetContext().Clear();
  EXPECT_FALSE(odbc::Succeeded(c.Driver().ExecDirect(rs->GetStatementHandle(), "SELECT * FROM missing_table", odbc::kNTS)));
  ODBCCommands::Procerr(kODBCErr_Statement, &c);
  const auto texts = Errors(fErrors.GetContext());
  ASSERT_GE(texts.size(), 2u);
  // Given the connection, Procerr first pushes the driver's pending diagnostic, here "no such
  // table", and then its own error.
  EXPECT_TRUE(AnyContains({texts[0]}, "no such table")) << Join(texts);
}

TEST_F(ODBC, SQLErrorsRaiseWithTheirMessagesAndStopTheSession) {
  struct Case {
    int16_t code;
    kelp::VError component;
    const char* description;
    const char* message;
    const char* action;
  } cases[] = {
      {kODBCErr_Statement, kelp::MakeVError(kCOMPONENT_SQLS, 1211), "Only one command at a time can be executed.",
       "Generic ODBC error", "Only one command at a time can be executed."},
      {kODBCErr_SQLServer, kelp::MakeVError(kCOMPONENT_SQLS, 1403), nullptr, "Generic SQL error",
       "Session does not exist"},
      {kODBCErr_SQLServer, kelp::MakeVError(kCOMPONENT_SQLS, 1402), nullptr, "Generic SQL error", "Already logged in"},
      {kODBCErr_NoConnection, kelp::MakeVError(kCOMPONENT_SQCO, 1006), nullptr,
       "SQL error description is not available", "Strata SQL error description is not available"},
  };
  for (const Case& k : cases) {
    fErrors.GetContext().Clear();
    // A session that records the last error code passed to it.
    VODBC_SQL_BindingsForExecute session(1, VString("x"));
    const VString description(k.description ? k.description : "");
    // The description is passed only when the case has one; otherwise the handler picks its own
    // action text.
    ODBC_SQL_HandleError(nullptr, k.code, k.component, &session, k.description ? &description : nullptr);
    EXPECT_EQ(session.GetLastErrorCode(), k.component);
    ASSERT_EQ(fErrors.GetContext().GetCount(), 1u);
    kelp::VErrorBase* e = fErrors.GetContext().GetLast();
    EXPECT_EQ(e->GetError(), k.component);
    VString text;
    e->GetErrorDescription(text);
    // The description begins "SQL error " for the SQL server code and "ODBC error " for all the
    // others, followed by the code, a period and the message.
    EXPECT_EQ(text.ToUTF8(), std::string(k.code == kODBCErr_SQLServer ? "SQL error " : "ODBC error ") +
                                 std::to_string(k.code) + ". " + k.message);
    EXPECT_EQ(e->GetParameter(kelp::kErrorActionDescriptionKey).ToUTF8(), k.action);
  }
}

}  // namespace
