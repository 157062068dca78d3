// SQL export: a schema file of CREATE TABLE statements and data files of INSERT statements that the
// sqlite3 tool reads back (the layout and the value forms are described in strata_sql_export.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sqlite_sqlite.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_selection_sqlite.h"
#include "engine/strata_sql_export.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vuuid.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

// Records written between two reports to the progress indicator (and two looks at a stop).
constexpr sLONG8 kRowsPerProgress = 1024;

// A session of a progress indicator (may be null), ended on every path.
class StProgressSession {
 public:
  StProgressSession(VProgressIndicator* progress, sLONG8 maximum, const char* message) : fProgress(progress) {
    if (fProgress) fProgress->BeginSession(maximum, VString(message), true);
  }
  StProgressSession(const StProgressSession&) = delete;
  StProgressSession& operator=(const StProgressSession&) = delete;
  ~StProgressSession() {
    if (fProgress) fProgress->EndSession();
  }

 private:
  VProgressIndicator* fProgress;
};


using Locker = StLocker<VCriticalSection>;

// ---------------------------------------------------------------------------------------------
// Names and literals

// A file name made of name that cannot leave the folder: letters, digits, spaces, dashes and
// underscores kept, every other byte "_", a leading space or dot impossible, 100 bytes at most
// (cut at a character boundary).
std::string SafeFileStem(const std::string& name) {
  std::string stem;
  for (size_t i = 0; i < name.size() && stem.size() < 100;) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {  // a whole UTF-8 character, kept: it holds no separator
      size_t length = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
      if (length == 1 || i + length > name.size() || stem.size() + length > 100) {
        stem += '_';
        ++i;
        continue;
      }
      stem.append(name, i, length);
      i += length;
      continue;
    }
    stem += (std::isalnum(c) || c == ' ' || c == '-' || c == '_') ? char(c) : '_';
    ++i;
  }
  if (stem.empty() || stem[0] == ' ') stem.insert(stem.begin(), '_');
  return stem;
}

// The declared type of a field's column in the exported schema.
const char* ExportedColumnType(const ColumnInfo& column) {
  switch (column.fType) {
    case kStrataField_Real:
    case kStrataField_Float: return "REAL";
    case kStrataField_String:
    case kStrataField_Text:
    case kStrataField_Object: return "TEXT";
    case kStrataField_Picture:
    case kStrataField_Blob: return "BLOB";
    default: return "INTEGER";
  }
}

void AppendHex(std::string& out, const void* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t at = out.size();
  out.resize(at + size * 2);
  for (size_t i = 0; i < size; ++i) {
    out[at++] = kDigits[bytes[i] >> 4];
    out[at++] = kDigits[bytes[i] & 15];
  }
}

// A quoted SQL text literal. A text holding a NUL or a carriage return goes as hexadecimal bytes
// cast to text: the tool would end the statement at a NUL, and drops the carriage return of a line
// that ends with one.
void AppendTextLiteral(std::string& out, std::string_view text) {
  if (text.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
    out += "CAST(X'";
    AppendHex(out, text.data(), text.size());
    out += "' AS TEXT)";
    return;
  }
  out += '\'';
  for (size_t start = 0;;) {
    size_t quote = text.find('\'', start);
    if (quote == std::string_view::npos) {
      out.append(text.substr(start));
      break;
    }
    out.append(text.substr(start, quote + 1 - start));
    out += '\'';
    start = quote + 1;
  }
  out += '\'';
}

