// The legacy resource-file commands: opening and closing resource files in the database's resource
// chain, listing their types and resources, and reading pictures, texts, strings, string lists, raw
// data, names and attributes; string lists without a file come from the database's localized strings.
#include <string>
#include <vector>

#include "commands/environment/file_command_support.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_kind.h"
#include "platform/basalt/vfile_path.h"
#include "platform/os/handles.h"
#include "platform/os/resource_files.h"
#include "platform/os/vresource_chain.h"
#include "platform/pigmo/vpicture.h"
#include "structure/q7_database.h"

using kelp::OsType;
using kelp::VRefPtr;
using kelp::VResourceChain;
using kelp::VString;

namespace {

// Four-character type codes packed by MakeOsType, the same packing TypeParam does.
constexpr OsType kPictureType = kelp::MakeOsType("4PCT");
constexpr OsType kTextType = kelp::MakeOsType("TEXT");
constexpr OsType kStringType = kelp::MakeOsType("STR ");

// No file named: every file of the chain (or the localized strings for string lists).
constexpr int16_t kWholeChain = -1;

// Null when the link has no database; every command then answers as if no resource were found.
VResourceChain* ChainOf(runtimeq7Link* link) {
  VQ7Database* database = link->GetDatabase();
  return database ? database->GetResourceChain() : nullptr;
}

// Reads the file reference of parameter n into ref: -1 when absent. A value outside 16 bits, or a
// file that is not in the chain (0 and -1 aside), raises -38 and answers false.
bool ParseResFileParam(runtimeq7Link* link, int32_t n, int16_t& ref) {
  ref = kWholeChain;
  if (!IsParamPassed(link, n)) return true;
  int32_t value = GetTimeParam(link, n);
  VResourceChain* chain = ChainOf(link);
  // 0 and -1 pass without asking the chain; any other value must fit 16 bits and be a file the
  // chain knows. For example 40000 fails the range check, and 12 passes only when GoodRef(12) is
  // true.
  bool valid = value >= -32768 && value <= 32767 &&
               (value == 0 || value == -1 || (chain && chain->GoodRef(int16_t(value))));
  if (!valid) {
    procerr7(link->fBlock, file_messages::kCopyDelete, file_codes::kBadResourceFile);
    return false;
  }
  ref = int16_t(value);
  return true;
}

// 0 and -1 both mean the whole chain here; only do_GetIndexedString and do_StringListToArray tell
// them apart.
bool InOneFile(int16_t ref) { return ref != 0 && ref != kWholeChain; }

// The type of text parameter n; false for a text shorter than four characters.
bool TypeParam(runtimeq7Link* link, int32_t n, OsType& type) {
  VString text;
  if (!GetStringParam(link, n, text) || text.GetLength() < 4) return false;
  type = 0;
  // The low byte of each of the first four characters, first character highest; characters after
  // the fourth are ignored and a character above 0xFF keeps only its low byte.
  for (kelp::VIndex i = 0; i < 4; ++i) type = (type << 8) | (uint8_t(text.GetUniChar(i)) & 0xFF);
  return true;
}

VString TypeText(OsType type) {
  std::u16string chars;
  // The inverse of TypeParam: the highest byte first, each byte as one UTF-16 unit.
  for (int shift = 24; shift >= 0; shift -= 8) chars.push_back(char16_t((type >> shift) & 0xFF));
  return VString(chars);
}

// The id of parameter n (signed 16 bits; out of range: syntax error 53).
bool IdParam(runtimeq7Link* link, int32_t n, int16_t& id) {
  int32_t value = GetLongParam(link, n);
  if (value < -32768 || value > 32767) {
    zsyntax(53, link);
    return false;
  }
  id = int16_t(value);
  return true;
}

os::Handle GetResourceIn(VResourceChain* chain, int16_t ref, OsType type, int16_t id) {
  if (!chain) return nullptr;
  // One file asks that file only; the whole chain lets the chain pick the file that has the
  // resource.
  return InOneFile(ref) ? chain->GetResource(ref, type, id) : chain->GetResource(type, id);
}

std::string HandleBytes(os::Handle handle) {
  // A null handle or an empty master pointer gives no bytes, so callers treat a missing resource
  // as empty data.
  if (!handle || !*handle) return {};
  return std::string(*handle, size_t(os::GetHandleSize(handle)));
}

VString ScriptText(const std::string& bytes) {
  VString text;
  // The bytes are converted through MacStringToVString.
  MacStringToVString(bytes.data(), int64_t(bytes.size()), text);
  return text;
}

// The strings of the 'STR#' list in one file or the chain; false when no file has it.
bool StringList(VResourceChain* chain, int16_t ref, int16_t listID, std::vector<std::string>& strings) {
  strings.clear();
  if (!chain) return false;
  // For the whole chain GetIndStrings answers; for one file the list resource's bytes are parsed,
  // and a list found empty still answers true.
  if (!InOneFile(ref)) return chain->GetIndStrings(listID, strings);
  os::Handle list = chain->GetResource(ref, kelp::kRESOURCE_STRING_LIST, listID);
  if (!list) return false;
  kelp::ParseStringList(HandleBytes(list), strings);
  return true;
}

VQ7LocalizationManager* LocalizationOf(runtimeq7Link* link) {
  VQ7Database* database = link->GetDatabase();
  return database ? database->GetLocalizationManager() : nullptr;
}

}  // namespace

