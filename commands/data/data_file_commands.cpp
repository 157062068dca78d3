// The data file, log file and table upkeep commands, over the engine base of the process's data
// context.
#include "commands/data/data_file_commands.h"

#include <vector>

#include "commands/xml/dom_command_support.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"
#include "structure/q7_database.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

VDBBaseContext* BaseContextOf(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context ? context->GetBaseContext() : nullptr;
}

// The engine base of the process's data context and its engine context; false without them.
bool EngineOf(runtimeq7Link* link, CStrataBase*& outBase, CStrataBaseContext*& outContext) {
  VDBBaseContext* base = BaseContextOf(link);
  VQ7Database* database = base ? base->GetDatabase() : nullptr;
  outBase = database ? database->GetStrataBase() : nullptr;
  outContext = base ? base->GetStrataBaseContext() : nullptr;
  return outBase != nullptr && base != nullptr;
}

VString DataFilePathOf(VQ7Database* database) {
  kelp::VFile* file = database ? database->GetDataFile() : nullptr;
  return file ? file->GetPath().GetPath() : VString();
}

}  // namespace

void do_DataFile(runtimeq7Link* link) {
  const bool star = IsStarParam(link, 1) || IsStarParam(link, 2);
  VQ7Database* database = star ? VQ7Database::GetApplicationDatabase() : link->GetDatabase();
  VString path = DataFilePathOf(database);
  if (path.IsEmpty()) path = DataFilePathOf(VQ7Database::GetApplicationDatabase());
  returnString(link, path);
}

void do_DataSegmentsList(runtimeq7Link* link) {
  VQ7Database* database = IsStarParam(link, 2) ? VQ7Database::GetApplicationDatabase() : link->GetDatabase();
  const VString path = DataFilePathOf(database);
  std::vector<VString> paths;
  if (!path.IsEmpty()) paths.push_back(path);
  dom_commands::FillTextArray(link, 1, paths);
}

void do_LogFile(runtimeq7Link* link) {
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  CStrataBase* base = application ? application->GetStrataBase() : nullptr;
  auto journal = VRefPtr<kelp::VFile>::Adopt(base ? base->RetainJournalFile(nullptr) : nullptr);
  const VString path = journal ? journal->GetPath().GetPath() : VString();
  SetOKVariable(link, !path.IsEmpty());
  returnString(link, path);
}

void do_GetListOfTablesToBeResurected(runtimeq7Link* link) {
  std::vector<VString> names;
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  if (EngineOf(link, base, context)) {
    std::vector<kelp::VUUID> ids;
    base->GetTablesToResurrect(context, names, ids);
  }
  dom_commands::FillTextArray(link, 1, names);
}

void do_ResurectTable(runtimeq7Link* link) {
  VString name;
  GetStringParam(link, 1, name);
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  if (!EngineOf(link, base, context)) return;
  base->ResurrectTable(name, context);
  // The table proxies follow the engine's structure, which now holds the table again.
  if (VQ7Database* database = link->GetDatabase()) database->SynchronizeFromStrataStructure(true);
}

void do_GetTableFragmentation(runtimeq7Link* link) {
  int16_t table = 0;
  GetTableParam(link, 1, &table, false);
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  double percentage = 0;
  if (table >= 1 && EngineOf(link, base, context)) {
    auto strataTable = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(table, nullptr));
    kelp::sLONG8 total = 0, fragmented = 0;
    if (strataTable) strataTable->GetFragmentation(total, fragmented, context);
    if (total != 0) percentage = double(fragmented) / double(total) * 100.0;
  }
  returnReal(link, percentage);
}

void do_SomeTablesCannotBeLogged(runtimeq7Link* link) {
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  if (!EngineOf(link, base, context)) return;
  auto result = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  base->GetTablesThatCannotBeLogged(result.Get());
  returnJSONObject(link, result.Get());
}

void do_CheckPrimaryKeys(runtimeq7Link* link) {
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  if (!EngineOf(link, base, context)) return;
  auto result = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  kelp::sLONG8 count = 0;
  base->CheckPrimaryKeys(context, nullptr, &count, result.Get(), 0);
  returnJSONObject(link, result.Get());
}

void do_addnewdataseg(runtimeq7Link* link) { SetOKVariable(link, false); }

void do_RebuildMissingStructure(runtimeq7Link* link) {
  VString data, structure;
  GetStringParam(link, 1, data);
  GetStringParam(link, 2, structure);
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!manager) return;
  auto dataFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(data)));
  auto structureFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(structure)));
  manager->RebuildMissingStructure(structureFile.Get(), dataFile.Get());
}