void AppendInteger(std::string& out, sLONG8 value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// The shortest form that reads back as the same double.
void AppendReal(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "'NaN'";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-9e999" : "9e999";
    return;
  }
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// One column of the statement's current row as an SQL literal.
void AppendValue(std::string& out, sqlite3_stmt* st, int index, const ColumnInfo& column) {
  switch (sqlite3_column_type(st, index)) {
    case SQLITE_NULL: out += "NULL"; return;
    case SQLITE_INTEGER: AppendInteger(out, sqlite3_column_int64(st, index)); return;
    case SQLITE_FLOAT: AppendReal(out, sqlite3_column_double(st, index)); return;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
      AppendTextLiteral(out, std::string_view(text, size_t(sqlite3_column_bytes(st, index))));
      return;
    }
    default: break;
  }
  const void* bytes = sqlite3_column_blob(st, index);
  size_t size = size_t(sqlite3_column_bytes(st, index));
  if (column.fAsUUID && size == VUUID::kSize) {
    VUUID id;
    id.FromBuffer(bytes);
    VString text;
    if (!id.IsNull()) id.GetString(text);
    AppendTextLiteral(out, text.ToUTF8());
    return;
  }
  if (column.fValueKind == VK_OBJECT) {
    // The binary form of an object that JSON text cannot hold exactly: written as JSON all the same.
    StErrorContextInstaller quiet(false);
    VJSONValue json;
    VString text;
    if (VJSONBinaryImporter(bytes, size).ImportValue(json) == VE_OK &&
        VJSONWriter(JSON_WRITER_BASE).StringifyValue(json, text) == VE_OK) {
      AppendTextLiteral(out, text.ToUTF8());
      return;
    }
  }
  out += "X'";
  AppendHex(out, bytes, size);
  out += '\'';
}

// ---------------------------------------------------------------------------------------------
// Files

// The files of one export: each created new (never over an existing file), written through a
// buffer; all removed again unless Keep is called.
class ExportFiles {
 public:
  ExportFiles(VFilePath folder, size_t bufferSize) : fFolder(std::move(folder)), fBufferSize(bufferSize) {
    fUsed.insert("schema.sql");
  }
  ExportFiles(const ExportFiles&) = delete;
  ExportFiles& operator=(const ExportFiles&) = delete;
  ~ExportFiles() {
    Close();
    if (fKeep) return;
    for (const auto& path : fMade) unlink(path.c_str());
  }

  // A name for the data files of a table (without ".sql"), unique in this export.
  std::string StemFor(const VString& tableName, sLONG tableNumber) {
    std::string stem = SafeFileStem(tableName.ToUTF8());
    if (!Reserve(stem)) {
      stem += "_" + std::to_string(tableNumber);
      while (!Reserve(stem)) stem += "_";
    }
    return stem;
  }

