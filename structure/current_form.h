// VCurrentForm: the designation of a form (the database, the table for a table form, the form's
// number and name, or the form description it was made from), as the commands that make a form
// current or print it give it.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

class VFormInfo;
class VQ7Database;
class VStrataTableProxy;

class VCurrentForm {
 public:
  // No form, for database (borrowed; may be null).
  explicit VCurrentForm(VQ7Database* database = nullptr) : fDatabase(database) {}
  VCurrentForm(const VCurrentForm& other);
  VCurrentForm& operator=(const VCurrentForm& other);
  ~VCurrentForm();
  // No form yet, among the forms of table (borrowed; null: the project's forms).
  VCurrentForm(VQ7Database* database, VStrataTableProxy* table) : fDatabase(database), fTable(table) {}

  // Designates the form of that resource number and name; number 0 clears the designation (the name
  // is stored either way). The form description used before is let go.
  void UseFormByResourceID(int32_t number, const kelp::VString& name);
  // Designates the form of that description (a reference is added; null clears the designation).
  void UseForm(VFormInfo* info);
  // The same with an optional name (null: none).
  void UseFormByResourceID(int32_t number, const kelp::VString* name);
  // Designates the form other designates (a form of the same table): its number, name and
  // description; the database and the table stay.
  void FromOtherSameTable(const VCurrentForm& other);
  // The table of a table form; null for a project form.
  void SetCritRoot(VStrataTableProxy* table) { fTable = table; }

  // Whether a form is designated.
  bool IsDefined() const { return fFormNumber != 0 || fInfo != nullptr; }
  VQ7Database* GetDatabase() const { return fDatabase; }
  VStrataTableProxy* GetTable() const { return fTable; }
  int32_t GetFormNumber() const { return fFormNumber; }
  const kelp::VString& GetName() const { return fName; }
  // The description of the designated form (one reference for the caller): the one given to UseForm,
  // else the form of the number in the database's lists (the table's, or the project's); null when
  // none.
  VFormInfo* RetainFormInfo() const;
  // Counts the designations made, so that a holder sees that its form changed.
  uint32_t GetChangeCount() const { return fChangeCount; }

 private:
  void ReleaseInfo();

  VQ7Database* fDatabase;               // borrowed
  VStrataTableProxy* fTable = nullptr;  // borrowed; null for a project form
  int32_t fFormNumber = 0;              // 0: no form by number
  kelp::VString fName;
  VFormInfo* fInfo = nullptr;           // one reference; the description given to UseForm
  uint32_t fChangeCount = 0;
};
