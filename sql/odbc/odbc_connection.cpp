// The ODBC connection and its statement: handles, connection, statement text, execution with long
// values sent in pieces, fetching, attributes, diagnostics and the reading of result column values.
#include "sql/odbc/odbc_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "language/runtime/language_errors.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"
#include "sql/odbc/odbc_errors.h"

namespace odbc = kelp::odbc;
using kelp::VString;

namespace {

// Also the piece size MoveNext picks when the driver's packet size is under 4096, and the smallest
// room ReadText asks for when the driver gives no total.
constexpr int64_t kGetDataInitial = 1032;   // the get-data buffer's size when made
// CreateVValue frees the buffer at its end once a read has grown it past this, so one long value
// does not keep a large buffer for the rest of the rows; a buffer still at its initial 1032 bytes
// is kept and cleared for the next read.
constexpr int64_t kGetDataKept = 2063;      // above this the buffer is released after a read
// The pause, passed to VTask::Sleep, that WaitWhileStillExecuting takes each time it is called and
// no stop condition holds.
constexpr int32_t kStillExecutingSleep = 33;

// Text as UTF-32 units with a terminating zero: the driver manager's wide characters.
std::u32string ToWide(const VString& text) {
  std::string bytes;
  text.ToBytes(bytes, kelp::CharSet::UTF32LE);
  // The unit count is the byte size divided by 4, so only whole units are copied; the string's own
  // terminator supplies the zero that callers pass through c_str() with kNTS.
  std::u32string wide(bytes.size() / 4, U'\0');
  std::memcpy(wide.data(), bytes.data(), wide.size() * 4);
  return wide;
}

// count is in 4-byte units, so FromBytes gets count * 4 bytes, read as UTF-32 little-endian to
// match ToWide.
VString FromWide(const odbc::WChar* units, size_t count) {
  VString out;
  out.FromBytes(units, kelp::VSize(count * 4), kelp::CharSet::UTF32LE);
  return out;
}

// The picture formats whose data can be recognised from its first bytes.
bool LooksLikePicture(const unsigned char* b, int64_t n) {
  // A signature matches only when at least len bytes are there, so a short buffer is never read
  // past n; the lengths are given explicitly because some signatures hold zero bytes that strlen
  // would stop at.
  auto starts = [&](const char* sig, int64_t len) { return n >= len && std::memcmp(b, sig, size_t(len)) == 0; };
  return starts("\x89PNG\r\n\x1a\n", 8) || starts("\xFF\xD8\xFF", 3) || starts("GIF87a", 6) || starts("GIF89a", 6) ||
         starts("BM", 2) || starts("II*\0", 4) || starts("MM\0*", 4) || starts("%PDF", 4) ||
         (starts("RIFF", 4) && n >= 12 && std::memcmp(b + 8, "WEBP", 4) == 0);
}

// Columns of these SQL types are read as text, wide or narrow by the connection's choice; GUIDs
// are among them so they arrive in their character form.
bool IsCharacterSQLType(int16_t t) {
  return t == odbc::kSQL_CHAR || t == odbc::kSQL_VARCHAR || t == odbc::kSQL_LONGVARCHAR || t == odbc::kSQL_WCHAR ||
         t == odbc::kSQL_WVARCHAR || t == odbc::kSQL_WLONGVARCHAR || t == odbc::kSQL_GUID;
}

// C types that CreateVValue builds a value from when a column's SQL type is asked as itself.
bool IsReadableAsItself(int16_t t) {
  // For these, CreateVValue passes the SQL type number itself as the C type to GetData and decodes
  // the buffer in the matching case of its switch; any number in the
  // kC_INTERVAL_FIRST..kC_INTERVAL_LAST range also qualifies.
  switch (t) {
    case odbc::kSQL_INTEGER: case odbc::kSQL_SMALLINT: case odbc::kSQL_DOUBLE: case odbc::kSQL_DATE:
    case odbc::kSQL_TIME: case odbc::kSQL_TIMESTAMP: case odbc::kSQL_TYPE_DATE: case odbc::kSQL_TYPE_TIME:
    case odbc::kSQL_TYPE_TIMESTAMP: case odbc::kSQL_TINYINT: case odbc::kSQL_BIT:
      return true;
    default:
      return t >= odbc::kC_INTERVAL_FIRST && t <= odbc::kC_INTERVAL_LAST;
  }
}

}  // namespace

// ================================================================================================
// VODBCConnection

VODBCConnection::VODBCConnection(const ODBCLoginOptions* options, const odbc::DriverManager* driver)
    : fDriver(driver ? driver : &odbc::GetDriverManager()) {
  // Only option key 5 is read: its value becomes the time-out in seconds, clamped to 0..INT32_MAX
  // so the int32 cast cannot wrap; e.g. -3 gives 0, which WaitWhileStillExecuting treats as no
  // limit. A null driver falls back to the global driver manager.
  if (options) {
    auto it = options->find(5);
    if (it != options->end()) fConnectionTimeout = int32_t(std::clamp<int64_t>(it->second.GetLong8(), 0, INT32_MAX));
  }
}

// Disconnect frees the record set before the connection and environment handles, so destruction
// releases everything in that order.
VODBCConnection::~VODBCConnection() { Disconnect(); }

// Allocates lazily: the environment only when missing, then the connection handle only when
// missing and the environment step gave 0. Returns 0 when both exist, 1 otherwise; most connection
// calls begin with it, and once both handles exist it makes no driver call.
int16_t VODBCConnection::Init() {
  int16_t result = 0;
  if (!fEnv) {
    odbc::Handle env = nullptr;
    if (!odbc::Succeeded(fDriver->AllocHandle(odbc::kHandleEnv, nullptr, &env))) {
      fErrorState = -1;
      // The environment handle, when the driver manager returned one despite the failure, is asked
      // for its diagnostics before the error is raised.
      if (env) _EnstackODBC(env, odbc::kHandleEnv);
      ThrowErrorAndReleaseNoDisplay(new VErrorQ7_generic(kODBCErr_Connection, VString("ODBC"),
                                                         VString("The ODBC environment could not be made.")));
      return 1;
    }
    fEnv = env;
    // Version 2 behaviour is requested; if refused, the diagnostics are stacked and result 1 skips
    // the connection handle, while fEnv stays set so a later Init skips this step and goes on to
    // allocate the connection handle.
    if (!odbc::Succeeded(fDriver->SetEnvAttr(fEnv, odbc::kAttrOdbcVersion, odbc::kOvOdbc2, odbc::kIsUInteger))) {
      _EnstackODBC(fEnv, odbc::kHandleEnv);
      result = 1;
    }
  }
  if (!fDbc && result == 0) {
    odbc::Handle dbc = nullptr;
    // A failed connection handle frees the environment too, so the next Init starts again from
    // nothing.
    if (!odbc::Succeeded(fDriver->AllocHandle(odbc::kHandleDbc, fEnv, &dbc))) {
      _EnstackODBC(fEnv, odbc::kHandleEnv);
      fDriver->FreeHandle(odbc::kHandleEnv, fEnv);
      fEnv = nullptr;
      return 1;
    }
    fDbc = dbc;
  }
  return result;
}

