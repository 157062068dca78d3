// The structure of the application database written to disk from the design menu.
#include "app/structure_export.h"

#include <vector>

#include "app/bag_xml_files.h"
#include "app/structure_definition.h"
#include "core/text/file_kinds.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_intl.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/headless_dialogs.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "structure/security_manager.h"
#include "structure/strata_bag_keys.h"
#include "structure/structure_xml.h"
#include "ui/file_dialogs.h"

using kelp::VError;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// The root element of every structure XML written here, the same root
// CreateBagFromFromXMLDefinitionFile reads definitions with.
const VString kRoot("base");

// Whether the current user may export the design: a security manager exists and the user belongs to
// its design access group.
bool MayExportDesign(VQ7Database* database) {
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  // No database or no security manager answers false, so each export returns before its error
  // guard and dialogs, showing nothing.
  return security && ok2pass(security->GetDesignAccessGroup(), nullptr);
}

// The definition of the database's engine base as the exports write it (a new reference), or null.
VRefPtr<VValueBag> ExportedDefinition(VQ7Database* database, bool withIndexReferences) {
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  if (!base) return nullptr;
  auto definition = VRefPtr<VValueBag>::Adopt(base->RetainStructureDefinition(true, true, true, nullptr));
  if (!definition) return nullptr;
  // Only the XSL export passes true; the pseudo-resource export writes the definition without
  // index references.
  if (withIndexReferences) AddIndexesReferencesToFieldsInBag(base, definition.Get());
  // Sorted before either export writes it, so both write the same order.
  SortStructureDefinition(*definition);
  return definition;
}

// Works on a copy: ToSubFolder and ToSubFile change the path they are called on.
VFilePath SubFolder(const VFilePath& folder, const VString& name) {
  VFilePath path = folder;
  path.ToSubFolder(name);
  return path;
}

VFilePath SubFile(const VFilePath& folder, const VString& name) {
  VFilePath path = folder;
  path.ToSubFile(name);
  return path;
}

// Copies every file and folder inside from into the existing folder to; stops at the first failure.
VError CopyContents(const VFolder& from, const VFilePath& to) {
  std::vector<VRefPtr<VFile>> files;
  std::vector<VRefPtr<VFolder>> folders;
  // Each test relies on VE_OK converting to false, so any other code is returned at once.
  if (VError error = from.GetContents(&files, &folders)) return error;
  for (const auto& file : files) {
    VString name;
    file->GetName(name);
    if (VError error = file->CopyTo(SubFile(to, name))) return error;
  }
  // Files go before folders; a failure leaves what was already copied in to.
  for (const auto& folder : folders)
    if (VError error = folder->CopyTo(to)) return error;
  return kelp::VE_OK;
}

// Shows, when the scope ends, the last error an export pushed (on standard error without a
// display), so that a failed export never ends in silence. The error stays on the stack.
class StShowExportError {
 public:
  // The count taken here lets the destructor show only an error pushed inside the scope: with 2
  // errors on entry and 3 at the end, the third is shown; with 2 at the end, nothing is.
  StShowExportError() : fBefore(kelp::GetCurrentErrorContext().GetCount()) {}
  ~StShowExportError() {
    kelp::VErrorContext& errors = kelp::GetCurrentErrorContext();
    kelp::VErrorBase* last = errors.GetCount() > fBefore ? errors.GetLast() : nullptr;
    if (!last) return;
    VString text;
    last->GetErrorDescription(text);
    // Running in the destructor, it is reached by every early return after the guard is made.
    ShowErrorDialog(text);
  }
  StShowExportError(const StShowExportError&) = delete;
  StShowExportError& operator=(const StShowExportError&) = delete;

 private:
  size_t fBefore;
};

}  // namespace

// A null style sheet makes the XSL export write the plain XML through SaveBagToXMLFile, with no
// folder dialog.
void ExportDBStructureToXMLFile() { ExportDBStructureToXSLTransformedFile(nullptr); }

void ExportDBStructureToHTMLFile() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VString name("structure_to_html.xsl");
  VRefPtr<VFile> styleSheet;
  // 1.
  if (auto folder = VRefPtr<VFolder>::Adopt(RetainQ7Folder(kQ7Folder_StructureFolder, false, database))) {
    // A copy in the structure folder is taken before the localized one of step 2.
    auto file = VRefPtr<VFile>::Adopt(new VFile(SubFile(folder->GetPath(), name)));
    // A missing file there falls through to step 2.
    if (file->Exists()) styleSheet = file;
  }
  // 2.
  if (!styleSheet) {
    IQ7LocalizationHost* host = GetQ7LocalizationHost();
    auto manager =
        VRefPtr<VQ7LocalizationManager>::Adopt(host ? host->RetainApplicationLocalizationManager() : nullptr);
    if (manager) {
      auto file = VRefPtr<VFile>::Adopt(manager->RetainLocalizationFile(name));
      if (file && file->Exists()) styleSheet = file;
    }
  }
  // 3.
  ExportDBStructureToXSLTransformedFile(styleSheet.Get());
}

