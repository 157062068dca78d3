// The ODBC state of a process: login, logout, options and the last diagnostic.
#include "sql/odbc/odbc_commands.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/basalt/vtext_converters.h"
#include "sql/odbc/odbc_errors.h"

using kelp::VString;

namespace {

// The option numbers the commands accept. An unknown number given without a connection is still
// reported but kept pending, and ForceSetOptions then stops at it, because SetOption answers 1 for
// it.
enum : int32_t {
  kOptionAsynchronous = 1,
  kOptionMaxRows = 2,
  kOptionMaxDataLength = 3,
  kOptionQueryTimeout = 4,
  kOptionConnectionTimeout = 5,
  kOptionCharSet = 100,
};

// Known options are 1 to 5 and 100; every other number is refused.
bool IsKnownOption(int32_t number) { return (number >= 1 && number <= 5) || number == kOptionCharSet; }

// An option's value as a number: the text's integer, used as its absolute value, within 32 bits.
int32_t OptionNumber(const VString& value) {
  // The minimum int64 has no positive counterpart, so it maps to the maximum instead of being
  // negated. For example, "-5" gives 5 and "3000000000" gives 2147483647.
  const int64_t v = value.GetLong8();
  const int64_t magnitude = v < 0 ? (v == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -v) : v;
  return int32_t(std::min<int64_t>(magnitude, std::numeric_limits<int32_t>::max()));
}

// The character sets a connection can read and write, by their codes.
bool CharSetOfCode(kelp::sLONG code, kelp::CharSet& out) {
  // Only these ten codes map to a set. Any other code answers false, and SetOption then refuses
  // the character-set option.
  switch (code) {
    case kelp::VTC_UTF_16_BIGENDIAN: out = kelp::CharSet::UTF16BE; return true;
    case kelp::VTC_UTF_16_SMALLENDIAN: out = kelp::CharSet::UTF16LE; return true;
    case kelp::VTC_UTF_32_BIGENDIAN: out = kelp::CharSet::UTF32BE; return true;
    case kelp::VTC_UTF_32_SMALLENDIAN: out = kelp::CharSet::UTF32LE; return true;
    case kelp::VTC_UTF_8: out = kelp::CharSet::UTF8; return true;
    case kelp::VTC_US_ASCII: out = kelp::CharSet::ASCII; return true;
    case kelp::VTC_ISO_8859_1: out = kelp::CharSet::ISO8859_1; return true;
    case kelp::VTC_WIN_CP1252: out = kelp::CharSet::Windows1252; return true;
    case kelp::VTC_MAC_ROMAN: out = kelp::CharSet::MacRoman; return true;
    case kelp::VTC_SHIFT_JIS: out = kelp::CharSet::ShiftJIS; return true;
    default: return false;
  }
}

// The reverse of CharSetOfCode. The return after the switch covers a value outside the ten
// enumerators.
kelp::sLONG CodeOfCharSet(kelp::CharSet set) {
  switch (set) {
    case kelp::CharSet::UTF16BE: return kelp::VTC_UTF_16_BIGENDIAN;
    case kelp::CharSet::UTF16LE: return kelp::VTC_UTF_16_SMALLENDIAN;
    case kelp::CharSet::UTF32BE: return kelp::VTC_UTF_32_BIGENDIAN;
    case kelp::CharSet::UTF32LE: return kelp::VTC_UTF_32_SMALLENDIAN;
    case kelp::CharSet::UTF8: return kelp::VTC_UTF_8;
    case kelp::CharSet::ASCII: return kelp::VTC_US_ASCII;
    case kelp::CharSet::ISO8859_1: return kelp::VTC_ISO_8859_1;
    case kelp::CharSet::Windows1252: return kelp::VTC_WIN_CP1252;
    case kelp::CharSet::MacRoman: return kelp::VTC_MAC_ROMAN;
    case kelp::CharSet::ShiftJIS: return kelp::VTC_SHIFT_JIS;
  }
  return kelp::VTC_UNKNOWN;
}

// The set a text names: a name, else its number as a MIB number, else the number as a set's code.
kelp::sLONG CharSetCodeOfText(const VString& text) {
  // A name is tried first. A number that is both a MIB number and a set's code resolves as the MIB
  // number.
  if (kelp::sLONG code = kelp::VTextConverters::GetCharSetFromName(text); code != kelp::VTC_UNKNOWN) return code;
  const int32_t v = OptionNumber(text);
  if (kelp::sLONG code = kelp::VTextConverters::GetCharSetFromMIBEnum(v); code != kelp::VTC_UNKNOWN) return code;
  return kelp::VTextConverters::IsKnownCharSet(v) ? v : kelp::VTC_UNKNOWN;
}

// "WCHAR" asks for wide characters, which the connection chooses by itself (see GetWireCharset).
bool IsWideCharacterKeyword(const VString& text) { return text.ToUpperCase() == VString("WCHAR"); }

// The process object of the calling task, or null when the task runs none.
VQ7TaskConcrete* CurrentProcess() { return GetCurrentQ7Task(); }

// Shared by every process. Null means the system's driver manager. Login passes this pointer to
// the connection as it is.
const kelp::odbc::DriverManager* gDriver = nullptr;

}  // namespace

