// The selection of an engine table context as JSON and back: each selected record becomes a copy of a
// template object whose pointer objects are replaced by the values they designate, and the elements
// of a JSON array update the selected records in order before the remaining ones become new records.
#include <memory>
#include <vector>

#include "core/text/localization_manager.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "core/value/values_json.h"
#include "language/runtime/base_context.h"
#include "language/runtime/field_data_source.h"
#include "data/query_conversion.h"
#include "data/strata_table_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vtime.h"
#include "structure/strata_table_proxy.h"

using kelp::VJSONValue;
using kelp::VRefPtr;

namespace {

constexpr int16_t kActionJSON = 9;
// Reported when the export stopped and nothing else said why.
constexpr kelp::VError kErrorJSONExport = kelp::MakeVError(kelp::kCOMPONENT_KELP, 100);
// The importer's base bits, as the JSON commands pass them.
constexpr kelp::sLONG kImportOptions = kelp::JSON_IMPORT_BASE | kelp::JSON_IMPORT_BASE2;

using kelp::AdoptRef;

// The JSON date-time mode: that of the parent context when there is one.
int32_t JSONDateMode(VDBLanguageContext* context) {
  if (!context) return kJSONConversionDate;
  VDBLanguageContext* from = context->GetParent() ? context->GetParent() : context;
  return from->GetJSONConversion();
}

int32_t WriterOptionsForMode(int32_t mode) {
  if (mode == kJSONConversionLocalString) return kelp::JSON_WRITER_BASE | kelp::JSON_WRITER_LOCAL_DATES;
  if (mode == kJSONConversionDate) return kelp::JSON_WRITER_BASE | kelp::JSON_WRITER_DATE_TEXT;
  return kelp::JSON_WRITER_BASE;
}

// The progress of both directions: action 9, titled with the table's name.
VRefPtr<kelp::VProgressIndicator> BeginProgress(VStrataTableProxy* table, int64_t steps) {
  auto progress = AdoptRef(CreateProgressIndicator(kActionJSON, true));
  kelp::VString title, name;
  LocalizeQ7String(103, 4, title);
  VStrataTableProxy::GetName(table, name);
  progress->BeginSession(steps, title + name);
  return progress;
}

// What the pointer objects of a record's copy designate: fields of the current records of the
// process's table contexts (the related one records are current when the copy is made) and
// variables of the language context. One field source per field serves every record.
class PointerResolver {
 public:
  PointerResolver(VDBLanguageContext* context, VDBBaseContext* base, int32_t mode)
      : fContext(context), fBase(base), fMode(mode) {}

  // The source of a field pointer (owned here), or null for any other object.
  VDataSource_field* FieldSource(const kelp::VJSONObject* object) {
    VQ7Pointer* pointer = nullptr;
    if (!object || !VQ7Pointer::CastJSONObject(object, pointer) || !pointer || pointer->IsVariablePointer())
      return nullptr;
    VStrataTableProxy* table = nullptr;
    int16_t field = 0;
    if (!pointer->ResolveFieldPointer(&table, &field) || !table || field <= 0 || !fBase) return nullptr;
    for (Entry& entry : fSources)
      if (entry.table == table && entry.field == field) return entry.source.get();
    VDBTableContext* context = fBase->GetTableContext(table, true);
    if (!context) return nullptr;
    fSources.push_back({table, field, std::make_unique<VDataSource_field>(context, field, ConvertToSVOOptions(fMode))});
    return fSources.back().source.get();
  }

  // True when value is a pointer object; out is then the JSON value of what it designates
  // (undefined when that has no JSON form or does not exist).
  bool Resolve(const VJSONValue& value, VJSONValue& out) {
    kelp::IRefCountable* pointer = nullptr;
    if (!value.IsObject() || !CastPointerJSONObject(value.GetObject(), &pointer)) return false;
    out.SetUndefined();
    if (VDataSource_field* source = FieldSource(value.GetObject())) {
      source->GetJSONValue(out);
      return true;
    }
    const VQ7PointerServices& services = GetQ7PointerServices();
    if (!pointer || !services.copyVariableValue) return true;
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    services.copyVariableValue(fContext, pointer, cell);
    CVToVJSONValue(cell, out, ConvertJSONOptions(fMode));
    effcv(cell);
    return true;
  }

