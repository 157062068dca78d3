// The statements that change data, transactions and structure, run on the engine's records and
// structure operations so that locks, triggers, the journal and the transaction of the session's
// base context apply as they do to the language's own record commands.
//
// A change statement first finds its rows with a query of the engine (the rows UPDATE and DELETE
// change, with UPDATE's new values computed by SQLite; the rows of INSERT ... SELECT or of a
// VALUES that holds expressions), then loads, changes and saves (or deletes) each record through
// the session's base context. The whole statement runs in a transaction level of its own: a
// locked record, a refused value or a refusing trigger rolls that level back, so that a statement
// changes all its records or none, inside or outside a transaction of the session.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "components/sqls/sql_change_text.h"
#include "components/sqls/sql_server_session.h"
#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "engine/strata_types.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// A name in double quotes, for a message.
std::string Quoted(const std::u16string& name) { return "\"" + VString(name).ToUTF8() + "\""; }
// The same quoting for a name the engine gives back, such as a table's own spelling, so that every
// message names things in one form.
std::string Quoted(const VString& name) { return "\"" + name.ToUTF8() + "\""; }

// The value of a VALUES token that needs no query: a literal, or the parameter it names.
std::unique_ptr<VValueSingle> SimpleValue(const SQLToken& token, const std::vector<const VValueSingle*>& parameters,
                                          size_t& ioNextParameter) {
  // A null answer means SQL NULL: a missing or null parameter, the NULL keyword and any token kind
  // not handled here all end as nullptr, which later reaches the field as no value.
  switch (token.fKind) {
    case SQLToken::kParameter: {
      // ?NNN names its parameter (a number past the values binds NULL); a bare ? takes the next one.
      size_t index = 0;
      // Digits after the question mark build the number; accumulation stops once it passes the
      // parameter count, so a long number cannot overflow. With 3 parameters, "?12" stops at 12
      // and binds NULL, while "?2" binds the second parameter.
      for (size_t i = 1; i < token.fRaw.size() && index <= parameters.size(); ++i)
        index = index * 10 + size_t(token.fRaw[i] - u'0');
      // The counter is shared by every row of the statement, so VALUES (?), (?) binds parameter 1
      // and then parameter 2. A numbered ?NNN does not move it.
      if (token.fRaw.size() == 1) index = ++ioNextParameter;
      // The parameter is cloned so that the row owns its value apart from the caller's.
      if (index > 0 && index <= parameters.size() && parameters[index - 1] && !parameters[index - 1]->IsNull())
        return std::unique_ptr<VValueSingle>(parameters[index - 1]->Clone());
      return nullptr;
    }
    // A text literal takes the token's value, not its raw text.
    case SQLToken::kText: return std::make_unique<VStringValue>(VString(token.fValue));
    case SQLToken::kNumber: {
      const std::string text = VString(token.fRaw).ToUTF8();
      // Without a dot or an exponent the text is first read as a 64-bit whole number: "12" gives a
      // VLong8 of 12.
      if (text.find_first_of(".eE") == std::string::npos) {
        errno = 0;
        char* end = nullptr;
        long long whole = std::strtoll(text.c_str(), &end, 10);
        // Both checks are needed: errno catches overflow, and the end pointer proves the whole
        // text was read. For example, "9223372036854775808" sets ERANGE and so falls through to
        // become the real 9.223372036854776e18.
        if (errno == 0 && end && *end == 0) return std::make_unique<VLong8>(whole);
        // beyond 64 bits: a real, as SQL reads it
      }
      return std::make_unique<VReal>(std::strtod(text.c_str(), nullptr));  // out of range: infinity
    }
    // Other tokens are matched on their exact value, so only TRUE and FALSE written this way
    // become booleans.
    default:
      if (token.fValue == u"TRUE") return std::make_unique<VBoolean>(true);
      if (token.fValue == u"FALSE") return std::make_unique<VBoolean>(false);
      return nullptr;  // NULL
  }
}