void do_OpenResourceFile(runtimeq7Link* link) {
  // erreure is cleared first so a later check sees only this command's error.
  erreure = 0;
  VString path;
  if (!GetStringParam(link, 1, path)) return;
  kelp::VMacResourceMgr* manager = kelp::VMacResourceMgr::Get();
  VString type;
  if (IsParamPassed(link, 2)) {
    GetStringParam(link, 2, type);
    // A leading dot is dropped, so ".rsrc" becomes "rsrc"; a lone "." is kept. The text is matched
    // first as an extension, then as an OS kind, and a known kind is replaced by its identifier.
    if (type.GetLength() > 1 && type.GetUniChar(0) == u'.') type = VString(std::u16string(type.View().substr(1)));
    kelp::VFileKindManager* kinds = kelp::VFileKindManager::Get();
    kelp::VFileKind* kind = kinds->RetainFirstFileKindMatchingWithExtension(type);
    if (!kind) kind = kinds->RetainFirstFileKindMatchingWithOsKind(type);
    if (kind) {
      type = kind->GetIdentifier();
      kind->Release();
    }
  }
  // An empty text, or one that names no document, lets the user choose.
  auto named = VRefPtr<kelp::VFile>::Adopt(CreateVFileFromLanguagePath(link->GetDatabase(), path));
  kelp::VFile* raw = nullptr;
  // The path goes to the dialog helper only when the named file exists; otherwise an empty path
  // lets the user choose.
  bool chosen = RetainVFileParam_WithGetDialog(link, named && named->Exists() ? path : VString(), type, false, &raw, false);
  auto file = VRefPtr<kelp::VFile>::Adopt(raw);
  if (!chosen || !file) {
    SetOKVariable(link, false);
    return returnTime(link, 0);
  }
  // The lock is held while the current resource file is saved and restored, since opening one can
  // change it; a current file of 0 or less is not restored.
  os::StResFileLocker lock;
  int16_t current = manager->CurResFile();
  int16_t ref = os::OpenResFile(kelp::GetSystemPath(file->GetPath()));
  if (ref < 0) {
    int16_t error = os::ResError();
    if (current > 0) manager->UseResFile(current);
    // A failed open without a resource error is reported as -36.
    procerr5(link->fBlock, file_messages::kAttributes, error ? error : int16_t(-36), file.Get());
    SetOKVariable(link, false);
    return returnTime(link, 0);
  }
  VResourceChain* chain = ChainOf(link);
  // Without a chain the file is closed again and the command answers 0 with OK false.
  if (chain) chain->AddRef(ref, true);
  else os::CloseResFile(ref);
  if (current > 0) manager->UseResFile(current);
  SetOKVariable(link, chain != nullptr);
  returnTime(link, chain ? ref : 0);
}

void do_CloseResourceFile(runtimeq7Link* link) {
  int16_t ref = kWholeChain;
  if (!ParseResFileParam(link, 1, ref)) return;
  VResourceChain* chain = ChainOf(link);
  // A reference of 0 or -1 closes nothing; an invalid one raised -38 in ParseResFileParam.
  if (InOneFile(ref) && chain) chain->CloseResFile(ref);
}

void do_ResourceTypeList(runtimeq7Link* link) {
  int16_t ref = kWholeChain;
  if (!ParseResFileParam(link, 2, ref)) return;
  VResourceChain* chain = ChainOf(link);
  TextArrayOut out(link, 1);
  if (!out.Ready() || !chain) return;
  // Types are counted and fetched by 1-based index, in one file or over the whole chain.
  kelp::sLONG count = InOneFile(ref) ? chain->CountTypes(ref) : chain->CountTypes();
  for (kelp::sLONG i = 1; i <= count; ++i) {
    OsType type = 0;
    if (InOneFile(ref)) chain->GetIndType(ref, &type, i);
    else chain->GetIndType(&type, i);
    // The first failed append ends the list.
    if (!out.Append(TypeText(type))) return;
  }
}

