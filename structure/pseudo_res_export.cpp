// The export of a structure's design resources to a folder (a catalogue and one file per resource)
// and their import back into a structure.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vtime.h"
#include "platform/marlo/vxml_tree.h"
#include "structure/pseudo_res_strata.h"

namespace fs = std::filesystem;
using kelp::sLONG;
using kelp::sLONG8;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Export writes the catalogue under this name at the top of the folder, and when it finds a
// regular file of this name in an existing folder it treats it as part of an earlier export and
// deletes it. Import reads whatever catalogue it is given and looks for the blobs beside it.
constexpr char kCatalogueName[] = "AllResources.xml";
// Import accepts only these two element names, so they must stay exactly as spelled here:
// "database" at the root and "ressource" for each child.
constexpr char kDatabaseElement[] = "database";
constexpr char kResourceElement[] = "ressource";
// A type with more resources than this spreads them over "Group" sub-folders.
constexpr int32_t kResourcesPerFolder = 1000;
// The largest blob a record takes: its size must fit the 32-bit sizes of the handles.
constexpr uintmax_t kMaxBlobSize = uintmax_t(std::numeric_limits<int32_t>::max());
// Times keep their milliseconds, so that an import gives back the very time exported.
constexpr kelp::uLONG kTimeForm = kelp::XML_TIME_LOCAL | kelp::XML_TIME_WITH_MILLISECONDS;

using kelp::AdoptRef;

// The path goes through UTF-8, so names outside ASCII reach std::filesystem unchanged on platforms
// whose narrow paths are UTF-8.
fs::path PathOf(const VString& text) { return fs::path(text.ToUTF8()); }

// Builds an error of the given code, carrying "path" and "reason" parameters. It always answers
// false, so each caller can write return Fail(...).
bool Fail(kelp::VError code, const fs::path& path, const std::string& reason) {
  kelp::StThrowError error(code);
  VString text;
  text.FromUTF8(path.string());
  error.SetParameter(VString("path"), text);
  VString why;
  why.FromUTF8(reason);
  error.SetParameter(VString("reason"), why);
  return false;
}

// Accepts only "0x" followed by exactly eight lowercase hexadecimal digits, which is the form
// "%08x" writes. "0X…" or uppercase digits are refused, so a hand-made folder named that way
// blocks an export.
bool IsHexName(std::string_view name) {
  if (name.size() != 10 || name.substr(0, 2) != "0x") return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ASCII digits and letters plus '!' and '#'. Any other byte in a type makes GetTypeFolderName drop
// the readable prefix.
bool IsNameCharacter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '!' || c == '#';
}

// Whether name is one an export gives a type folder.
bool IsTypeFolderName(const std::string& name) {
  // The 15 characters are four name characters, '_' and the ten-character hex part. For example,
  // "ABCD_0x44434241" passes.
  if (IsHexName(name)) return true;
  return name.size() == 15 && name[4] == '_' && IsHexName(std::string_view(name).substr(5)) &&
         std::all_of(name.begin(), name.begin() + 4, [](char c) { return IsNameCharacter(static_cast<unsigned char>(c)); });
}

// Swaps the four bytes, so 0x11223344 becomes 0x44332211. Applying it twice gives back the value,
// and the folder name and Import depend on that.
uint32_t ReverseBytes(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }

// The text of an attribute value as XML writes it. Tabs and line ends are written as references so
// that they read back as they were; the other control characters have no form in XML 1.0 and are
// written as U+FFFD.
std::string EscapeAttribute(const VString& value) {
  // Works byte by byte on the UTF-8 form. Bytes of 0x80 and above are kept as they are, so
  // multi-byte characters pass whole; only bytes below 0x20 are tested.
  std::string out;
  for (char c : value.ToUTF8()) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // These bytes come back as U+FFFD on import, so such characters do not survive an export
        // and import.
        if (static_cast<unsigned char>(c) < 0x20) out += "\xEF\xBF\xBD";
        else out += c;
    }
  }
  return out;
}

