// The entry points of imports and exports: settings from the bag or the defaults, the file, the engine
// of the format, the run, the file's path.
#include "tools/importexport/ie_entry.h"

#include <atomic>
#include <memory>
#include <vector>

#include "language/runtime/language_context.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/virtual_structure.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"
#include "tools/importexport/text_ie.h"
#include "ui/file_dialogs.h"

using kelp::VString;
using kelp::VValueBag;

namespace {

// Counts each call to VIEDialogStandIn::Show so that GetShowCount can report it. It is atomic, so
// increments and reads need no lock.
std::atomic<int32_t> sShowCount{0};

// Gives the number of the first table that GetVisibleTables lists, or 0 when it lists none.
// DoImport builds its settings on this table.
int16_t FirstVisibleTable() {
  std::vector<VStrataTableProxy*> tables;
  GetVisibleTables(tables, false);
  return tables.empty() ? 0 : int16_t(tables.front()->GetTableNumber());
}

// A table made from the file needs a field for each column: without field elements every column
// becomes one, named by its title (or "Field_n" for a column without one).
void LinkEveryColumn(IE_Settings& settings) {
  // If any stream field already has a link item, the columns count as mapped and none is added.
  const auto& fields = settings.GetStreamFields();
  for (IE_Field* field : fields)
    if (field->GetLinkItem()) return;
  // Columns count from 1, so a third column without a title is named "Field_3".
  int32_t column = 0;
  for (IE_Field* field : fields) {
    ++column;
    VString name = field->GetFieldName();
    if (name.IsEmpty()) {
      name = VString("Field_");
      name.AppendLong(column);
    }
    // A temporary item with no table and field 0 that carries only the name. IE_Field::SetLinkItem
    // stores a clone, so the local item may go out of scope. Passing false keeps the column a
    // stream field already holds.
    IE_Item item(nullptr, 0, name);
    field->SetLinkItem(&item, false);
  }
}

// The settings the dialog chose take the place of the caller's.
void ReplaceBag(VValueBag& target, const VValueBag& source) {
  // The target is emptied first, so keys the dialog dropped do not survive. Attributes are copied
  // first, then elements.
  target.Clear();
  for (kelp::VIndex k = 0; k < source.GetAttributesCount(); ++k) {
    VString name;
    // Attributes that answer no value are skipped.
    if (const kelp::VValueSingle* value = source.GetNthAttribute(k, &name)) target.SetAttribute(name, *value);
  }
  for (kelp::VIndex k = 0; k < source.GetElementNamesCount(); ++k) {
    const kelp::VBagArray* elements = nullptr;
    VString name = source.GetNthElementName(k, &elements);
    if (!elements) continue;
    for (const auto& element : *elements) {
      // Each element is cloned and adopted, so the target gets its own element rather than the
      // source's.
      auto copy = kelp::VRefPtr<VValueBag>::Adopt(element->Clone());
      target.AddElement(name, copy.Get());
    }
  }
}

}  // namespace

bool VIEDialogStandIn::Show(VDBLanguageContext* /*context*/, bool /*importing*/, bool /*virtualStructure*/,
                            VValueBag* /*bag*/) {
  // Always answers false, which DoImport and DoExport treat as a cancelled dialog and end on.
  ++sShowCount;
  return false;
}

int32_t VIEDialogStandIn::GetShowCount() { return sShowCount.load(); }

void InitializeEmptyBagSettings(VDBLanguageContext* context, VValueBag* bag) {
  // A null bag, or a bag that holds anything, is left as it is.
  if (!bag || !bag->IsEmpty()) return;
  // Tab (9) and carriage return (13) are the delimiters when no context supplies the process's
  // own.
  uint16_t field = 9, record = 13;
  if (context) context->GetImportDelimiters(&field, &record);
  auto element = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
  // Delimiters are stored as decimal text: a record delimiter of 13 becomes "13".
  element->SetAttribute(IEBagKeys::delimiter_record.GetName(), VString().AppendLong(record));
  element->SetAttribute(IEBagKeys::delimiter_field.GetName(), VString().AppendLong(field));
  bag->AddElement(IEBagKeys::text_settings, element.Get());
}

