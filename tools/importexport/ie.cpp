// The run engine of imports and exports: the loops over records and batches shared by every format.
#include "tools/importexport/ie.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "data/named_selections.h"
#include "engine/strata_base.h"
#include "engine/strata_definition_keys.h"
#include "engine/strata_index.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/data_source.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/table_context.h"
#include "language/runtime/transfer_settings.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_stream.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtext_converters.h"
#include "process/q7_scheduler.h"
#include "structure/headless_dialogs.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "tools/importexport/ie_field.h"

using kelp::VError;
using kelp::VString;

namespace {

// The string of group 441 that explains each alert type (0: the error number alone).
int32_t AlertString(int16_t type) {
  // Each alert type has its own string index. A type not listed yields 0, and IE_Alert then throws
  // the error number alone, without the text.
  switch (type) {
    case kIEAlert_SettingsKind: return 2;
    case kIEAlert_ImportFileNotRead: return 3;
    case kIEAlert_ExportFileNotCreated: return 4;
    case kIEAlert_LegacySettingsVersion: return 5;
    case kIEAlert_RecordWithoutEnd: return 6;
    case kIEAlert_CompiledNoTable: return 7;
    case kIEAlert_UnknownField: return 8;
    case kIEAlert_WriteFailed: return 9;
    case kIEAlert_SubtableInBatch: return 10;
    default: return 0;
  }
}

// The variable scope of a name: "<>" interprocess, else process.
uint8_t ScopeOf(const VString& name) { return name.BeginsWith(VString("<>")) ? 2 : 1; }

// Reads element n + 1 of a column into a cell the caller passes on (and then releases with effcv when
// owns is set).
bool ReadElement(const ChampVar& column, int32_t n, ChampVar& element, bool& owns) {
  // The element starts as an undefined cell and owns as false, so a failed read never leads a
  // caller to release anything with effcv.
  BuildEmptyCV(kCV_Undefined, 0, element);
  owns = false;
  // A column that is not an array reads nothing and answers false. Callers then return without
  // writing.
  return IsArrayKind(column.kind) && GetArrayCVElem(column, n + 1, 0, element, owns, false) == 0;
}

// The engine type of a value kind, for a table created from the stream's columns.
kelp::sLONG LegacyType_Strata_TypeLookup(uint8_t kind) {
  // The kinds 0 and 2 share one engine type. Every kind not listed maps to 4.
  switch (kind) {
    case 0: case 2: return 10;
    case 1: return 6;
    case 3: return 12;
    case 4: return 8;
    case 6: return 1;
    case 7: return 15;
    case 8: return 3;
    case 11: return 9;
    case 25: return 5;
    case 30: return 18;
    case 33: return 14;
    case 35: return 7;
    case 38: return 21;
    default: return 4;
  }
}

// Whether a field of the table must hold unique values (by its attribute or a unique index on it).
bool HasUniqueField(VStrataTableProxy* table) {
  // With a null table, numbers stays empty and the answer is false.
  std::vector<kelp::sWORD> numbers;
  if (table) table->GetValidFields(numbers);
  for (kelp::sWORD n : numbers) {
    if (VStrataTableProxy::IsFieldUnique(table, n)) return true;
    // Adopt takes over the reference that RetainStrataField returned, so the field and its index
    // are released at the end of each iteration.
    auto field = kelp::VRefPtr<CStrataField>::Adopt(table->RetainStrataField(n));
    // A field that cannot be retained yields a null index, and the loop passes over it.
    auto index = kelp::VRefPtr<CStrataIndex>::Adopt(field ? field->RetainIndex(false, nullptr, true, false) : nullptr);
    if (index && index->IsUnique()) return true;
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Alerts

int16_t IE_AlertNumber(VError error) {
  // Only the listed errors get a number of their own. Every other error, VE_OK included, maps to
  // -1.
  if (error == kelp::VE_FILE_NOT_FOUND) return -43;
  if (error == kelp::VE_DISK_FULL || error == kelp::MakeVError(kelp::kCOMPONENT_KELP, 658)) return -34;
  if (error == kelp::VE_FILE_LOCKED || error == kelp::MakeVError(kelp::kCOMPONENT_KELP, 607)) return -44;
  return -1;
}

// The error is thrown on the current context's calc block, which is null without a context. The
// same number is then stored as the context's error.
void IE_Alert(int16_t type, VError error, const VString& text) {
  VDBLanguageContext* context = VDBLanguageContext::GetCurrent();
  calcblock* block = context ? context->GetCalcBlock() : nullptr;
  int16_t number = IE_AlertNumber(error);
  // The text is attached only for alert types that have a string in group 441.
  if (int32_t index = AlertString(type)) {
    ThrowErrorQ7(block, number, 441, index, &text);
  } else {
    ThrowErrorQ7(block, number);
  }
  if (context) context->SetError(number);
}

// Only kIEMessage_NoRecords produces anything; any other number is ignored.
void IE_Message(int16_t number) {
  if (number == kIEMessage_NoRecords) attention(441, 1);
}

// ------------------------------------------------------------------------------------------------
// Construction

IE::IE(VDBLanguageContext* context, IE_Settings* settings) : fSettings(settings), fContext(context) {
  // Only an export gets a line platform here, derived from kIEPlatform_Mac and fLineEnding. An
  // import keeps its initial value.
  if (settings && !settings->fImporting) fLinePlatform = PlatformToLineEnding(kIEPlatform_Mac, fLineEnding);
}

// The engine owns both streams and deletes them here. SetInputStream likewise deletes the stream
// held before it takes a new one.
IE::~IE() {
  ResetTextConverters();
  delete fInputStream;
  delete fOutputStream;
}

void IE::SetInputStream(kelp::VStream* stream) {
  delete fInputStream;
  fInputStream = stream;
}

// There is no table context without a base context, without settings, or without a positive table
// number.
VDBTableContext* IE::GetTableContext() const {
  VDBBaseContext* base = fContext ? fContext->GetBaseContext() : nullptr;
  if (!base || !fSettings || fSettings->fTableNumber <= 0) return nullptr;
  return base->GetTableContext(fSettings->fTableNumber, true);
}

// An encoding name the converters do not know gives a negative set. That falls back to 0, the same
// as having no settings.
kelp::sLONG IE::GetSettingsCharSet() const {
  kelp::sLONG charSet = fSettings ? kelp::VTextConverters::GetCharSetFromName(fSettings->fEncoding) : 0;
  return charSet < 0 ? 0 : charSet;
}

// fActualCharSet caches the resolved set, and 0 means not yet resolved. Both runs set it back to 0
// at every exit, so the next run looks it up again.
kelp::sLONG IE::GetActualCharSet() {
  if (fActualCharSet == 0) fActualCharSet = GetSettingsCharSet();
  return fActualCharSet;
}

// A form is used only when the settings allow one and name one. In that case SetUseArray refuses
// the array path.
bool IE::UseForm() const { return fSettings && fSettings->CanUseForm() && !fSettings->fFormName.IsEmpty(); }

// ------------------------------------------------------------------------------------------------
// Record targets and sources

void IE::IE_Q7_InitRec() {
  // CreateRecord starts the current record that NewQ7Record fills field by field and
  // IE_Q7_WriteRec then saves.
  if (VDBTableContext* table = GetTableContext()) table->CreateRecord(0);
}

void IE::IE_Q7_WriteCrit(int16_t field, const ChampVar& column, int32_t n) {
  VDBTableContext* table = GetTableContext();
  ChampVar element;
  bool owns = false;
  if (!table || !ReadElement(column, n, element, owns)) return;
  // The source converts the element to the field's type and is released right after its single
  // SetValue. Unlike variable writes, field writes also pass kDSOption_BoolNumbers.
  auto* source = new VDataSource_field(table, field, kDSOption_Convert);
  source->SetValue(element, kDSOption_Convert | kDSOption_BoolNumbers);
  source->Release();
  if (owns) effcv(element);
}

void IE::IE_Q7_SetVar(const VString& name, const ChampVar& column, int32_t n) {
  ChampVar element;
  bool owns = false;
  if (!ReadElement(column, n, element, owns)) return;
  // The scope comes from the name's prefix. The value is converted, but without the boolean-number
  // option that field writes use.
  auto* source = new VDataSource_variable(fContext, ScopeOf(name), name, kDSOption_Convert);
  source->SetValue(element, kDSOption_Convert);
  source->Release();
  if (owns) effcv(element);
}

bool IE::IE_Q7_WriteRec() {
  VDBTableContext* table = GetTableContext();
  // Without a table there is nothing to save, and that counts as success. The answer is false only
  // when the save itself fails.
  if (!table) return true;
  // Forms do not run yet: a run that names a form saves its records plainly.
  if (!table->SaveCurrentRecord(0)) return false;
  int32_t number = table->GetCurrentLoadedRecordNumber();
  // A saved record joins the selection only while the parent owner reports no error.
  if (number >= 0 && fContext->GetParentOwner()->GetError() == 0) table->AddRecordToSelection(number);
  return true;
}

void IE::IE_Q7_BeforeWrite() {
  // Emptying the selection first lets IE_Q7_WriteRec build it from exactly the records this run
  // saves.
  if (VDBTableContext* table = GetTableContext()) table->ReduceCurrentSelection(0);
}

void IE::IE_Q7_AfterWrite() {
  if (VDBTableContext* table = GetTableContext()) table->UnloadCurrentRecord(false);
}

void IE::IE_Q7_SelectAll() {
  if (VDBTableContext* table = GetTableContext()) table->AllRecords(16);
}

int32_t IE::IE_Q7_GetNbSel() {
  VDBTableContext* table = GetTableContext();
  return table ? table->CountSelectedRecords() : 0;
}

int32_t IE::IE_Q7_GetNbTot() {
  VDBTableContext* table = GetTableContext();
  return table ? table->CountRecords() : 0;
}

void IE::IE_Q7_GetSelection() {
  // Saves the current selection under a reserved name, so that IE_Q7_RestoreSelection can bring it
  // back after a run that selected all records.
  if (fSettings->fTableNumber > 0) sel_moveselect(fContext, VString(UNLIKELY_USER_SELECTION), fSettings->fTableNumber);
}

void IE::IE_Q7_RestoreSelection() { sel_useselect(fContext, VString(UNLIKELY_USER_SELECTION), false); }

int32_t IE::DeleteQ7Records() {
  if (VDBTableContext* table = GetTableContext()) table->DeleteSelectedRecords(fContext);
  // Always answers 0, whether or not there is a table.
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Writing records

void IE::WriteFailed(const VString& what) {
  // Only the first failure of a run raises an alert. Later failures find fWriteFailed set, and
  // that flag also makes GoOn end the run.
  if (fWriteFailed) return;
  fWriteFailed = true;
  IE_Alert(kIEAlert_WriteFailed, kelp::GetLastError(), what);
}

// n counts records of the whole input, but the columns hold only the current batch, so values are
// read at row n - fBatchStart. Example: with fBatchStart 200, record 205 reads row 5, which is
// element 6 of each column.
bool IE::NewQ7Record(int32_t n) {
  IE_Q7_InitRec();
  for (IE_Field* field : fSettings->GetStreamFields()) {
    const IE_Item* item = field->GetLinkItem();
    // Stream columns without a link item are not imported.
    if (!item) continue;
    if (item->IsTableField())
      IE_Q7_WriteCrit(item->GetField(), field->GetColumn(), n - fBatchStart);
    else
      IE_Q7_SetVar(item->GetVariable(), field->GetColumn(), n - fBatchStart);
  }
  if (!IE_Q7_WriteRec()) {
    // The alert numbers records from 1, so n 0 is reported as "record 1".
    VString what("record ");
    what.AppendLong(n + 1);
    WriteFailed(what);
    return false;
  }
  // fImportedCount counts only records whose save succeeded.
  ++fImportedCount;
  return true;
}

bool IE::NewQ7ArrayRecord() {
  // held is the number of rows between the batch start and the current record, that is, the rows
  // loaded for this batch.
  int32_t held = fCurrentRecord - fBatchStart;
  std::vector<FieldAndSourceArray> columns;
  // release deletes every array source built so far. Each exit after the first column is built
  // calls it.
  auto release = [&columns]() {
    for (FieldAndSourceArray& column : columns) delete column.fArray;
    columns.clear();
  };
  VStrataTableProxy* table = nullptr;
  for (IE_Field* field : fSettings->GetStreamFields()) {
    const IE_Item* item = field->GetLinkItem();
    if (!item || !item->IsTableField()) continue;
    // A single subtable field fails the whole batch before any transfer, even if other columns
    // were already prepared.
    if (VStrataTableProxy::IsFieldSubTable(item->GetTable(), item->GetField())) {
      // Sub-records cannot travel in a batch: nothing of this batch is written.
      release();
      VString name;
      field->GetName(name, false, false);
      if (!fWriteFailed) IE_Alert(kIEAlert_SubtableInBatch, kelp::VE_OK, name);
      fWriteFailed = true;
      return false;
    }
    // The transfer targets the first linked field's table. SetUseArray chooses arrays only when
    // every linked field lies in the settings' own table.
    if (!table) table = item->GetTable();
    ChampVar& values = field->GetColumn();
    // A column that never became an array is first made one, with held elements of its field's
    // type, so the transfer always receives arrays.
    if (!IsArrayKind(values.kind)) ResizeArrayCV(values, ConverType(field->GetKind()), 0, held, true);
    // The column keeps exactly the batch's values: the transfer writes one record per element.
    ResizeArrayCV(values, kCV_Undefined, 0, held, false);
    auto* cell = new VDataSource_value(&values, 0, false);
    FieldAndSourceArray column;
    column.fArray = new VDataSource_array(cell);
    cell->Release();
    column.fTable = item->GetTable();
    column.fField = item->GetField();
    columns.push_back(column);
  }
  // With no linked table field, or an empty batch, nothing is written and this is no failure.
  if (!table || held <= 0) {
    release();
    return true;
  }
  VDBTableContext* context = fContext->GetBaseContext()->GetTableContext(table, true);
  // Without a table context the batch fails without an alert of its own.
  if (!context) {
    release();
    return false;
  }
  // The transfer writes row n into the record at position n of the selection: from an empty selection
  // every row becomes a new record.
  context->UnloadCurrentRecord(false);
  context->ReduceCurrentSelection(0);
  context->ArraysToSelection(fContext, columns, true, true);
  release();
  // The records the transfer made form the selection. Their numbers are kept so that DoImport can
  // select every imported record after the run.
  int32_t made = context->CountSelectedRecords();
  for (int32_t position = 0; position < made; ++position) fImportedRecords.push_back(context->GetRecordNumber(position));
  fImportedCount += made;
  // Fewer records than rows means the rest were not written. The alert names the missing range
  // counted from 1. Example: fBatchStart 100, held 50 and made 30 give "records 131 to 150".
  if (made < held) {
    VString what("records ");
    what.AppendLong(fBatchStart + made + 1).AppendUTF8(" to ").AppendLong(fBatchStart + held);
    WriteFailed(what);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------------
// Batches of the input and of the selection

void IE::ClearColumns(const std::vector<IE_Field*>& fields) {
  for (IE_Field* field : fields) field->ClearColumn();
}

int32_t IE::PosStreamRecord(int32_t n) {
  // The input only moves forward. Asking for record 0, or for one before the current record,
  // rewinds to fDataStart and skips ahead again. Example: at record 40, asking for 10 rewinds and
  // skips 10 records.
  if (n == 0 || n < fCurrentRecord) {
    if (fInputStream) SetPos(fDataStart);
    fCurrentRecord = 0;
  }
  while (fCurrentRecord < n) {
    int32_t before = fCurrentRecord;
    // A nonzero answer from the skip, such as end of data or an error, ends the positioning with
    // that answer.
    if (int32_t result = SkipStreamRecord()) return result;
    // A format that cannot skip must not hold the run in this loop.
    if (fCurrentRecord == before) return kIE_EndOfData;
  }
  return 0;
}

int32_t IE::LoadStreamRecords(int32_t first, int32_t count) {
  int32_t size = ArraySize();
  // A request wholly inside the loaded batch is served from the columns. Example: a batch at 100
  // of size 50 serves first 120 with count 30, but not with count 31. The 64-bit sums cannot
  // overflow.
  if (fBatchStart != kIE_NoBatch && first >= fBatchStart && int64_t(first) + count <= int64_t(fBatchStart) + size)
    return 0;
  // Only a known, non-negative count below first means nothing is there. A negative count is an
  // estimate and does not stop the read.
  if (fRecordCount >= 0 && fRecordCount < first) return kIE_EndOfData;
  if (int32_t result = PosStreamRecord(first)) return result;
  fBatchStart = fCurrentRecord;
  ClearColumns(fSettings->GetStreamFields());
  for (int32_t k = 0; k < size; ++k) {
    int32_t result = GetStreamRecord();
    if (result == 0) continue;
    // A batch ended early cuts the columns to the rows of the last, partial batch. Example: a
    // count of 250 with batches of 100 keeps 50 rows. The magnitude is used because the count may
    // still be a negative estimate. When the remainder is 0, the columns keep their full size.
    int32_t magnitude = std::abs(fRecordCount);
    if (magnitude % size != 0)
      for (IE_Field* field : fSettings->GetStreamFields()) field->SetArraySize(magnitude % size);
    return result;
  }
  return 0;
}

int32_t IE::LoadBaseRecords(int32_t first, int32_t count) {
  int32_t size = ArraySize();
  if (fBatchStart != kIE_NoBatch && first >= fBatchStart && int64_t(first) + count <= int64_t(fBatchStart) + size)
    return 0;
  // The selection allows random access, so loading simply starts at first, with no skipping.
  fCurrentRecord = fBatchStart = first;
  ClearColumns(fSettings->GetBaseFields());
  if (fUseArrays) return GetBaseArrayRecords(fBatchStart, size);
  for (int32_t k = 0; k < size; ++k) {
    int32_t result = GetBaseRecord();
    // Running off the selection is no error. Because GetBaseRecord zeroes the positions when it
    // ends, they are set back to first here.
    if (result == kIE_EndOfData) {
      fCurrentRecord = fBatchStart = first;
      return 0;
    }
    if (result != 0) return result;
  }
  return 0;
}

int32_t IE::GetBaseRecord() {
  VDBTableContext* table = GetTableContext();
  // A record is read only while the position is below the count's magnitude and the selection
  // still has that record. Its values go to row fCurrentRecord - fBatchStart, and the record is
  // unloaded right after.
  if (table && fCurrentRecord < std::abs(fRecordCount) && table->GotoSelectedRecord(fCurrentRecord, 3)) {
    for (IE_Field* field : fSettings->GetBaseFields()) field->SetValue(fCurrentRecord - fBatchStart);
    table->UnloadCurrentRecord(false);
    ++fCurrentRecord;
    return 0;
  }
  fBatchStart = fCurrentRecord = 0;
  fDataStart = 0;
  return kIE_EndOfData;
}

int32_t IE::GetBaseArrayRecords(int32_t first, int32_t count) {
  // A first at or past the count is end of data. Otherwise positions first to first + count - 1
  // are requested, and fCurrentRecord advances by count even when the selection holds fewer
  // records.
  if (first >= std::abs(fRecordCount)) return kIE_EndOfData;
  VDBTableContext* table = GetTableContext();
  std::vector<FieldAndSourceArray> columns;
  bool subtable = false;
  for (IE_Field* field : fSettings->GetBaseFields()) {
    const IE_Item* item = field->GetLinkItem();
    if (!item || !item->IsTableField()) continue;
    kelp::sWORD length = 0;
    // GetFieldKind also reports the field's length, which is passed on to the array sizing.
    uint8_t kind = VStrataTableProxy::GetFieldKind(item->GetTable(), item->GetField(), &length, false);
    // Texts are read as Unicode: an array of script strings would turn every letter the script
    // lacks into a question mark.
    if (kind == kCV_String || kind == kCV_Text) {
      kind = kCV_Unicode;
      length = 0;
    }
    // A subtable stops building columns and prevents the transfer. The columns already built are
    // still released below.
    if (ConverType(kind) == kCV_Subtable) {
      subtable = true;
      break;
    }
    field->ClearColumn();
    auto* cell = new VDataSource_value(&field->GetColumn(), 0, true);
    auto* array = new VDataSource_array(cell);
    cell->Release();
    array->ResizeForKind(0, kind, length, true);
    FieldAndSourceArray column;
    column.fArray = array;
    column.fTable = item->GetTable();
    column.fField = item->GetField();
    columns.push_back(column);
  }
  if (!subtable && table && !columns.empty()) table->SelectionToArrays(columns, first, first + count - 1);
  // Releasing the working copies writes the arrays back into the columns.
  for (FieldAndSourceArray& column : columns) delete column.fArray;
  fCurrentRecord += count;
  return 0;
}

void IE::SetUseArray() {
  // Arrays are used only without a form and when every linked table field lies in the settings'
  // own table. Imports check the stream fields and exports the base fields; variables never
  // prevent the array path.
  fUseArrays = false;
  if (UseForm()) return;
  VStrataTableProxy* own = fSettings->GetTableProxy();
  const auto& fields = fSettings->fImporting ? fSettings->GetStreamFields() : fSettings->GetBaseFields();
  for (IE_Field* field : fields) {
    const IE_Item* item = field->GetLinkItem();
    if (item && item->IsTableField() && item->GetTable() != own) return;
  }
  fUseArrays = true;
}

int32_t IE::ReadHeader() {
  fDataStart = 0;
  return 0;
}

int32_t IE::BuildCurrentRecord() {
  fCurrentRecord = 0;
  // No batch marks the columns as not loaded, so the next load always reads.
  fBatchStart = kIE_NoBatch;
  return 0;
}

int32_t IE::InitBaseRecord() {
  // An import rewinds the input. An export counts the table's records and takes as its count
  // either all of them or the selection, depending on fAllRecords.
  if (fSettings->fImporting) {
    if (fInputStream) SetPos(fDataStart);
  } else {
    fTotalRecords = uint32_t(IE_Q7_GetNbTot());
    fRecordCount = fSettings->fAllRecords ? int32_t(fTotalRecords) : IE_Q7_GetNbSel();
  }
  fCurrentRecord = 0;
  fBatchStart = kIE_NoBatch;
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Progress and interruption

VString IE::ProgressMessage() const {
  VString text, format;
  gs(text, 440, 5);
  // Format numbers start at 0 and strings at 1, so format 0 takes string 1 of group 431. The
  // placeholders are left for the progress indicator to fill in.
  gs(format, 431, fSettings->fFormat + 1);
  text += format;
  text.AppendUTF8("  {curValue}/{maxValue}");
  return text;
}

bool IE::GoOn(int64_t progressValue) {
  // Headless, the progress window's stop is the process's interrupt.
  if (escape && fProgress) fProgress->Stop();
  // The run ends when the progress window stops, when the task is dying, or after a write failure.
  // An import also stops once the parent owner reports an error.
  if (fProgress && !fProgress->Progress(progressValue)) return false;
  if (kelp::VTask::GetCurrent()->IsDying() || fWriteFailed) return false;
  return !fSettings->fImporting || fContext->GetParentOwner()->GetError() == 0;
}

// ------------------------------------------------------------------------------------------------
// Table creation

bool IE::IE_Q7_CreateTableAndFields() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  // A table is created only when the settings ask for one and the application database has a
  // strata base.
  if (!fSettings->fCreateTable || !base) return false;
  auto definition = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  definition->SetAttribute(VString(strata_keys::kName), fSettings->fTableName);
  // The imported records, and every later change to the table, belong in the journal: a restore brought
  // up to date by the journal must not lack them. So the table is journaled like any other.
  for (IE_Field* field : fSettings->GetStreamFields()) {
    const IE_Item* item = field->GetLinkItem();
    if (!item) continue;
    auto element = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
    // A field is named after its linked variable when there is one, otherwise after the stream
    // field's name.
    VString name = item->GetVariable().IsEmpty() ? field->GetFieldName() : item->GetVariable();
    element->SetAttribute(VString(strata_keys::kName), name);
    element->SetAttribute(VString(strata_keys::kType), LegacyType_Strata_TypeLookup(field->GetKind()));
    // Only kind 0 with a positive fixed length gets a limiting length.
    if (field->GetKind() == 0 && field->GetFxLen() > 0)
      element->SetAttribute(VString(strata_keys::kLimitingLength), kelp::sLONG(field->GetFxLen()));
    definition->AddElement(VString(strata_keys::kField), element.Get());
  }
  CStrataTable* created = nullptr;
  VError error = base->CreateTableFromBag(*definition, &created);
  // A failed creation raises an alert with the engine's error and marks the run as failed.
  if (error != kelp::VE_OK || !created) {
    IE_Alert(kIEAlert_WriteFailed, error, fSettings->fTableName);
    fWriteFailed = true;
    return false;
  }
  auto table = kelp::VRefPtr<CStrataTable>::Adopt(created);
  database->SynchronizeFromStrataStructure(false);
  // SetTable takes the new table's ID only after the application structure has been synchronised
  // with it.
  fSettings->SetTable(int16_t(table->GetID()));
  VStrataTableProxy* proxy = fSettings->GetTableProxy();
  int16_t number = 0;
  // The new fields follow the linked stream fields in order, and each one is relinked to field 1,
  // 2 and so on of the new table, keeping its variable. Unlinked stream fields use no number.
  for (IE_Field* field : fSettings->GetStreamFields()) {
    const IE_Item* item = field->GetLinkItem();
    if (!item) continue;
    IE_Item linked(proxy, ++number, item->GetVariable());
    field->SetLinkItem(&linked, false);
  }
  return true;
}

// ------------------------------------------------------------------------------------------------
// The import run

bool IE::DoImport() {
  LoadActualCharSet();
  fImportedCount = 0;
  fImportedRecords.clear();
  fWriteFailed = false;
  // Replace mode empties the existing table before anything is read. A newly created table has
  // nothing to delete.
  if (!fSettings->fCreateTable && fSettings->fImportMode == kIEImport_Replace) {
    IE_Q7_SelectAll();
    DeleteQ7Records();
  }
  // Every early return clears fActualCharSet, so the next run resolves the character set again.
  if (InitBaseRecord() != 0) {
    fActualCharSet = 0;
    return true;
  }
  ClearColumns(fSettings->GetStreamFields());
  if (fSettings->fCreateTable && !IE_Q7_CreateTableAndFields()) {
    fActualCharSet = 0;
    return false;
  }
  // Without a table number nothing can be written, and that counts as success.
  if (fSettings->fTableNumber == 0) {
    fActualCharSet = 0;
    return true;
  }
  fPreview = false;
  SetUseArray();
  // The interrupt flag and the context error are cleared before the first load, so nothing left
  // from before stops the run.
  escape = 0;
  fContext->SetError(0);
  LoadStreamRecords(0, ArraySize());
  IE_Q7_BeforeWrite();

  VStrataTableProxy* proxy = fSettings->GetTableProxy();
  auto strataTable = kelp::VRefPtr<CStrataTable>::Adopt(proxy ? proxy->RetainStrataTable() : nullptr);
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  // The bulk path brackets its batches so that every index is built once at the end; the record path
  // pauses the table's own indexes. A paused unique index checks nothing, and its rebuild would drop it
  // at the first duplicate: a table that must keep values unique keeps its indexes live, so that a
  // duplicate is refused where it is met and stops the run.
  bool pause = fSettings->fRebuildIndexes && !HasUniqueField(proxy);
  bool bracket = false;
  // The bulk bracket is tried only on the array path; the record path can only pause the table's
  // own indexes.
  if (fUseArrays && pause && base) {
    // A refusal (a transaction open, indexes being built) only means the table's own pause is used.
    kelp::StErrorContextInstaller quiet(false);
    bracket = base->CheckBeforeDataImport() == kelp::VE_OK;
  }
  if (bracket) base->BeginDataImport();
  else if (strataTable && pause) strataTable->PauseIndexes(false);

  // If the first load left no batch, it is tried once more now that the selection and the indexes
  // are prepared.
  if (fBatchStart == kIE_NoBatch) LoadStreamRecords(0, ArraySize());
  auto progress = kelp::VRefPtr<kelp::VProgressIndicator>::Adopt(new kelp::VProgressIndicator);
  fProgress = progress.Get();
  progress->BeginSession(std::abs(fRecordCount), ProgressMessage());

  int32_t batch = ArraySize();
  bool goOn = true;
  // The bound is the count's magnitude, read again on each pass, because an estimated count is
  // negative and is refreshed as the input is read.
  for (int32_t i = 0; goOn && i < std::abs(fRecordCount);) {
    if (fUseArrays) {
      bool written = NewQ7ArrayRecord();
      // The array path advances a whole batch only when that batch was written and full. A short
      // last batch is written and then ends the loop.
      if (written && fCurrentRecord - fBatchStart == batch) i += batch;
      else goOn = false;
    } else {
      // Update mode writes nothing on the record path, but i still advances.
      if (fSettings->fImportMode != kIEImport_Update) NewQ7Record(i);
      ++i;
    }
    kelp::VTask::Yield();
    if (goOn) goOn = GoOn(i);
    // The next batch is loaded once i passes the loaded rows. End of data is no error here,
    // because the loop's bound ends the run.
    if (goOn && i >= fBatchStart + batch) {
      int32_t result = LoadStreamRecords(i, batch);
      if (result != 0 && result != kIE_EndOfData) goOn = false;
    }
  }
  progress->EndSession();
  fProgress = nullptr;

  // Indexes are handled the way they were opened: the bracket ends, or the paused indexes resume
  // and the index tasks handed back are released.
  if (bracket) {
    base->EndDataImport();
  } else if (strataTable && pause) {
    std::vector<CStrataIndex*> tasks;
    strataTable->ResumeIndexes(tasks, nullptr, true);
    for (CStrataIndex* task : tasks) task->Release();
  }
  strataTable = nullptr;

  // The run succeeds only without an interrupt, an owner error or a write failure.
  bool result = !escape && fContext->GetParentOwner()->GetError() == 0 && !fWriteFailed;
  if (fInputError != kelp::VE_OK) {
    // A failing medium ends the import where it failed: the records read before it stay, and the run
    // does not pass for a whole import.
    IE_Alert(kIEAlert_ImportFileNotRead, fInputError, fSettings->fFilePath);
    result = false;
  }
  // The flags are cleared after the result is taken, so they do not carry over to the next run.
  escape = 0;
  fContext->SetError(0);
  // The imported records become the selection.
  if (fUseArrays) {
    if (VDBTableContext* table = GetTableContext()) {
      table->ReduceCurrentSelection(0);
      for (int32_t number : fImportedRecords) table->AddRecordToSelection(number);
    }
  }
  IE_Q7_AfterWrite();
  fPreview = true;
  if (fSettings->fAllRecords) IE_Q7_RestoreSelection();
  if (database) database->FlushData(true, false, kFlushReason_Request);
  fActualCharSet = 0;
  return result;
}

// ------------------------------------------------------------------------------------------------
// The export run

namespace {

// Where an export writes before its file replaces the target: a new name in the target's folder (so
// that the replacement is one rename on the same file system).
std::filesystem::path TemporaryPathFor(const std::filesystem::path& target) {
  // The process ID and a process-wide counter keep apart the names of exports running at the same
  // time. Example: the first call for a/out.txt in process 42 gives a/.out.txt.q7tmp-42-0.
  static std::atomic<uint32_t> counter{0};
  std::string name = "." + target.filename().string() + ".q7tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  return target.parent_path() / name;
}

}  // namespace

bool IE::DoExport() {
  LoadActualCharSet();
  escape = 0;
  fWriteFailed = false;
  fOutputError = kelp::VE_OK;
  fWriteBuffer.clear();
  // An empty path, or a format number beyond kIEFormat_XML, returns before anything is touched.
  if (fSettings->fFilePath.IsEmpty() || fSettings->fFormat > kIEFormat_XML) return false;
  // The settings keep a file object of the target, replacing any earlier one.
  if (fSettings->fFile) fSettings->fFile->Release();
  fSettings->fFile = new kelp::VFile(kelp::VFilePath(fSettings->fFilePath));
  // The export is written beside the target and replaces it only once whole: a failed or interrupted
  // export leaves the file that was there as it was. A target that is no regular file (a device, a
  // pipe) is written in place: it cannot be replaced.
  std::filesystem::path target(fSettings->fFilePath.ToUTF8());
  std::error_code status;
  // An error in either test leaves exists false, so the export then goes through a temporary file.
  bool inPlace = std::filesystem::exists(target, status) && !std::filesystem::is_regular_file(target, status);
  std::filesystem::path temporary = inPlace ? target : TemporaryPathFor(target);
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(temporary.string()))));
  if (!inPlace) {
    if (VError error = file->Create(); error != kelp::VE_OK) {
      IE_Alert(kIEAlert_ExportFileNotCreated, error, fSettings->fFilePath);
      return false;
    }
  }
  // erreure collects this run's writing errors, and any nonzero value fails the export.
  erreure = 0;
  kelp::VStream* stream = MakeOutputStream(file.Get());
  fOutputStream = stream;
  bool opened = stream->OpenWriting() == kelp::VE_OK;
  // Only a temporary file is truncated; a target written in place is opened as it is.
  if (opened && !inPlace) stream->SetSize(0);
  bool stopped = false;
  if (opened) {
    auto progress = kelp::VRefPtr<kelp::VProgressIndicator>::Adopt(new kelp::VProgressIndicator);
    fProgress = progress.Get();
    CalcEndLen();
    // Exporting all records saves the current selection and selects every record. The saved
    // selection is restored after the stream is closed.
    if (fSettings->fAllRecords) {
      IE_Q7_GetSelection();
      IE_Q7_SelectAll();
    }
    InitBaseRecord();
    fPreview = false;
    SetUseArray();
    int32_t batch = ArraySize();
    LoadBaseRecords(0, batch);
    WriteHeader();
    progress->BeginSession(std::abs(fRecordCount), ProgressMessage());
    for (int32_t i = 0; i < std::abs(fRecordCount); ++i) {
      if (i >= fBatchStart + batch) LoadBaseRecords(i, batch);
      // WriteRecord gets the row within the loaded batch, not the record number.
      WriteRecord(i - fBatchStart);
      // A writing error stops the loop without counting as a stop by the user.
      if (erreure != 0 || fOutputError != kelp::VE_OK) break;
      kelp::VTask::Yield();
      if (!GoOn(i + 1)) {
        stopped = true;
        break;
      }
    }
    // The end of file and the buffered bytes are still written after an error or a stop, before
    // the stream closes.
    WriteEOF();
    FlushOutput();
    progress->EndSession();
    fProgress = nullptr;
    // A close error counts only when no writing error came first, so the alert reports the first
    // failure.
    if (VError error = stream->CloseWriting(true); error != kelp::VE_OK && erreure == 0) {
      fOutputError = error;
      erreure = IE_AlertNumber(error);
    }
    fPreview = true;
  }
  fWriteBuffer.clear();
  // The stream is deleted and the pointer cleared here, so the destructor does not delete it
  // again.
  delete fOutputStream;
  fOutputStream = nullptr;
  if (fSettings->fAllRecords && opened) IE_Q7_RestoreSelection();
  bool written = opened && erreure == 0 && fOutputError == kelp::VE_OK;
  if (!written) {
    // When the stream never opened, the alert takes the last system error instead.
    IE_Alert(kIEAlert_ExportFileNotCreated, opened ? fOutputError : kelp::GetLastError(), fSettings->fFilePath);
  }
  bool result = !escape && !stopped && written;
  if (!inPlace) {
    std::error_code error;
    // Only a complete export replaces the target by renaming. A failed or stopped export removes
    // its temporary file, and so does a failed rename.
    if (result) std::filesystem::rename(temporary, target, error);
    if (!result || error) std::filesystem::remove(temporary, status);
    // A failed rename fails the export with a file error, and the original target is left as it
    // was.
    if (result && error) {
      IE_Alert(kIEAlert_ExportFileNotCreated, kelp::VE_FILE_IO, fSettings->fFilePath);
      result = false;
    }
  }
  escape = 0;
  fActualCharSet = 0;
  return result;
}
