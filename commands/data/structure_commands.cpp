// The structure as an XML text and back, and the SQL exports of the data.
#include "commands/data/structure_commands.h"

#include "commands/xml_bag_documents.h"
#include "data/query_conversion.h"
#include "engine/strata_base.h"
#include "engine/strata_selection.h"
#include "engine/strata_sql_export.h"
#include "language/runtime/base_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/controller_task.h"
#include "process/q7_task.h"
#include "sql/sql_host.h"
#include "structure/q7_database.h"
#include "structure/strata_bag_keys.h"
#include "structure/structure_xml.h"
#include "ui/file_dialogs.h"

using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// The language error raised when the structure of a client's database is to be changed.
constexpr int16_t kErrorStructureChangeFromRemote = -9762;

// True only for a name of at least two characters whose first character is "(" and whose last is
// ")"; "()" counts, and a lone "(" does not, since one character cannot be both.
bool IsParenthesised(const VString& name) {
  return name.GetLength() > 0 && name[0] == u'(' && name[name.GetLength() - 1] == u')';
}

// Moves the tables named in parentheses out of definition, then drops the indexes whose first field
// belongs to one of them.
void RemoveParenthesisedTables(VValueBag& definition) {
  // Keeps the removed tables' names so that the index pass below can match index tables against
  // them.
  std::vector<VString> removed;
  if (const kelp::VBagArray* tables = definition.GetElements(StrataBagKeys::table.GetName())) {
    // Walks backwards so that removing the element at i leaves the positions still to visit
    // unchanged.
    for (size_t i = tables->size(); i-- > 0;) {
      VRefPtr<VValueBag> table = (*tables)[i];
      VString name = StrataBagKeys::name.Get(table.Get());
      if (!IsParenthesised(name)) continue;
      removed.push_back(name);
      definition.RemoveElement(StrataBagKeys::table.GetName(), table.Get());
      // Stops as soon as the bag holds no table element at all.
      if (!definition.GetElements(StrataBagKeys::table.GetName())) break;
    }
  }
  // With no table removed, the indexes stay as they are.
  if (removed.empty()) return;
  const kelp::VBagArray* indexes = definition.GetElements(StrataBagKeys::index.GetName());
  if (!indexes) return;
  // Also walks backwards, for the same reason as the table pass.
  for (size_t i = indexes->size(); i-- > 0;) {
    VRefPtr<VValueBag> index = (*indexes)[i];
    const VValueBag* fieldRef = index->GetUniqueElement(StrataBagKeys::field_ref.GetName());
    const VValueBag* tableRef = fieldRef ? fieldRef->GetUniqueElement(StrataBagKeys::table_ref.GetName()) : nullptr;
    // An index with no field reference, no table reference, or no name on that reference is always
    // kept.
    if (!tableRef || !tableRef->AttributeExists(StrataBagKeys::name.GetName())) continue;
    VString tableName = StrataBagKeys::name.Get(tableRef);
    for (const VString& name : removed) {
      // Names are compared ignoring case, so a removed "(Log)" also drops an index whose table
      // reference names "(log)".
      if (!name.EqualTo(tableName, kelp::CompareOptions::Insensitive)) continue;
      definition.RemoveElement(StrataBagKeys::index.GetName(), index.Get());
      break;
    }
    // Fetches the index array again after each pass because a removal may have changed it, and
    // ends the loop once the last index is gone.
    indexes = definition.GetElements(StrataBagKeys::index.GetName());
    if (!indexes) break;
  }
}

// Makes sure error is on the caller's error stack when it was not pushed where it arose.
void KeepError(VError error, size_t countBefore) {
  // Throws only when the call failed and nothing was pushed since countBefore, so an error already
  // on the stack is never pushed a second time.
  if (error != kelp::VE_OK && kelp::GetCurrentErrorContext().GetCount() == countBefore) kelp::_ThrowError(error);
}