void ExportDBStructureToXSLTransformedFile(VFile* styleSheet) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // 1.
  if (!MayExportDesign(database)) return;
  // Made after the permission check, so a refused user sees no dialog at all.
  StShowExportError shown;
  // 2, 3.
  VString name;
  // The name builds the export folder "<name> Structure Export" and the file "<name>.xml" inside
  // it.
  database->GetName(name, true);
  VRefPtr<VValueBag> definition = ExportedDefinition(database, true);
  if (!definition) return;
  // 4.
  if (!styleSheet) {
    SaveBagToXMLFile(definition.Get(), kRoot, VString(kStructureDTDURL), name);
    return;
  }
  // 5. The export folder is new: one that exists already stops the export.
  VSelectFolderDialog dialog;
  dialog.SetMessage(gs(VString("Export Label 1"), "Choose the folder in which to export the structure:"));
  auto chosen = VRefPtr<VFolder>::Adopt(dialog.RetainFolder());
  if (!chosen) return;
  VString folderName(name);
  folderName.AppendUTF8(" Structure Export");
  auto exportFolder = VRefPtr<VFolder>::Adopt(new VFolder(SubFolder(chosen->GetPath(), folderName)));
  if (exportFolder->Create() != kelp::VE_OK) return;
  // 6.
  VString styleSheetName;
  styleSheet->GetName(styleSheetName);
  VString styleSheetLine("<?xml-stylesheet type=\"text/xsl\" href=\"");
  // Escapes what would break the double-quoted href: a name a"b&c.xsl becomes a&quot;b&amp;c.xsl.
  for (kelp::VIndex i = 0; i < styleSheetName.GetLength(); ++i) {
    kelp::UniChar c = styleSheetName[i];
    if (c == u'"') styleSheetLine.AppendUTF8("&quot;");
    else if (c == u'&') styleSheetLine.AppendUTF8("&amp;");
    else if (c == u'<') styleSheetLine.AppendUTF8("&lt;");
    else styleSheetLine.AppendUniChar(c);
  }
  styleSheetLine.AppendUTF8("\"?>\n");
  // 7.
  if (styleSheet->CopyTo(SubFile(exportFolder->GetPath(), styleSheetName)) != kelp::VE_OK) return;
  // 8.
  VString text = BagToXMLDocument(*definition, kRoot, VString(kStructureDTDURL), true, false, styleSheetLine);
  VString xmlName(name);
  xmlName.AppendUTF8(".xml");
  auto xml = VRefPtr<VFile>::Adopt(new VFile(SubFile(exportFolder->GetPath(), xmlName)));
  // A failed write stops before the images and the confirm; the folder and the copied style sheet
  // stay on disk.
  if (xml->SetContent(text.ToUTF8()) != kelp::VE_OK) return;
  // 9.
  auto images = VRefPtr<VFolder>::Adopt(new VFolder(SubFolder(exportFolder->GetPath(), VString("images"))));
  // A missing images folder or a failed copy does not stop the export: CopyContents' answer is not
  // used and the confirm is still asked.
  if (images->Create() == kelp::VE_OK) {
    if (auto resources = VRefPtr<VFolder>::Adopt(RetainQ7Folder(kQ7Folder_ApplicationResources, false, nullptr))) {
      // Pictures come from Images/StructureEditor in the application resources.
      auto pictures = VRefPtr<VFolder>::Adopt(
          new VFolder(SubFolder(SubFolder(resources->GetPath(), VString("Images")), VString("StructureEditor"))));
      if (pictures->Exists()) CopyContents(*pictures, images->GetPath());
    }
  }
  // 10. Without a display there is no browser to show it in.
  DoConfirm(gs(VString("Export Label 2"), "The structure was exported. Do you want to open it in your web browser now?"), nullptr,
            nullptr, EHeadlessAnswer::kNo);
}

void ExportStructurePseudoResources() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // 1.
  if (!MayExportDesign(database)) return;
  StShowExportError shown;
  // 2.
  VSelectFolderDialog dialog;
  dialog.SetMessage(VString("Select an export folder"));
  auto folder = VRefPtr<VFolder>::Adopt(dialog.RetainFolder());
  if (!folder) return;
  // Create's answer is not read; the second Exists decides whether the export goes on.
  if (!folder->Exists()) folder->Create();
  if (!folder->Exists()) return;
  // 3.
  auto* container = dynamic_cast<CPseudoResStrata*>(database->GetResourceManager()->GetDBResFile());
  // A resource file that is not a CPseudoResStrata stops the export with nothing written; the
  // resources are written before the definition.
  if (!container || !container->Export(folder.Get())) return;
  // 4.
  VRefPtr<VValueBag> definition = ExportedDefinition(database, false);
  if (!definition) return;
  // 5.
  VString text = BagToXMLDocument(*definition, kRoot, VString(kStructureDTDURL), true, true, VString());
  auto file = VRefPtr<VFile>::Adopt(new VFile(SubFile(folder->GetPath(), VString("StructureDefinition.xml"))));
  // The definition lands beside the exported resources as StructureDefinition.xml.
  file->SetContent(text.ToUTF8());
}