  // Replaces every pointer object inside a fresh copy (objects and arrays reached more than once
  // are visited once).
  void ResolveIn(const VJSONValue& root) {
    std::vector<VJSONValue> stack{root};
    std::vector<const void*> seen;
    while (!stack.empty()) {
      VJSONValue current = std::move(stack.back());
      stack.pop_back();
      const void* key = current.IsObject() ? static_cast<const void*>(current.GetObject()) : current.GetArray();
      if (!key) continue;
      bool known = false;
      for (const void* s : seen) known = known || s == key;
      if (known) continue;
      seen.push_back(key);
      VJSONValue replacement;
      if (kelp::VJSONObject* object = current.GetObject()) {
        for (kelp::VIndex i = 0; i < object->GetCount(); ++i) {
          VJSONValue value = object->GetNthValue(i);
          if (Resolve(value, replacement)) object->SetProperty(object->GetNthName(i), replacement);
          else stack.push_back(value);
        }
      } else if (kelp::VJSONArray* array = current.GetArray()) {
        for (kelp::VIndex i = 0; i < array->GetCount(); ++i) {
          VJSONValue value = array->GetNth(i);
          if (Resolve(value, replacement)) array->SetNth(i, replacement);
          else stack.push_back(value);
        }
      }
    }
  }

 private:
  struct Entry {
    VStrataTableProxy* table;
    int16_t field;
    std::unique_ptr<VDataSource_field> source;
  };
  VDBLanguageContext* fContext;
  VDBBaseContext* fBase;
  int32_t fMode;
  std::vector<Entry> fSources;
};

// A template whose properties are all plain values or pointer objects needs no deep copy: each
// record's object is built from the property list, the pointers read through their field sources.
// Any other template (nested objects or arrays) is cloned and resolved in place.
class TemplatePlan {
 public:
  TemplatePlan(const kelp::VJSONObject* templateObject, PointerResolver& resolver) : fResolver(resolver) {
    for (kelp::VJSONPropertyConstOrderedIterator it(templateObject); fFlat && it.IsValid(); ++it) {
      const VJSONValue& value = it.GetValue();
      kelp::IRefCountable* pointer = nullptr;
      if (value.IsObject() && CastPointerJSONObject(value.GetObject(), &pointer))
        fProperties.push_back({it.GetName(), value, resolver.FieldSource(value.GetObject())});
      else if (value.IsObject() || value.IsArray())
        fFlat = false;
      else
        fProperties.push_back({it.GetName(), value, nullptr});
    }
  }

  bool IsFlat() const { return fFlat; }

  // The current record's object, written straight to the text: what the object made of these
  // properties would give, without making it.
  kelp::VError Write(kelp::VJSONArrayStream& stream) {
    kelp::VError error = stream.BeginObject();
    for (const Property& property : fProperties) {
      if (error != kelp::VE_OK) return error;
      if (property.source) {
        property.source->GetJSONValue(fValue);
        error = stream.AddProperty(property.name, fValue);
      } else if (fResolver.Resolve(property.value, fValue)) {
        error = stream.AddProperty(property.name, fValue);
      } else {
        error = stream.AddProperty(property.name, property.value);
      }
    }
    return error == kelp::VE_OK ? stream.EndObject() : error;
  }

 private:
  struct Property {
    kelp::VString name;
    VJSONValue value;
    VDataSource_field* source;  // owned by the resolver; null for a plain value or another pointer
  };
  PointerResolver& fResolver;
  std::vector<Property> fProperties;
  VJSONValue fValue;  // the value being written, kept to reuse its storage
  bool fFlat = true;
};

// A field's write from a JSON value of the wrong type: the field is left as it was.
kelp::VError RefuseValue() { return kelp::_ThrowError(VE_DB_BAD_VALUE); }

// A date-time string as a time: in mode 1 the local parts of the parsed time are stored as UTC parts.
bool JSONToTime(const VJSONValue& value, int32_t mode, kelp::VTime& out) {
  if (!value.IsString()) return false;
  kelp::VString text;
  value.GetString(text);
  if (!out.FromXMLString(text)) return false;
  if (mode != kJSONConversionLocalString) return true;
  kelp::sLONG year, month, day, hour, minute, second, millisecond;
  out.GetLocalTime(year, month, day, hour, minute, second, millisecond);
  return out.FromUTCTime(year, month, day, hour, minute, second, millisecond);
}

}  // namespace

// ================================================================================================
// Selection to JSON