bool DoImport(bool virtualStructure, VDBLanguageContext* context, kelp::VFile* file, VValueBag* bag, bool withDialog,
              VString& outPath) {
  IE_Settings settings(FirstVisibleTable(), true);
  kelp::VRefPtr<kelp::VFile> named;
  bool opened = false;
  // With a file given, or without the dialog, the import uses that file or the one the bag's
  // file_path names. Otherwise GetImportIE provides the engine.
  if (file || !withDialog) {
    if (!file && bag) {
      VString path = IEBagKeys::file_path.Get(bag);
      if (!path.IsEmpty()) {
        // named holds the reference, so the file built from the path lives until DoImport returns.
        named = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(path)));
        file = named.Get();
      }
    }
    // No file at all means nothing is opened, and the import fails.
    opened = file && settings.OpenImportIE(context, file, false);
  } else {
    opened = settings.GetImportIE(context) != nullptr;
  }
  // Every failure empties outPath, so a caller never reads a path left from an earlier run.
  if (!opened) {
    outPath.Clear();
    return false;
  }
  if (bag) {
    InitializeEmptyBagSettings(context, bag);
    // The format is remembered so that a bag naming another format swaps the engine through
    // ChangeIE. For example, an engine opened as text with a bag that names DIF gets a DIF engine.
    uint8_t format = settings.fFormat;
    // A bag without a format loads the defaults: that is no reason to refuse the run.
    settings.LoadSettingsFromBag(bag);
    settings.GetIE()->ResetTextConverters();
    if (settings.fFormat != format) settings.ChangeIE(settings.fFormat);
    VQ7Database* database = VQ7Database::GetApplicationDatabase();
    // A compiled application database refuses table creation: an alert is shown, fCreateTable is
    // cleared and the import fails.
    if (database && database->IsCompiled() && settings.fCreateTable) {
      IE_Alert(kIEAlert_CompiledNoTable, kelp::VE_OK, settings.fTableName);
      settings.fCreateTable = false;
      outPath.Clear();
      return false;
    }
    // After ChangeIE there may be no engine; the import then fails without an alert.
    if (!settings.GetIE()) {
      outPath.Clear();
      return false;
    }
    // The stream fields and the current record are built before the bag's fields are loaded, and
    // those fields link to them.
    settings.InitStreamFieldList();
    settings.GetIE()->BuildCurrentRecord();
    if (!settings.LoadImportFieldsFromBag(bag)) {
      IE_Alert(kIEAlert_UnknownField, kelp::VE_OK, settings.GetRefusedField());
      outPath.Clear();
      return false;
    }
    // For a new table, any column the bag left unlinked becomes a field of its own.
    if (settings.fCreateTable) LinkEveryColumn(settings);
    // The file's path is recorded so that a successful run reports it in outPath.
    if (file) settings.fFilePath = file->GetPath().GetPath();
  } else {
    // Without a bag, the default fields are used (the visible ones when virtualStructure is set),
    // with the default delimiters.
    settings.DefaultImportFields(virtualStructure);
    settings.SetDefaultDelimit();
  }
  if (withDialog) {
    // The current settings are saved into a fresh bag for the dialog to edit.
    auto edited = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    settings.SaveSettingsToBag(edited.Get());
    if (!VIEDialogStandIn::Show(context, true, virtualStructure, edited.Get())) {
      outPath.Clear();
      return false;
    }
    // A caller's bag receives the edited settings in place of its own.
    if (bag) ReplaceBag(*bag, *edited);
    // A second pass without the dialog loads the edited bag and runs the import. edited stays
    // alive through its reference for the whole call.
    return DoImport(virtualStructure, context, file, bag ? bag : edited.Get(), false, outPath);
  }
  // outPath is set only on success. The import file is closed on both outcomes.
  bool result = settings.GetIE()->DoImport();
  if (result) outPath = settings.fFilePath;
  else outPath.Clear();
  settings.CloseImportFile();
  return result;
}

