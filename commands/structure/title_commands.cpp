// The table and field title commands: titles and their order set in, and read from, the application
// database's virtual structures. A setter checks every element before it changes anything, then
// replaces whole entries, so that a process reading the titles meanwhile sees the old ones or the new
// ones, never a mixture.
#include <cstdint>
#include <vector>

#include "structure/q7_database.h"
#include "commands/structure/structure_commands.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/structured_parameters.h"
#include "language/syntax/parser/parser.h"
#include "platform/basalt/vstring.h"
#include "structure/field_attributes.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "structure/virtual_structure.h"

using kelp::sWORD;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The display structure (false) or the language structure (true) of the application database; null
// when none is open.
VVirtualStructure* GetStructure(bool forLanguage) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetVirtualStructure(forLanguage) : nullptr;
}

// Checks the title and number arrays of a setter: texts and integers, as many of each. Answers the
// count, or -1 after reporting the error.
int32_t CheckTitleArrays(runtimeq7Link* link, VDataSource_array_link& titles, VDataSource_array_link& numbers) {
  if (!titles.CompatibleKindAndReport(kCV_String) || !numbers.CompatibleKindAndReport(kCV_Integer)) return -1;
  const int32_t count = titles.GetCount();
  if (count != numbers.GetCount()) {
    zsyntax(74, link);
    return -1;
  }
  return count;
}

// Element i of a setter: its title and number; false after reporting the error.
bool ReadTitleElement(runtimeq7Link* link, VDataSource_array_link& titles, VDataSource_array_link& numbers, int32_t i,
                      VString& title, int32_t& number) {
  EDataSourceError code = numbers.GetLong(i, &number);
  if (!ReportDataSourceError(link->fBlock, code, kCV_LongintArray, false, 0)) return false;
  code = titles.GetString(i, title);
  return ReportDataSourceError(link->fBlock, code, kCV_TextArray, false, 0);
}

// With the identifier check, a title that is no identifier raises 36.
bool CheckTitle(runtimeq7Link* link, const VString& title, bool mustBeIdentifier) {
  if (!mustBeIdentifier || ValidIdentifier(title)) return true;
  zsyntax(36, link);
  return false;
}

// Empties the output arrays of a getter: a text array and a longint array.
bool PrepareOutputArrays(VDataSource_array_link& titles, VDataSource_array_link& numbers) {
  return titles.ResizeForKindAndReport(0, kCV_Text, 0, true) && numbers.ResizeForKindAndReport(0, kCV_Longint, 0, true);
}

// Appends one title and its number to the output arrays; false after reporting the error.
bool AppendTitle(runtimeq7Link* link, VDataSource_array_link& titles, VDataSource_array_link& numbers,
                 const VString& title, int32_t number) {
  if (!ReportDataSourceError(link->fBlock, titles.AddString(title), kCV_TextArray, false, 0)) return false;
  return ReportDataSourceError(link->fBlock, numbers.AddLong(number), kCV_LongintArray, false, 0);
}

bool FlushOutputArrays(runtimeq7Link* link, VDataSource_array_link& titles, VDataSource_array_link& numbers) {
  if (!ReportDataSourceError(link->fBlock, titles.Flush(), kCV_TextArray, false, 0)) return false;
  return ReportDataSourceError(link->fBlock, numbers.Flush(), kCV_LongintArray, false, 0);
}

}  // namespace

void do_setfiletitles(runtimeq7Link* link) {
  const bool both = link->fParameterCount >= 3;
  VDataSource_array_link titles(link, 1);
  VDataSource_array_link numbers(link, 2);
  const int32_t count = CheckTitleArrays(link, titles, numbers);
  if (count < 0) return;
  std::vector<StVirtualTable> list;
  list.reserve(size_t(count));
  const sWORD last = GetLastTableNo();
  for (int32_t i = 1; i <= count; ++i) {
    VString title;
    int32_t number = 0;
    if (!ReadTitleElement(link, titles, numbers, i, title, number)) return;
    VStrataTableProxy* table = number >= 1 && number <= last ? GetCritHandle(sWORD(number)) : nullptr;
    if (!table) {
      zsyntax(53, link);
      return;
    }
    if (!CheckTitle(link, title, both)) return;
    list.push_back(StVirtualTable{title, table});
  }
  if (VVirtualStructure* display = GetStructure(false)) display->SetVirtualTables(list);
  if (both)
    if (VVirtualStructure* language = GetStructure(true)) language->SetVirtualTables(list);
}

void do_setfieldtitles(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  if (!GetTableOrSubTableParam(link, 1, &table, true)) return;
  const bool both = link->fParameterCount >= 4;
  VDataSource_array_link titles(link, 2);
  VDataSource_array_link numbers(link, 3);
  const int32_t count = CheckTitleArrays(link, titles, numbers);
  if (count < 0) return;
  auto list = VRefPtr<VectorOfStVirtualField>::Adopt(new VectorOfStVirtualField());
  list->fFields.reserve(size_t(count));
  for (int32_t i = 1; i <= count; ++i) {
    VString title;
    int32_t number = 0;
    if (!ReadTitleElement(link, titles, numbers, i, title, number)) return;
    if (number < 1 || number > 32767 || !table->IsFieldValid(sWORD(number))) {
      zsyntax(53, link);
      return;
    }
    if (!CheckTitle(link, title, both)) return;
    list->push_back(sWORD(number), title);
  }
  // Each structure takes its own reference to the list.
  if (VVirtualStructure* display = GetStructure(false)) display->SetVirtualFields(table, list.Get());
  if (both)
    if (VVirtualStructure* language = GetStructure(true)) language->SetVirtualFields(table, list.Get());
}

void do_getfiletitles(runtimeq7Link* link) {
  VDataSource_array_link titles(link, 1);
  VDataSource_array_link numbers(link, 2);
  if (!PrepareOutputArrays(titles, numbers)) {
    SetOKVariable(link, false);
    return;
  }
  for (VVirtualTableIterator it(GetStructure(link->fParameterCount >= 3)); it.GetIndex() != 0; ++it) {
    VStrataTableProxy* table = it.GetTable();
    if (!table || !table->IsVisible() || table->IsTrashed()) continue;
    VString title;
    it.GetTableName(title);
    if (!AppendTitle(link, titles, numbers, title, GetTableNo(table))) return;
  }
  if (FlushOutputArrays(link, titles, numbers)) SetOKVariable(link, true);
}

void do_getfieldtitles(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  if (!GetTableOrSubTableParam(link, 1, &table, true)) {
    SetOKVariable(link, false);
    return;
  }
  VDataSource_array_link titles(link, 2);
  VDataSource_array_link numbers(link, 3);
  if (!PrepareOutputArrays(titles, numbers)) {
    SetOKVariable(link, false);
    return;
  }
  for (VVirtualFieldIterator it(table, GetStructure(link->fParameterCount >= 4)); it.GetFieldNo() != 0; ++it) {
    if (!IsFieldVisible(table, it.GetFieldNo())) continue;
    VString title;
    it.GetFieldName(title);
    if (!AppendTitle(link, titles, numbers, title, it.GetFieldNo())) return;
  }
  if (FlushOutputArrays(link, titles, numbers)) SetOKVariable(link, true);
}