int16_t VODBCConnection::Connect(const VString& dataSource, const VString& user, const VString& password) {
  // Init's code (1) is returned as it is, while a failed connect returns -1.
  if (int16_t r = Init(); r != 0) return r;
  VString name = dataSource;
  // A leading "ODBC:" prefix is stripped, so "ODBC:Orders" connects to the source "Orders", and
  // that is the name GetConnStr reports.
  if (name.View().substr(0, 5) == u"ODBC:") name.Remove(0, 5);
  // The wide strings live until the end of the method because ConnectW receives their c_str()
  // pointers with kNTS lengths inside the Retry lambda.
  const std::u32string wName = ToWide(name), wUser = ToWide(user), wPassword = ToWide(password);
  fDataSource = name;
  fUser = user;
  const odbc::Return r = Retry([&] {
    return fDriver->ConnectW(fDbc, wName.c_str(), odbc::kNTS, wUser.c_str(), odbc::kNTS, wPassword.c_str(), odbc::kNTS);
  });
  if (odbc::Succeeded(r)) {
    // The record set is made right after connecting; if that fails -1 is returned but, unlike a
    // failed connect, the handles stay open.
    if (!GetRecordSet()) {
      PushODBCStackedErrorsOnQ7ErrorsStack();
      return -1;
    }
    // Runs once per successful connect; GetWireCharset depends on its result.
    ProbeWideCharacters();
    return 0;
  }
  // Diagnostics are collected before Disconnect frees the handles they are read from.
  PushODBCStackedErrorsOnQ7ErrorsStack();
  Disconnect();
  return -1;
}

// Order matters: the record set and its statement handle go first, then the connection is
// disconnected and its handle freed, then the environment. Auto-commit, the capability bytes,
// user, source and the probe result are reset so a later Connect starts fresh; each handle is
// checked, so calling this twice does nothing the second time.
void VODBCConnection::Disconnect() {
  fRecordSet.reset();
  if (fDbc) {
    fDriver->Disconnect(fDbc);
    fDriver->FreeHandle(odbc::kHandleDbc, fDbc);
    fDbc = nullptr;
  }
  if (fEnv) {
    fDriver->FreeHandle(odbc::kHandleEnv, fEnv);
    fEnv = nullptr;
  }
  fAutoCommit = 0;
  std::memset(fCapabilities, 0, sizeof fCapabilities);
  fUser.Clear();
  fDataSource.Clear();
  fWideProbePassed = false;
}

// The record set exists only while both handles do; without them any old one is destroyed and null
// returned. Otherwise one is made on the first call and the same one returned afterwards.
VODBCRecordSet* VODBCConnection::GetRecordSet() {
  if (!fEnv || !fDbc) {
    fRecordSet.reset();
    return nullptr;
  }
  if (!fRecordSet) fRecordSet = std::make_unique<VODBCRecordSet>(this);
  return fRecordSet.get();
}

void VODBCConnection::GetConnStr(VString& out) const {
  // E.g. source "Orders" and user "reader" give "DSN=Orders;UID=reader"; the password is not part
  // of it.
  out = VString("DSN=");
  out.AppendString(fDataSource).AppendUTF8(";UID=").AppendString(fUser);
}

kelp::CharSet VODBCConnection::GetWireCharset() const {
  // Non-UTF-32 character sets go to the driver as they are; a UTF-32 setting becomes UTF-32LE only
  // when the probe passed, otherwise UTF-8. E.g. UTF32BE with a failed probe gives UTF8.
  const bool wide = fCharSet == kelp::CharSet::UTF32LE || fCharSet == kelp::CharSet::UTF32BE;
  if (!wide) return fCharSet;
  return fWideProbePassed ? kelp::CharSet::UTF32LE : kelp::CharSet::UTF8;
}

// Some drivers built for 2-byte wide characters answer the 4-byte wide calls with garbage (a length
// that counts 4-byte units and text cut after the first character). A known text is read back both
// ways once; wide characters are used only when they arrive intact.
void VODBCConnection::ProbeWideCharacters() {
  static const char kProbe[] = "w\xC3\xB6rld";  // "wörld" in UTF-8
  fWideProbePassed = false;
  // Each read uses its own short-lived statement handle, freed whether or not the read worked, so
  // the record set's statement is untouched.
  auto readBack = [&](int16_t cType, VString& out) -> bool {
    odbc::Handle stmt = nullptr;
    if (!odbc::Succeeded(fDriver->AllocHandle(odbc::kHandleStmt, fDbc, &stmt))) return false;
    bool ok = false;
    char buffer[256] = {};
    odbc::Len length = 0;
    // ExecDirect and Fetch must succeed and GetData must return plain success, not success with
    // information (a cut value), with a length that fits the buffer less 4 bytes so a wide
    // terminator still fits.
    if (odbc::Succeeded(Retry([&] { return fDriver->ExecDirect(stmt, "SELECT 'w\xC3\xB6rld'", odbc::kNTS); })) &&
        odbc::Succeeded(Retry([&] { return fDriver->Fetch(stmt); })) &&
        Retry([&] { return fDriver->GetData(stmt, 1, cType, buffer, sizeof buffer - 4, &length); }) == odbc::kSuccess &&
        length >= 0 && length <= odbc::Len(sizeof buffer - 4)) {
      // The reported length is in bytes; dividing by 4 gives the units.
      if (cType == odbc::kC_WCHAR)
        out = FromWide(reinterpret_cast<const odbc::WChar*>(buffer), size_t(length) / 4);
      else
        out.FromBytes(buffer, kelp::VSize(length), kelp::CharSet::UTF8);
      ok = true;
    }
    fDriver->FreeHandle(odbc::kHandleStmt, stmt);
    return ok;
  };
  VString wide, narrow;
  const VString expected(kProbe);
  const bool wideRead = readBack(odbc::kC_WCHAR, wide);
  readBack(odbc::kC_CHAR, narrow);
  // A successful wide read and an exact match are both required; a cut or mis-counted reply
  // compares unequal and leaves the flag false, so narrow text stays in use.
  fWideProbePassed = wideRead && wide == expected;
}

// Returns false to stop waiting: when the current task is dying, or when a positive connection
// time-out has passed since start, in which case an HYT00 error is raised. Otherwise it sleeps
// once and returns true unless the task began dying during the sleep; a time-out of 0 never
// expires.
bool VODBCConnection::WaitWhileStillExecuting(std::chrono::steady_clock::time_point start) {
  kelp::VTask* task = kelp::VTask::GetCurrent();
  if (task && task->IsDying()) return false;
  if (fConnectionTimeout > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(fConnectionTimeout)) {
    fErrorState = -1;
    ThrowErrorAndReleaseNoDisplay(new VErrorQ7_generic(
        kODBCErr_Statement, VString("HYT00"), VString("The driver was still executing after the connection's time-out.")));
    return false;
  }
  kelp::VTask::Sleep(kStillExecutingSleep);
  return !(task && task->IsDying());
}