bool VDBTableContext_strata_Table::SelectionToJSON(VDBLanguageContext* context, kelp::VJSONObject* templateObject,
                                                    kelp::VString& out) {
  out.Clear();
  int32_t mode = JSONDateMode(context);
  uint32_t stamp = GetSelectionStamp();
  int32_t n = CountSelectedRecords();
  auto progress = BeginProgress(GetTable(), n);

  PointerResolver resolver(context, GetBaseContext(), mode);
  std::unique_ptr<TemplatePlan> plan;
  if (templateObject) plan = std::make_unique<TemplatePlan>(templateObject, resolver);
  // Each record's object is written as soon as it is read, rather than kept in an array of them all.
  VJSONWriterQ7 writer(context, WriterOptionsForMode(mode), mode);
  kelp::VJSONArrayStream stream(writer);
  bool ok = templateObject != nullptr;
  kelp::VError error = kelp::VE_OK;  // the text's own failure (a cycle, memory): no text at all
  VJSONClonerQ7 cloner(context, true);
  for (int32_t i = 1; ok && error == kelp::VE_OK && i <= n; ++i) {
    if (!progress->Progress(i)) {
      ok = false;
      break;
    }
    GotoSelectedRecord(i - 1, kDBLoad_ManyToOneLinks);
    if (plan->IsFlat()) {
      error = plan->Write(stream);
    } else {
      kelp::VJSONObject* copy = nullptr;
      ok = cloner.CloneObject(templateObject, &copy) == kelp::VE_OK && copy != nullptr;
      auto owned = AdoptRef(copy);
      if (ok) {
        resolver.ResolveIn(VJSONValue(copy));
        error = stream.AddElement(VJSONValue(copy));
      }
    }
    ok = ok && GetSelectionStamp() == stamp;
  }
  if (!ok && error == kelp::VE_OK) {
    if (kelp::GetCurrentErrorContext().IsEmpty()) kelp::_ThrowError(kErrorJSONExport);
    // A stopped export gives the empty array.
    auto empty = AdoptRef(new kelp::VJSONArray());
    error = writer.StringifyArray(empty.Get(), out);
  } else if (error == kelp::VE_OK) {
    error = stream.Finish(out);
  } else {
    out.Clear();
  }
  UnloadCurrentRecord(true);
  progress->EndSession();
  return ok && error == kelp::VE_OK;
}

// ================================================================================================
// JSON to the current record

// One entry per property position of the elements seen so far: imports usually repeat the same
// names in the same order, so the field of a name is looked up once.
struct VDBTableContext_strata_Table::JSONFieldCache {
  struct Entry {
    kelp::VString name;
    kelp::sLONG field;  // 0 or less: no field of that name
    kelp::sLONG kind;
  };
  CStrataTable* table = nullptr;  // the table the entries describe (borrowed)
  std::vector<Entry> entries;

  const Entry& Lookup(CStrataTable* recordTable, size_t position, const kelp::VString& name,
                      CStrataBaseContext* engine) {
    if (recordTable != table) {
      entries.clear();
      table = recordTable;
    }
    if (position < entries.size() && entries[position].name == name) return entries[position];
    Entry entry{name, recordTable->FindFieldNumber(name, engine), 0};
    kelp::VString fieldName;
    if (entry.field > 0 && !recordTable->GetFieldDefinition(entry.field, fieldName, entry.kind, 0, 0, engine))
      entry.field = 0;
    if (position >= entries.size()) entries.resize(position + 1);
    entries[position] = entry;
    return entries[position];
  }
};

kelp::VError VDBTableContext_strata_Table::JSONObjectToCurrentRecord(const kelp::VJSONObject* object,
                                                                      VDBLanguageContext* context) {
  JSONFieldCache cache;
  return _JSONObjectToCurrentRecord(object, JSONDateMode(context), cache);
}

