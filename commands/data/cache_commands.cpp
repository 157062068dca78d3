// The engine cache and diagnostic commands over the engine manager, the process's table contexts
// and its base context.
#include "commands/data/cache_commands.h"

#include <cmath>
#include <cstdint>

#include "core/value/champvar.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "structure/q7_database.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// The flush reason the engine records for this command.
constexpr kelp::sLONG kFlushReasonCommand = 200;

// Adopts the reference RetainManager hands back, so it is released with the pointer. The manager
// may be null, and every command checks it before use.
VRefPtr<CStrataManager> Manager() { return VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()); }

// A real as a byte count: negative numbers and NaN give 0, numbers past the 64-bit range its top.
kelp::uLONG8 ToByteCount(double value) {
  // !(value > 0) also catches NaN, which fails every comparison: -5, 0 and NaN all give 0.
  if (!(value > 0)) return 0;
  // As a double the literal rounds to 2^64, so any value that gets past this converts in range.
  // 1e30 gives UINT64_MAX and leaves the engine to bound the size.
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return kelp::uLONG8(value);
}

// Lets the flush command tell a number in parameter 1 from the star.
bool IsNumericKind(uint8_t kind) {
  return kind == kCV_Real || kind == kCV_Integer || kind == kCV_Longint || kind == kCV_Long8 || kind == kCV_Float;
}

// The process's base context and its engine context, or null.
VDBBaseContext* BaseContext(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context ? context->GetBaseContext() : nullptr;
}
CStrataBaseContext* EngineBaseContext(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContext(link);
  return base ? base->GetStrataBaseContext() : nullptr;
}

// The table context of the table parameter (the default table when left out), or null; the
// weight-like parameter 2 has been read before.
VDBTableContext* TableContextOfFirstParam(runtimeq7Link* link) {
  int16_t table = 0;
  ParseFirstTableParam(link, &table, true);
  // A table number below 1 means the parameter gave no table, and the command then does nothing.
  if (table < 1) return nullptr;
  return link->GetTableContext(table);
}

// The table context and number of the field parameter 1, or null.
VDBTableContext* TableContextOfField(runtimeq7Link* link, int16_t* field) {
  VStrataTableProxy* table = nullptr;
  if (!GetFieldParam(link, 1, &table, field, true) || !table) return nullptr;
  return link->GetTableContext(table);
}

// The engine's value for a weight set by a method: -1 asks for none (0), any other is shifted into
// the engine's range of priorities set by methods.
int32_t EngineWeight(int32_t weight) { return weight == -1 ? 0 : weight + 1500; }

}  // namespace

// ------------------------------------------------------------------------------------------------
// Cache size and flushing

void do_flushbuff(runtimeq7Link* link) {
  bool empty = false;
  // A number decides by its byte count: Flush(0) or a negative number only flushes, while Flush(1)
  // also empties. Without a number only the star empties.
  if (IsParamPassed(link, 1) && IsNumericKind(GetParamKind(link, 1))) {
    empty = ToByteCount(GetRealParam(link, 1)) != 0;
  } else {
    empty = IsStarParam(link, 1);
  }
  if (auto manager = Manager()) manager->FlushCache(false, empty, kFlushReasonCommand);
}

void do_SetCacheSize(runtimeq7Link* link) {
  const kelp::uLONG8 size = ToByteCount(GetRealParam(link, 1));
  auto manager = Manager();
  if (!manager) return;
  kelp::uLONG8 actual = 0;
  manager->SetCacheSize(size, false, &actual);
  // The default threshold is a tenth of the requested size, not of the size the engine keeps:
  // 100000000 gives 10000000, and a size of -5 gives a threshold of 0.
  manager->SetFlushThreshold(link->fParameterCount >= 2 ? ToByteCount(GetRealParam(link, 2)) : size / 10);
}

