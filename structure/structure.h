// VQ7Structure: the tables of a database in memory, and the structure lookups that the language reads
// of the application's database: tables and fields by name or by virtual name, the highest table
// number, the next existing table. The structure layer proper fills the same lookups from the stored
// structure.
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "structure/strata_table_proxy.h"

class VQ7Structure : public kelp::IRefCountable {
 public:
  VQ7Structure();

  // Appends a table and answers its proxy (not retained: the structure keeps it).
  VStrataTableProxy* AddTable(const kelp::VString& name);
  // The proxy of table n; null when none.
  VStrataTableProxy* GetTable(kelp::sWORD table) const;
  // The highest table number (0 when none).
  kelp::sWORD GetLastTableNo() const { return kelp::sWORD(fTables.size()); }
  // The first table whose name (or virtual name) equals name, case ignored; 0 when none.
  kelp::sWORD FindTableByName(const kelp::VString& name, bool virtualNames) const;

 protected:
  ~VQ7Structure() override;

 private:
  std::vector<kelp::VRefPtr<VStrataTableProxy>> fTables;  // table n at n - 1
};

// The structure of the application's open database (retained), or null when none is open. The
// database object installs it when it becomes the application database.
void SetApplicationStructure(VQ7Structure* structure);
kelp::VRefPtr<VQ7Structure> GetApplicationStructure();

// --- lookups in the application's database (0 or null when no database is open)
// The proxy of table n (not retained: the structure keeps it while the database is open).
VStrataTableProxy* GetCritHandle(kelp::sWORD table);
// The first table whose name equals name, case ignored.
kelp::sWORD FindTableNoByName(const kelp::VString& name);
// The field of table whose name equals name, case ignored; 0 when none or table is null.
kelp::sWORD FindFieldNoByName(const VStrataTableProxy* table, const kelp::VString& name);
// The same by the virtual names.
kelp::sWORD FindTableNoByVirtualName(const kelp::VString& name, bool flag);
kelp::sWORD FindFieldNoByVirtualName(const VStrataTableProxy* table, const kelp::VString& name, bool flag);
// The highest table number.
kelp::sWORD GetLastTableNo();
// The next existing table after table (0 gives the first); 0 after the last.
kelp::sWORD GetNextTableNo(const VQ7Structure* structure, kelp::sWORD table);