// fAutoCommit is set only after the driver accepts, so a refused request leaves Commit still
// sending EndTran.
int16_t VODBCConnection::SetAutoCommit() {
  if (Init() != 0) return 1;
  const odbc::Return r = Retry([&] { return fDriver->SetConnectAttr(fDbc, odbc::kAttrAutocommit, 1, odbc::kIsInteger); });
  if (!odbc::Succeeded(r)) {
    PushODBCStackedErrorsOnQ7ErrorsStack();
    return 1;
  }
  fAutoCommit = 1;
  return 0;
}

int16_t VODBCConnection::Commit() {
  if (Init() != 0) return 1;
  // With auto-commit on, each statement is already committed, so no EndTran is sent and 0 is
  // returned.
  if (fAutoCommit) return 0;
  const odbc::Return r = Retry([&] { return fDriver->EndTran(odbc::kHandleDbc, fDbc, odbc::kCommit); });
  if (odbc::Succeeded(r)) return 0;
  PushODBCStackedErrorsOnQ7ErrorsStack();
  return 1;
}

// The cached fConnectionTimeout, which WaitWhileStillExecuting checks, changes only when the
// driver accepts the value.
int16_t VODBCConnection::SetConnectionTimeout(int32_t seconds) {
  if (Init() != 0) return 1;
  const odbc::Return r = Retry([&] {
    return fDriver->SetConnectAttr(fDbc, odbc::kAttrConnectionTimeout, seconds, odbc::kIsUInteger);
  });
  if (!odbc::Succeeded(r)) {
    PushODBCStackedErrorsOnQ7ErrorsStack();
    return 1;
  }
  fConnectionTimeout = seconds;
  return 0;
}

namespace {
// Reads a 32-bit connection attribute: 0, or 1 when the driver refuses.
int16_t GetDbcAttribute(VODBCConnection& c, int32_t attribute, int32_t* value) {
  // The value is read into a zeroed 64-bit slot, so a driver that writes 4 or 8 bytes both fit;
  // only the low 32 bits are kept. Diagnostics are left for the caller to stack.
  uint64_t raw = 0;
  const odbc::Return r = c.Retry([&] {
    return c.Driver().GetConnectAttr(c.GetConnectionHandle(), attribute, &raw, sizeof raw, nullptr);
  });
  if (!odbc::Succeeded(r)) return 1;
  if (value) *value = int32_t(uint32_t(raw));
  return 0;
}
}  // namespace

int16_t VODBCConnection::GetConnectionTimeout(int32_t* seconds) {
  if (Init() != 0) return 1;
  if (GetDbcAttribute(*this, odbc::kAttrConnectionTimeout, seconds) == 0) return 0;
  PushODBCStackedErrorsOnQ7ErrorsStack();
  return 1;
}

// report false lets a caller try the attribute without the driver's refusal landing on the error
// stack; 1 is returned either way.
int16_t VODBCConnection::SetMaxDatas(int32_t bytes, bool report) {
  if (Init() != 0) return 1;
  const odbc::Return r = Retry([&] { return fDriver->SetConnectAttr(fDbc, odbc::kAttrMaxLength, bytes, odbc::kIsUInteger); });
  if (odbc::Succeeded(r)) return 0;
  if (report) PushODBCStackedErrorsOnQ7ErrorsStack();
  return 1;
}

int16_t VODBCConnection::GetMaxDatas(int32_t* bytes, bool report) {
  if (Init() != 0) return 1;
  if (GetDbcAttribute(*this, odbc::kAttrMaxLength, bytes) == 0) return 0;
  if (report) PushODBCStackedErrorsOnQ7ErrorsStack();
  return 1;
}

int16_t VODBCConnection::xSetAsyncAttr(bool on) {
  if (Init() != 0) return 1;
  const odbc::Return r =
      Retry([&] { return fDriver->SetConnectAttr(fDbc, odbc::kAttrAsyncEnable, on ? 1 : 0, odbc::kIsUInteger); });
  if (odbc::Succeeded(r)) return 0;
  PushODBCStackedErrorsOnQ7ErrorsStack();
  return 1;
}

// *on is true only for a successful read of a nonzero value; a failed Init or a refused read both
// leave it false.
int16_t VODBCConnection::GetAsynchronous(bool* on) {
  if (Init() != 0) {
    if (on) *on = false;
    return 1;
  }
  int32_t value = 0;
  const int16_t r = GetDbcAttribute(*this, odbc::kAttrAsyncEnable, &value);
  if (r != 0) PushODBCStackedErrorsOnQ7ErrorsStack();
  if (on) *on = r == 0 && value != 0;
  return r;
}

int16_t VODBCConnection::GetAsyncInfo(int16_t* mode) {
  if (Init() != 0) return 1;
  uint32_t value = 0;
  // The answer is read as 4 bytes and cut to 16 bits for the caller.
  const odbc::Return r = Retry([&] { return fDriver->GetInfo(fDbc, odbc::kInfoAsyncMode, &value, 4, nullptr); });
  if (!odbc::Succeeded(r)) {
    PushODBCStackedErrorsOnQ7ErrorsStack();
    return 1;
  }
  if (mode) *mode = int16_t(value);
  return 0;
}

// The name is asked of the driver once and cached in fServerCharSet; a failed or empty answer
// falls back to "UTF-8", and later calls return the cached name without a driver call.
int16_t VODBCConnection::GetServerCharSet(VString& out) {
  if (Init() != 0) return 1;
  if (fServerCharSet.IsEmpty()) {
    // 257 bytes with 256 offered to the driver leaves a final zero, and strnlen also stops at 256.
    char name[257] = {};
    int16_t length = 0;
    const odbc::Return r = Retry([&] { return fDriver->GetInfo(fDbc, odbc::kInfoCollationSeq, name, 256, &length); });
    if (odbc::Succeeded(r) && name[0] != 0) fServerCharSet.FromBytes(name, kelp::VSize(strnlen(name, 256)), kelp::CharSet::UTF8);
    if (fServerCharSet.IsEmpty()) fServerCharSet = VString("UTF-8");
  }
  out = fServerCharSet;
  return 0;
}

bool VODBCConnection::_CanDo(uint16_t functionId, char* cacheByte) {
  // The byte caches one function's answer: any of bits 1 to 6 set means it was already asked, bit
  // 0 holds the answer. E.g. 0 asks the driver and stores 0x7F (supported, true) or 0x7E (not,
  // false); a failed Init or GetFunctions returns false without caching, so the next call asks
  // again.
  if (*cacheByte & 0x7E) return (*cacheByte & 1) != 0;
  if (Init() != 0) return false;
  uint16_t supported = 0;
  const odbc::Return r = Retry([&] { return fDriver->GetFunctions(fDbc, functionId, &supported); });
  if (!odbc::Succeeded(r)) return false;
  *cacheByte = char(0x7E | (supported ? 1 : 0));
  return supported != 0;
}

// ------------------------------------------------------------------------------------------------
// Diagnostics