// The engine's field kind for an SQL type name; 0 for a type the component does not know.
sLONG FieldKindOf(const std::u16string& type) {
  // Names are compared exactly, so a type matches only when it arrives spelled as listed, in upper
  // case. The kinds are the engine's field constants.
  static const struct {
    const char16_t* name;
    sLONG kind;
  } kTypes[] = {
      {u"BOOLEAN", kStrataField_Boolean}, {u"BOOL", kStrataField_Boolean}, {u"BIT", kStrataField_Boolean},
      {u"TINYINT", kStrataField_Word},    {u"SMALLINT", kStrataField_Word}, {u"INT16", kStrataField_Word},
      {u"INT", kStrataField_Long},        {u"INTEGER", kStrataField_Long},  {u"INT32", kStrataField_Long},
      {u"BIGINT", kStrataField_Long8},    {u"INT64", kStrataField_Long8},   {u"NUMERIC", kStrataField_Real},
      {u"DECIMAL", kStrataField_Real},    {u"REAL", kStrataField_Real},     {u"DOUBLE", kStrataField_Real},
      {u"FLOAT", kStrataField_Float},     {u"VARCHAR", kStrataField_String}, {u"CHAR", kStrataField_String},
      {u"CHARACTER", kStrataField_String}, {u"STRING", kStrataField_String}, {u"TEXT", kStrataField_Text},
      {u"CLOB", kStrataField_Text},       {u"TIMESTAMP", kStrataField_Time}, {u"DATE", kStrataField_Time},
      {u"DATETIME", kStrataField_Time},   {u"DURATION", kStrataField_Duration}, {u"INTERVAL", kStrataField_Duration},
      {u"BLOB", kStrataField_Blob},       {u"BYTES", kStrataField_Blob},    {u"PICTURE", kStrataField_Picture},
      {u"OBJECT", kStrataField_Object},
  };
  // A linear scan over the table; an unknown name answers 0, which RunDefinition turns into an
  // error that names the type.
  for (const auto& t : kTypes)
    if (type == t.name) return t.kind;
  return 0;
}

// The statement's own transaction level: rolled back unless committed.
class StatementLevel {
 public:
  // Only a level whose Start succeeded is rolled back, and that happens on any return before
  // Commit. Every early return in RunChange after the start therefore undoes the records already
  // changed.
  explicit StatementLevel(CStrataBaseContext* context) : fContext(context) {}
  ~StatementLevel() {
    if (fOpen) fContext->RollBackTransaction();
  }
  VError Start() {
    VError error = fContext->StartTransaction();
    fOpen = error == VE_OK;
    return error;
  }
  // fOpen is cleared before committing, so a commit that fails is not rolled back a second time by
  // the destructor.
  VError Commit() {
    fOpen = false;
    return fContext->CommitTransaction();
  }

 private:
  CStrataBaseContext* fContext;
  bool fOpen = false;
};

}  // namespace