bool DoExport(bool virtualStructure, VDBLanguageContext* context, kelp::VFile* file, int16_t table, VValueBag* bag,
              bool withDialog, VString& outPath) {
  // outPath is emptied up front, so every early return leaves it empty.
  outPath.Clear();
  IE_Settings settings(table, false);
  // This engine only counts the records below. The run itself uses a new engine from
  // MakeIEForFormat.
  IE* placeholder = settings.GetExportIE(context);
  if (bag) {
    InitializeEmptyBagSettings(context, bag);
    settings.LoadSettingsFromBag(bag);
    // The caller's table is used only when the bag names none: table 5 with a bag whose table
    // number is below 1 gives SetTable(5).
    if (table > 0 && settings.fTableNumber < 1) settings.SetTable(table);
    if (!settings.LoadExportFieldsFromBag(bag)) {
      IE_Alert(kIEAlert_UnknownField, kelp::VE_OK, settings.GetRefusedField());
      return false;
    }
  }
  // A file passed in wins over the path the bag names.
  if (file) settings.GetExportFile(file);
  else if (!settings.fFilePath.IsEmpty()) settings.GetExportFile(settings.fFilePath);
  if (!bag) settings.DefaultExportFields();
  if (withDialog) {
    auto edited = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    settings.SaveSettingsToBag(edited.Get());
    if (!VIEDialogStandIn::Show(context, false, virtualStructure, edited.Get())) return false;
    if (bag) ReplaceBag(*bag, *edited);
    // The path comes from the edited bag; without one, the save dialog for the format is shown. A
    // cancelled dialog ends the export with false.
    VString path = IEBagKeys::file_path.Get(edited.Get());
    kelp::VRefPtr<kelp::VFile> chosen;
    if (!path.IsEmpty()) chosen = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(path)));
    else chosen = kelp::VRefPtr<kelp::VFile>::Adopt(RunIEPutFileDialog(settings.fFormat, nullptr));
    if (!chosen) return false;
    // A second pass without the dialog runs the export to the chosen file.
    return DoExport(virtualStructure, context, chosen.Get(), table, bag ? bag : edited.Get(), false, outPath);
  }
  placeholder->InitBaseRecord();
  // No records only shows a message; the export still goes on.
  if (placeholder->GetRecordCount() == 0) IE_Message(kIEMessage_NoRecords);
  // With no file, if the save dialog gives none, DoExport answers true with outPath empty.
  if (!settings.fFile && !settings.GetExportFileWithDialog(nullptr)) return true;
  // A format numbered after kIEFormat_XML answers true without writing, and outPath stays empty.
  if (settings.fFormat > kIEFormat_XML) return true;
  // The unique_ptr owns the engine, which is destroyed on return after CloseExportFile.
  std::unique_ptr<IE> engine(MakeIEForFormat(settings.fFormat, &settings, context));
  bool result = false;
  if (engine) {
    // An empty selection still writes the format's empty export: the file at the path is then never
    // an older one that the path would present as this export.
    result = engine->DoExport();
  } else {
    // No engine for the format: an alert is shown and result stays false.
    IE_Alert(kIEAlert_ExportFileNotCreated, kelp::VE_UNIMPLEMENTED, settings.fFilePath);
  }
  if (result) outPath = settings.fFilePath;
  settings.CloseExportFile();
  return result;
}