kelp::VError VDBTableContext_strata_Table::_JSONObjectToCurrentRecord(const kelp::VJSONObject* object, int32_t mode,
                                                                       JSONFieldCache& cache) {
  CStrataRecord* record = GetCurrentStrataRecord();
  if (!object || !record) return kelp::VE_OK;
  auto table = AdoptRef(record->RetainTable());
  if (!table) return kelp::VE_OK;
  CStrataBaseContext* engine = GetStrataBaseContext();
  kelp::VError error = kelp::VE_OK;
  size_t position = 0;
  for (kelp::VJSONPropertyConstOrderedIterator it(object); error == kelp::VE_OK && it.IsValid(); ++it, ++position) {
    const VJSONValue& value = it.GetValue();
    if (value.IsUndefined()) continue;
    const JSONFieldCache::Entry& entry = cache.Lookup(table.Get(), position, it.GetName(), engine);
    kelp::sLONG field = entry.field;
    if (field <= 0) continue;
    if (value.IsNull()) {
      error = record->SetFieldToNull(field);
      continue;
    }
    // A value of another JSON type than the field takes is refused rather than written as zero,
    // false or an empty text.
    switch (entry.kind) {
      case kStrataField_Boolean:
        error = value.IsBool() ? record->SetBoolean(field, value.GetBool()) : RefuseValue();
        break;
      case kStrataField_Byte:
      case kStrataField_Word:
      case kStrataField_Long:
      case kStrataField_Long8:
      case kStrataField_Real:
      case kStrataField_Float:
        error = value.IsNumber() ? record->SetReal(field, value.GetNumber()) : RefuseValue();
        break;
      case kStrataField_Time: {
        kelp::VTime time;
        error = JSONToTime(value, mode, time) ? record->SetTime(field, time) : RefuseValue();
        break;
      }
      case kStrataField_Duration: {
        kelp::Real number = value.GetNumber();
        // Beyond 64 bits there is no duration to truncate to.
        bool fits = value.IsNumber() && number > -9.2e18 && number < 9.2e18;
        error = fits ? record->SetDuration(field, kelp::VDuration(kelp::sLONG8(number))) : RefuseValue();
        break;
      }
      case kStrataField_String:
      case kStrataField_Text: {
        if (!value.IsString()) {
          error = RefuseValue();
          break;
        }
        kelp::VString text;
        value.GetString(text);
        error = record->SetString(field, text);
        break;
      }
      case kStrataField_Object: {
        kelp::VValueSingle* fieldValue = record->GetFieldValue(field);
        auto* objectValue = dynamic_cast<kelp::VObjectValue*>(fieldValue);
        if (!objectValue || !value.IsObject()) {
          error = RefuseValue();
          break;
        }
        objectValue->SetObject(value.GetObject());
        record->TouchField(field);
        break;
      }
      default:
        break;
    }
  }
  return error;
}

// ================================================================================================
// JSON to the selection

bool VDBTableContext_strata_Table::JSONToSelection(VDBLanguageContext* context, const kelp::VString& text) {
  CStrataTable* table = GetStrataTable();
  auto locked = AdoptRef(table ? table->NewSet() : nullptr);
  VJSONValue value;
  bool ok = kelp::VJSONImporter(text, kImportOptions).Parse(value) == kelp::VE_OK;
  kelp::VJSONArray* elements = ok ? value.GetArray() : nullptr;
  int32_t m = elements ? int32_t(elements->GetCount()) : 0;
  if (ok && m > 0) {
    int32_t mode = JSONDateMode(context);
    JSONFieldCache cache;
    auto progress = BeginProgress(GetTable(), m);
    int32_t n = CountSelectedRecords();
    int32_t updated = n < m ? n : m;
    for (int32_t i = 1; ok && i <= updated; ++i) {
      if (!progress->Progress(i)) {
        ok = false;
        break;
      }
      GotoSelectedRecord(i - 1, 0);
      if (IsCurrentRecordReadOnly()) {
        int32_t number = GetCurrentLoadedRecordNumber();
        if (locked && number >= 0) locked->SetOrClear(number, true);
        continue;
      }
      const VJSONValue& element = elements->GetNthRef(i - 1);
      if (_JSONObjectToCurrentRecord(element.GetObject(), mode, cache) != kelp::VE_OK) {
        ok = false;
        break;
      }
      ok = SaveCurrentRecord(0);
    }
    for (int32_t i = n + 1; ok && i <= m; ++i) {
      if (!progress->Progress(i)) {
        ok = false;
        break;
      }
      if (!CreateRecord(0)) {
        ok = false;
        break;
      }
      const VJSONValue& element = elements->GetNthRef(i - 1);
      if (_JSONObjectToCurrentRecord(element.GetObject(), mode, cache) != kelp::VE_OK) {
        ok = false;
        break;
      }
      ok = SaveCurrentRecord(0) && AddRecordToSelection(GetCurrentLoadedRecordNumber());
    }
    UnloadCurrentRecord(true);
    progress->EndSession();
  }
  _SetLockedSet(context, locked.Get());
  return ok;
}