void do_GetCacheSize(runtimeq7Link* link) {
  auto manager = Manager();
  // Without a manager the command answers 0.
  returnReal(link, manager ? double(manager->GetCacheSize()) : 0.0);
}

// ------------------------------------------------------------------------------------------------
// Cache priorities

void do_SetTableCacheWeight(runtimeq7Link* link) {
  const int32_t weight = GetLongParam(link, 2);
  if (VDBTableContext* context = TableContextOfFirstParam(link)) context->SetCacheWeight(EngineWeight(weight));
}

void do_SetBlobsCacheWeight(runtimeq7Link* link) {
  const int32_t weight = GetLongParam(link, 2);
  if (VDBTableContext* context = TableContextOfFirstParam(link)) context->SetBlobsWeight(EngineWeight(weight));
}

void do_SetIndexCacheWeight(runtimeq7Link* link) {
  const int32_t weight = GetLongParam(link, 2);
  int16_t field = 0;
  // The field parameter names both the table and the indexed field; without one the weight is
  // dropped and no error is raised here.
  if (VDBTableContext* context = TableContextOfField(link, &field)) context->SetIndexWeight(field, EngineWeight(weight));
}

void do_AdjusteTableCacheWeight(runtimeq7Link* link) {
  const int32_t adjustment = GetLongParam(link, 2);
  // Adjustments go to the engine as given, without the 1500 shift of EngineWeight.
  if (VDBTableContext* context = TableContextOfFirstParam(link)) context->AdjusteCacheWeight(adjustment);
}

void do_AdjusteBlobsCacheWeight(runtimeq7Link* link) {
  const int32_t adjustment = GetLongParam(link, 2);
  if (VDBTableContext* context = TableContextOfFirstParam(link)) context->AdjusteBlobsWeight(adjustment);
}

void do_AdjusteIndexCacheWeight(runtimeq7Link* link) {
  const int32_t adjustment = GetLongParam(link, 2);
  int16_t field = 0;
  if (VDBTableContext* context = TableContextOfField(link, &field)) context->AdjusteIndexWeight(field, adjustment);
}

void do_GetTableCacheWeight(runtimeq7Link* link) {
  VDBTableContext* context = TableContextOfFirstParam(link);
  // A missing table context answers 0, the same figure a weight of -1 reads back as.
  returnLong(link, context ? context->GetCacheWeight() : 0);
}

void do_GetBlobsCacheWeight(runtimeq7Link* link) {
  VDBTableContext* context = TableContextOfFirstParam(link);
  returnLong(link, context ? context->GetBlobsWeight() : 0);
}

void do_GetIndexCacheWeight(runtimeq7Link* link) {
  int16_t field = 0;
  VDBTableContext* context = TableContextOfField(link, &field);
  returnLong(link, context ? context->GetIndexWeight(field) : 0);
}

// ------------------------------------------------------------------------------------------------
// Reports

void do_CacheInfo(runtimeq7Link* link) {
  auto manager = Manager();
  if (!manager) return;
  VRefPtr<kelp::VJSONObject> options;
  // The options come from the retained object parameter and are adopted. With no parameter the
  // engine gets an empty value.
  if (link->fParameterCount >= 1) options = VRefPtr<kelp::VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, false));
  VQ7Database* host = link->GetHostDatabase();
  CStrataBase* base = host ? host->GetStrataBase() : nullptr;
  // A dumpMem object keeps the report on the host base even under dbFilter "all". Otherwise a
  // diacritic-sensitive match of "all" clears base, and a null base makes the report cover every
  // database.
  if (options && !options->GetProperty(VString("dumpMem")).IsObject()) {
    VString filter;
    options->GetProperty(VString("dbFilter")).GetString(filter);
    if (filter.EqualTo(VString("all"), kelp::CompareOptions::Diacritical)) base = nullptr;
  }
  kelp::VJSONValue info = manager->RetainCacheInfo(options ? kelp::VJSONValue(options.Get()) : kelp::VJSONValue(), base);
  // The answer is the object inside the engine's value.
  returnJSONObject(link, info.GetObject());
}

