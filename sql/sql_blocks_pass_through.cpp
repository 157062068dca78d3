// The pass-through of SQL blocks to the process's ODBC connection: the block cut at its semicolons,
// each statement sent as written less its INTO clause, whose targets are bound as result columns.
#include <string_view>

#include "components/sqls/sql_server.h"
#include "core/value/champvar.h"
#include "engine/strata_base.h"
#include "engine/strata_structure.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/table_context.h"
#include "process/controller_task.h"
#include "sql/odbc/odbc_bind.h"
#include "sql/sql_blocks.h"
#include "sql/sql_command_parameters.h"
#include "sql/sql_sessions.h"
#include "sql/sql_statement_commands.h"
#include "sql/sql_tokenizer_into.h"
#include "structure/q7_database.h"

using namespace kelp;

namespace {

// The statement failed on the ODBC side (the ODBC layer reported why).
constexpr uLONG kSQLErrRunFailed = 1207;

// Strips only spaces and tabs from both ends, so line breaks survive. The result is a view into
// the caller's storage, which must outlive it; all-blank input gives an empty view.
std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

// Trims, then drops one enclosing pair of square brackets when the text both starts and ends with
// one: " [Name] " gives "Name". A lone "[" is shorter than two characters and stays as it is.
std::u16string_view Unbracketed(std::u16string_view text) {
  text = Trimmed(text);
  if (text.size() >= 2 && text.front() == u'[' && text.back() == u']') text = text.substr(1, text.size() - 2);
  return text;
}

// The table and field numbers of tableName and fieldName in the host database's base.
VError GatherColumnInfo(VQ7Database* database, const VString& tableName, const VString& fieldName, int16_t& outTable,
                        int16_t& outField) {
  // A missing database, a missing base and an unknown table all end as the same table-not-found
  // error.
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  // Adopt takes over the reference that FindAndRetainTable returns, so the table is released when
  // it leaves scope.
  auto table = base ? VRefPtr<CStrataTable>::Adopt(base->FindAndRetainTable(tableName)) : VRefPtr<CStrataTable>();
  if (!table) return MakeSQLServerError(kSQLErrTableNotFound);
  const sLONG field = table->FindFieldNumber(fieldName);
  // A field number of zero or less means the base has no field of that name.
  if (field <= 0) return MakeSQLServerError(kSQLErrFieldNotFound);
  outTable = int16_t(table->GetID());
  outField = int16_t(field);
  return VE_OK;
}

// Builds a field bind item that reads the field through the process's table context. It answers
// false and leaves item untouched when the link has no context for that table.
bool FieldItem(runtimeq7Link* link, int16_t table, int16_t field, VODBCBindItem& item) {
  VDBTableContext* context = link->GetTableContext(table);
  if (!context) return false;
  item.fSource = VRefPtr<VDataSource>::Adopt(new VDataSource_field(context, field, kDSOption_Convert));
  item.fKind = VODBCBindItem::kField;
  item.fTable = table;
  item.fField = field;
  return true;
}

// A variable target that holds a pointer stands for what it designates: a field, or a variable that
// holds no pointer itself (1431). A pointer that leads nowhere leaves the target as it is.
VError FollowPointer(runtimeq7Link* link, VODBCBindItem& item, bool& structureChecked) {
  // Only a target whose value is a pointer is followed; any other target is returned unchanged and
  // without error.
  const uint8_t kind = item.fSource->GetValueKind();
  if (kind != kCV_Pointer && kind != kCV_LegacyPointer) return VE_OK;
  VRefPtr<VQ7Pointer> pointer;
  // A pointer that cannot be read is not an error; the target stays bound to the pointer variable
  // itself.
  if (item.fSource->GetPointer(pointer) != kDS_OK || !pointer) return VE_OK;
  int16_t table = 0, field = 0;
  // For a field pointer, the structure check shares its flag with BuildVarDefs, so it runs at most
  // once per call. If FieldItem fails, the item keeps its variable source.
  if (pointer->ResolveFieldPointer(table, field)) {
    if (!structureChecked) {
      CheckForStructureUpdate(link->GetHostDatabase());
      structureChecked = true;
    }
    VODBCBindItem fieldItem;
    if (FieldItem(link, table, field, fieldItem)) item = fieldItem;
    return VE_OK;
  }
  // Any other pointer is turned into the data source it designates; a null result leaves the
  // target as it is.
  auto pointed = VRefPtr<VDataSource>::Adopt(CreateDataSourceFromPointer(GetLinkContext(link), pointer.Get()));
  if (!pointed) return VE_OK;
  const uint8_t pointedKind = pointed->GetValueKind();
  if (pointedKind == kCV_Pointer || pointedKind == kCV_LegacyPointer) return MakeSQLServerError(kSQLErrPointerToPointer);
  // Only a variable source replaces the target; a data source of any other kind leaves the pointer
  // variable bound.
  if (dynamic_cast<VDataSource_variable*>(pointed.Get())) item.fSource = pointed;
  return VE_OK;
}

}  // namespace