// outRows counts the records deleted or saved. Checks come in this order: parse, table, whether
// the base can be written, then rights, each with its own error before anything is read or
// changed.
VError VSQLServer::RunChange(Session& session, const VSQLPreparedStatement& statement,
                             const std::vector<const VValueSingle*>& parameters, sLONG& outRows) {
  outRows = 0;
  CStrataBaseContext* context = session.fContext.Get();
  SQLChangeStatement change;
  std::u16string why;
  if (!ParseChangeStatement(statement.fEngineText.View(), change, why))
    return ThrowSQLServerError(kSQLErrSyntax, VString(why));
  // AdoptRef takes over the reference that FindAndRetainTable returned, so the table is released
  // on every return.
  auto table = AdoptRef(session.fBase->FindAndRetainTable(VString(change.fTable), context));
  if (!table) return ThrowSQLServerError(kSQLErrSyntax, VString("No table named " + Quoted(change.fTable) + "."));
  if (!session.fBase->IsWritable())
    return ThrowSQLServerError(kSQLErrWriteRefused, VString("The database cannot be written."));
  const sLONG tableNumber = table->GetID(context);
  VString tableName;
  table->GetName(tableName, context);
  if (fUseAccessRights) {
    // Without a write rule the read rule decides; when the session has neither, no table is
    // refused.
    const std::function<bool(sLONG)>& mayWrite = session.fMayWrite ? session.fMayWrite : session.fMayRead;
    if (mayWrite && !mayWrite(tableNumber))
      return ThrowSQLServerError(kSQLErrNotWritable, VString("No right to change the table \"" + tableName.ToUTF8() + "\"."));
  }

  // The fields written, by number: INSERT without a list writes every field with a value, in order.
  std::vector<sLONG> fields;
  // Field numbers run from 1 to the count. Subtable fields, and fields whose definition cannot be
  // read, are left out, so the values line up with the remaining fields in number order.
  if (change.fKind == SQLChangeStatement::kInsert && change.fColumns.empty()) {
    for (sLONG n = 1, count = table->CountFields(context); n <= count; ++n) {
      VString name;
      sLONG type = 0;
      if (table->GetFieldDefinition(n, name, type) && type != kStrataField_SubTable) fields.push_back(n);
    }
  }
  // A named column that the table lacks stops the statement before any row is read.
  for (const std::u16string& column : change.fColumns) {
    sLONG number = table->FindFieldNumber(VString(column), context);
    if (number <= 0)
      return ThrowSQLServerError(kSQLErrSyntax, VString("No field named " + Quoted(column) + " in the table " +
                                                        Quoted(tableName) + "."));
    fields.push_back(number);
  }

  // The rows: what to insert, or the records to change with their new values.
  StrataSQLResult found;
  // Both ways of finding rows fill the same storage, found.fRows, which the loops below read.
  std::vector<std::vector<std::unique_ptr<VValueSingle>>>& rows = found.fRows;
  // Plain literal and parameter VALUES are evaluated here, without a query.
  if (change.fKind == SQLChangeStatement::kInsert && !change.fSimpleRows.empty()) {
    size_t next = 0;
    for (const auto& simple : change.fSimpleRows) {
      std::vector<std::unique_ptr<VValueSingle>> row;
      for (const SQLToken& token : simple) row.push_back(SimpleValue(token, parameters, next));
      rows.push_back(std::move(row));
    }
  } else {
    std::u16string query;
    if (change.fKind == SQLChangeStatement::kInsert) {
      query = change.fSource;
    } else {
      // For example, UPDATE with SET a = a + 1 asks "SELECT rec, (a + 1) FROM" the table, with
      // fWhere appended as it stands. New values are thus computed against the old rows before any
      // record changes. A DELETE has no values, so its rows hold only rec.
      query = u"SELECT rec";
      for (const std::u16string& value : change.fValues) query += u", (" + value + u")";
      query += u" FROM " + change.fTableText + u" " + change.fWhere;
    }
    StrataSQLRequest request;
    request.fText = VString(query);
    request.fParameters = parameters;
    // The query reads with the session's read rights, so a WHERE clause or a source cannot reach
    // tables the user may not read.
    request.fMayRead = SessionReadRights(session, fUseAccessRights);
    VError error = StrataRunSQL(context, request, found);
    // When the query recorded a failure of its own, that failure is thrown in place of the bare
    // engine error.
    if (error != VE_OK) return found.fFailure == StrataSQLFailure::kNone ? error : ThrowSQLFailure(found);
  }
  // Rows of UPDATE and DELETE start with the record's id (rec), which the value indexes skip.
  const size_t offset = change.fKind == SQLChangeStatement::kInsert ? 0 : 1;  // past "rec"
  // Every row is checked before anything changes. INSERT into (a, b) with VALUES (1, 2, 3) reports
  // "gives 3 values for 2 fields", and an UPDATE of 2 fields needs 3 columns per row.
  for (const auto& row : rows)
    if (row.size() != fields.size() + offset)
      return ThrowSQLServerError(kSQLErrSyntax, VString("The statement gives " + std::to_string(row.size() - offset) +
                                                        " values for " + std::to_string(fields.size()) + " fields."));

  // Auto-commit off: the first change outside a transaction opens the session's.
  if (!fAutoCommit && context->GetTransactionLevel() == 0) {
    // This transaction outlives the statement and stays open until a COMMIT or ROLLBACK reaches
    // RunTransaction. The statement's own level is opened inside it.
    if (VError error = context->StartTransaction()) return error;
  }
  StatementLevel level(context);
  if (VError error = level.Start()) return error;
  auto lockedError = [&](sLONG8 id) {
    return ThrowSQLServerError(kSQLErrRecordLocked, VString("The record " + std::to_string(id) + " of the table \"" +
                                                            tableName.ToUTF8() + "\" is locked by another process."));
  };
  // An id of -1 leaves "of the record" out of the message, as for a new record or the commit.
  auto refusedError = [&](sLONG8 id, const std::string& what) {
    return ThrowSQLServerError(kSQLErrWriteRefused,
                               VString("The " + what + (id >= 0 ? " of the record " + std::to_string(id) : std::string()) +
                                       " of the table \"" + tableName.ToUTF8() + "\" was refused."));
  };
  for (const auto& row : rows) {
    if (change.fKind == SQLChangeStatement::kDelete) {
      // A missing rec value gives -1, which goes to the engine as the id.
      const sLONG8 id = row[0] ? row[0]->GetLong8() : -1;
      VError error = table->DeleteRecord(id, context);
      if (error == VE_DB_RECORD_LOCKED) return lockedError(id);
      if (error != VE_OK) return refusedError(id, "deletion");
      ++outRows;
      continue;
    }
    VRefPtr<CStrataRecord> record;
    sLONG8 id = -1;
    if (change.fKind == SQLChangeStatement::kInsert) {
      // INSERT makes a new record; UPDATE loads the row's record for writing.
      record = AdoptRef(table->NewRecord(context));
      if (!record) return refusedError(-1, "new record");
    } else {
      id = row[0] ? row[0]->GetLong8() : -1;
      record = AdoptRef(table->LoadRecord(id, kStrataLoad_Write, context));
      if (!record) return refusedError(id, "loading");
      // A record that is read-only after a load for writing is reported as locked by another
      // process.
      if (record->IsReadOnly()) return lockedError(id);
    }
    // A null value (SQL NULL) is passed as a null pointer. When a value is refused, the field's
    // name is looked up only to word the message.
    for (size_t c = 0; c < fields.size(); ++c)
      if (!StoreFieldValue(*record, fields[c], row[c + offset].get())) {
        VString name;
        sLONG type = 0;
        table->GetFieldDefinition(fields[c], name, type);
        return refusedError(id, "value of the field \"" + name.ToUTF8() + "\"");
      }
    if (!record->Save()) return refusedError(id, change.fKind == SQLChangeStatement::kInsert ? "new record" : "saving");
    ++outRows;
  }
  // outRows stays at its count only when this commit succeeds; a failed commit is reported as a
  // refusal.
  if (level.Commit() != VE_OK) return refusedError(-1, "commit of the changes");
  return VE_OK;
}

