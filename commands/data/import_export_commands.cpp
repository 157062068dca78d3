// The import and export commands: their parameters, the settings in and out, OK and Document.
#include "commands/data/import_export_commands.h"

#include <string>

#include "commands/xml/dom_references.h"
#include "design/debugger/runtime_explorer.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_context.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/q7_database.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_entry.h"
#include "tools/importexport/ie_settings.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

bool IsTextKind(uint8_t kind) {
  return kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString || kind == kCV_Unicode;
}

struct IEParams {
  VString path;
  VRefPtr<VValueBag> bag;
  bool dialog = false;
  bool writeBack = false;
  bool refused = false;  // settings were given but cannot be used: nothing runs
};

// Reads the settings of parameter 2. An empty text or BLOB gives none; a text that is neither settings
// XML nor a reference to an XML element, and a BLOB whose settings cannot be read whole, are refused
// with alert 11 rather than running with settings the caller did not give.
void ReadSettings(runtimeq7Link* link, IEParams& params) {
  VDataSource* source = CreateDataSource(link, 2, true);
  if (!source) return;
  uint8_t kind = source->GetValueKind();
  if (IsTextKind(kind)) {
    VString text;
    source->GetString(text);
    if (text.BeginsWith(VString("<?xml"))) {
      auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
      if (IE_Settings::CreateBagFromSettingsBuffer(text.ToUTF8(), *bag) == kelp::VE_OK) params.bag = bag;
      else params.refused = true;
    } else if (!text.IsEmpty()) {
      VValueBag* bag = CreateBagFromDOMNode(text, GetXMLManager(link));
      if (bag) params.bag = VRefPtr<VValueBag>::Adopt(bag);
      else params.refused = true;
    }
  } else if (kind == kCV_Blob) {
    kelp::VMemoryBuffer bytes;
    source->GetBlob(bytes);
    if (bytes.GetDataSize() > 0) {
      // The settings XML, or the binary record of older versions. A record refused for its version
      // (alert 14 raised) or cut short runs nothing: a part of the settings is not what the caller gave.
      bool whole = false;
      VValueBag* bag = IE_Settings::CreateBagFromSettingsBuffer(GetLinkContext(link), bytes.GetDataPtr(),
                                                                bytes.GetDataSize(), &whole);
      if (bag) params.bag = VRefPtr<VValueBag>::Adopt(bag);
      if (!bag || !whole) params.refused = true;
    }
  } else if (kind != kCV_Undefined) {
    IE_Alert(kIEAlert_SettingsKind, kelp::VE_OK, VString());
  }
  if (params.refused) IE_Alert(kIEAlert_SettingsKind, kelp::VE_OK, VString());
  source->Release();
}

void GetIEParams(runtimeq7Link* link, IEParams& params) {
  GetStringParam(link, 1, params.path);
  if (!IsParamPassed(link, 2)) {
    params.dialog = true;
  } else if (!IsParamPassed(link, 3)) {
    if (IsStarParam(link, 2)) params.dialog = true;
    else ReadSettings(link, params);
  } else {
    ReadSettings(link, params);
    params.dialog = IsStarParam(link, 3);
    params.writeBack = true;
  }
  if (params.writeBack && !params.bag) params.bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
}

void SetIEParams(runtimeq7Link* link, const IEParams& params) {
  if (!params.writeBack || !params.bag) return;
  std::string xml = IE_Settings::BagToXML(*params.bag);
  // The settings operand reaches the command by reference when it is a variable, an element or a
  // field (the prototype's 'y'); any other expression has nowhere to take the settings back.
  VDataSource* source = CreateDataSource(link, 2, false);
  if (!source) return;
  uint8_t kind = source->GetValueKind();
  if (kind == kCV_Blob) {
    source->SetBlobData(xml.data(), xml.size());
  } else {
    VString current;
    if (IsTextKind(kind)) source->GetString(current);
    VXMLMgr* manager = GetXMLManager(link);
    if (IsTextKind(kind) && !current.IsEmpty() && IsValidDOMNodeReference(current, manager))
      WriteBagToDOMNode(current, params.bag.Get(), manager);
    else
      source->SetString(VString(xml));
  }
  source->Release();
}

kelp::VFile* FileOfPath(const VString& path) {
  if (path.IsEmpty()) return nullptr;
  return CreateVFileFromLanguagePath(VQ7Database::GetApplicationDatabase(), path);
}

void SetDocument(runtimeq7Link* link, const VString& path) {
  if (path.IsEmpty()) {
    SetDocumentVariable(link, VString());
    return;
  }
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(path)));
  SetDocumentVariable(link, file.Get());
}

void RunImportOrExport(runtimeq7Link* link, bool importing) {
  IEParams params;
  GetIEParams(link, params);
  if (params.refused) {
    SetOKVariable(link, false);
    return;
  }
  auto file = VRefPtr<kelp::VFile>::Adopt(FileOfPath(params.path));
  VString path;
  VDBLanguageContext* context = GetLinkContext(link);
  bool ok = importing ? DoImport(true, context, file.Get(), params.bag.Get(), params.dialog, path)
                      : DoExport(true, context, file.Get(), 0, params.bag.Get(), params.dialog, path);
  SetOKVariable(link, ok);
  SetDocument(link, path);
  if (ok) SetIEParams(link, params);
}

void RunODBC(runtimeq7Link* link, bool importing) {
  IEParams params;
  GetIEParams(link, params);
  if (params.refused) {
    SetOKVariable(link, false);
    return;
  }
  VDBLanguageContext* context = GetLinkContext(link);
  bool ok = importing ? DoImportODBC(true, context, &params.path, params.bag.Get(), params.dialog)
                      : DoExportODBC(true, context, &params.path, params.bag.Get(), params.dialog);
  SetOKVariable(link, ok);
  if (ok) SetIEParams(link, params);
}

}  // namespace

void do_ImportExport(runtimeq7Link* link) {
  int16_t table = 0;
  int32_t next = ParseFirstTableParam(link, &table, true);
  VString path;
  GetStringParam(link, next, path);
  if (table <= 0) {
    SetDocumentVariable(link, path);
    SetOKVariable(link, false);
    return;
  }
  auto file = VRefPtr<kelp::VFile>::Adopt(FileOfPath(path));
  closetrace();
  VDBLanguageContext* context = GetLinkContext(link);
  bool ok = false;
  switch (link->fCommandNumber) {
    case 84: ok = DoCmdExport(context, file.Get(), table, kIEFormat_DIF, path); break;
    case 85: ok = DoCmdExport(context, file.Get(), table, kIEFormat_SYLK, path); break;
    case 86: ok = DoCmdImport(context, file.Get(), table, kIEFormat_DIF, path); break;
    case 87: ok = DoCmdImport(context, file.Get(), table, kIEFormat_SYLK, path); break;
    case 167: ok = DoCmdExport(context, file.Get(), table, kIEFormat_Text, path); break;
    case 168: ok = DoCmdImport(context, file.Get(), table, kIEFormat_Text, path); break;
    default: path.Clear(); break;
  }
  SetDocument(link, path);
  SetOKVariable(link, ok);
}

void do_Import(runtimeq7Link* link) { RunImportOrExport(link, true); }
void do_Export(runtimeq7Link* link) { RunImportOrExport(link, false); }
void do_ImportODBC(runtimeq7Link* link) { RunODBC(link, true); }
void do_ExportODBC(runtimeq7Link* link) { RunODBC(link, false); }