// Turns each INTO target text, in order, into one bind item: a field ("[T]F", "[T].F" or "T.F") or
// a variable. outAllArrays starts true only when there are targets; any field, or any variable
// whose kind equals its SQLElementKind, clears it. On any error outItems is emptied before
// returning.
VError BuildVarDefs(runtimeq7Link* link, const std::vector<VString>& targets, std::vector<VODBCBindItem>& outItems,
                    bool& outAllArrays) {
  outItems.clear();
  outAllArrays = !targets.empty();
  bool structureChecked = false;
  for (const VString& target : targets) {
    const std::u16string_view view = Trimmed(target.View());
    std::u16string_view table, field;
    bool isField = false;
    // The bracketed form takes the table from the first "[" to the first "]", and the field from
    // the rest minus one leading dot. "[Cities]Name" gives "Cities" and "Name". A "[" with no "]"
    // cannot be evaluated.
    if (!view.empty() && view.front() == u'[') {
      const size_t close = view.find(u']');
      if (close == std::u16string_view::npos) {
        outItems.clear();
        return MakeSQLServerError(kSQLErrCannotEvaluate);
      }
      table = view.substr(1, close - 1);
      field = view.substr(close + 1);
      if (!field.empty() && field.front() == u'.') field.remove_prefix(1);
      isField = true;
    } else if (size_t dot = view.find(u'.'); dot != std::u16string_view::npos && dot >= 1) {
      table = view.substr(0, dot);
      field = view.substr(dot + 1);
      isField = true;
    }
    VODBCBindItem item;
    if (isField) {
      if (!structureChecked) {
        CheckForStructureUpdate(link->GetHostDatabase());
        structureChecked = true;
      }
      int16_t tableNumber = 0, fieldNumber = 0;
      // The field is also unbracketed, so "Cities.[Country]" finds the field Country.
      if (VError error = GatherColumnInfo(link->GetHostDatabase(), VString(Trimmed(table)), VString(Unbracketed(field)),
                                          tableNumber, fieldNumber)) {
        outItems.clear();
        return error;
      }
      // Reached when the base knows the table but the process has no context for it.
      if (!FieldItem(link, tableNumber, fieldNumber, item)) {
        outItems.clear();
        return MakeSQLServerError(kSQLErrTableNotFound);
      }
      outAllArrays = false;
    } else {
      // A variable that exists, read as an expression of the database.
      VODBC_SQL_BindingsForExecute holder(0, VString());
      VRefPtr<VDataSource> source;
      if (holder.StoreBindDefinitions({VString(view)}, -1, link, nullptr, false) == VE_OK)
        source = VRefPtr<VDataSource>::Adopt(holder.RetainBoundSource(link, 0));
      const uint8_t kind = source ? source->GetValueKind() : uint8_t(kCV_Undefined);
      if (!source || kind == kCV_Undefined) {
        outItems.clear();
        return MakeSQLServerError(kSQLErrCannotEvaluate);
      }
      // The kind tested here is the one read before the pointer is followed below.
      if (SQLElementKind(kind) == kind) outAllArrays = false;
      item.fSource = source;
      item.fKind = VODBCBindItem::kVariable;
      if (VError error = FollowPointer(link, item, structureChecked)) {
        outItems.clear();
        return error;
      }
    }
    outItems.push_back(std::move(item));
  }
  return VE_OK;
}

// Runs one statement. Tokenize removes the INTO clause from text in place and lists its targets.
// The targets are disposed whether binding succeeds or not. Messages are appended to errorText,
// never replacing earlier ones.
VError BeginEndSQL_PassThrough(runtimeq7Link* link, const VString& statement, VString& errorText) {
  VString text = statement;
  std::vector<VString> targets;
  if (VError error = SQLTokenizerINTO::Tokenize(text, targets)) {
    errorText += VString("Failed to tokenize pass-through statement.");
    return error;
  }
  std::vector<VODBCBindItem> items;
  bool allArrays = false;
  const VError built = BuildVarDefs(link, targets, items, allArrays);
  SQLTokenizerINTO::DisposeTokenized(targets);
  if (built) {
    errorText += VString("Failed to extract INTO items.");
    return built;
  }
  ODBCCommands* commands = ODBCCommands::Get();
  // A nonzero result from the execute handler, a missing ODBCCommands, or a failure it reports all
  // count as failure. HasFailed is consulted only when commands exists.
  bool failed = do_ODBC_Execute_Handler(link, text, items) != 0 || !commands || commands->HasFailed();
  // A row is loaded only when there are INTO targets to receive it. A zero result from the loader
  // is a failure.
  if (!failed && !items.empty()) failed = do_ODBC_LoadRow_Handler(-1, link) == 0;
  // The load is cancelled in every case, so pending results never reach the next statement.
  do_ODBC_CancelLoad_Handler(link, false);
  // The ODBC layer reported what failed; the block stops at this statement.
  return failed ? MakeSQLServerError(kSQLErrRunFailed) : VE_OK;
}

// Reads the block text from parameter 1, splits it at semicolons and runs the statements in order.
// The first error stops the block, and statements already run stay done. An empty list succeeds.
// The statements are disposed after the loop, including after a break.
VError BeginEndSQL_PassThrough(runtimeq7Link* link, VString& errorText) {
  VString text;
  GetStringParam(link, 1, text);
  std::vector<VString> statements;
  if (VError error = SQLTokenizerINTO::TokenizeBySemiColon(text, statements)) {
    errorText += VString("Failed to extract pass-through statements.");
    return error;
  }
  VError result = VE_OK;
  for (const VString& statement : statements) {
    result = BeginEndSQL_PassThrough(link, statement, errorText);
    if (result) break;
  }
  SQLTokenizerINTO::DisposeTokenized(statements);
  return result;
}