VError VSQLServer::RunTransaction(Session& session, const VSQLPreparedStatement& statement) {
  CStrataBaseContext* context = session.fContext.Get();
  switch (ParseTransactionStatement(statement.fEngineText.View())) {
    // START goes straight to the base context, so it may open a level inside one already open.
    case SQLTransactionVerb::kStart: return context->StartTransaction();
    case SQLTransactionVerb::kCommit:
      // COMMIT and ROLLBACK with no open level are errors, not silent successes.
      if (context->GetTransactionLevel() == 0)
        return ThrowSQLServerError(kSQLErrNoTransaction, VString("No transaction to commit."));
      if (context->CommitTransaction() != VE_OK)
        return ThrowSQLServerError(kSQLErrWriteRefused, VString("The transaction could not be committed: it was rolled back."));
      return VE_OK;
    case SQLTransactionVerb::kRollback:
      if (context->GetTransactionLevel() == 0)
        return ThrowSQLServerError(kSQLErrNoTransaction, VString("No transaction to roll back."));
      return context->RollBackTransaction();
    case SQLTransactionVerb::kNone: break;
  }
  // Reached only for kNone, that is, text that is not one of the three verbs.
  return ThrowSQLServerError(kSQLErrSyntax, VString("A transaction statement is START, COMMIT or ROLLBACK [TRANSACTION]."));
}

