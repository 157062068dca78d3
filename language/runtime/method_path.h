// VMethodPath: the path that names a method of a database in the design's tree: its kind and the
// names leading to it (a project method's name; the table, form and object of form code; the table
// of a trigger; the name of a database method).
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

class VMethodPath {
 public:
  enum class Kind : uint8_t {
    kNone,
    kProjectMethod,
    kProjectFormMethod,
    kTableFormMethod,
    kProjectFormObjectMethod,
    kTableFormObjectMethod,
    kTrigger,
    kDatabaseMethod,
  };

  void Clear();
  void InitFromProjectMethod(const kelp::VString& name);
  void InitFromProjectFormMethod(const kelp::VString& form);
  void InitFromTableFormMethod(const kelp::VString& table, const kelp::VString& form);
  void InitFromProjectFormObjectMethod(const kelp::VString& form, const kelp::VString& object);
  void InitFromTableFormObjectMethod(const kelp::VString& table, const kelp::VString& form,
                                     const kelp::VString& object);
  void InitFromTriggerMethod(const kelp::VString& table);
  void InitFromDatabaseMethod(const kelp::VString& name);

  Kind GetKind() const { return fKind; }
  bool IsEmpty() const { return fKind == Kind::kNone; }
  // The method name, or the table of a trigger and of table form code.
  const kelp::VString& GetName() const { return fName; }
  const kelp::VString& GetTable() const { return fTable; }
  const kelp::VString& GetForm() const { return fForm; }
  const kelp::VString& GetObject() const { return fObject; }
  // The path as text: the kind in brackets, then its names separated by '/'
  // ("[projectMethod]/name", "[tableForm]/table/form/object"); empty when there is none.
  void GetPath(kelp::VString& path) const;

  bool operator==(const VMethodPath& other) const = default;

  // The prefixes of the paths of table and project forms.
  static constexpr char16_t kPrefix_TableForm[] = u"[tableForm]";
  static constexpr char16_t kPrefix_ProjectForm[] = u"[projectForm]";
  // Escapes one part of a path in place: each of \ / : * ? " < > | and % becomes "%" and two
  // upper-case hexadecimal digits of its code.
  static void EncodePartOfMethodPath(kelp::VString& text);

 private:
  Kind fKind = Kind::kNone;
  kelp::VString fName;
  kelp::VString fTable;
  kelp::VString fForm;
  kelp::VString fObject;
};

// The path name of database method number (1 "onStartup" to 16 "onRESTAuthentication"); false,
// name untouched, for other numbers.
bool GetDatabaseMethodPathName(int16_t number, kelp::VString& name);