int16_t VODBCConnection::_EnstackODBC(odbc::Handle handle, int16_t handleType) {
  // Walks the diagnostic records from 1 until GetDiagRec stops succeeding, raising each as an
  // error. The first record whose state is not 00000 decides the answer (1 for a class 01 warning,
  // -1 otherwise, 0 when there is none) and is kept for GetLastError.
  int16_t answer = 0;
  bool first = true;
  for (int16_t record = 1;; ++record) {
    char state[6] = {};
    char message[512] = {};
    int32_t native = 0;
    int16_t length = 0;
    const odbc::Return r = fDriver->GetDiagRec(handleType, handle, record, state, &native, message, 511, &length);
    if (!odbc::Succeeded(r)) break;
    const std::string_view stateText(state, strnlen(state, 5));
    // State 00000 reports success: it is neither raised nor taken as the first record.
    if (stateText.find("00000") != std::string_view::npos) continue;
    if (first) {
      answer = stateText.substr(0, 2) == "01" ? 1 : -1;
      fHasLastDiagnostic = true;
      fLastNative = native;
      fLastState.FromBytes(stateText.data(), kelp::VSize(stateText.size()), kelp::CharSet::UTF8);
      fLastMessage.FromBytes(message, kelp::VSize(strnlen(message, 511)), kelp::CharSet::UTF8);
      first = false;
    }
    // The driver's length can be negative or exceed what fit, so it is clamped to 0..511 before
    // strnlen stops at the first zero.
    std::string_view text(message, strnlen(message, std::min<size_t>(std::max<int16_t>(length, 0), 511)));
    // The vendor and driver prefixes ("[Vendor][Driver]") say nothing to the user.
    if (const size_t bracket = text.rfind(']'); bracket != std::string_view::npos) text.remove_prefix(bracket + 1);
    VString stateString, messageString;
    stateString.FromBytes(stateText.data(), kelp::VSize(stateText.size()), kelp::CharSet::UTF8);
    messageString.FromBytes(text.data(), kelp::VSize(text.size()), kelp::CharSet::UTF8);
    // The native code is cut to 16 bits to serve as the error number.
    ThrowErrorAndReleaseNoDisplay(new VErrorQ7_generic(int16_t(native), stateString, messageString));
  }
  return answer;
}

void VODBCConnection::PushODBCStackedErrorsOnQ7ErrorsStack() {
  // Statement diagnostics come first; the connection's are added unless the statement reported an
  // error (-1), so a statement warning or no statement record still shows the connection's
  // records.
  fErrorState = -1;
  int16_t found = 0;
  if (fRecordSet && fRecordSet->fStmt) found = _EnstackODBC(fRecordSet->fStmt, odbc::kHandleStmt);
  if (found != -1 && fDbc) _EnstackODBC(fDbc, odbc::kHandleDbc);
}

// Reads only the first record and raises nothing; the outputs are cleared first, so a false return
// leaves them empty with native 0.
bool VODBCConnection::_GetLastODBCError(odbc::Handle handle, int16_t handleType, int32_t& native, VString& state,
                                        VString& message) {
  char stateBytes[6] = {};
  char text[1024] = {};
  int16_t length = 0;
  native = 0;
  state.Clear();
  message.Clear();
  if (!handle) return false;
  const odbc::Return r = fDriver->GetDiagRec(handleType, handle, 1, stateBytes, &native, text, 1023, &length);
  if (!odbc::Succeeded(r)) {
    native = 0;
    return false;
  }
  state.FromBytes(stateBytes, kelp::VSize(strnlen(stateBytes, 5)), kelp::CharSet::UTF8);
  message.FromBytes(text, kelp::VSize(strnlen(text, 1023)), kelp::CharSet::UTF8);
  return true;
}

// Statement first, then connection, then the record _EnstackODBC kept; true on the first source
// that has one.
bool VODBCConnection::GetLastError(int32_t& nativeCode, VString& state, VString& message) {
  if (fRecordSet && fRecordSet->fStmt &&
      _GetLastODBCError(fRecordSet->fStmt, odbc::kHandleStmt, nativeCode, state, message))
    return true;
  if (_GetLastODBCError(fDbc, odbc::kHandleDbc, nativeCode, state, message)) return true;
  if (!fHasLastDiagnostic) return false;
  nativeCode = fLastNative;
  state = fLastState;
  message = fLastMessage;
  return true;
}

// ================================================================================================
// VODBCRecordSet

VODBCRecordSet::VODBCRecordSet(VODBCConnection* connection) : fConnection(connection) {}

VODBCRecordSet::~VODBCRecordSet() {
  // Close already frees the get-data buffer; the second FreeGetDataBuffer finds a null pointer,
  // and std::free of null does nothing.
  Close();
  FreeGetDataBuffer();
}

// Makes the statement handle once. It returns 0 without a handle when the connection is not
// connected, so callers check fStmt as well as the code; a driver failure returns the driver's
// code after stacking diagnostics, which, fStmt still being null, come only from the connection.
int16_t VODBCRecordSet::AllocateStmt() {
  if (fStmt) return 0;
  odbc::Handle dbc = fConnection->GetConnectionHandle();
  if (!fConnection->IsConnected()) return 0;
  odbc::Handle stmt = nullptr;
  const odbc::Return r = fConnection->Driver().AllocHandle(odbc::kHandleStmt, dbc, &stmt);
  if (!odbc::Succeeded(r)) {
    fConnection->PushODBCStackedErrorsOnQ7ErrorsStack();
    return r;
  }
  fStmt = stmt;
  return 0;
}

int16_t VODBCRecordSet::PrepareSQL(const VString& text) {
  fConnection->ForgetLastDiagnostic();
  if (AllocateStmt() != 0 || !fStmt) return 1;
  const auto& driver = fConnection->Driver();
  const bool wide = fConnection->UsesWideCharacters();
  // The text is encoded in the wire charset and ended with a zero of the unit's size (4 bytes
  // wide, 1 narrow), because the driver is given kNTS and finds the end by that terminator.
  fStatementText.clear();
  text.ToBytes(fStatementText, fConnection->GetWireCharset());
  fStatementText.append(wide ? 4 : 1, '\0');
  const odbc::Return r = fConnection->Retry([&] {
    // With direct execution the statement runs here and Execute later sends nothing; otherwise it
    // is only prepared.
    if (wide) {
      const auto* w = reinterpret_cast<const odbc::WChar*>(fStatementText.data());
      return fDirectExecution ? driver.ExecDirectW(fStmt, w, odbc::kNTS) : driver.PrepareW(fStmt, w, odbc::kNTS);
    }
    return fDirectExecution ? driver.ExecDirect(fStmt, fStatementText.data(), odbc::kNTS)
                            : driver.Prepare(fStmt, fStatementText.data(), odbc::kNTS);
  });
  // Success, success with information, or a direct execution that found no rows.
  if (odbc::Succeeded(r) || r == odbc::kNoData) {
    fPrepared = 1;
    return OnAfterPrepare();
  }
  PushErrors();
  fPrepared = 0;
  return 1;
}