// A whole decimal or hexadecimal ("0x" first) number of the range, nothing else.
template <class T>
bool ParseNumber(const VString& text, bool hex, T& out) {
  // A hex text must begin with "0x" or "0X" and hold 1 to 8 digits, which is what the length
  // bounds of 3 to 10 check.
  std::string s = text.ToUTF8();
  if (hex) {
    if (s.size() < 3 || s.size() > 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
    s = s.substr(2);
  }
  if (s.empty()) return false;
  size_t used = 0;
  long long value = 0;
  try {
    // Hex goes through stoull and is range-checked below. Out-of-range or non-numeric text throws,
    // and the catch turns that into a refusal.
    value = hex ? (long long)std::stoull(s, &used, 16) : std::stoll(s, &used, 10);
  } catch (...) {
    return false;
  }
  // stoll and stoull skip leading blanks and stop at the first character they cannot use.
  // Requiring every character used and no blank first makes " 12" and "12a" fail.
  if (used != s.size() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  if (hex) {
    // Hex values are checked only against 32 bits, which suits the uint32_t type. Decimal values
    // are checked against T, so an id of "2147483648" is refused for int32_t.
    if (value < 0 || value > 0xFFFFFFFFLL) return false;
  } else if (value < (long long)std::numeric_limits<T>::min() || value > (long long)std::numeric_limits<T>::max()) {
    return false;
  }
  // out is written only on success; on any refusal it keeps its earlier value.
  out = T(value);
  return true;
}

// The record fields of one exported resource.
struct ExportedResource {
  // Type and id are kept signed, as the record's long fields give them, so the sort below orders
  // types with the high bit set first.
  int32_t type;
  int32_t id;
  sLONG8 recordID;
};

}  // namespace

// Example: type 0x41424344 has the bytes 'A','B','C','D', all name characters, and gives
// "ABCD_0x44434241". A type holding a zero byte gives only its hex part, e.g. "0x00434241" for
// 0x41424300.
VString CPseudoResStrata::GetTypeFolderName(uint32_t type) {
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08x", ReverseBytes(type));
  std::string name;
  bool readable = true;
  // Reads from the most significant byte down, so the prefix shows the bytes in big-endian order
  // while the hex part shows them reversed.
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto c = static_cast<unsigned char>(type >> shift);
    readable = readable && IsNameCharacter(c);
    name += char(c);
  }
  // The prefix is only for reading; Import parses the hex part alone.
  name = readable ? name + "_" + hex : std::string(hex);
  return VString(name.c_str());
}

// ------------------------------------------------------------------------------------------------
// Export