namespace {

// The settings of the older commands: no character set named (the engine's own), the process's
// delimiters, the platform from the record delimiter.
void CommandSettings(VDBLanguageContext* context, IE_Settings& settings) {
  // An empty encoding leaves the character set to the engine.
  settings.fEncoding.Clear();
  uint16_t field = 9, record = 13;
  if (context) context->GetImportDelimiters(&field, &record);
  // Only the low byte of each delimiter is kept, followed by three zeros.
  settings.fFieldDelimiter = {uint8_t(field), 0, 0, 0};
  settings.fRecordDelimiter = {uint8_t(record), 0, 0, 0};
  // A record delimiter of 10 sets Unix, 13 leaves the platform as it was, and any other byte (59,
  // say) sets custom.
  if (uint8_t(record) == 10) settings.fPlatform = kIEPlatform_Unix;
  else if (uint8_t(record) != 13) settings.fPlatform = kIEPlatform_Custom;
}

// The open dialog of an import of format.
kelp::VFile* RunIEGetFileDialog(uint8_t format) {
  // The format's own file kind is added first, and the generic "public.data" kind is added for
  // every format.
  VFileDialogFilter filter;
  switch (format) {
    case kIEFormat_Text:
    case kIEFormat_FixedText: filter.AddFileKind(VString("public.plain-text")); break;
    case kIEFormat_DIF: filter.AddFileKind(VString("dif")); break;
    case kIEFormat_SYLK: filter.AddFileKind(VString("slk")); break;
    case kIEFormat_DBF: filter.AddFileKind(VString("dbf")); break;
    default: break;
  }
  filter.AddFileKind(VString("public.data"));
  VGetFileDialog dialog;
  dialog.SetFilter(filter);
  // The caller adopts the returned file, taking over the reference that RunAndRetainFile hands
  // back.
  return dialog.RunAndRetainFile();
}

}  // namespace

bool DoCmdExport(VDBLanguageContext* context, kelp::VFile* file, int16_t table, uint8_t format, VString& path) {
  IE_Settings settings(table, false);
  CommandSettings(context, settings);
  settings.fFormat = format;
  // Only the current selection is exported, not all records.
  settings.fAllRecords = false;
  kelp::VRefPtr<kelp::VFile> target;
  if (file) {
    // Retain comes before Adopt, so the adopted reference is the extra one and the caller's own
    // reference stays valid.
    file->Retain();
    target = kelp::VRefPtr<kelp::VFile>::Adopt(file);
  } else {
    target = kelp::VRefPtr<kelp::VFile>::Adopt(RunIEPutFileDialog(format, nullptr));
  }
  // No file (for example, a cancelled save dialog) or no engine for the format clears the path and
  // fails.
  if (!target || !settings.NewIEForFormat(context, target.Get(), format)) {
    path.Clear();
    return false;
  }
  // The exported fields are taken from the form of context.
  settings.ExportFieldsFromForm(context);
  IE* engine = settings.GetIE();
  engine->InitBaseRecord();
  // An empty selection still writes the format's empty export, so that the path never shows an older
  // file as this one.
  if (engine->GetRecordCount() == 0) IE_Message(kIEMessage_NoRecords);
  bool result = engine->DoExport();
  if (result) path = settings.fFilePath;
  else path.Clear();
  // The export file is closed on both outcomes, after the path is set or cleared.
  settings.CloseExportFile();
  return result;
}

bool DoCmdImport(VDBLanguageContext* context, kelp::VFile* file, int16_t table, uint8_t format, VString& path) {
  IE_Settings settings(table, true);
  CommandSettings(context, settings);
  kelp::VRefPtr<kelp::VFile> source;
  if (file) {
    // A missing file fails before any engine is built or any dialog is shown.
    if (!file->Exists()) {
      path.Clear();
      return false;
    }
    file->Retain();
    source = kelp::VRefPtr<kelp::VFile>::Adopt(file);
  } else {
    source = kelp::VRefPtr<kelp::VFile>::Adopt(RunIEGetFileDialog(format));
  }
  bool result = false;
  // ReadHeader must answer 0 before the current record is built and the form's fields are mapped.
  // Any other answer leaves result false.
  if (source && settings.NewIEForFormat(context, source.Get(), format) && settings.GetIE()->ReadHeader() == 0) {
    settings.GetIE()->BuildCurrentRecord();
    settings.ImportFieldsFromForm(context);
    result = settings.GetIE()->DoImport();
  }
  // The path is reported only after a successful import, and the import file is closed in every
  // case.
  if (result) path = settings.fFilePath;
  else path.Clear();
  settings.CloseImportFile();
  return result;
}

// Ignores every argument and answers true.
bool DoImportODBC(bool, VDBLanguageContext*, const VString*, VValueBag*, bool) { return true; }

bool DoExportODBC(bool, VDBLanguageContext*, const VString*, VValueBag*, bool) { return true; }
