// VMethodPath: the kinds of method paths and their text; the file of a form's window geometry, named
// by its path.
#include "language/runtime/method_path.h"

#include "language/runtime/database_language.h"

#include <mutex>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "structure/strata_table_proxy.h"

namespace {

using kelp::VString;

// The database-method path names by number; 0 is the placeholder no path may use. Built once, on
// first use, under a one-time guard: the current-method-path command may first run in a preemptive
// process.
std::vector<VString> sDatabaseMethodName;
// Paired with the vector above. call_once also makes any later caller wait until the first build
// has finished, so no reader sees a half-filled list.
std::once_flag sDatabaseMethodNameOnce;

// Fills the list so that each name's index is its database-method number: 0 "none", 1 "onStartup",
// 3 "onExit", 16 "onRESTAuthentication", seventeen entries in all. Both lookups below call this
// before reading the list.
void _BuildDatabaseMethodNameList() {
  std::call_once(sDatabaseMethodNameOnce, [] {
    if (!sDatabaseMethodName.empty()) return;
    for (const char* name :
         {"none", "onStartup", "onServerStartup", "onExit", "onServerShutdown", "onServerOpenConnection",
          "onWebConnection", "onServerCloseConnection", "onWebAuthentication", "onBackupStartup",
          "onBackupShutdown", "onDrop", "onSqlAuthentication", "onWebSessionSuspend", "onSystemEvent",
          "onHostDatabaseEvent", "onRESTAuthentication"})
      sDatabaseMethodName.emplace_back(name);
  });
}

// The code units escaped inside a part, and the digits of the escapes.
std::u16string sUniCharsToEscape;
std::once_flag sUniCharsToEscapeOnce;
// Upper-case digits for encoding; HexValue accepts either case when decoding.
constexpr char16_t sHexa[] = u"0123456789ABCDEF";

// The set holds the separator, the characters a file name cannot hold, and the escape sign %
// itself. Escaping % keeps a literal % in a name from being read back as the start of an escape.
const std::u16string& UniCharsToEscape() {
  std::call_once(sUniCharsToEscapeOnce, [] { sUniCharsToEscape = u"\\/:*?\"<>|%"; });
  return sUniCharsToEscape;
}

// The one comparison of names of this file (prefixes, database-method names).
bool SameText(const VString& a, const VString& b) { return a.EqualTo(b, kelp::CompareOptions::Insensitive); }
bool SameText(const VString& a, const char16_t* b) { return SameText(a, VString(std::u16string_view(b))); }

// Value of one hexadecimal digit in either case. Any other unit gives -1, which
// DecodePartOfMethodPath takes as "not an escape".
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Cuts at every separator, keeping empty pieces (so that "a//b" has three parts and never reads as
// "a/b"); an empty text has no part.
std::vector<VString> SplitPath(const VString& text) {
  std::vector<VString> parts;
  std::u16string_view view = text.View();
  if (view.empty()) return parts;
  size_t start = 0;
  for (;;) {
    // For "[trigger]/" the second search starts at the end and finds nothing, so the loop adds an
    // empty last part. That gives two parts, which InitFromPath reads as a trigger with an empty
    // table name.
    size_t slash = view.find(VMethodPath::kSeparator, start);
    parts.emplace_back(view.substr(start, slash == std::u16string_view::npos ? view.npos : slash - start));
    if (slash == std::u16string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Works on a copy so the caller's part stays unchanged.
VString Decoded(const VString& part) {
  VString text = part;
  VMethodPath::DecodePartOfMethodPath(text);
  return text;
}

VString Encoded(const VString& part) {
  VString text = part;
  VMethodPath::EncodePartOfMethodPath(text);
  return text;
}

}  // namespace

bool VMethodPath::GetDatabaseMethodPathName(int32_t number, VString& name) {
  _BuildDatabaseMethodNameList();
  // 0 is rejected with the out-of-range numbers, so "none" is never handed out as a path name.
  if (number < 1 || number >= int32_t(sDatabaseMethodName.size())) return false;
  name = sDatabaseMethodName[size_t(number)];
  return true;
}

bool VMethodPath::GetDatabaseMethodIndexFromPathName(const VString& name, int32_t& number) {
  _BuildDatabaseMethodNameList();
  // Reset first so a failed lookup always leaves 0. The search ignores case and stops at the first
  // match: "ONEXIT" gives 3.
  number = 0;
  if (!name.IsEmpty()) {
    for (size_t i = 0; i < sDatabaseMethodName.size(); ++i) {
      if (SameText(sDatabaseMethodName[i], name)) {
        number = int32_t(i);
        break;
      }
    }
  }
  // Index 0 ("none") can match but still answers false. 16 is the last index of the list built
  // above.
  return number >= 1 && number <= 16;
}

void VMethodPath::EncodePartOfMethodPath(VString& text) {
  const std::u16string& escaped = UniCharsToEscape();
  std::u16string out;
  for (char16_t c : text.View()) {
    if (escaped.find(c) == std::u16string::npos) {
      out.push_back(c);
      continue;
    }
    out.push_back(u'%');
    // Only the low eight bits are written, which is enough because every unit of the set is ASCII:
    // '/' (0x2F) becomes "%2F" and '%' (0x25) becomes "%25".
    out.push_back(sHexa[(c >> 4) & 0xF]);
    out.push_back(sHexa[c & 0xF]);
  }
  text = VString(out);
}

void VMethodPath::DecodePartOfMethodPath(VString& text) {
  std::u16string_view in = text.View();
  const size_t length = in.size();
  std::u16string out;
  for (size_t i = 0; i < length; ++i) {
    char16_t c = in[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    // "ab%" gives "ab" and "a%4" gives "a4": the lone % is skipped, and the following units are
    // copied on the next turns.
    if (i + 2 >= length) continue;  // fewer than two units follow: the "%" is dropped
    int high = HexValue(in[i + 1]), low = HexValue(in[i + 2]);
    // With "%zz" the % is copied and the loop resumes at the next unit, so "zz" is copied too.
    // With "%%41" the second % then starts a valid escape, giving "%A".
    if (high < 0 || low < 0) {
      out.push_back(c);
      continue;
    }
    // Any two hex digits decode, not only those the encoder writes: "%E9" gives U+00E9. The i += 2
    // skips both digits, and the loop's own increment passes the %.
    out.push_back(char16_t(high * 16 + low));
    i += 2;
  }
  text = VString(out);
}

// Builds <window-bounds folder>/<form folder>/<encoded form>.json and returns a new file object,
// or null when the folder or a sub-path cannot be had. The table-form folder joins its prefix to
// the encoded table name with no separator: table "Contacts" and form "Input" give
// "[tableForm]Contacts/Input.json".
kelp::VFile* RetainUserGeometryFileForForm(const VQ7Database* database, VStrataTableProxy* table,
                                           const kelp::VString& formName) {
  kelp::VString name = formName;
  VMethodPath::EncodePartOfMethodPath(name);
  kelp::VString folderName;
  if (table) {
    kelp::VString tableName;
    table->GetName(tableName);
    VMethodPath::EncodePartOfMethodPath(tableName);
    folderName = kelp::VString(VMethodPath::kPrefix_TableForm);
    folderName.AppendString(tableName);
  } else {
    folderName = kelp::VString(VMethodPath::kPrefix_ProjectForm);
  }
  // Adopt takes over the reference from RetainQ7Folder, so the folder is released when this
  // function returns.
  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_WindowBounds, true, database));
  if (!folder) return nullptr;
  kelp::VFilePath path = folder->GetPath();
  // Appended after encoding; '.' is not in the escaped set in any case.
  name.AppendString(kelp::VString(".json"));
  if (!path.ToSubFolder(folderName) || !path.ToSubFile(name)) return nullptr;
  return new kelp::VFile(path);
}

// Resets every field, the source text included, so each builder starts from an empty path.
void VMethodPath::Clear() {
  fKind = kNone;
  fName.Clear();
  fTableName.Clear();
  fObjectName.Clear();
  fSourceText.Clear();
}

void VMethodPath::InitFromPath(const VString& path) {
  Clear();
  // Stored before any check so that a text matching no form still builds back unchanged through
  // GetPath.
  fSourceText = path;
  std::vector<VString> parts = SplitPath(path);
  if (parts.empty()) return;
  const VString& first = parts[0];
  // A prefix with the wrong count of parts is not taken for a project method either.
  if (SameText(first, kPrefix_DatabaseMethod)) {
    if (parts.size() != 2) return;
    fKind = kDatabaseMethod;
    // Kept undecoded, and GetPath writes it back unencoded.
    fName = parts[1];
  } else if (SameText(first, kPrefix_Trigger)) {
    if (parts.size() != 2) return;
    fKind = kTrigger;
    fTableName = Decoded(parts[1]);
  } else if (SameText(first, kPrefix_ProjectForm)) {
    if (parts.size() != 3) return;
    fKind = kProjectForm;
    fName = Decoded(parts[1]);
    // Compared before decoding. The suffix leaves the object name empty, which marks the form
    // method.
    if (!SameText(parts[2], kSuffix_FormMethod)) fObjectName = Decoded(parts[2]);
  } else if (SameText(first, kPrefix_TableForm)) {
    if (parts.size() != 4) return;
    fKind = kTableForm;
    fTableName = Decoded(parts[1]);
    fName = Decoded(parts[2]);
    if (!SameText(parts[3], kSuffix_FormMethod)) fObjectName = Decoded(parts[3]);
  } else {
    // The parts after the first are ignored: a/b designates the project method a.
    fKind = kProjectMethod;
    // A text starting with the separator has an empty first part: "/AddContact" gives a project
    // method with an empty name.
    fName = Decoded(first);
  }
}

void VMethodPath::InitFromProjectMethod(const VString& name) {
  Clear();
  fKind = kProjectMethod;
  fName = name;
}

void VMethodPath::InitFromDatabaseMethod(const VString& pathName) {
  Clear();
  fKind = kDatabaseMethod;
  fName = pathName;
}

void VMethodPath::InitFromProjectFormMethod(const VString& form) {
  Clear();
  fKind = kProjectForm;
  fName = form;
}

void VMethodPath::InitFromProjectFormObjectMethod(const VString& form, const VString& object) {
  Clear();
  fKind = kProjectForm;
  fName = form;
  fObjectName = object;
}

void VMethodPath::InitFromTriggerMethod(const VString& table) {
  Clear();
  fKind = kTrigger;
  fTableName = table;
}

void VMethodPath::InitFromTableFormMethod(const VString& table, const VString& form) {
  Clear();
  fKind = kTableForm;
  fTableName = table;
  fName = form;
}

void VMethodPath::InitFromTableFormObjectMethod(const VString& table, const VString& form, const VString& object) {
  Clear();
  fKind = kTableForm;
  fTableName = table;
  fName = form;
  fObjectName = object;
}

bool VMethodPath::IsTableFormMethod() const {
  // Both names must be non-empty: "[tableForm]//Input/bOK" parses as kTableForm but fails here.
  return fKind == kTableForm && !fTableName.IsEmpty() && !fName.IsEmpty();
}

bool VMethodPath::IsFormObjectMethod() const {
  // An object name is not enough on its own: the form must be named too, and for table forms the
  // table as well.
  return ((fKind == kProjectForm && !fName.IsEmpty()) || IsTableFormMethod()) && !fObjectName.IsEmpty();
}

void VMethodPath::GetPath(VString& path) const {
  path.Clear();
  // Each part is preceded by the separator, so the result reads prefix/part/part with no trailing
  // separator.
  auto add = [&path](const VString& part) {
    path.AppendUniChar(kSeparator);
    path.AppendString(part);
  };
  // An empty object name writes the form-method suffix, which InitFromPath maps back to an empty
  // object name.
  auto addObject = [&] { add(fObjectName.IsEmpty() ? VString(std::u16string_view(kSuffix_FormMethod)) : Encoded(fObjectName)); };
  switch (fKind) {
    case kProjectMethod:
      path = Encoded(fName);
      return;
    case kDatabaseMethod:
      path = VString(std::u16string_view(kPrefix_DatabaseMethod));
      add(fName);
      return;
    case kProjectForm:
      path = VString(std::u16string_view(kPrefix_ProjectForm));
      add(Encoded(fName));
      addObject();
      return;
    case kTrigger:
      path = VString(std::u16string_view(kPrefix_Trigger));
      add(Encoded(fTableName));
      return;
    case kTableForm:
      path = VString(std::u16string_view(kPrefix_TableForm));
      add(Encoded(fTableName));
      add(Encoded(fName));
      addObject();
      return;
    default:
      // For kNone, returns the text given to InitFromPath, so an unparsable or empty path builds
      // back unchanged.
      path = fSourceText;
      return;
  }
}
