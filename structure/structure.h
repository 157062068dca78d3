// VQ7Structure: the structure side of a database object: its engine base, one table proxy per table
// number (a slot without table is empty), the structure lock, the re-synchronisation with the
// engine, and the database's two virtual structures. The database object (VQ7Database) owns one and
// answers its table questions through it. The lookups the language makes in the application's
// database are the free functions below.
#pragma once

#include <set>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "structure/strata_table_proxy.h"

class CStrataBase;
class VQ7Database;
class VVirtualStructure;

class VQ7Structure : public kelp::IRefCountable {
 public:
  // The structure of database (not owned; may be null), with no engine base and no table; its two
  // virtual structures are made empty.
  explicit VQ7Structure(VQ7Database* database = nullptr);

  VQ7Database* GetDatabase() const { return fDatabase; }
  // The engine base (borrowed); null until a structure is opened.
  CStrataBase* GetStrataBase() const { return fBase.Get(); }
  // Opens the structure of base (retained): one proxy per engine table, then their subtable proxies.
  // Only once: false when a base is already open or base is null.
  bool OpenStrataStructure(CStrataBase* base);

  // The structure lock (recursive).
  kelp::VCriticalSection& GetStructureLock() const { return fLock; }

  // Lets go of the proxies and of the engine base as the database closes: no table is left.
  void CloseStrataStructure();

  // Table numbers run 1..GetLastTableNo, deleted tables included.
  kelp::sWORD GetLastTableNo() const;
  // The next number after table (0 gives the first) that holds a proxy; 0 past the last.
  kelp::sWORD GetNextTableNo(kelp::sWORD table) const;
  // The proxy of table n (not retained: kept while the structure lives); null for a number without
  // table.
  VStrataTableProxy* GetCritHandle(kelp::sWORD table) const;

  // Re-synchronises the proxies with the engine's structure: proxies of changed tables (all with
  // force) re-read their fields, proxies whose number now holds another table or none are removed
  // (kept alive, as deleted tables), new tables get proxies. The engine objects replaced go to the
  // main task in one message, which releases them. A positive change count invalidates the compiled
  // code. Answers the change count.
  int SynchronizeFromStrataStructure(bool force);
  // Increments the source-code stamp of the structure's extra properties (1 when unset).
  kelp::VError InvalidateCompiledCode();

  // The display structure (false) or the language structure (true); never null.
  VVirtualStructure* GetVirtualStructure(bool forLanguage) const;

 protected:
  ~VQ7Structure() override;

 private:
  // Makes the proxy of an engine table and puts it in the slot of its number.
  void InstallProxy(CStrataTable* table);

  VQ7Database* fDatabase;
  kelp::VRefPtr<CStrataBase> fBase;
  mutable kelp::VCriticalSection fLock;
  std::vector<VStrataTableProxy*> fTables;   // table n at n - 1; null for no table; owned
  std::vector<VStrataTableProxy*> fRemoved;  // proxies of removed tables, kept alive; owned
  VVirtualStructure* fDisplay;               // owned
  VVirtualStructure* fLanguage;              // owned
};

// The structure of the application's open database (retained), or null when none is open. The
// database object installs it when it becomes the application database.
void SetApplicationStructure(VQ7Structure* structure);
kelp::VRefPtr<VQ7Structure> GetApplicationStructure();

// --- the application database's tables (0 or null when no database is open)
VStrataTableProxy* GetCritHandle(kelp::sWORD table);
// The first table, ascending, whose name equals name (the like comparison, accents ignored).
kelp::sWORD FindTableNoByName(const kelp::VString& name);
kelp::sWORD GetFirstTableNo();
kelp::sWORD GetLastTableNo();
kelp::sWORD GetNextTableNo(kelp::sWORD after);
// The same on a given structure (0 for null).
kelp::sWORD GetNextTableNo(const VQ7Structure* structure, kelp::sWORD table);