int16_t VODBCRecordSet::Execute() {
  // Each parameter first announces its data-at-execution length; after direct execution, success
  // is assumed and only the result handling below runs.
  if (!fPrepared || !fStmt) return 1;
  const auto& driver = fConnection->Driver();
  for (const auto& [number, p] : fParameters) p->AnnounceExecLength();
  odbc::Return r = fDirectExecution ? odbc::Return(odbc::kSuccess) : fConnection->Retry([&] { return driver.Execute(fStmt); });
  // kNeedData starts the data-at-execution exchange: ParamData names the parameter wanting data by
  // its token, that parameter sends it through Fixup, and the loop repeats until ParamData returns
  // anything else, which is the statement's final result.
  if (r == odbc::kNeedData) {
    for (;;) {
      void* token = nullptr;
      r = fConnection->Retry([&] { return driver.ParamData(fStmt, &token); });
      if (r != odbc::kNeedData) break;
      // An unmatched token sends nothing, and ParamData is simply asked again.
      for (const auto& [number, p] : fParameters)
        if (p->IsExecToken(token)) {
          p->Fixup(fStmt);
          break;
        }
    }
    if (!odbc::Succeeded(r) && r != odbc::kNoData) {
      PushErrors();
      return 1;
    }
  } else if (!odbc::Succeeded(r) && r != odbc::kNoData) {
    PushErrors();
    return 1;
  }
  fExecuted = 1;
  fAffectedRows = 0;
  // Reset so MoveNext asks the packet size again for this result.
  fChunkSizeKnown = 0;
  if (r != odbc::kNoData) {
    // A first result without columns gives its row count; MoreResults is then called until a
    // result with columns appears or the driver stops succeeding. E.g. an UPDATE then a SELECT:
    // the update's count is kept and the select's rows are fetched.
    GetNumResultColumn();
    if (!fHasResultColumns) {
      // The count of the statement that ran; a later result (none with columns) must not replace it.
      odbc::Len rows = 0;
      if (odbc::Succeeded(fConnection->Retry([&] { return driver.RowCount(fStmt, &rows); })) && rows > 0)
        fAffectedRows = rows;
      while (odbc::Succeeded(r) && !fHasResultColumns) {
        r = fConnection->Retry([&] { return driver.MoreResults(fStmt); });
        if (odbc::Succeeded(r)) GetNumResultColumn();
      }
    }
  }
  // A statement without result columns delivers one row with its affected-row count, also when the
  // driver cannot tell whether more results follow.
  if (r == odbc::kNoData || !fHasResultColumns) {
    // fRowCountPending 0 lets MoveNext hand out the single count row.
    fRowCountPending = 0;
  } else if (odbc::Succeeded(r) && fHasResultColumns) {
    fEndOfData = 0;
    // Total 0 opens an undetermined progress session, advanced by ProgressRun on each fetch.
    ProgressStart(VString("Please wait during fetch..."), 0);
  }
  return 0;
}

// A failed NumResultCols counts as no columns; the flag set here chooses between fetching rows and
// the single count row.
int16_t VODBCRecordSet::GetNumResultColumn() {
  int16_t count = 0;
  const odbc::Return r = fConnection->Retry([&] { return fConnection->Driver().NumResultCols(fStmt, &count); });
  if (!odbc::Succeeded(r)) count = 0;
  fHasResultColumns = count > 0 ? 1 : 0;
  return count;
}

// Three cases: no statement ends at once; a result with columns fetches the next row; a result
// without columns hands out one row (the affected count CreateVValue returns) the first time after
// Execute, then ends. Each end with a statement closes it, so the statement must be prepared again
// before reuse.
int16_t VODBCRecordSet::MoveNext() {
  if (!fStmt) {
    fEndOfData = 1;
    return 0;
  }
  const auto& driver = fConnection->Driver();
  if (fHasResultColumns) {
    // The packet size is asked once per result: it does not change between rows.
    if (!fChunkSizeKnown) {
      uint64_t raw = 0;
      const odbc::Return pr = fConnection->Retry([&] {
        return driver.GetConnectAttr(fConnection->GetConnectionHandle(), odbc::kAttrPacketSize, &raw, 4, nullptr);
      });
      // An unknown size counts as 131072. Below 4096 the piece is kGetDataInitial, otherwise the
      // packet size capped at 1 MiB: e.g. 512 gives 1032, 32768 stays 32768, 4194304 gives
      // 1048576.
      const int32_t packet = odbc::Succeeded(pr) ? int32_t(uint32_t(raw)) : 131072;
      fChunkSize = packet < 4096 ? int32_t(kGetDataInitial) : std::min(packet, 1048576);
      fChunkSizeKnown = 1;
    }
    const odbc::Return r = fConnection->Retry([&] { return driver.Fetch(fStmt); });
    // Checked after every fetch; a stop asked through the progress indicator closes the statement
    // and ends as if no rows remained, returning 0, with the stop reported by ProgressRun.
    if (!ProgressRun()) {
      Close();
      fEndOfData = 1;
      return 0;
    }
    if (odbc::Succeeded(r)) {
      fEndOfData = 0;
      return 0;
    }
    if (r == odbc::kNoData) {
      Close();
      fEndOfData = 1;
      return 0;
    }
    // Diagnostics are stacked before Close frees the statement they belong to, then 1 is returned.
    PushErrors();
    Close();
    fEndOfData = 1;
    return 1;
  }
  if (fExecuted && fRowCountPending == 0) {
    fRowCountPending = 1;
    fEndOfData = 0;
    return 0;
  }
  Close();
  fEndOfData = 1;
  return 0;
}

int16_t VODBCRecordSet::MoreResults() {
  if (!fStmt) return 0;
  const odbc::Return r = fConnection->Retry([&] { return fConnection->Driver().MoreResults(fStmt); });
  if (odbc::Succeeded(r)) {
    fEndOfData = 0;
    // The cached column C types are dropped because the next result has its own columns. kNoData
    // ends with 0, any other failure with 1.
    fColumnCTypes.clear();
    GetNumResultColumn();
    return 0;
  }
  fEndOfData = 1;
  if (r == odbc::kNoData) return 0;
  PushErrors();
  return 1;
}

void VODBCRecordSet::GetName(VString& out, int16_t column) {
  out.Clear();
  if (!fStmt) return;
  // 1025 units with 1024 offered keeps a terminator; the reported length is clamped to 0..1024
  // units, so a longer name is cut.
  std::u32string name(1025, U'\0');
  int16_t length = 0, type = 0, digits = 0, nullable = 0;
  odbc::ULen size = 0;
  const odbc::Return r = fConnection->Retry([&] {
    return fConnection->Driver().DescribeColW(fStmt, uint16_t(column), name.data(), 1024, &length, &type, &size,
                                              &digits, &nullable);
  });
  if (odbc::Succeeded(r)) out = FromWide(name.data(), std::min<size_t>(std::max<int16_t>(length, 0), 1024));
}

// ------------------------------------------------------------------------------------------------
// Parameters