bool CPseudoResStrata::Export(kelp::VFolder* folder) {
  if (!folder) return false;
  // The lock is held for the whole export, so the table is read under one hold. Without a table or
  // context the export answers false with no error raised.
  Locker locker(fLock);
  if (!fResourcesTable || !fContext) return false;
  fs::path root = PathOf(folder->GetPath().GetPath());
  std::error_code ec;
  // 1. An existing folder may hold only an earlier export: anything else stops before a deletion.
  if (fs::exists(root, ec)) {
    std::vector<fs::path> earlier;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::string name = entry.path().filename().string();
      // The catalogue name counts only for a regular file, and type-folder names count only for
      // directories.
      bool exported = name == kCatalogueName ? entry.is_regular_file(ec) : entry.is_directory(ec) && IsTypeFolderName(name);
      if (!exported)
        return Fail(kelp::VE_FOLDER_NOT_EMPTY, entry.path(), "the folder holds a file that an export does not write");
      earlier.push_back(entry.path());
    }
    // An error met while listing ends the loop quietly and is reported here, before any deletion.
    if (ec) return Fail(kelp::VE_FILE_IO, root, ec.message());
    // remove_all answers uintmax_t(-1) on failure. Folders deleted before a failing one stay
    // deleted.
    for (const fs::path& path : earlier)
      if (fs::remove_all(path, ec) == uintmax_t(-1) || ec) return Fail(kelp::VE_FILE_CANNOT_DELETE, path, ec.message());
  } else if (!fs::create_directories(root, ec) || ec) {
    return Fail(kelp::VE_FOLDER_CANNOT_CREATE, root, ec.message());
  }
  fs::path cataloguePath = root / kCatalogueName;
  // Truncation matters because an earlier catalogue is deleted only when the folder already
  // existed.
  std::ofstream catalogue(cataloguePath, std::ios::binary | std::ios::trunc);
  if (!catalogue) return Fail(kelp::VE_FILE_CANNOT_CREATE, cataloguePath, "the catalogue cannot be created");
  // On failure the partial catalogue is removed. Type folders and blob files already written stay
  // behind.
  auto failed = [&](kelp::VError code, const fs::path& path, const std::string& reason) {
    catalogue.close();
    fs::remove(cataloguePath, ec);
    return Fail(code, path, reason);
  };
  catalogue << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\r\n<" << kDatabaseElement << ">\r\n";

  // 2. Every record, in the order of type then id as signed 32-bit numbers.
  auto all = AdoptRef(fResourcesTable->SelectAllRecords(fContext));
  if (!all) return failed(kelp::VE_FILE_IO, cataloguePath, "the resources cannot be selected");
  std::vector<ExportedResource> resources;
  std::map<int32_t, int32_t> countByType;
  // Selection positions run from 1 to n inclusive.
  for (sLONG8 i = 1, n = all->CountRecordsInSelection(fContext); i <= n; ++i) {
    sLONG8 recordID = all->GetSelectedRecordID(i, fContext);
    // The first pass reads only type and id and counts resources per type. The second pass reloads
    // each record by its ID, so only one record is held at a time.
    auto record = AdoptRef(fResourcesTable->LoadRecord(recordID, kStrataLoad_ReadOnly, fContext, false, 0));
    if (!record) return failed(kelp::VE_FILE_IO, cataloguePath, "a resource cannot be read");
    ExportedResource resource{record->GetLong(kResFieldType), record->GetLong(kResFieldID), recordID};
    resources.push_back(resource);
    ++countByType[resource.type];
  }
  // Sorting keeps each type contiguous, so its folder is made once and the per-type positions
  // below count up without gaps.
  std::sort(resources.begin(), resources.end(), [](const ExportedResource& a, const ExportedResource& b) {
    return a.type != b.type ? a.type < b.type : a.id < b.id;
  });

  // 3. A silent indicator: no one watches an export here, and nothing stops it.
  auto progress = AdoptRef(new kelp::VProgressIndicator());
  progress->BeginSession(sLONG8(resources.size()), VString("Exporting pseudo-resources"), false);
  // 4.
  bool first = true;
  // position numbers the resources within the current type, starting at 1.
  int32_t previousType = 0, position = 0;
  fs::path typeFolder;
  for (const ExportedResource& resource : resources) {
    auto record = AdoptRef(fResourcesTable->LoadRecord(resource.recordID, kStrataLoad_ReadOnly, fContext, false, 0));
    if (!record) return failed(kelp::VE_FILE_IO, cataloguePath, "a resource cannot be read");
    auto type = uint32_t(resource.type);
    VString folderName = GetTypeFolderName(type);
    if (first || resource.type != previousType) {
      first = false;
      previousType = resource.type;
      position = 1;
      typeFolder = root / folderName.ToUTF8();
      fs::create_directories(typeFolder, ec);
      if (ec) return failed(kelp::VE_FOLDER_CANNOT_CREATE, typeFolder, ec.message());
    }
    // The offset within the sorted vector plus one gives the 1-based count done so far.
    progress->Progress(sLONG8(&resource - resources.data()) + 1);
    fs::path target = typeFolder;
    // Groups split by position / 1000, so positions 1–999 go to Group0 and 1000–1999 to Group1. A
    // type of 1001 resources puts 999 in Group0 and 2 in Group1; a type of exactly 1000 gets no
    // groups.
    if (countByType[resource.type] > kResourcesPerFolder) {
      target /= "Group" + std::to_string(position / kResourcesPerFolder);
      fs::create_directories(target, ec);
      if (ec) return failed(kelp::VE_FOLDER_CANNOT_CREATE, target, ec.message());
    }
    // 5. Field 3 exactly as stored; an empty file for a resource known without its data.
    kelp::VBlobWithPtr blob;
    // A failed read or a null blob leaves hasData false, and the resource's file is then written
    // empty.
    bool hasData = record->GetBlob(kResFieldData, blob) && !blob.IsNull();
    fs::path blobPath = target / (std::to_string(resource.id) + ".blob");
    {
      // Checking the stream after close catches both a file that would not open and a short write.
      std::ofstream out(blobPath, std::ios::binary | std::ios::trunc);
      if (hasData && blob.GetSize() > 0)
        out.write(reinterpret_cast<const char*>(blob.GetDataPtr()), std::streamsize(blob.GetSize()));
      out.close();
      if (!out) return failed(kelp::VE_FILE_IO, blobPath, "the resource's file cannot be written in full");
    }
    VString name, attributes, time;
    kelp::VValueSingle* nameValue = record->GetFieldValue(kResFieldName);
    kelp::VValueSingle* attributesValue = record->GetFieldValue(kResFieldAttributes);
    // The type attribute repeats the folder name, so Import parses its hex part back into the
    // type.
    VString typeName = folderName;
    catalogue << "<" << kResourceElement << " type=\"" << EscapeAttribute(typeName) << "\" id=\"" << resource.id << "\" ";
    // A null name writes no attribute, while an empty name writes name="". Import sets the name
    // only when the attribute is present, so null and empty stay distinct.
    if (nameValue && !nameValue->IsNull()) {
      record->GetString(kResFieldName, name);
      catalogue << "name=\"" << EscapeAttribute(name) << "\" ";
    }
    catalogue << "little_endian=\"" << (record->GetBoolean(kResFieldLittleEndian) ? "true" : "false") << "\" ";
    catalogue << "stamp=\"" << record->GetLong(kResFieldStamp) << "\" ";
    // Zero options are left out; Import's default of 0 restores them.
    if (sLONG options = record->GetLong(kResFieldOptions); options != 0) catalogue << "options=\"" << options << "\" ";
    if (attributesValue && !attributesValue->IsNull()) {
      record->GetString(kResFieldAttributes, attributes);
      catalogue << "attributes=\"" << EscapeAttribute(attributes) << "\" ";
    }
    kelp::VTime modified;
    record->GetTime(kResFieldTime, modified);
    // The time is written in the local form with milliseconds (kTimeForm).
    modified.GetXMLString(time, kTimeForm);
    catalogue << "modification_time=\"" << EscapeAttribute(time) << "\" />\r\n";
    ++position;
  }
  progress->EndSession();
  // 5.
  catalogue << "</" << kDatabaseElement << ">\r\n";
  catalogue.close();
  // The check after close catches a write failure anywhere in the catalogue.
  if (!catalogue) return failed(kelp::VE_FILE_IO, cataloguePath, "the catalogue cannot be written in full");
  return true;
}