void do_ResourceList(runtimeq7Link* link) {
  int16_t ref = kWholeChain;
  if (!ParseResFileParam(link, 4, ref)) return;
  OsType type = 0;
  VResourceChain* chain = ChainOf(link);
  if (!TypeParam(link, 1, type) || !chain) return;  // a shorter type leaves the arrays as they are
  kelp::sLONG count = InOneFile(ref) ? chain->CountResources(ref, type) : chain->CountResources(type);
  std::vector<int32_t> ids;
  std::vector<VString> names;
  kelp::VMacResourceMgr* manager = kelp::VMacResourceMgr::Get();
  {
    os::StResFileLocker lock;
    // Resource loading is off while iterating, so only ids and names are read; it is turned back
    // on before the lock is released.
    manager->SetResLoad(false);
    for (kelp::sLONG i = 1; i <= count; ++i) {
      os::Handle handle = InOneFile(ref) ? chain->GetIndResource(ref, type, i) : chain->GetIndResource(type, i);
      kelp::sWORD id = 0;
      uint8_t name[256] = {0};
      // A resource whose info cannot be read gives id 0 and an empty name, keeping both arrays the
      // same length.
      if (!handle || chain->GetResInfo(handle, &id, nullptr, name) != 0) {
        id = 0;
        name[0] = 0;
      }
      ids.push_back(id);
      // The name is a Pascal string: byte 0 holds the length, the characters follow.
      names.push_back(ScriptText(std::string(reinterpret_cast<const char*>(name + 1), name[0])));
    }
    manager->SetResLoad(true);
  }
  // The ids are written first; if that fails the names array is left untouched.
  if (!SetParam_ArrayLong(link, 2, ids)) return;
  TextArrayOut out(link, 3);
  for (const VString& name : names)
    if (!out.Append(name)) return;
}

void do_GetPictureResource(runtimeq7Link* link) {
  int16_t id = 0, ref = kWholeChain;
  // An id outside 16 bits raised syntax error 53; either failure answers OK false without touching
  // the picture.
  if (!IdParam(link, 1, id) || !ParseResFileParam(link, 3, ref)) return SetOKVariable(link, false);
  // A missing resource gives a picture made from no bytes.
  kelp::VPicture picture(HandleBytes(GetResourceIn(ChainOf(link), ref, kPictureType, id)));
  SetVPictureParam(link, 2, picture);
  VDBLanguageContext* context = GetLinkContext(link);
  // OK reports whether setting the picture left an error in the context.
  SetOKVariable(link, !(context && context->GetError() != 0));
}

void do_GetTextResource(runtimeq7Link* link) {
  int16_t ref = kWholeChain;
  // No range check here: for example 65537 becomes 1.
  int16_t id = int16_t(GetLongParam(link, 1));  // a longint cut to 16 bits
  if (!ParseResFileParam(link, 2, ref)) return SetOKVariable(link, false);
  std::string bytes = HandleBytes(GetResourceIn(ChainOf(link), ref, kTextType, id));
  os::Handle text = os::NewHandle(int64_t(bytes.size()));
  // The bytes are copied into a new handle; a missing resource still answers with OK true.
  if (text && !bytes.empty()) std::copy(bytes.begin(), bytes.end(), *text);
  returnMacTextHandle(link, text, true);
  SetOKVariable(link, true);
}

void do_GetStringResource(runtimeq7Link* link) {
  int16_t id = 0, ref = kWholeChain;
  if (!IdParam(link, 1, id) || !ParseResFileParam(link, 2, ref)) return SetOKVariable(link, false);
  std::string bytes = HandleBytes(GetResourceIn(ChainOf(link), ref, kStringType, id));
  uint8_t pstring[256] = {0};
  if (!bytes.empty()) {
    // The length byte is clamped to the bytes present: bytes "\x05ab" give length 2.
    size_t length = std::min<size_t>(uint8_t(bytes[0]), bytes.size() - 1);
    pstring[0] = uint8_t(length);
    std::copy(bytes.begin() + 1, bytes.begin() + 1 + long(length), pstring + 1);
  }
  returnMacPString(link, pstring);
  SetOKVariable(link, true);
}

