// VMethodPath: the kinds of method paths and their text; the file of a form's window geometry, named
// by its path.
#include "language/runtime/method_path.h"

#include "language/runtime/database_language.h"

#include <string>

#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "structure/strata_table_proxy.h"

namespace {

const char* const kDatabaseMethodPathNames[] = {
    "onStartup",          "onServerStartup",        "onExit",           "onServerShutdown",
    "onServerOpenConnection", "onWebConnection",    "onServerCloseConnection", "onWebAuthentication",
    "onBackupStartup",    "onBackupShutdown",       "onDrop",           "onSqlAuthentication",
    "onWebSessionSuspend", "onSystemEvent",         "onHostDatabaseEvent", "onRESTAuthentication",
};

}  // namespace

bool GetDatabaseMethodPathName(int16_t number, kelp::VString& name) {
  if (number < 1 || number > int16_t(std::size(kDatabaseMethodPathNames))) return false;
  name = kelp::VString(kDatabaseMethodPathNames[number - 1]);
  return true;
}

void VMethodPath::EncodePartOfMethodPath(kelp::VString& text) {
  static constexpr char16_t kEscaped[] = u"\\/:*?\"<>|%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::u16string out;
  for (char16_t c : text.View()) {
    if (std::u16string_view(kEscaped).find(c) == std::u16string_view::npos) {
      out.push_back(c);
      continue;
    }
    out.push_back(u'%');
    out.push_back(char16_t(kHex[(c >> 4) & 0xF]));
    out.push_back(char16_t(kHex[c & 0xF]));
  }
  text = kelp::VString(out);
}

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
  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_WindowBounds, true, database));
  if (!folder) return nullptr;
  kelp::VFilePath path = folder->GetPath();
  name.AppendString(kelp::VString(".json"));
  if (!path.ToSubFolder(folderName) || !path.ToSubFile(name)) return nullptr;
  return new kelp::VFile(path);
}

void VMethodPath::Clear() { *this = VMethodPath(); }

void VMethodPath::InitFromProjectMethod(const kelp::VString& name) {
  Clear();
  fKind = Kind::kProjectMethod;
  fName = name;
}

void VMethodPath::InitFromProjectFormMethod(const kelp::VString& form) {
  Clear();
  fKind = Kind::kProjectFormMethod;
  fForm = form;
}

void VMethodPath::InitFromTableFormMethod(const kelp::VString& table, const kelp::VString& form) {
  Clear();
  fKind = Kind::kTableFormMethod;
  fTable = table;
  fForm = form;
}

void VMethodPath::InitFromProjectFormObjectMethod(const kelp::VString& form, const kelp::VString& object) {
  Clear();
  fKind = Kind::kProjectFormObjectMethod;
  fForm = form;
  fObject = object;
}

void VMethodPath::InitFromTableFormObjectMethod(const kelp::VString& table, const kelp::VString& form,
                                                const kelp::VString& object) {
  Clear();
  fKind = Kind::kTableFormObjectMethod;
  fTable = table;
  fForm = form;
  fObject = object;
}

void VMethodPath::InitFromTriggerMethod(const kelp::VString& table) {
  Clear();
  fKind = Kind::kTrigger;
  fTable = table;
}

void VMethodPath::InitFromDatabaseMethod(const kelp::VString& name) {
  Clear();
  fKind = Kind::kDatabaseMethod;
  fName = name;
}

void VMethodPath::GetPath(kelp::VString& path) const {
  auto add = [&path](const kelp::VString& part) {
    path.AppendUniChar(u'/');
    path.AppendString(part);
  };
  switch (fKind) {
    case Kind::kNone:
      path.Clear();
      return;
    case Kind::kProjectMethod:
      path = kelp::VString("[projectMethod]");
      add(fName);
      return;
    case Kind::kProjectFormMethod:
      path = kelp::VString("[projectForm]");
      add(fForm);
      path.AppendString(kelp::VString("/{formMethod}"));
      return;
    case Kind::kTableFormMethod:
      path = kelp::VString("[tableForm]");
      add(fTable);
      add(fForm);
      path.AppendString(kelp::VString("/{formMethod}"));
      return;
    case Kind::kProjectFormObjectMethod:
      path = kelp::VString("[projectForm]");
      add(fForm);
      add(fObject);
      return;
    case Kind::kTableFormObjectMethod:
      path = kelp::VString("[tableForm]");
      add(fTable);
      add(fForm);
      add(fObject);
      return;
    case Kind::kTrigger:
      path = kelp::VString("[trigger]");
      add(fTable);
      return;
    case Kind::kDatabaseMethod:
      path = kelp::VString("[databaseMethod]");
      add(fName);
      return;
  }
}