// Destroying the slot, through Delete or the process, closes the connection the same way Logout
// does.
ODBCCommands::~ODBCCommands() { Logout(); }

// Null too when the process's SQL session slot holds a session of another type, since dynamic_cast
// fails.
ODBCCommands* ODBCCommands::Get() {
  VQ7TaskConcrete* process = CurrentProcess();
  return process ? dynamic_cast<ODBCCommands*>(process->SQLSession().get()) : nullptr;
}

// An existing state is returned unchanged, and the given context is then ignored.
ODBCCommands* ODBCCommands::Make(VDBLanguageContext* context) {
  if (ODBCCommands* commands = Get()) return commands;
  VQ7TaskConcrete* process = CurrentProcess();
  if (!process) return nullptr;
  auto commands = std::make_unique<ODBCCommands>(context);
  ODBCCommands* raw = commands.get();
  process->SQLSession() = std::move(commands);
  return raw;
}

// Resetting the slot destroys the object, whose destructor logs out.
void ODBCCommands::Delete() {
  if (Get()) CurrentProcess()->SQLSession().reset();
}

void ODBCCommands::SetDriverManager(const kelp::odbc::DriverManager* driver) { gDriver = driver; }

const kelp::odbc::DriverManager& ODBCCommands::GetDriverManager() {
  return gDriver ? *gDriver : kelp::odbc::GetDriverManager();
}

void ODBCCommands::FlushErrors() {
  fFailed = false;
  if (fConnection) fConnection->FlushErrors();
}

// GetConnection is null when not connected, so only a live connection adds its diagnostics.
void ODBCCommands::Report(int16_t code) {
  fFailed = true;
  Procerr(code, GetConnection());
}

// The old connection is closed before the new one is made. On failure the report comes after the
// reset, so no connection diagnostics accompany it. fStar keeps the value given even when the
// login fails.
bool ODBCCommands::Login(const VString& dataSource, const VString& user, const VString& password, bool star) {
  FlushErrors();
  fConnection.reset();
  fStar = star;
  fConnection = std::make_unique<VODBCConnection>(&fPendingOptions, gDriver);
  if (fConnection->Connect(dataSource, user, password) != 0) {
    fConnection.reset();
    Report(kODBCErr_Connection);
    fPendingOptions.clear();
    return false;
  }
  // A driver that runs statements in the background does so for this connection too; the pending
  // options come after, so that an option 1 given before the login has the last word.
  int16_t async = 0;
  if (fConnection->GetAsyncInfo(&async) == 0 && async != 0) SetOption(kOptionAsynchronous, VString("1"));
  // Diagnostics pushed while the pending options are applied also make the login answer false,
  // through HasFailed.
  ForceSetOptions();
  return !HasFailed();
}