void do_GetResource(runtimeq7Link* link) {
  int16_t id = 0, ref = kWholeChain;
  OsType type = 0;
  // The type is read first, but a short type fails only after the id and file have been checked.
  bool typed = TypeParam(link, 1, type);
  if (!IdParam(link, 2, id) || !ParseResFileParam(link, 4, ref)) return SetOKVariable(link, false);
  os::Handle handle = typed ? GetResourceIn(ChainOf(link), ref, type, id) : nullptr;
  if (!handle) return SetOKVariable(link, false);
  std::string bytes = HandleBytes(handle);
  // OK is what SetBlobParam answers.
  SetOKVariable(link, SetBlobParam(link, 3, bytes.data(), int64_t(bytes.size())));
}

void do_GetIndexedString(runtimeq7Link* link) {
  int16_t listID = 0, ref = kWholeChain;
  // An invalid id returns without setting OK or a result.
  if (!IdParam(link, 1, listID)) return;
  int32_t index = GetLongParam(link, 2);
  if (!ParseResFileParam(link, 3, ref)) return SetOKVariable(link, false);
  SetOKVariable(link, true);
  // Only -1 asks the localized strings; 0 goes through StringList, which then searches the whole
  // chain.
  if (ref == kWholeChain) {
    VString text;
    VQ7LocalizationManager* strings = LocalizationOf(link);
    bool found = strings && strings->LocalizeStrSharpCode(listID, index, text);
    SetOKVariable(link, found);
    return returnString(link, found ? text : VString());
  }
  std::vector<std::string> strings;
  StringList(ChainOf(link), ref, listID, strings);
  // The index is 1-based; outside 1...count the answer is an empty text with OK still true.
  if (index < 1 || size_t(index) > strings.size()) return returnString(link, VString());
  returnString(link, ScriptText(strings[size_t(index) - 1]));
}

void do_StringListToArray(runtimeq7Link* link) {
  int16_t listID = 0, ref = kWholeChain;
  if (!IdParam(link, 1, listID) || !ParseResFileParam(link, 3, ref)) return SetOKVariable(link, false);
  std::vector<VString> texts;
  bool ok = true;
  if (ref == kWholeChain) {
    VQ7LocalizationManager* strings = LocalizationOf(link);
    if (strings) strings->LocalizeGroupOfStringsWithAStrSharpID(listID, texts);
    // From the localized strings OK is false when none came back; from files OK stays true even
    // when no list was found.
    ok = !texts.empty();
  } else {
    std::vector<std::string> strings;
    StringList(ChainOf(link), ref, listID, strings);
    for (const std::string& bytes : strings) texts.push_back(ScriptText(bytes));
  }
  // The array is written even when empty.
  TextArrayOut out(link, 2);
  if (!out.Ready()) return SetOKVariable(link, false);
  for (const VString& text : texts)
    if (!out.Append(text)) return SetOKVariable(link, false);
  SetOKVariable(link, ok);
}

namespace {

// The resource of a type and id for the name and attribute commands; null after setting OK 0.
os::Handle ResourceOfProperties(runtimeq7Link* link, VResourceChain*& chain) {
  int16_t id = 0, ref = kWholeChain;
  OsType type = 0;
  bool typed = TypeParam(link, 1, type);
  if (!IdParam(link, 2, id) || !ParseResFileParam(link, 3, ref)) {
    SetOKVariable(link, false);
    return nullptr;
  }
  // The type is checked after the id and file so their errors are raised first.
  if (!typed) {
    SetOKVariable(link, false);
    return nullptr;
  }
  SetOKVariable(link, true);
  chain = ChainOf(link);
  // A missing resource answers null while OK stays true.
  return GetResourceIn(chain, ref, type, id);
}

}  // namespace

void do_GetResName(runtimeq7Link* link) {
  VResourceChain* chain = nullptr;
  os::Handle handle = ResourceOfProperties(link, chain);
  uint8_t name[256] = {0};
  // Without a resource the name stays empty.
  if (handle && chain) chain->GetResInfo(handle, nullptr, nullptr, name);
  returnString(link, ScriptText(std::string(reinterpret_cast<const char*>(name + 1), name[0])));
}

void do_GetResAttrs(runtimeq7Link* link) {
  VResourceChain* chain = nullptr;
  os::Handle handle = ResourceOfProperties(link, chain);
  int32_t attributes = 0;
  if (handle) {
    // Attributes are read under the lock; without a resource the answer is 0.
    os::StResFileLocker lock;
    attributes = kelp::VMacResourceMgr::Get()->GetResAttrs(handle);
  }
  returnLong(link, attributes);
}