void do_DescribreQueryExecution(runtimeq7Link* link) {
  const bool on = GetBoolParam(link, 1);
  if (CStrataBaseContext* context = EngineBaseContext(link)) context->DescribeQueryExecution(on);
}

namespace {

// Answers the text the process's engine context describes its last query with (path or plan), in
// the format of parameter 1; nothing without an engine context.
void ReturnLastQueryText(runtimeq7Link* link,
                         void (CStrataBaseContext::*describe)(VString&, kelp::sLONG) const) {
  // The format is read before the context is checked. With no engine context the command answers
  // nothing.
  const int32_t format = GetLongParam(link, 1);
  CStrataBaseContext* context = EngineBaseContext(link);
  if (!context) return;
  VString text;
  (context->*describe)(text, format);
  returnString(link, text);
}

}  // namespace

void do_GetLastQueryPath(runtimeq7Link* link) { ReturnLastQueryText(link, &CStrataBaseContext::GetLastQueryPath); }
void do_GetLastQueryPlan(runtimeq7Link* link) { ReturnLastQueryText(link, &CStrataBaseContext::GetLastQueryPlan); }

void do_GetMeasures(runtimeq7Link* link) {
  VDBBaseContext* context = BaseContext(link);
  VQ7Database* database = context ? context->GetDatabase() : nullptr;
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  // Measures start from the process's base context and its database, whereas the cache report
  // starts from the link's host database.
  if (!base) return;
  VRefPtr<kelp::VJSONObject> options;
  if (link->fParameterCount >= 1) options = VRefPtr<kelp::VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, false));
  kelp::VJSONValue measures = base->RetainMeasures(options ? kelp::VJSONValue(options.Get()) : kelp::VJSONValue());
  returnJSONObject(link, measures.GetObject());
}

void do_RestReturnSelection(runtimeq7Link* link) {
  int16_t table = 0;
  // When the table parameter cannot be read, the command returns without answering.
  if (!GetTableParam(link, 1, &table, true)) return;
  auto marker = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  marker->SetProperty(VString("__$SELECTION"), kelp::VJSONValue(true));
  // The table number goes as a JSON number, a double: [Cities] as table 2 gives
  // {"__$SELECTION":true,"__$TABLE":2}.
  marker->SetProperty(VString("__$TABLE"), kelp::VJSONValue(double(table)));
  returnJSONObject(link, marker.Get());
}

void do_GetLocks(runtimeq7Link* link) {
  int16_t table = 0;
  if (!GetTableParam(link, 1, &table, true)) return;
  VDBTableContext* context = link->GetTableContext(table);
  CStrataTable* engineTable = context ? context->GetStrataTable() : nullptr;
  if (!engineTable) {
    // A table with no engine table answers a null object rather than nothing.
    returnJSONObject(link, nullptr);
    return;
  }
  kelp::VJSONValue locks = engineTable->RetainLocks();
  returnJSONObject(link, locks.GetObject());
}

// ------------------------------------------------------------------------------------------------
// Test hooks

void do_TestStrata(runtimeq7Link* link) {
  VString name;
  GetStringParam(link, 1, name);
  // Without a manager the test name is read and dropped.
  if (auto manager = Manager()) manager->RunTest(name);
}

void do_TestCache(runtimeq7Link* link) {
  const int32_t figure = GetLongParam(link, 1);
  auto manager = Manager();
  // The engine's figure is narrowed to a longint, and without a manager the answer is 0.
  returnLong(link, manager ? int32_t(manager->TestCache(figure)) : 0);
}

void do_ObjectTrackerInfo(runtimeq7Link* link) {
  auto manager = Manager();
  if (!manager) return;
  // The engine's report of its tracked objects, returned as the object inside the value.
  kelp::VJSONValue info = manager->RetainObjectsInfo();
  returnJSONObject(link, info.GetObject());
}