void ODBCCommands::Logout() {
  // The statement state is dropped first, while the connection it belongs to still exists.
  DropStatementState();
  if (fConnection) fConnection->FlushErrors();
  fConnection.reset();
  fPendingOptions.clear();
  fStar = false;
}

// Reads only the pending options, which Login clears. For example, "20" gives 20000. Seconds are
// capped at 2147483 so the product fits 32 bits. A zero, negative or non-positive value gives
// 15000.
int32_t ODBCCommands::GetConnectionTimeOut() const {
  auto it = fPendingOptions.find(kOptionConnectionTimeout);
  if (it != fPendingOptions.end()) {
    const int64_t seconds = it->second.GetLong8();
    if (seconds > 0) return int32_t(std::min<int64_t>(seconds, std::numeric_limits<int32_t>::max() / 1000) * 1000);
  }
  return 15000;
}

void ODBCCommands::AddOptions(int32_t number, const VString& value) {
  VODBCConnection* connection = GetConnection();
  VODBCRecordSet* statement = connection ? connection->GetRecordSet() : nullptr;
  // Neither report stops the command: the option is still applied or stored below.
  if (statement && statement->IsExecuted() && statement->HasResultColumns()) Report(kODBCErr_OptionWithCursor);
  if (!IsKnownOption(number)) Report(kODBCErr_UnknownOption);
  // With a connection, options 5 and 100 apply at once; the others apply only when a statement
  // exists. Otherwise the value waits, for example option 2 before any statement. The !HasFailed
  // test avoids a second report after SetOption reported, and "WCHAR" is refused silently.
  if (connection && (statement || number == kOptionConnectionTimeout || number == kOptionCharSet || !IsKnownOption(number))) {
    // A value the option cannot take (a character set the program does not know) is reported too.
    if (IsKnownOption(number) && SetOption(number, value) != 0 && !HasFailed() &&
        !(number == kOptionCharSet && IsWideCharacterKeyword(value)))
      Report(kODBCErr_UnknownOption);
  } else {
    // Keyed by number, so a later value replaces an earlier one.
    fPendingOptions[number] = value;
  }
}

int16_t ODBCCommands::SetOption(int32_t number, const VString& value) {
  VODBCConnection* connection = GetConnection();
  if (!connection) return 1;
  VODBCRecordSet* statement = connection->GetRecordSet();
  // Negative texts arrive as their absolute value, so "-1" for option 1 turns the mode on.
  const int32_t v = OptionNumber(value);
  switch (number) {
    case kOptionAsynchronous: {
      int16_t mode = 0;
      // Without background support, or when the query fails, there is nothing to set, and that
      // counts as applied. Mode 1 is set on the connection; other modes need a statement.
      if (connection->GetAsyncInfo(&mode) != 0 || mode == 0) return 0;
      if (mode == 1) return connection->xSetAsyncAttr(v != 0);
      if (!statement) return 1;
      return statement->xSetAsyncAttr(v != 0);
    }
    case kOptionMaxRows:
    case kOptionQueryTimeout: {
      if (!statement) return 1;
      const int16_t r = number == kOptionMaxRows ? statement->SetMaxRows(v) : statement->SetQueryTimeout(v);
      if (r != 0) Report(kODBCErr_Statement);
      return r;
    }
    case kOptionMaxDataLength: {
      // The connection's refusal is no failure: the statement's attribute is tried next.
      if (connection->SetMaxDatas(v, false) == 0) return 0;
      const int16_t r = statement ? statement->SetMaxDataLength(v) : 1;
      if (r != 0) Report(kODBCErr_Statement);
      return r;
    }
    case kOptionConnectionTimeout: {
      const int16_t r = connection->SetConnectionTimeout(v);
      if (r != 0) Report(kODBCErr_Connection);
      return r;
    }
    case kOptionCharSet: {
      VString text = value;
      // Little-endian UTF-32 is refused even though CharSetOfCode knows it. "auto" takes the
      // server's set by its name.
      if (IsWideCharacterKeyword(text)) return 1;
      kelp::sLONG code = kelp::VTC_UNKNOWN;
      if (text.ToLowerCase() == VString("auto")) {
        VString server;
        if (connection->GetServerCharSet(server) == 0) code = kelp::VTextConverters::GetCharSetFromName(server);
      } else {
        code = CharSetCodeOfText(text);
      }
      kelp::CharSet set;
      if (code == kelp::VTC_UNKNOWN || code == kelp::VTC_UTF_32_SMALLENDIAN || !CharSetOfCode(code, set)) return 1;
      connection->SetCharset(set);
      return 0;
    }
    default:
      return 1;
  }
}