VError VSQLServer::RunDefinition(Session& session, const VSQLPreparedStatement& statement) {
  // The design right is checked only when access rights are in use.
  if (fUseAccessRights && !session.fMayDesign)
    return ThrowSQLServerError(kSQLErrNoDesignRights, VString("The user may not change the structure."));
  CStrataBase* base = session.fBase.Get();
  CStrataBaseContext* context = session.fContext.Get();
  SQLDefinitionStatement definition;
  std::u16string why;
  if (!ParseDefinitionStatement(statement.fEngineText.View(), definition, why))
    return ThrowSQLServerError(kSQLErrSyntax, VString(why));
  // The table is looked up for every kind of statement: CREATE TABLE uses the lookup to test
  // whether the table exists.
  auto table = AdoptRef(base->FindAndRetainTable(VString(definition.fTable), context));
  auto noTable = [&]() {
    return ThrowSQLServerError(kSQLErrSyntax, VString("No table named " + Quoted(definition.fTable) + "."));
  };
  switch (definition.fKind) {
    case SQLDefinitionStatement::kCreateTable: {
      if (table) {
        if (definition.fIfNotExists) return VE_OK;
        return ThrowSQLServerError(kSQLErrSyntax,
                                   VString("A table named " + Quoted(definition.fTable) + " exists already."));
      }
      // The new table is described as a value bag holding a name, one "field" element per column,
      // and an optional "primary_key" element that refers to a field through its table.
      auto bag = AdoptRef(new VValueBag);
      bag->SetAttribute("name", VString(definition.fTable));
      VRefPtr<VValueBag> key;
      for (const SQLColumnDefinition& column : definition.fColumns) {
        const sLONG kind = FieldKindOf(column.fType);
        if (!kind)
          return ThrowSQLServerError(kSQLErrSyntax, VString("The type " + VString(column.fType).ToUTF8() + " of the field " +
                                                            Quoted(column.fName) + " is not known."));
        auto field = AdoptRef(new VValueBag);
        field->SetAttribute("name", VString(column.fName));
        field->SetAttribute("type", kind);
        // A primary key column is also marked not null and unique.
        if (column.fNotNull || column.fPrimaryKey) field->SetAttribute("not_null", true);
        if (column.fUnique || column.fPrimaryKey) field->SetAttribute("unique", true);
        if (column.fAutoIncrement) field->SetAttribute("autosequence", true);
        bag->AddElement("field", field.Get());
        if (column.fPrimaryKey) {
          // A second column marked PRIMARY KEY stops the statement before the table is made.
          if (key) return ThrowSQLServerError(kSQLErrSyntax, VString("A table has one primary key."));
          auto tableRef = AdoptRef(new VValueBag);
          tableRef->SetAttribute("name", VString(definition.fTable));
          auto ref = AdoptRef(new VValueBag);
          ref->SetAttribute("name", VString(column.fName));
          ref->AddElement("table_ref", tableRef.Get());
          key = AdoptRef(new VValueBag);
          key->AddElement("field_ref", ref.Get());
        }
      }
      if (key) bag->AddElement("primary_key", key.Get());
      CStrataTable* made = nullptr;
      VError error = base->CreateTableFromBag(*bag, &made, context);
      // The table made comes back retained and is released here; the engine's error is returned
      // unchanged.
      if (made) made->Release();
      return error;
    }
    case SQLDefinitionStatement::kDropTable:
      if (!table) return definition.fIfExists ? VE_OK : noTable();
      // The engine keeps a table's records: a dropped table goes to the trash under a name of its own.
      return table->SetNameForTrash(context);
    case SQLDefinitionStatement::kRenameTable:
      if (!table) return noTable();
      return table->SetName(VString(definition.fName), context);
    case SQLDefinitionStatement::kAddColumn:
    case SQLDefinitionStatement::kDropColumn:
      return ThrowSQLServerError(kSQLErrUnsupported,
                                 VString("Fields are added to and removed from a table in the structure editor."));
    case SQLDefinitionStatement::kCreateIndex: {
      if (!table) return noTable();
      // held keeps each field retained while the plain pointers in fields are passed to the
      // engine.
      std::vector<VRefPtr<CStrataField>> held;
      std::vector<CStrataField*> fields;
      for (const std::u16string& name : definition.fIndexColumns) {
        held.push_back(AdoptRef(table->FindAndRetainField(VString(name), context)));
        if (!held.back())
          return ThrowSQLServerError(kSQLErrSyntax, VString("No field named " + Quoted(name) + "."));
        fields.push_back(held.back().Get());
      }
      const VString name(definition.fName);
      // The statement ends when the index is built, so that the next one finds it ready.
      auto built = AdoptRef(new VSyncEvent);
      VError error = fields.size() == 1
                         ? base->CreateIndexOnOneField(fields[0], 0, definition.fUnique, nullptr, 0, &name, nullptr, 0,
                                                       built.Get(), context)
                         : base->CreateIndexOnMultipleFields(fields, 0, definition.fUnique, nullptr, &name, nullptr, 0,
                                                             built.Get(), context);
      // With IF NOT EXISTS, an index name already in use counts as success; nothing is built, so
      // there is nothing to wait for.
      if (error == VE_DB_NAME_ALREADY_USED && definition.fIfNotExists) return VE_OK;
      // The wait happens only after a successful start, since only then is an index being built to
      // signal the event.
      if (error == VE_OK) built->Wait();
      return error;
    }
    case SQLDefinitionStatement::kDropIndex: {
      // The index is found by name in the whole base, so the table looked up above plays no part
      // here.
      VError error = base->DeleteIndexByName(VString(definition.fName), nullptr, 0, context);
      if (error == VE_DB_NO_SUCH_INDEX && definition.fIfExists) return VE_OK;
      return error;
    }
  }
  return VE_OK;
}