// ------------------------------------------------------------------------------------------------
// Import

// The import's reader of the catalogue: it fills one resource from the attributes of each
// "ressource" element and saves it when the element ends.
class VResman_Handlers {
 public:
  // None of the pointers is owned; all must outlive the handler, which Import ensures by keeping
  // it on its stack.
  VResman_Handlers(const fs::path& folder, CStrataTable* table, CStrataBaseContext* context,
                   kelp::VProgressIndicator* progress, CPseudoResStrata* container)
      : fFolder(folder), fTable(table), fContext(context), fProgress(progress), fContainer(container) {}

  // The handler of the element's content: this one. False stops the import.
  bool StartElement(const VString& name) {
    // The root must be "database", and any "ressource" element must sit inside it; any other name
    // refuses the import.
    if (name == VString(kDatabaseElement)) {
      fInDatabase = true;
      return true;
    }
    if (!fInDatabase || name != VString(kResourceElement)) return Refuse("an element other than " + std::string(kResourceElement));
    fInResource = true;
    fResource = Resource();
    return true;
  }

  // Attributes outside a resource, such as those on the root, are ignored, and so are unknown
  // keys.
  bool SetAttribute(const VString& name, const VString& value) {
    if (!fInResource) return true;
    std::string key = name.ToUTF8();
    if (key == "type") {
      VString hex = value;
      // A 15-character value is taken as the "ABCD_0x…" form and only its last ten characters are
      // parsed. Any other length is parsed whole and must itself be a hex number.
      if (value.GetLength() == 15) hex = VString(value.ToUTF8().substr(5).c_str());
      uint32_t type = 0;
      if (!ParseNumber(hex, true, type)) return Refuse("the type \"" + value.ToUTF8() + "\" is not hexadecimal");
      // Reversing undoes the swap GetTypeFolderName applied before printing.
      fResource.type = ReverseBytes(type);
      fResource.hasType = true;
    } else if (key == "id") {
      if (!ParseNumber(value, false, fResource.id)) return Refuse("the id \"" + value.ToUTF8() + "\" is not a number");
      fResource.hasID = true;
    } else if (key == "stamp") {
      if (!ParseNumber(value, false, fResource.stamp)) return Refuse("the stamp \"" + value.ToUTF8() + "\" is not a number");
    } else if (key == "options") {
      if (!ParseNumber(value, false, fResource.options))
        return Refuse("the options \"" + value.ToUTF8() + "\" are not a number");
    } else if (key == "name") {
      fResource.name = value;
      fResource.hasName = true;
    } else if (key == "attributes") {
      fResource.attributes = value;
      fResource.hasAttributes = true;
    } else if (key == "little_endian") {
      // Anything but exactly "true" reads as false.
      fResource.littleEndian = value == VString("true");
    } else if (key == "modification_time") {
      // A resource written without a time exports an empty one, which reads back as none.
      if (value.IsEmpty()) return true;
      if (!fResource.time.FromXMLString(value)) return Refuse("the time \"" + value.ToUTF8() + "\" does not read");
      fResource.hasTime = true;
    }
    return true;
  }