int16_t VODBCRecordSet::BindParam(int16_t number, int32_t ioType, int16_t cType, int16_t sqlType, int32_t columnSize,
                                  int16_t, EBindOperation operation) {
  // A new parameter replaces, and deletes, any earlier one with the same number, so binding a
  // number twice keeps the last. A buffer failure reports kODBCErr_NoBuffer and leaves the earlier
  // binding in place; fBoundParameters is recounted from scratch after each bind.
  if (AllocateStmt() != 0 || !fStmt) return 1;
  auto* parameter = new VODBCParameter(this, number, cType, sqlType, columnSize, 1, ioType, 0);
  if (parameter->GetBuffer()->AllocateBuffer() != 0) {
    ODBCCommands::Procerr(kODBCErr_NoBuffer, nullptr);
    delete parameter;
    return kODBCErr_NoBuffer;
  }
  if (auto it = fParameters.find(number); it != fParameters.end()) {
    delete it->second;
    it->second = parameter;
  } else {
    fParameters[number] = parameter;
  }
  const int16_t result = parameter->Bind(fStmt, operation);
  fBoundParameters = 0;
  for (const auto& [n, p] : fParameters) fBoundParameters += p->IsBound() ? 1 : 0;
  return result;
}

VODBCParameter* VODBCRecordSet::GetParam(int16_t number) const {
  auto it = fParameters.find(number);
  return it == fParameters.end() ? nullptr : it->second;
}

int16_t VODBCRecordSet::RebindIfNull(int16_t number) {
  VODBCParameter* p = GetParam(number);
  // Binds the existing parameter again with eBindNull; a missing parameter or statement does
  // nothing and returns 0.
  return p && fStmt ? p->Bind(fStmt, eBindNull) : 0;
}

// ------------------------------------------------------------------------------------------------
// Statement attributes

int16_t VODBCRecordSet::SetStatementAttribute(int32_t attribute, intptr_t value) {
  // Creates the statement handle if needed, so attributes can be set before any SQL; Close frees
  // that handle, so attributes set earlier must be set again after it.
  if (AllocateStmt() != 0 || !fStmt) return 1;
  const odbc::Return r =
      fConnection->Retry([&] { return fConnection->Driver().SetStmtAttr(fStmt, attribute, value, odbc::kIsUInteger); });
  if (odbc::Succeeded(r)) return 0;
  PushErrors();
  return 1;
}

int16_t VODBCRecordSet::GetStatementAttribute(int32_t attribute, int32_t* value) {
  if (AllocateStmt() != 0 || !fStmt) return 1;
  // As for connection attributes, a zeroed 64-bit slot with only the low 32 bits kept.
  uint64_t raw = 0;
  const odbc::Return r =
      fConnection->Retry([&] { return fConnection->Driver().GetStmtAttr(fStmt, attribute, &raw, sizeof raw, nullptr); });
  if (!odbc::Succeeded(r)) {
    PushErrors();
    return 1;
  }
  if (value) *value = int32_t(uint32_t(raw));
  return 0;
}

int16_t VODBCRecordSet::SetQueryTimeout(int32_t seconds) {
  const int16_t r = SetStatementAttribute(odbc::kAttrQueryTimeout, seconds);
  // fQueryTimeout holds the last accepted value, -1 after a refused set or Close.
  fQueryTimeout = r == 0 ? seconds : -1;
  return r;
}
int16_t VODBCRecordSet::GetQueryTimeout(int32_t* seconds) { return GetStatementAttribute(odbc::kAttrQueryTimeout, seconds); }
int16_t VODBCRecordSet::SetMaxRows(int32_t rows) { return SetStatementAttribute(odbc::kAttrMaxRows, rows); }
int16_t VODBCRecordSet::GetMaxRows(int32_t* rows) { return GetStatementAttribute(odbc::kAttrMaxRows, rows); }
int16_t VODBCRecordSet::SetMaxDataLength(int32_t bytes) { return SetStatementAttribute(odbc::kAttrMaxLength, bytes); }
int16_t VODBCRecordSet::GetMaxDataLength(int32_t* bytes) { return GetStatementAttribute(odbc::kAttrMaxLength, bytes); }
int16_t VODBCRecordSet::xSetAsyncAttr(bool on) { return SetStatementAttribute(odbc::kAttrAsyncEnable, on ? 1 : 0); }
int16_t VODBCRecordSet::GetAsynchronous(bool* on) {
  int32_t value = 0;
  const int16_t r = GetStatementAttribute(odbc::kAttrAsyncEnable, &value);
  if (on) *on = r == 0 && value != 0;
  return r;
}

// ------------------------------------------------------------------------------------------------
// Progress and closing

void VODBCRecordSet::ProgressStart(const VString& title, int64_t total) {
  // Any running session is stopped first, so one indicator exists at a time.
  ProgressStop();
  fProgress = new kelp::VProgressIndicator;
  if (total <= 0)
    fProgress->BeginUndeterminedSession(title);
  else
    fProgress->BeginSession(total, title);
}

bool VODBCRecordSet::ProgressRun() {
  // Without an indicator fetching always goes on. Each call adds 1; when Progress fails or a stop
  // was asked, kODBCErr_Stopped is reported and the indicator released.
  if (!fProgress) return true;
  if (fProgress->Progress(fProgress->GetValue() + 1) && !fProgress->IsStopAsked()) return true;
  ODBCCommands::Procerr(kODBCErr_Stopped, nullptr);
  ProgressStop();
  return false;
}

void VODBCRecordSet::ProgressStop() {
  if (!fProgress) return;
  // The session is ended only when one is open, then the indicator is released and the pointer
  // cleared.
  if (fProgress->GetSessionCount() > 0) fProgress->EndSession();
  fProgress->Release();
  fProgress = nullptr;
}

// Resets the record set to its state before PrepareSQL: binds dropped, flags cleared, end of data
// set, the count row marked as given (fRowCountPending 1), direct execution off and the query
// time-out forgotten. 1 is returned only when freeing the statement handle failed.
int16_t VODBCRecordSet::Close() {
  DropAllBinds();
  fChunkSizeKnown = 0;
  fStatementText.clear();
  fPrepared = fExecuted = fHasResultColumns = 0;
  fEndOfData = 1;
  fRowCountPending = 1;
  fAffectedRows = 0;
  fDirectExecution = 0;
  fQueryTimeout = -1;
  int16_t result = 0;
  if (fStmt) {
    if (!odbc::Succeeded(fConnection->Driver().FreeHandle(odbc::kHandleStmt, fStmt))) result = 1;
    fStmt = nullptr;
  }
  FreeGetDataBuffer();
  ProgressStop();
  return result;
}

void VODBCRecordSet::DropAllBinds() {
  // Parameters and columns are owned by the record set and deleted before the maps are cleared.
  for (auto& [n, p] : fParameters) delete p;
  for (auto& [n, c] : fColumns) delete c;
  fParameters.clear();
  fColumns.clear();
  fBoundParameters = 0;
  fColumnCTypes.clear();
}

// ------------------------------------------------------------------------------------------------
// Reading result values

void VODBCRecordSet::FreeGetDataBuffer() {
  std::free(fGetData);
  fGetData = nullptr;
  fGetDataLength = 0;
}

char* VODBCRecordSet::_GetClearGetDataBuffer() {
  // The first call makes kGetDataInitial zeroed bytes; later calls zero the buffer at its current
  // size. Null is returned only when allocation fails, with length 0.
  if (!fGetData) {
    fGetData = static_cast<char*>(std::calloc(kGetDataInitial, 1));
    fGetDataLength = fGetData ? kGetDataInitial : 0;
  } else {
    std::memset(fGetData, 0, size_t(fGetDataLength));
  }
  return fGetData;
}