  // Closes the current file and opens name.
  VError Open(const std::string& name) {
    if (VError error = Close()) return error;
    VFilePath path = fFolder;
    if (!path.ToSubFile(VString(name))) return _ThrowError(VE_INVALID_PARAMETER);
    std::string system = GetSystemPath(path);
    int fd = ::open(system.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return ThrowSystemFileError(errno, VE_FILE_CANNOT_CREATE, path);
    fMade.push_back(system);
    fFD = fd;
    fPath = path;
    fWritten = 0;
    return VE_OK;
  }
  // The buffer the caller appends to; Written() pushes it to the file when it is full.
  std::string& Buffer() { return fBuffer; }
  VError Written() { return fBuffer.size() >= fBufferSize ? Drain() : VE_OK; }
  // Bytes of the current file, buffered ones included.
  sLONG8 Size() const { return fWritten + sLONG8(fBuffer.size()); }
  VError Close() {
    if (fFD < 0) return VE_OK;
    VError error = Drain();
    if (error == VE_OK && ::close(fFD) != 0) error = ThrowSystemFileError(errno, VE_FILE_CANNOT_CREATE, fPath);
    else if (error != VE_OK) ::close(fFD);
    fFD = -1;
    return error;
  }
  void Keep() { fKeep = true; }

 private:
  bool Reserve(const std::string& stem) {
    std::string lower;
    for (char c : stem) lower += char(std::tolower(static_cast<unsigned char>(c)));
    return fUsed.insert(lower + ".sql").second;
  }
  VError Drain() {
    size_t done = 0;
    while (done < fBuffer.size()) {
      ssize_t n = ::write(fFD, fBuffer.data() + done, fBuffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ThrowSystemFileError(n < 0 ? errno : ENOSPC, VE_FILE_CANNOT_CREATE, fPath);
      done += size_t(n);
    }
    fWritten += sLONG8(done);
    fBuffer.clear();
    return VE_OK;
  }

  const VFilePath fFolder;
  const size_t fBufferSize;
  std::set<std::string> fUsed;     // names taken, lower case (the folder may ignore case)
  std::vector<std::string> fMade;  // system paths of the files made, for the removal
  std::string fBuffer;
  int fFD = -1;                    // the file being written; -1 when none
  VFilePath fPath;
  sLONG8 fWritten = 0;             // bytes of the current file already written
  bool fKeep = false;
};

VError CheckOptions(const StrataSQLExportOptions& options) {
  bool valid = options.fRecordsPerStatement >= 1 && options.fRecordsPerStatement <= 10000 &&
               options.fRecordsPerFile >= 0 && (options.fMaxFileSize == 0 || options.fMaxFileSize >= 4096) &&
               options.fBufferKiB >= 4 && options.fBufferKiB <= 65536;
  if (valid) return VE_OK;
  StThrowError error(VE_INVALID_PARAMETER);
  error.SetParameter("name", VString("SQL export options"));
  return VE_INVALID_PARAMETER;
}

// One table's part of the export: its CREATE TABLE statement and its data files.
struct TableExport {
  TableImpl* fTable = nullptr;
  const std::vector<sLONG8>* fIDs = nullptr;  // null: every record
  VString fName;
  std::string fStem;
};

void AppendCreateTable(std::string& out, const VString& name, const TableLayout& layout) {
  out += "CREATE TABLE " + QuoteIdentifier(name.ToUTF8()) + " (";
  bool first = true;
  for (const ColumnInfo& column : layout.fColumns) {
    if (!first) out += ", ";
    first = false;
    out += QuoteIdentifier(column.fName.ToUTF8());
    out += ' ';
    out += ExportedColumnType(column);
  }
  out += ");\n";
}

// Writes the data files of one table: the records read by one statement over the data table.
VError ExportTableData(BaseImpl& base, RecordStore& store, TableExport& item, const StrataSQLExportOptions& options,
                       ExportFiles& files, VProgressIndicator* progress, sLONG8& done) {
  VError writeError = VE_OK;
  bool stopped = false;
  sLONG fileNumber = 1;
  sLONG8 inFile = 0;
  auto openNext = [&]() -> VError {
    if (fileNumber > 1) {
      files.Buffer() += "COMMIT;\n";
    }
    std::string name = item.fStem + (fileNumber > 1 ? "_" + std::to_string(fileNumber) : std::string()) + ".sql";
    ++fileNumber;
    inFile = 0;
    if (VError error = files.Open(name)) return error;
    files.Buffer() += "BEGIN;\n";
    return VE_OK;
  };
  if (VError error = openNext()) return error;
  VError error = store.Query(*item.fTable, base.GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
    if (dataTable.empty()) return SQLITE_DONE;  // no row in the file: no record
    const LayoutPtr layout = item.fTable->LayoutLocked();
    if (layout->fColumns.empty()) return SQLITE_DONE;
    std::string insert = "INSERT INTO " + QuoteIdentifier(item.fName.ToUTF8()) + " (";
    std::string sql = "SELECT ";
    for (size_t c = 0; c < layout->fColumns.size(); ++c) {
      const std::string column = QuoteIdentifier(layout->fColumns[c].fName.ToUTF8());
      insert += (c ? ", " : "") + column;
      sql += (c ? ", t." : "t.") + QuoteIdentifier(layout->fColumns[c].fColumn);
    }
    insert += ") VALUES\n";
    if (item.fIDs)
      sql += " FROM q7ids(?1) AS s JOIN " + QuoteIdentifier(dataTable) + " AS t ON t.rec = s.value ORDER BY s.pos";
    else
      sql += " FROM " + QuoteIdentifier(dataTable) + " AS t ORDER BY t.rec";
    Statement st;
    int rc = db.Prepare(sql, st);
    if (rc != SQLITE_OK) return rc;
    IDList list{item.fIDs ? item.fIDs->data() : nullptr, item.fIDs ? item.fIDs->size() : 0, nullptr, 0};
    if (item.fIDs) sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr);
    sLONG inStatement = 0;
    auto endStatement = [&]() {
      if (inStatement == 0) return;
      files.Buffer() += ";\n";
      inStatement = 0;
    };
    while ((rc = sqlite3_step(st.Get())) == SQLITE_ROW) {
      bool full = (options.fRecordsPerFile > 0 && inFile >= options.fRecordsPerFile) ||
                  (options.fMaxFileSize > 0 && files.Size() >= options.fMaxFileSize);
      if (full && inFile > 0) {
        endStatement();
        if ((writeError = openNext())) return SQLITE_ABORT;
      }
      std::string& out = files.Buffer();
      out += inStatement == 0 ? insert : std::string_view(",\n");
      out += '(';
      for (size_t c = 0; c < layout->fColumns.size(); ++c) {
        if (c) out += ", ";
        AppendValue(out, st.Get(), int(c), layout->fColumns[c]);
      }
      out += ')';
      ++inFile;
      if (++inStatement >= options.fRecordsPerStatement) endStatement();
      if ((writeError = files.Written())) return SQLITE_ABORT;
      if (progress && ++done % kRowsPerProgress == 0 && !progress->Progress(done)) {
        stopped = true;
        return SQLITE_ABORT;
      }
    }
    endStatement();
    return rc;
  });
  if (writeError) return writeError;
  if (stopped) return _ThrowError(VE_USER_ABORT);
  if (error) return error;
  files.Buffer() += "COMMIT;\n";
  return files.Close();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The export

VError ExportTablesToSQL(BaseImpl& base, const std::vector<std::pair<TableImpl*, const std::vector<sLONG8>*>>& tables,
                         const VFolder* folder, VProgressIndicator* progress,
                         const StrataSQLExportOptions* givenOptions) {
  const StrataSQLExportOptions options = givenOptions ? *givenOptions : StrataSQLExportOptions();
  if (!folder) return _ThrowError(VE_INVALID_PARAMETER);
  if (VError error = CheckOptions(options)) return error;
  if (!folder->Exists()) return ThrowFileError(VE_FOLDER_NOT_FOUND, folder->GetPath());
  VRefPtr<RecordStore> store = base.RetainStore();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);