  void SetText(const VString&) {}

  // Only the end of the root sets fEnded; the end of a resource saves it.
  bool EndElement(const VString& name) {
    if (!fInResource) {
      if (name == VString(kDatabaseElement)) fInDatabase = false, fEnded = true;
      return true;
    }
    fInResource = false;
    return SaveResource();
  }

  bool Ended() const { return fEnded; }
  const std::string& GetFailure() const { return fFailure; }
  kelp::VError GetFailureCode() const { return fFailureCode; }
  uint32_t GetLargestStamp() const { return fLargestStamp; }

 private:
  struct Resource {
    uint32_t type = 0;
    int32_t id = 0;
    int32_t stamp = 0;
    int32_t options = 0;
    bool hasType = false, hasID = false, hasName = false, hasAttributes = false, littleEndian = false, hasTime = false;
    VString name, attributes;
    kelp::VTime time;
  };

  // Only the first reason and code are kept, so the report names what stopped the import and not
  // what followed it.
  bool Refuse(const std::string& reason, kelp::VError code = kelp::VE_STREAM_BAD_DATA) {
    if (fFailure.empty()) {
      fFailure = reason;
      fFailureCode = code;
    }
    return false;
  }

  std::string Describe() const {
    return "the resource of type " + GetTypeFolderNameUTF8() + " and id " + std::to_string(fResource.id);
  }
  std::string GetTypeFolderNameUTF8() const { return CPseudoResStrata::GetTypeFolderName(fResource.type).ToUTF8(); }