char* VODBCRecordSet::_GrowGetDataBufferIfNeeded(int64_t size) {
  if (!fGetData && !_GetClearGetDataBuffer()) return nullptr;
  // New bytes are always zeroed. E.g. a 1032-byte buffer asked for 1100 grows to 1548. On a failed
  // realloc null is returned and the old buffer and length stay valid.
  if (size <= fGetDataLength) return fGetData;
  // Long values arrive piece by piece: growing by at least half keeps the copies linear.
  size = std::max(size, fGetDataLength + fGetDataLength / 2);
  char* grown = static_cast<char*>(std::realloc(fGetData, size_t(size)));
  if (!grown) return nullptr;
  std::memset(grown + fGetDataLength, 0, size_t(size - fGetDataLength));
  fGetData = grown;
  fGetDataLength = size;
  return fGetData;
}

// Character data, read after the first (zero-length) read reported its total: at once when the total
// is known, in pieces (the buffer doubling) while the driver reports none, until the last piece.
kelp::VValueSingle* VODBCRecordSet::ReadText(int16_t column, int16_t cType, odbc::Len total, bool& failed) {
  const auto& driver = fConnection->Driver();
  // unit is the size of one character and of the terminator the driver writes: 4 wide, 1 narrow.
  const int64_t unit = cType == odbc::kC_WCHAR ? 4 : 1;
  std::string bytes;
  // A known total gets room for it plus a terminator, e.g. 10 narrow bytes need 11 and 40 wide
  // bytes 44; an unknown total starts at twice the buffer, at least kGetDataInitial.
  int64_t room = total >= 0 ? total + unit : std::max<int64_t>(fGetDataLength * 2, kGetDataInitial);
  for (;;) {
    char* buffer = _GrowGetDataBufferIfNeeded(room);
    if (!buffer) break;  // memory: the value is what arrived so far
    odbc::Len indicator = 0;
    const odbc::Return r = fConnection->Retry(
        [&] { return driver.GetData(fStmt, uint16_t(column), cType, buffer, fGetDataLength, &indicator); });
    if (r == odbc::kNoData) break;
    if (!odbc::Succeeded(r)) {
      failed = true;
      return nullptr;
    }
    // NULL on the first piece gives no value; NULL on a later piece gives an empty string.
    if (indicator == odbc::kNullData) return bytes.empty() ? nullptr : new kelp::VStringValue(VString());
    // capacity leaves out the terminator. Plain success with a length takes that length, capped;
    // plain success without one takes narrow text up to its zero or the whole wide capacity;
    // success with information means a cut piece, so the full capacity in whole units is taken,
    // e.g. 1031 bytes from a narrow 1032-byte buffer.
    const int64_t capacity = fGetDataLength - unit;
    int64_t got;
    if (r == odbc::kSuccess && indicator >= 0)
      got = std::min<int64_t>(indicator, capacity);
    else if (r == odbc::kSuccess)
      got = unit == 1 ? int64_t(strnlen(buffer, size_t(capacity))) : capacity;
    else
      got = capacity - capacity % unit;  // cut: the buffer is full up to its terminator
    bytes.append(buffer, size_t(got));
    if (r == odbc::kSuccess) break;
    // The next room is the rest plus a terminator, at least unit + 1; e.g. 3000 reported after
    // taking 1031 gives 1970, growing the 1032-byte buffer to 1970. With no total it doubles.
    room = indicator >= 0 ? std::max<int64_t>(indicator - got + unit, unit + 1) : fGetDataLength * 2;
  }
  // Wide bytes are cut to whole units and trailing zero units dropped, so zeros taken when the
  // driver gave no length are not part of the text.
  if (unit == 4) {
    bytes.resize(bytes.size() - bytes.size() % 4);
    while (bytes.size() >= 4 && std::memcmp(bytes.data() + bytes.size() - 4, "\0\0\0\0", 4) == 0) bytes.resize(bytes.size() - 4);
  }
  VString text;
  text.FromBytes(bytes.data(), kelp::VSize(bytes.size()),
                 unit == 4 ? kelp::CharSet::UTF32LE : fConnection->GetWireCharset());
  // The buffer grown for this value is released, so the next column starts small.
  FreeGetDataBuffer();
  return new kelp::VStringValue(text);
}

