// VCurrentForm: the designation of a form (the database, the table for a table form, the form's
// number and name), as the commands that make a form current or print it give it.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

class VQ7Database;
class VStrataTableProxy;

class VCurrentForm {
 public:
  // No form, for database (borrowed; may be null).
  explicit VCurrentForm(VQ7Database* database = nullptr) : fDatabase(database) {}
  // No form yet, among the forms of table (borrowed; null: the project's forms).
  VCurrentForm(VQ7Database* database, VStrataTableProxy* table) : fDatabase(database), fTable(table) {}

  // Designates the form of that resource number and name; number 0 clears the designation (the name
  // is stored either way).
  void UseFormByResourceID(int32_t number, const kelp::VString& name);
  // The same with an optional name (null: none).
  void UseFormByResourceID(int32_t number, const kelp::VString* name);
  // The table of a table form; null for a project form.
  void SetCritRoot(VStrataTableProxy* table) { fTable = table; }

  // Whether a form is designated.
  bool IsDefined() const { return fFormNumber != 0; }
  VQ7Database* GetDatabase() const { return fDatabase; }
  VStrataTableProxy* GetTable() const { return fTable; }
  int32_t GetFormNumber() const { return fFormNumber; }
  const kelp::VString& GetName() const { return fName; }
  // Counts the designations made, so that a holder sees that its form changed.
  uint32_t GetChangeCount() const { return fChangeCount; }

 private:
  VQ7Database* fDatabase;               // borrowed
  VStrataTableProxy* fTable = nullptr;  // borrowed; null for a project form
  int32_t fFormNumber = 0;              // 0: no form
  kelp::VString fName;
  uint32_t fChangeCount = 0;
};