  // The resource's blob: in its type folder, else in the first of its sub-folders that has it.
  bool FindBlob(fs::path& out) const {
    std::error_code ec;
    fs::path folder = fFolder / GetTypeFolderNameUTF8();
    if (!fs::is_directory(folder, ec)) return false;
    std::string fileName = std::to_string(fResource.id) + ".blob";
    // The comma expression stores the path and answers true in one statement.
    if (fs::is_regular_file(folder / fileName, ec)) return out = folder / fileName, true;
    std::vector<fs::path> groups;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.is_directory(ec)) groups.push_back(entry.path());
    std::sort(groups.begin(), groups.end());
    for (const fs::path& group : groups)
      if (fs::is_regular_file(group / fileName, ec)) return out = group / fileName, true;
    return false;
  }

  bool SaveResource() {
    // Only type and id are required. Missing stamp, options or little_endian take the defaults
    // from Resource.
    if (!fResource.hasType || !fResource.hasID) return Refuse("a resource without its type or id");
    // Type 0 is accepted only with id 0.
    if (fResource.type == 0 && fResource.id != 0) return Refuse(Describe() + " is not a resource of the table");
    // fSeen covers this import only, so the same type and id appearing twice in one catalogue is
    // refused before any record is touched.
    if (!fSeen.insert({fResource.type, fResource.id}).second) return Refuse(Describe() + " is named twice");
    std::vector<char> data;
    fs::path blobPath;
    bool hasData = FindBlob(blobPath);
    if (hasData) {
      std::error_code ec;
      uintmax_t size = fs::file_size(blobPath, ec);
      // The limit is INT32_MAX bytes, so the size fits the 32-bit handle sizes.
      if (ec || size > kMaxBlobSize) return Refuse(Describe() + ": its file is larger than a resource can be");
      data.resize(size_t(size));
      std::ifstream in(blobPath, std::ios::binary);
      if (size > 0) in.read(data.data(), std::streamsize(size));
      // Testing the stream after the read catches a file shorter than its reported size.
      if (!in) return Refuse(Describe() + ": its file cannot be read");
    }
    // A resource the structure holds already (its defaults, the reserved records) gives way to the
    // imported one.
    VRefPtr<CStrataRecord> record = AdoptRef(fContainer->_LoadRecordForImport(fResource.type, fResource.id));
    if (!record) record = AdoptRef(fTable->NewRecord(fContext));
    if (!record) return Refuse(Describe() + ": no record can be made", kelp::VE_FILE_IO);
    record->SetLong(kResFieldType, sLONG(fResource.type));
    record->SetLong(kResFieldID, fResource.id);
    // Every field is set, including nulls for absent parts, so a reused record keeps nothing of
    // its earlier content.
    if (hasData) record->SetBlob(kResFieldData, data.data(), kelp::VSize(data.size()));
    else record->SetFieldToNull(kResFieldData);
    record->SetBoolean(kResFieldLittleEndian, fResource.littleEndian);
    record->SetLong(kResFieldStamp, fResource.stamp);
    record->SetLong(kResFieldOptions, fResource.options);
    if (fResource.hasName) record->SetString(kResFieldName, fResource.name);
    else record->SetFieldToNull(kResFieldName);
    if (fResource.hasAttributes) record->SetString(kResFieldAttributes, fResource.attributes);
    else record->SetFieldToNull(kResFieldAttributes);
    if (fResource.hasTime) record->SetTime(kResFieldTime, fResource.time);
    else record->SetFieldToNull(kResFieldTime);
    // If the engine reports no error for a failed save, VE_FILE_IO is used, so a failure always
    // carries a code.
    if (!record->Save()) {
      kelp::VError engine = kelp::GetCurrentErrorContext().GetLastError();
      return Refuse(Describe() + " cannot be saved (engine error " + std::to_string(kelp::NumberOfError(engine)) + ")",
                    engine != kelp::VE_OK ? engine : kelp::VE_FILE_IO);
    }
    // The largest stamp is collected so Import can raise the container's stamp afterwards.
    fLargestStamp = std::max(fLargestStamp, uint32_t(fResource.stamp));
    // A new progress session opens whenever the type changes, so a catalogue that revisits a type
    // opens a new session each time.
    if (fResource.type != fPreviousType || !fStarted) {
      if (fStarted) fProgress->EndSession();
      fProgress->BeginUndeterminedSession(CPseudoResStrata::GetTypeFolderName(fResource.type), false);
      fStarted = true;
      fPreviousType = fResource.type;
    }
    fProgress->Progress(++fCount);
    return true;
  }

  fs::path fFolder;                     // the catalogue's folder
  CStrataTable* fTable;                 // the container's
  CStrataBaseContext* fContext;         // the container's
  kelp::VProgressIndicator* fProgress;  // the caller's
  CPseudoResStrata* fContainer;
  Resource fResource;
  bool fInDatabase = false, fInResource = false, fEnded = false, fStarted = false;
  uint32_t fPreviousType = 0, fLargestStamp = 0;
  sLONG8 fCount = 0;
  // Keys are (type, id) pairs seen in this import, used for the duplicate check in SaveResource.
  std::set<std::pair<uint32_t, int32_t>> fSeen;
  std::string fFailure;
  kelp::VError fFailureCode = kelp::VE_OK;
};