// Binary data after the first read filled the start of the buffer: pieces of the chunk size at the
// end of what is there, until the last one.
kelp::VValueSingle* VODBCRecordSet::ReadBinary(int16_t column, odbc::Len total, bool asPicture, bool& failed) {
  const auto& driver = fConnection->Driver();
  // The first read in CreateVValue asked for the whole buffer, so up to its length is already
  // there; e.g. total 5000 with 1032 bytes gives have 1032 and more true.
  int64_t have = total >= 0 ? std::min<int64_t>(total, fGetDataLength) : fGetDataLength;
  bool more = total == odbc::kNoTotal || total > fGetDataLength;
  while (more) {
    // Each piece is the chunk size or what is left of a known total; e.g. chunk 1032 asks 1032
    // bytes at offset 1032, growing the buffer to 2064.
    const int64_t piece = total >= 0 ? std::min<int64_t>(fChunkSize, total - have) : fChunkSize;
    // A known total fully read ends without another driver call.
    if (piece <= 0) break;
    char* buffer = _GrowGetDataBufferIfNeeded(have + piece);
    if (!buffer) break;
    odbc::Len indicator = 0;
    const odbc::Return r = fConnection->Retry(
        [&] { return driver.GetData(fStmt, uint16_t(column), odbc::kC_BINARY, buffer + have, piece, &indicator); });
    if (r == odbc::kNoData) break;
    if (!odbc::Succeeded(r)) {
      failed = true;
      return nullptr;
    }
    // Plain success is the last piece; its indicator tells how much of it is data.
    if (r == odbc::kSuccess) {
      have += indicator >= 0 ? std::min<int64_t>(indicator, piece) : piece;
      break;
    }
    // Success with information means the piece was filled and more follows.
    have += piece;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(fGetData);
  if (asPicture) {
    // Data becomes a picture only when its first bytes match a known format; anything else gives
    // an empty picture.
    if (have > 0 && LooksLikePicture(data, have))
      return new kelp::VPicture(std::string_view(fGetData, size_t(have)));
    return new kelp::VPicture;
  }
  return new kelp::VBlobWithPtr(fGetData, kelp::VSize(std::max<int64_t>(have, 0)));
}

kelp::VValueSingle* VODBCRecordSet::CreateVValue(int16_t column, bool asPicture) {
  // Without result columns, the single row's value for any column number is the affected count,
  // cut to 32 bits.
  if (!fHasResultColumns) return new kelp::VLong(int32_t(fAffectedRows));
  if (!fStmt || !_GetClearGetDataBuffer()) return nullptr;
  const auto& driver = fConnection->Driver();

  int16_t cType;
  // The C type is chosen once per column and result and cached in fColumnCTypes, which MoreResults
  // and DropAllBinds clear.
  if (auto it = fColumnCTypes.find(column); it != fColumnCTypes.end()) {
    cType = it->second;
  } else {
    int16_t sqlType = 0, length = 0, digits = 0, nullable = 0;
    odbc::ULen size = 0;
    // The wide describe is tried first and the narrow one if it fails; only the SQL type is
    // wanted, so no name buffer is given.
    odbc::Return r = fConnection->Retry([&] {
      return driver.DescribeColW(fStmt, uint16_t(column), nullptr, 0, &length, &sqlType, &size, &digits, &nullable);
    });
    if (!odbc::Succeeded(r))
      r = fConnection->Retry([&] {
        return driver.DescribeCol(fStmt, uint16_t(column), nullptr, 0, &length, &sqlType, &size, &digits, &nullable);
      });
    if (!odbc::Succeeded(r)) {
      // The column is cached as narrow text so later rows do not describe it again; this read
      // returns null.
      fColumnCTypes[column] = odbc::kC_CHAR;
      PushErrors();
      return nullptr;
    }
    const bool wide = fConnection->UsesWideCharacters();
    // Character and GUID types read as text in the connection's width; numeric, decimal, float and
    // real as double; BIGINT and the type numbers -25 and -27 as a 32-bit long; binary types as
    // binary; types CreateVValue decodes as themselves; all others as text.
    if (IsCharacterSQLType(sqlType))
      cType = wide ? odbc::kC_WCHAR : odbc::kC_CHAR;
    else if (sqlType == odbc::kSQL_NUMERIC || sqlType == odbc::kSQL_DECIMAL || sqlType == odbc::kSQL_FLOAT ||
             sqlType == odbc::kSQL_REAL)
      cType = odbc::kC_DOUBLE;
    else if (sqlType == odbc::kSQL_BIGINT || sqlType == -25 || sqlType == -27)
      cType = odbc::kC_LONG;
    else if (sqlType == odbc::kSQL_BINARY || sqlType == odbc::kSQL_VARBINARY || sqlType == odbc::kSQL_LONGVARBINARY)
      cType = odbc::kC_BINARY;
    else if (IsReadableAsItself(sqlType))
      cType = sqlType;
    else
      cType = wide ? odbc::kC_WCHAR : odbc::kC_CHAR;  // a type the tables do not know is read as text
    fColumnCTypes[column] = cType;
  }

  // Text is first read with a zero-length buffer only to learn its total or NULL; binary and
  // fixed-size types fill the whole buffer at once.
  const bool isText = cType == odbc::kC_CHAR || cType == odbc::kC_WCHAR;
  const bool nullIsNoValue = isText || cType == odbc::kC_BINARY;
  odbc::Len indicator = 0;
  const odbc::Return r = fConnection->Retry([&] {
    return driver.GetData(fStmt, uint16_t(column), cType, fGetData, isText ? 0 : fGetDataLength, &indicator);
  });
  kelp::VValueSingle* value = nullptr;
  bool failed = !odbc::Succeeded(r) && r != odbc::kNoData;
  bool isNull = false;
  if (!failed) {
    if (r == odbc::kNoData) indicator = 0;  // read before in this row: nothing left
    // A NULL zeroes the buffer so fixed-size types decode from zero bytes, while text and binary
    // give no value.
    if (indicator == odbc::kNullData) {
      isNull = true;
      std::memset(fGetData, 0, size_t(fGetDataLength));
      indicator = 0;
    }
  }
  if (failed || (isNull && nullIsNoValue)) {
    // nothing
  } else if (isText) {
    // An empty string when nothing is left or the total is 0; otherwise ReadText reads from the
    // total. E.g. "abc" reports 3 on the zero-length read, so ReadText starts with room 4.
    if (r == odbc::kNoData || (r == odbc::kSuccess && indicator == 0))
      value = new kelp::VStringValue(VString());
    else
      value = ReadText(column, cType, indicator, failed);
  } else {
    const char* b = fGetData;
    // load copies the buffer's first bytes into a value of the given type with memcpy, so no
    // unaligned cast is made.
    auto load = [b](auto v) {
      std::memcpy(&v, b, sizeof v);
      return v;
    };
    switch (cType) {
      case odbc::kC_LONG: case odbc::kC_SLONG: case odbc::kC_ULONG: value = new kelp::VLong(load(int32_t{})); break;
      case odbc::kC_SHORT: case odbc::kC_SSHORT: case odbc::kC_USHORT: value = new kelp::VLong(load(int16_t{})); break;
      case odbc::kC_DOUBLE: value = new kelp::VReal(load(double{})); break;
      case odbc::kC_DATE: case odbc::kC_TYPE_DATE: {
        const auto d = load(odbc::DateStruct{});
        auto* t = new kelp::VTime;
        // A NULL date gives a VTime left as constructed rather than one built from the zeroed
        // fields.
        if (!isNull) t->FromUTCTime(d.year, d.month, d.day);
        value = t;
        break;
      }
      case odbc::kC_TIME: case odbc::kC_TYPE_TIME: {
        const auto t = load(odbc::TimeStruct{});
        // Hour, minute and second fill a VDuration whose first field is 0, e.g. 13:05:09 gives 13,
        // 5 and 9.
        value = new kelp::VDuration(0, t.hour, t.minute, t.second, 0);
        break;
      }
      case odbc::kC_TIMESTAMP: case odbc::kC_TYPE_TIMESTAMP: {
        const auto s = load(odbc::TimestampStruct{});
        auto* t = new kelp::VTime;
        // The fraction is in nanoseconds, so dividing by 1,000,000 gives milliseconds, e.g.
        // 250000000 gives 250.
        if (!isNull) t->FromUTCTime(s.year, s.month, s.day, s.hour, s.minute, s.second, int32_t(s.fraction / 1000000));
        value = t;
        break;
      }
      case odbc::kC_TINYINT: case odbc::kC_STINYINT: case odbc::kC_UTINYINT:
        // The first byte is taken as signed.
        value = new kelp::VByte(int8_t(b[0]));
        break;
      case odbc::kC_BIT: value = new kelp::VBoolean(b[0] != 0); break;
      case odbc::kC_BINARY: value = ReadBinary(column, indicator, asPicture, failed); break;
      default:
        // The day-second fields build the duration; a set sign negates it through milliseconds,
        // e.g. 1 day 02:00:00 negative gives -93,600,000 ms.
        if (cType >= odbc::kC_INTERVAL_FIRST && cType <= odbc::kC_INTERVAL_LAST) {
          const auto i = load(odbc::IntervalStruct{});
          const auto& f = i.value.daySecond;
          auto* d = new kelp::VDuration(f.day, f.hour, f.minute, f.second, f.fraction / 1000000);
          if (i.sign) d->FromNbMilliseconds(-d->ConvertToMilliseconds());
          value = d;
        }
        break;
    }
  }
  // E.g. after ReadBinary grew it to 2064 bytes it is freed here; at 1032 it is kept and cleared
  // on the next read.
  if (fGetDataLength > kGetDataKept) FreeGetDataBuffer();
  // A failure anywhere, including inside ReadText or ReadBinary, discards any partial value and
  // calls PushErrors.
  if (failed) {
    delete value;
    value = nullptr;
    PushErrors();
  }
  return value;
}