void CreateStructureOpenerDatabase(VQ7Database* database) {
  if (!database) return;
  const VFilePath& structurePath = database->GetStructureFilePath();
  // Nothing is done for a database whose structure path does not name a file.
  if (!structurePath.IsFile()) return;
  // 1.
  VString baseName;
  structurePath.GetFileName(baseName, false);
  // For a structure Shop with the structure extension, the dialog suggests Shop_opener with that
  // extension.
  baseName.AppendUTF8("_opener.");
  baseName.AppendString(VString(kQ7StructureFileExtension));
  VPutFileDialog dialog;
  VFileDialogFilter filter;
  filter.AddFileKind(VString(kQ7InterpretedStructureFileKind));
  dialog.SetFilter(filter);
  dialog.SetDefaultName(baseName);
  dialog.SetMessage(VString("Create the structure file opener"));
  VFilePath chosen;
  if (!dialog.RunAndGetFilePath(chosen)) return;
  VString extension;
  chosen.GetExtension(extension);
  // Any other extension, compared strictly, gets the structure extension appended to the chosen
  // name rather than replacing it.
  if (!extension.EqualTo(VString(kQ7StructureFileExtension), kelp::CompareOptions::Strict)) {
    VString fileName;
    chosen.GetName(fileName);
    fileName.AppendUTF8(".");
    fileName.AppendString(VString(kQ7StructureFileExtension));
    chosen.ToParent();
    chosen.ToSubFile(fileName);
  }
  // Read after the guard's scope, so any error dialog comes before the confirm.
  bool created = false;
  {
    // 6. Any error collected on the way is shown at the end of this scope.
    StShowExportError shown;
    // 2.
    CStrataBase* base = database->GetStrataBase();
    auto structureBase =
        VRefPtr<CStrataBase>::Adopt(base ? base->RetainStructureBase("CreateStructureOpenerDatabase") : nullptr);
    auto definition = VRefPtr<VValueBag>::Adopt(
        structureBase ? structureBase->RetainStructureDefinition(true, false, false, nullptr) : nullptr);
    auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    // Without a definition or an engine nothing is created and no confirm follows.
    if (definition && engine) {
      // 3. The data file by a path relative to the opener when it lies in the opener's folder.
      VString dataPath = structurePath.GetPath();
      VFilePath openerFolder = chosen;
      openerFolder.ToParent();
      // When the structure path begins with the opener folder's path, it is stored as ':' followed
      // by the rest of the path after that folder's path.
      if (dataPath.BeginsWith(openerFolder.GetPath())) {
        VString relative(":");
        relative.AppendString(dataPath.SubString(openerFolder.GetPath().GetLength(), dataPath.GetLength() - openerFolder.GetPath().GetLength()));
        dataPath = relative;
      }
      auto properties = VRefPtr<VValueBag>::Adopt(new VValueBag());
      properties->SetAttribute(StrataBagKeys::data_file_path.GetName(), dataPath);
      StrataBagKeys::structure_opener.Set(properties.Get(), true);
      // Removing first leaves exactly one base_extra, the opener's properties.
      definition->RemoveElements(StrataBagKeys::base_extra.GetName());
      definition->AddElement(StrataBagKeys::base_extra.GetName(), properties.Get());
      // 4.
      kelp::VUUID uuid = StrataBagKeys::uuid.Get(definition.Get());
      // A definition without uuid gives the opener a new identity.
      if (uuid.IsNull()) uuid.Regenerate();
      // The opener's collation follows the same definition, as for structures made from an XML
      // definition.
      StrataIntlSettings intl = IntlSettingsOfDefinition(definition.Get());
      // 5.
      auto file = VRefPtr<VFile>::Adopt(new VFile(chosen));
      VError error = kelp::VE_OK;
      if (CStrataBase* opener = engine->CreateBase(file.Get(), 2, &intl, &error, true, &uuid)) {
        if (opener->CreateElements(*definition, nullptr, 0) == kelp::VE_OK) {
          created = true;
          // The opener properties are set only once its elements exist.
          opener->SetExtraProperties(properties.Get());
        }
        // The cache is flushed before and after closing, as CreateDatabaseStructureFromDefinition
        // does.
        engine->FlushCache(true, false, 206);
        opener->CloseAndRelease(true);
        engine->FlushCache(true, false, 206);
        // An opener without its tables opens nothing: it is not left behind.
        if (!created) file->Delete();
      }
    }
  }
  // 7. Restarting on the opener needs the user's yes, which a program without a display never gives.
  if (created)
    DoConfirm(VString("Do you want to open now the structure opener?"), nullptr, nullptr, EHeadlessAnswer::kNo);
}
