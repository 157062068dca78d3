// VMethodPath: the text that names one piece of code of a database for the method commands: a
// project method ("AddContact"), a database method ("[databaseMethod]/onStartup"), the trigger of a
// table ("[trigger]/Contacts"), the method of a project or table form or of one of its objects
// ("[projectForm]/Entry/{formMethod}", "[tableForm]/Contacts/Input/okButton"). A path parses into
// its kind and parts, builds back into the same text, and escapes inside each part the characters
// that cannot stand in a file name or would cut the path.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VMethodPath : public kelp::VObject {
 public:
  // Single bits, so that a set of kinds fits in one integer (the kind filters of the search and
  // listing contexts).
  enum Kind : int32_t {
    kNone = 0,             // the text matches no form: only the source text is kept
    kProjectMethod = 1,    // name
    kDatabaseMethod = 2,   // name: a database-method path name
    kProjectForm = 4,      // name: the form; object name: empty for the form method
    kTrigger = 8,          // table name
    kTableForm = 16,       // table name, name: the form; object name: empty for the form method
    kAllKinds = 31,
  };

  static constexpr char16_t kPrefix_DatabaseMethod[] = u"[databaseMethod]";
  static constexpr char16_t kPrefix_Trigger[] = u"[trigger]";
  static constexpr char16_t kPrefix_ProjectForm[] = u"[projectForm]";
  static constexpr char16_t kPrefix_TableForm[] = u"[tableForm]";
  static constexpr char16_t kSuffix_FormMethod[] = u"{formMethod}";
  static constexpr char16_t kSeparator = u'/';

  VMethodPath() = default;
  explicit VMethodPath(const kelp::VString& path) { InitFromPath(path); }
  VMethodPath(const VMethodPath& other) = default;
  VMethodPath& operator=(const VMethodPath& other) = default;

  void Clear();
  // Parses a path text; never fails: a text that matches no form leaves the kind kNone.
  void InitFromPath(const kelp::VString& path);

  // The direct builders take the parts already decoded and check nothing.
  void InitFromProjectMethod(const kelp::VString& name);
  void InitFromDatabaseMethod(const kelp::VString& pathName);
  void InitFromProjectFormMethod(const kelp::VString& form);
  void InitFromProjectFormObjectMethod(const kelp::VString& form, const kelp::VString& object);
  void InitFromTriggerMethod(const kelp::VString& table);
  void InitFromTableFormMethod(const kelp::VString& table, const kelp::VString& form);
  void InitFromTableFormObjectMethod(const kelp::VString& table, const kelp::VString& form,
                                     const kelp::VString& object);

  int32_t GetKind() const { return fKind; }
  bool IsEmpty() const { return fKind == kNone; }
  // The project method's name, the database method's path name, or the form's name.
  const kelp::VString& GetName() const { return fName; }
  const kelp::VString& GetTableName() const { return fTableName; }
  const kelp::VString& GetObjectName() const { return fObjectName; }
  // The text last given to InitFromPath; empty after a direct builder.
  const kelp::VString& GetSourceText() const { return fSourceText; }

  // The path text; for kind kNone the source text unchanged.
  void GetPath(kelp::VString& path) const;

  // A table form named by table and form.
  bool IsTableFormMethod() const;
  // The method of an object of a project or table form.
  bool IsFormObjectMethod() const;

  // Escapes one part in place: each of \ / : * ? " < > | and % becomes "%" and two upper-case
  // hexadecimal digits of its code.
  static void EncodePartOfMethodPath(kelp::VString& text);
  // Undoes the escapes in place. Any two hexadecimal digits after "%" give that code unit; a "%"
  // with fewer than two units after it is dropped; a "%" followed by two units that are not both
  // hexadecimal digits is kept as it stands, so that no character of the name is lost.
  static void DecodePartOfMethodPath(kelp::VString& text);

  // The path name of database method number (1 "onStartup" to 16 "onRESTAuthentication"); false,
  // name untouched, for any other number.
  static bool GetDatabaseMethodPathName(int32_t number, kelp::VString& name);
  // The number of the database method of that path name (0 when none, and for "none"); true for 1
  // to 16.
  static bool GetDatabaseMethodIndexFromPathName(const kelp::VString& name, int32_t& number);

 private:
  int32_t fKind = kNone;
  kelp::VString fName;
  kelp::VString fTableName;
  kelp::VString fObjectName;
  kelp::VString fSourceText;
};