// The progress of an export: none when the process has its messages switched off.
VRefPtr<kelp::VProgressIndicator> ExportProgress() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  // A process with messages off gets no progress; without a current process one is still created.
  if (process && process->GetMessagesOff()) return nullptr;
  return VRefPtr<kelp::VProgressIndicator>::Adopt(CreateProgressIndicator(0, true));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 1311, 1310

void do_ExportStructure(runtimeq7Link* link) {
  VQ7Database* host = link->GetHostDatabase();
  CStrataBase* base = host ? host->GetStrataBase() : nullptr;
  auto definition =
      VRefPtr<VValueBag>::Adopt(base ? base->RetainStructureDefinition(true, true, true, nullptr) : nullptr);
  // No host, no engine base, or no definition: the result is an empty text.
  if (!definition) {
    SetStringParam(link, 1, VString());
    return;
  }
  // Runs before RemoveParenthesisedTables, whose index pass reads each index's field and table
  // references; the sort then orders what remains.
  AddIndexesReferencesToFieldsInBag(base, definition.Get());
  RemoveParenthesisedTables(*definition);
  SortStructureDefinition(*definition);
  SetStringParam(link, 1,
                 BagToXMLDocument(*definition, StrataBagKeys::base.GetName(), VString(kStructureDTDURL), false, false,
                                  VString()));
}

void do_ImportStructure(runtimeq7Link* link) {
  // A remote host is refused with -9762 before the parameter is even read.
  if (link->IsHostDatabaseRemote()) {
    ThrowErrorQ7(link->fBlock, kErrorStructureChangeFromRemote);
    return;
  }
  VString text;
  GetStringParam(link, 1, text);
  if (!CheckForbiddenCommandFromRemote(link)) return;
  // A text that does not parse leaves the parser's error on the stack: the caller sees it.
  auto definition = VRefPtr<VValueBag>::Adopt(CreateBagFromXML(text, StrataBagKeys::base.GetName(), 8, false));
  // A text that does not parse sets OK to 0.
  if (!definition) {
    SetOKVariable(link, false);
    return;
  }
  VQ7Database* host = link->GetHostDatabase();
  CStrataBase* base = host ? host->GetStrataBase() : nullptr;
  // Without an engine base nothing is created and OK keeps its previous value.
  if (!base) return;
  // The count taken before the call lets KeepError tell whether CreateElements pushed its own
  // error.
  size_t before = kelp::GetCurrentErrorContext().GetCount();
  VError error = base->CreateElements(*definition, nullptr, 0);
  KeepError(error, before);
  if (error != kelp::VE_OK) SetOKVariable(link, false);
  definition = nullptr;
  CheckForStructureUpdate(host);
}

// ---------------------------------------------------------------------------------------------
// 1064, 1065

bool ParseExportSQLParams(runtimeq7Link* link, int32_t p, kelp::VFolder** outFolder, StrataSQLExportOptions& options) {
  *outFolder = nullptr;
  VString path;
  GetStringParam(link, p, path);
  // An empty path asks for a folder; a cancelled dialog leaves the folder null, and the function
  // returns false at the end.
  if (path.IsEmpty()) {
    VSelectFolderDialog dialog;
    *outFolder = dialog.RetainFolder();
  } else {
    RetainVFolderParam(link, p, true, false, outFolder);
  }
  // The optional longints are read in order from p+1, and position advances only past one that was
  // given. For example, with p 2, the records per statement come from 3, the maximum size from 4
  // and the records per file from 5.
  int32_t position = p + 1, value = 0;
  options = StrataSQLExportOptions();
  options.fRecordsPerStatement = 200;
  if (GetLongOptParam(link, position, &value)) {
    options.fRecordsPerStatement = value;
    ++position;
  }
  options.fMaxFileSize = 0;
  if (GetLongOptParam(link, position, &value)) {
    // The value is in KiB and is widened before multiplying, so 3000000 becomes 3072000000 bytes,
    // which does not fit in 32 bits.
    options.fMaxFileSize = kelp::sLONG8(value) * 1024;
    ++position;
  }
  options.fRecordsPerFile = 0;
  if (GetLongOptParam(link, position, &value)) options.fRecordsPerFile = value;
  options.fBufferKiB = 256;
  options.fWithSchema = 1;
  options.fWithData = 1;
  // The options are filled even when no folder was obtained; the document variable is set only
  // when one was.
  if (!*outFolder) return false;
  SetDocumentVariable(link, GetLanguagePathFromVFilePath((*outFolder)->GetPath()));
  return true;
}

