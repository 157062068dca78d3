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

// What the SQL component asks of the application database. The switch of a table's triggers, by
// table name: 1113 ('brdg') for a name that names no table. The logins and SQL schemas of the
// application database's security manager (sql_bridge.cpp): 'brdg' 1105 for a refused login, 1110
// for a schema name in use, 1111 for an unknown schema, 1112 for an unknown group; the security
// manager's own errors pass through.
class VComponentBridgeSQL {
 public:
  static kelp::VError EnableTriggers(const kelp::VString& tableName, bool enable);
  static kelp::VError AreTriggersEnabled(const kelp::VString& tableName, bool& outEnabled);

  // The user of a name and password for an SQL login, in *outUserID (left alone when refused). An
  // empty name, a password given as a stored form (passwordIsDigest) and a wrong password are
  // refused; no password is checked only while the database lets logins from elsewhere in freely.
  static kelp::VError Authenticate(const kelp::VString& user, const kelp::VString& password, bool passwordIsDigest,
                                   int32_t* outUserID);
  // Whether user may read every schema of read, write every one of write and use every one of all.
  static bool AccessIsGranted(int32_t user, const std::set<int32_t>& read, const std::set<int32_t>& write,
                              const std::set<int32_t>& all);
  // A new schema: reading and writing for everyone, all uses for nobody.
  static kelp::VError CreateSchema(const kelp::VString& name, int32_t id);
  static kelp::VError DropSchema(const kelp::VString& name, int32_t id);
  static kelp::VError RenameSchema(const kelp::VString& name, int32_t id, const kelp::VString& newName);
  static kelp::VError GrantPermissionsForSchema(const kelp::VString& name, int32_t id, int32_t kind,
                                                const kelp::VString& groupName);
  static kelp::VError RevokePermissionsForSchema(const kelp::VString& name, int32_t id, int32_t kind);
  // The database's ID for the component: always empty.
  static kelp::VString GetMainDBID() { return kelp::VString(); }
  // The program is never a server of its own to the component.
  static bool AppIsRunningAsQ7Server() { return false; }
  // Nothing is broadcast: 'brdg' 1108.
  static kelp::VError BroadcastSQLServerStatus(bool started);
};