CStrataRecord* CPseudoResStrata::_LoadRecordForImport(uint32_t type, int32_t id) {
  return _LoadRecord(type, id, false);
}

bool CPseudoResStrata::Import(kelp::VFile* catalogue) {
  // A missing catalogue, table or context answers false with no error raised.
  if (!catalogue || !catalogue->Exists()) return false;
  if (!fResourcesTable || !fContext) return false;
  fs::path path = PathOf(catalogue->GetPath().GetPath());
  std::string content;
  if (catalogue->GetContent(content) != kelp::VE_OK) return Fail(kelp::VE_FILE_CANNOT_OPEN, path, "the catalogue cannot be read");
  kelp::VXMLElement root;
  if (kelp::ReadXMLTree(content, catalogue->GetPath().GetPath(), root) != kelp::VE_OK) return false;
  auto progress = AdoptRef(new kelp::VProgressIndicator());
  VResman_Handlers handler(path.parent_path(), fResourcesTable, fContext, progress.Get(), this);
  // The tree read in memory is fed to the handler as a streaming reader would, root first and then
  // each child in order. Any refusal ends the walk.
  bool ok = handler.StartElement(root.fName);
  for (const kelp::VXMLElement& element : root.fChildren) {
    if (!ok) break;
    ok = handler.StartElement(element.fName);
    for (const auto& [name, value] : element.fAttributes)
      if (ok) ok = handler.SetAttribute(name, value);
    if (ok) handler.SetText(element.fText);
    // A resource element with children stops the import. This is the only stop that leaves the
    // handler's reason empty, and the fallback text below covers it.
    if (ok && !element.fChildren.empty()) ok = false;
    if (ok) ok = handler.EndElement(element.fName);
  }
  // Ended is true only after the root named "database" has closed.
  if (ok) ok = handler.EndElement(root.fName) && handler.Ended();
  // A session is still open when at least one resource was saved, so it is closed here whether or
  // not the import succeeded.
  if (progress->GetSessionCount() > 0) progress->EndSession();
  {
    // What was saved is kept, and later changes take stamps above the imported ones.
    Locker locker(fLock);
    // New stamps then start above every imported one; with no resource saved, the largest stamp
    // stays 0 and the current stamp is kept.
    fDatabaseStamp = std::max(fDatabaseStamp.load(), handler.GetLargestStamp());
    // The cached type and ID lists are dropped because the table may now hold types and ids they
    // lack.
    fTypeListCache.reset();
    fIDListCache.reset();
  }
  if (auto engine = AdoptRef(CStrataManager::RetainManager())) engine->FlushCache(true, false, 206);
  if (!ok) {
    std::string reason = handler.GetFailure().empty() ? "a resource element holds other elements" : handler.GetFailure();
    // When the handler kept no code, VE_STREAM_BAD_DATA is used.
    return Fail(handler.GetFailureCode() != kelp::VE_OK ? handler.GetFailureCode() : kelp::VE_STREAM_BAD_DATA, path, reason);
  }
  return true;
}