namespace {

// The folder and options of an export from parameter p; null when no folder was obtained.
VRefPtr<kelp::VFolder> ExportFolder(runtimeq7Link* link, int32_t p, StrataSQLExportOptions& options) {
  kelp::VFolder* folder = nullptr;
  bool obtained = ParseExportSQLParams(link, p, &folder, options);
  // Adopting before the check releases the folder reference even when the parsing reports failure.
  auto held = VRefPtr<kelp::VFolder>::Adopt(folder);
  return obtained ? held : nullptr;
}

// Runs the engine's export (given the progress, null when the process's messages are off) and
// answers OK: 1 when it wrote its files; otherwise its error stays on the stack.
template <class Export>
void RunSQLExport(runtimeq7Link* link, Export&& run) {
  VRefPtr<kelp::VProgressIndicator> progress = ExportProgress();
  size_t before = kelp::GetCurrentErrorContext().GetCount();
  // The export gets a null progress when the process's messages are off.
  VError error = run(progress.Get());
  KeepError(error, before);
  // OK is 1 only when the export returned VE_OK.
  SetOKVariable(link, error == kelp::VE_OK);
}

}  // namespace

void do_ExportSelectionAsSQL(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  VDBBaseContext* baseContext = context ? context->GetBaseContext() : nullptr;
  if (!baseContext) {
    SetOKVariable(link, false);
    return;
  }
  int16_t table = 0;
  // A table number of 0 means no table was obtained.
  GetTableParam(link, 1, &table, true);
  if (table == 0) {
    SetOKVariable(link, false);
    return;
  }
  StrataSQLExportOptions options;
  VRefPtr<kelp::VFolder> folder = ExportFolder(link, 2, options);
  if (!folder) {
    SetOKVariable(link, false);
    return;
  }
  // The export takes the calling process's current selection of that table, and with none OK is
  // set to 0.
  VDBTableContext* tableContext = link->GetTableContext(table);
  CStrataSelection* selection = tableContext ? tableContext->GetStrataSelection() : nullptr;
  if (!selection) {
    SetOKVariable(link, false);
    return;
  }
  RunSQLExport(link, [&](kelp::VProgressIndicator* progress) {
    return selection->ExportToSQL(baseContext->GetStrataBaseContext(), folder.Get(), progress, &options);
  });
}

void do_ExportBaseAsSQL(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  VDBBaseContext* baseContext = context ? context->GetBaseContext() : nullptr;
  if (!baseContext) {
    SetOKVariable(link, false);
    return;
  }
  StrataSQLExportOptions options;
  VRefPtr<kelp::VFolder> folder = ExportFolder(link, 1, options);
  if (!folder) {
    SetOKVariable(link, false);
    return;
  }
  CStrataBase* base = context->GetCurrentSQLBase();
  CStrataBaseContext* engineContext = nullptr;
  // The language context's current SQL base is used only when the host database is local;
  // otherwise the export uses the base context's own database and engine context.
  if (base && !IsHostDBRemote(link)) {
    engineContext = context->GetCurrentSQLBaseContext();
  } else {
    VQ7Database* database = baseContext->GetDatabase();
    base = database ? database->GetStrataBase() : nullptr;
    engineContext = baseContext->GetStrataBaseContext();
  }
  // No base to export from: OK is set to 0 and nothing is written.
  if (!base) {
    SetOKVariable(link, false);
    return;
  }
  RunSQLExport(link, [&](kelp::VProgressIndicator* progress) {
    return base->ExportToSQL(engineContext, folder.Get(), progress, &options);
  });
}