  ExportFiles files(folder->GetPath(), size_t(options.fBufferKiB) * 1024);
  std::vector<TableExport> items;
  std::string schema;
  {
    Locker locker(base.Lock().fSection);
    for (const auto& [table, ids] : tables) {
      TableExport item;
      item.fTable = table;
      item.fIDs = ids;
      table->GetName(item.fName);
      item.fStem = files.StemFor(item.fName, table->GetID());
      AppendCreateTable(schema, item.fName, *table->LayoutLocked());
      items.push_back(std::move(item));
    }
  }
  if (options.fWithSchema) {
    if (VError error = files.Open("schema.sql")) return error;
    files.Buffer() = schema;
    if (VError error = files.Close()) return error;
  }
  if (options.fWithData) {
    // One session over every record exported; the indicator's stop ends the export, and the
    // files made so far go.
    sLONG8 total = 0;
    for (const TableExport& item : items) {
      sLONG8 count = 0;
      if (item.fIDs)
        count = sLONG8(item.fIDs->size());
      else if (VError error = store->Count(*item.fTable, count))
        return error;
      total += count;
    }
    StProgressSession session(progress, total, "Exporting the data as SQL");
    sLONG8 done = 0;
    for (TableExport& item : items) {
      if (progress && !progress->Progress(done)) return _ThrowError(VE_USER_ABORT);
      if (VError error = ExportTableData(base, *store, item, options, files, progress, done)) return error;
    }
    if (progress) progress->Progress(done);
  }
  files.Keep();
  return VE_OK;
}

VError BaseImpl::ExportToSQL(CStrataBaseContext*, const VFolder* folder, VProgressIndicator* progress,
                             const StrataSQLExportOptions* options) {
  std::vector<VRefPtr<CStrataTable>> held;
  std::vector<std::pair<TableImpl*, const std::vector<sLONG8>*>> tables;
  for (sLONG n = 1, count = CountTables(); n <= count; ++n) {
    auto table = VRefPtr<CStrataTable>::Adopt(RetainNthTable(n));
    if (!table) continue;
    tables.emplace_back(static_cast<TableImpl*>(table.Get()), nullptr);
    held.push_back(std::move(table));
  }
  return ExportTablesToSQL(*this, tables, folder, progress, options);
}

VError SelectionImpl::ExportToSQL(CStrataBaseContext*, const VFolder* folder, VProgressIndicator* progress,
                                  const StrataSQLExportOptions* options) const {
  BaseImpl* base = fTable->Owner();
  if (!base) return _ThrowError(VE_STREAM_NOT_OPENED);
  const std::vector<sLONG8> ids = fIDs;  // the selection as it stands now
  return ExportTablesToSQL(*base, {{fTable.Get(), &ids}}, folder, progress, options);
}

}  // namespace strata_sqlite