// The map iterates in ascending number. Everything is forgotten even after an early stop, so
// options after the first refused one are lost.
int16_t ODBCCommands::ForceSetOptions() {
  int16_t answer = 0;
  for (const auto& [number, value] : fPendingOptions) {
    answer = SetOption(number, value);
    if (answer != 0) break;
  }
  fPendingOptions.clear();
  return answer;
}

void ODBCCommands::GetOptions(int32_t number, VString& value) {
  FlushErrors();
  VODBCConnection* connection = GetConnection();
  VODBCRecordSet* statement = connection ? connection->GetRecordSet() : nullptr;
  // Both a connection and a statement are needed, even for options 5 and 100, which do not read
  // the statement.
  if (!connection || !statement) {
    Report(kODBCErr_NoConnection);
    return;
  }
  int32_t answer = 0;
  int16_t failed = 0, failure = kODBCErr_Statement;
  switch (number) {
    case kOptionAsynchronous: {
      int16_t mode = 0;
      bool on = false;
      // When background statements are unsupported, the answer is 0 and errors from the query are
      // flushed, so they do not count as a failure.
      if (connection->GetAsyncInfo(&mode) == 0 && mode != 0) {
        failed = mode == 1 ? connection->GetAsynchronous(&on) : statement->GetAsynchronous(&on);
        if (mode == 1) failure = kODBCErr_Connection;
      } else {
        connection->FlushErrors();
      }
      answer = on ? 1 : 0;
      break;
    }
    case kOptionMaxRows: failed = statement->GetMaxRows(&answer); break;
    case kOptionQueryTimeout: failed = statement->GetQueryTimeout(&answer); break;
    case kOptionMaxDataLength:
      // The statement is asked only when the connection refuses; a failure there is reported as a
      // statement error.
      if (connection->GetMaxDatas(&answer, false) != 0) failed = statement->GetMaxDataLength(&answer);
      break;
    case kOptionConnectionTimeout:
      failed = connection->GetConnectionTimeout(&answer);
      failure = kODBCErr_Connection;
      break;
    case kOptionCharSet: {
      // The set's name, else its MIB number as text. This returns before the numeric answer below.
      const kelp::sLONG code = CodeOfCharSet(connection->GetCharset());
      value = kelp::VTextConverters::GetNameFromCharSet(code);
      if (value.IsEmpty()) value = VString(std::to_string(kelp::VTextConverters::GetMIBEnumFromCharSet(code)));
      return;
    }
    default:
      Report(kODBCErr_UnknownOption);
      return;
  }
  if (failed != 0) {
    Report(failure);
    return;
  }
  value = VString(std::to_string(answer));
}

bool ODBCCommands::GetLastError(int32_t& native, VString& state, VString& message) {
  // The outputs are cleared first, so they are empty whenever the answer is false.
  native = 0;
  state.Clear();
  message.Clear();
  VODBCConnection* connection = GetConnection();
  return connection && connection->GetLastError(native, state, message);
}
