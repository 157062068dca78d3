// BaseImpl: opening and creating structure and data files, the catalog in the structure file, and
// the structure operations of a base.
#include <algorithm>
#include <string>

#include "engine/strata_definition_keys.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_index_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"

using namespace kelp;
using namespace strata_keys;

namespace strata_sqlite {

namespace {

// Field and table numbers are 16-bit in the program.
constexpr sLONG kMaxNumber = 32767;
// SQLite's column limit on Debian (SQLITE_MAX_COLUMN), less the record number's column.
constexpr size_t kMaxColumns = 2000 - 1;

// Every clash check and lookup by name in this file compares with the Diacritical option, so all
// of them agree on what counts as the same name.
bool SameName(const VString& a, const VString& b) { return a.EqualTo(b, CompareOptions::Diacritical); }

// Adopt takes over the one reference the new bag is born with, so the bag is not retained a second
// time.
VRefPtr<VValueBag> NewBag() { return VRefPtr<VValueBag>::Adopt(new VValueBag); }

// A null or empty bag gives a null pointer. Callers then keep "no extra properties" rather than an
// empty bag.
VRefPtr<VValueBag> CloneBag(const VValueBag* bag) {
  return bag && !bag->IsEmpty() ? VRefPtr<VValueBag>::Adopt(bag->Clone()) : VRefPtr<VValueBag>();
}

// The one extra-property element of a definition element, copied; VE_DB_BAD_DEFINITION when there
// are several.
VError TakeExtra(const VValueBag& element, const char* key, VRefPtr<VValueBag>& outExtra) {
  // Cleared first, so a definition with no such element leaves the caller with no extra bag, not
  // with the previous value.
  outExtra = nullptr;
  VIndex count = element.GetElementsCount(VString(key));
  if (count > 1) return ThrowBadDefinition(key);
  if (count == 1) outExtra = CloneBag(element.GetUniqueElement(VString(key)));
  return VE_OK;
}

// SQLITE_DONE and SQLITE_ROW both count as success for the writes that use this. A step that
// returns SQLITE_OK itself, which is not an expected step result, is replaced by the connection's
// last error code, so it is not taken as success.
int Step(Statement& st, Connection& db) {
  int rc = st.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : (rc ? rc : sqlite3_errcode(db.Get()));
}

// The fields of the Resources table of every structure base: the design resources (type and id,
// data and its byte order, stamp, options, name, attributes, modification time).
struct ResourceField {
  // The column's name in the Resources table definition, written as the field's name attribute.
  const char* fName;
  EStrataFieldType fType;
};
// CreateStructure numbers these fields in array order, from 1 (Type) to 9 (ModificationTime).
// Reordering the array renumbers the fields of every new structure file.
const ResourceField kResourceFields[] = {
    {"Type", kStrataField_Long},         {"ID", kStrataField_Long},       {"Data", kStrataField_Blob},
    {"LittleEndian", kStrataField_Boolean}, {"Stamp", kStrataField_Long}, {"Options", kStrataField_Long},
    {"Name", kStrataField_Text},         {"Attributes", kStrataField_Text}, {"ModificationTime", kStrataField_Time},
};

}  // namespace

// Raises the error with the offending name as its "name" parameter. It returns the code so that
// callers can write `return ThrowNamed(...)`.
VError ThrowNamed(VError code, const VString& name) {
  StThrowError error(code);
  error.SetParameter("name", name);
  return code;
}

// The number goes in as text because the error's parameters are set as strings.
VError ThrowNumbered(VError code, sLONG8 number) {
  VString text;
  text.AppendLong(number);
  StThrowError error(code);
  error.SetParameter("number", text);
  return code;
}

// ---------------------------------------------------------------------------------------------
// Life

BaseImpl::BaseImpl(ManagerImpl* manager, VRefPtr<CatalogLock> lock, VRefPtr<StrataFile> structureFile, sLONG catalog)
    : fManager(manager), fLock(std::move(lock)), fStructureFile(std::move(structureFile)), fCatalog(catalog) {
  // The base's own path is always the structure file's path, for the user base and the structure
  // base alike.
  fFilePath = VFilePath(fStructureFile->GetPath());
  fWritable = fStructureFile->IsWritable();
  // Both bags exist from construction, so later code can use them without checking for null even
  // before LoadCatalog replaces them.
  fOwnExtra = NewBag();
  fSchemas = NewBag();
  // Catalog 1 is the structure base. Its data lives in the structure file itself, so its data file
  // and data path are set here and are never opened separately.
  if (fCatalog == 1) {
    fDataFile = fStructureFile;
    fDataPath = fFilePath;
  }
}

// Index objects are disowned first, before the tables and relations they may refer to.
BaseImpl::~BaseImpl() {
  for (const auto& index : fIndexObjects) index->Disown();
  // CloseFiles fails only when the record store cannot write its cached records. Those records are
  // then handed to the manager instead of being lost.
  if (CloseFiles() != VE_OK) {
    // Saved records that cannot be written now are not dropped with the base: the manager keeps
    // their store, writes it at its next flushes and then closes the files.
    StLocker<VCriticalSection> locker(fLock->fSection);
    // The store is detached from this base because the tables it would use are about to be
    // disowned.
    if (fStore) fStore->AttachBaseLocked(nullptr);  // its tables go with this base
    std::vector<VRefPtr<StrataFile>> files;
    // Only the user base (catalog 0) owns files. The structure base shares the structure file, so
    // it hands over an empty list.
    if (fCatalog == 0) {
      if (fDataFile && fDataFile != fStructureFile) files.push_back(fDataFile);
      files.push_back(fStructureFile);
    }
    // From here on the manager owns the store and the files. This base's pointer is cleared so it
    // no longer refers to the store.
    fManager->KeepUntilWritten(fStore, std::move(files));
    fStore = nullptr;
  }
  // Table slots can be null where table numbers were skipped, hence the check.
  for (auto& table : fTables)
    if (table) table->Disown();
  for (auto& relation : fRelations) relation->Disown();
}

// Builds two bases over one opened file, sharing one lock: the user base (catalog 0) and the
// structure base (catalog 1). The user base is the one returned, and it keeps the structure base.
VError BaseImpl::OpenStructure(ManagerImpl* manager, const VFile* file, bool writable, bool allowNewer,
                               VRefPtr<BaseImpl>& outBase) {
  outBase = nullptr;
  VRefPtr<StrataFile> opened;
  // The structure file is opened without an expected UUID (nullptr), unlike a data file, which
  // must match its base.
  if (VError error = StrataFile::Open(file, FileKind::kStructure, writable, allowNewer, nullptr, opened)) return error;
  VRefPtr<CatalogLock> lock = VRefPtr<CatalogLock>::Adopt(new CatalogLock);
  VRefPtr<BaseImpl> base = VRefPtr<BaseImpl>::Adopt(new BaseImpl(manager, lock, opened, 0));
  VRefPtr<BaseImpl> structureBase = VRefPtr<BaseImpl>::Adopt(new BaseImpl(manager, lock, opened, 1));
  {
    // Both catalogs load under the shared lock. On failure the function returns before anything is
    // registered, and the bases are released with their references.
    StLocker<VCriticalSection> locker(lock->fSection);
    if (VError error = base->LoadCatalog()) return error;
    if (VError error = structureBase->LoadCatalog()) return error;
  }
  base->fStructureBase = structureBase;
  // The structure base's records live in the structure file, so its store is built over that same
  // file. The store is created only after both catalogs have loaded.
  structureBase->fStore = VRefPtr<RecordStore>::Adopt(new RecordStore(manager, lock, opened));
  manager->Register(opened.Get());
  // The cache size is the manager's share in KiB, set after the file is registered with the
  // manager.
  opened->SetCacheSize(manager->CacheShareKiB());
  {
    StLocker<VCriticalSection> locker(lock->fSection);
    // Indexes of the structure base are readied only once its store exists.
    structureBase->ReadyIndexesLocked();
  }
  outBase = base;
  return VE_OK;
}

// Creates a new structure file with both catalogs, then installs the Resources table into the
// structure base. On any failure the new file is deleted.
VError BaseImpl::CreateStructure(ManagerImpl* manager, const VFile* file, bool writable, const StrataIntlSettings& intl,
                                 const VUUID& uuid, VRefPtr<BaseImpl>& outBase) {
  outBase = nullptr;
  VUUID structureBaseID;
  // The structure base gets a fresh UUID, which the new file is stamped with. The user base takes
  // the caller's UUID.
  if (VError error = structureBaseID.Regenerate()) return error;
  VRefPtr<StrataFile> created;
  if (VError error = StrataFile::Create(file, FileKind::kStructure, structureBaseID, created)) return error;
  VRefPtr<CatalogLock> lock = VRefPtr<CatalogLock>::Adopt(new CatalogLock);
  VRefPtr<BaseImpl> base = VRefPtr<BaseImpl>::Adopt(new BaseImpl(manager, lock, created, 0));
  VRefPtr<BaseImpl> structureBase = VRefPtr<BaseImpl>::Adopt(new BaseImpl(manager, lock, created, 1));
  base->fUUID = uuid;
  base->fIntl = intl;
  structureBase->fUUID = structureBaseID;
  structureBase->fIntl = intl;

  VError error = VE_OK;
  {
    StLocker<VCriticalSection> locker(lock->fSection);
    // The two base rows are written and committed in their own transaction, first. Install then
    // writes the Resources table in a transaction of its own.
    Transaction transaction(created->DB());
    int rc = transaction.Begin();
    if (rc != SQLITE_OK) error = created->Throw(rc, Doing::kWriting);
    if (!error) error = base->WriteBaseRow();
    if (!error) error = structureBase->WriteBaseRow();
    if (!error && (rc = transaction.Commit()) != SQLITE_OK) error = created->Throw(rc, Doing::kWriting);
    if (!error) {
      // Table 1 of the structure base, made like any table from its definition.
      VRefPtr<VValueBag> definition = NewBag();
      // The Resources table is table number 1 of the structure base.
      definition->SetAttribute(VString(kName), "Resources");
      definition->SetAttribute(VString(kID), sLONG(1));
      // Fields are numbered 1, 2, … in kResourceFields order, e.g. Data is field 3 and Name is
      // field 7.
      sLONG number = 0;
      for (const ResourceField& f : kResourceFields) {
        VRefPtr<VValueBag> field = NewBag();
        field->SetAttribute(VString(kName), f.fName);
        field->SetAttribute(VString(kID), ++number);
        field->SetAttribute(VString(kType), sLONG(f.fType));
        definition->AddElement(VString(kField), field.Get());
      }
      VRefPtr<TableImpl> resources;
      // No other tables are pending, so names and numbers are checked only against the (empty)
      // existing catalog.
      error = structureBase->PrepareTable(*definition, {}, resources);
      if (!error) error = structureBase->Install({resources}, {}, {}, nullptr, nullptr);
    }
  }
  // The bases are released before the file is closed and deleted, so nothing keeps using it.
  if (error) {
    structureBase = nullptr;
    base = nullptr;
    created->CloseAndDelete();
    return error;
  }
  // The writability the caller asked for applies only from here on, after Resources has been
  // written.
  base->fWritable = structureBase->fWritable = writable;
  base->fStructureBase = structureBase;
  structureBase->fStore = VRefPtr<RecordStore>::Adopt(new RecordStore(manager, lock, created));
  {
    StLocker<VCriticalSection> locker(lock->fSection);
    // Attaching the store to its base is done under the catalog lock, as the Locked suffix
    // requires.
    structureBase->fStore->AttachBaseLocked(structureBase.Get());
  }
  manager->Register(created.Get());
  created->SetCacheSize(manager->CacheShareKiB());
  outBase = base;
  return VE_OK;
}

// Closes the structure base's store first, then this base's store. Only when both have written
// their records are the files closed. On failure every file stays open.
VError BaseImpl::CloseFiles() {
  StLocker<VCriticalSection> locker(fLock->fSection);
  VError error = fStructureBase ? fStructureBase->CloseFiles() : VE_OK;
  // The records still in the cache go to the file before it closes; when they cannot, the files
  // stay open with them.
  if (fStore) {
    // A store that fails to close is kept, so its unwritten records are not lost. The first error
    // seen is the one returned.
    VError storeError = fStore->Close();
    if (storeError == VE_OK)
      fStore = nullptr;
    else if (error == VE_OK)
      error = storeError;
  }
  if (error != VE_OK) return error;
  // Index builds stop before their files close under them.
  StopBuildsLocked();
  // A data file is closed only when it is separate. The structure base's data file is the
  // structure file.
  if (fDataFile && fDataFile != fStructureFile) {
    fManager->Unregister(fDataFile.Get());
    fDataFile->Close();
  }
  // Only the user base closes the structure file, which the structure base shares. The IsOpen
  // check lets a second call do nothing.
  if (fCatalog == 0 && fStructureFile && fStructureFile->IsOpen()) {
    fManager->Unregister(fStructureFile.Get());
    fStructureFile->Close();
  }
  // The structure base keeps its data file and path pointing at the structure file.
  if (fCatalog == 0) {
    fDataFile = nullptr;
    fDataPath = VFilePath();
  }
  return VE_OK;
}

// The reference is released only after a successful close. On failure the caller still holds the
// base and can retry.
VError BaseImpl::CloseAndRelease(bool) {
  VError error = CloseFiles();
  if (error == VE_OK) Release();
  return error;
}

VError BaseImpl::CloseStructure(sLONG) { return CloseFiles(); }

// ---------------------------------------------------------------------------------------------
// The catalog

VError BaseImpl::LoadCatalog() {
  // Reads the base row, then the tables, fields, relations and index definitions of this catalog.
  // Any row that breaks a rule fails the whole load as a damaged file.
  Connection& db = fStructureFile->DB();
  // A success code reaching this lambda means a row's content was bad, or the row was missing, so
  // it is reported as SQLITE_CORRUPT. Real SQLite errors pass through unchanged.
  auto damaged = [&](int rc) {
    return fStructureFile->Throw(rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_CORRUPT : rc,
                                 Doing::kReading);
  };
  Statement st;
  int rc = db.Prepare("SELECT uuid, stamp, dialect, collation_locale, options, extra, definition FROM q7_base"
                      " WHERE catalog = ?", st);
  if (rc != SQLITE_OK) return damaged(rc);
  st.BindInt(1, fCatalog);
  // No base row for this catalog (SQLITE_DONE), or a bad UUID, also counts as damage.
  if ((rc = st.Step()) != SQLITE_ROW || !st.UUID(0, fUUID)) return damaged(rc);
  fStamp = sLONG(st.Int(1));
  fIntl.fDialect = sLONG(st.Int(2));
  fIntl.fCollationLocale = st.Text(3);
  // The options are kept in a byte, so only the low 8 bits of the stored value are used.
  fIntl.fOptions = uBYTE(st.Int(4));
  fOwnExtra = VRefPtr<VValueBag>::Adopt(st.RetainBag(5));
  fSchemas = VRefPtr<VValueBag>::Adopt(st.RetainBag(6));
  // Both bags are needed: every later write of the base row binds them.
  if (!fOwnExtra || !fSchemas) return damaged(SQLITE_CORRUPT);

  // Tables, then their fields, then the relations between fields, then the index definitions.
  rc = db.Prepare("SELECT number, definition, extra, stamp FROM q7_table WHERE catalog = ? ORDER BY number", st);
  // Tables come in number order. Each field row later needs its table already loaded.
  if (rc != SQLITE_OK) return damaged(rc);
  st.BindInt(1, fCatalog);
  while ((rc = st.Step()) == SQLITE_ROW) {
    sLONG number = sLONG(st.Int(0));
    VRefPtr<VValueBag> stored = VRefPtr<VValueBag>::Adopt(st.RetainBag(1));
    VRefPtr<VValueBag> extra = VRefPtr<VValueBag>::Adopt(st.RetainBag(2));
    VRefPtr<VValueBag> canonical = NewBag();
    // Table numbers must fit the program's 16-bit range, 1 to 32767.
    if (number < 1 || number > kMaxNumber || !stored || !extra) return damaged(SQLITE_CORRUPT);
    {
      // The check runs in its own error context. Its failure surfaces only as a damaged file, not
      // as the definition error it would raise for a caller's bag.
      StErrorContextInstaller silent(false);
      if (CanonicalAttributes(*stored, kTableKeys, *canonical) != VE_OK) return damaged(SQLITE_CORRUPT);
    }
    VRefPtr<TableImpl> table = VRefPtr<TableImpl>::Adopt(
        new TableImpl(this, fLock, canonical, extra->IsEmpty() ? nullptr : extra, sLONG(st.Int(3))));
    // The primary key is kept in the stored definition as UUID references. Only the UUIDs go into
    // the table.
    if (const VBagArray* key = stored->GetElements(VString(kPrimaryKey))) {
      for (const auto& ref : *key) table->PrimaryKey().push_back(strata_sqlite::GetUUID(*ref, kUUID));
    }
    // The vector grows to the highest number seen, and skipped numbers stay null. Tables 1 and 4,
    // for example, give four slots with slots 2 and 3 empty.
    if (fTables.size() < size_t(number)) fTables.resize(number);
    fTables[number - 1] = table;
  }
  if (rc != SQLITE_DONE) return damaged(rc);

  rc = db.Prepare("SELECT table_number, number, definition, extra, stamp FROM q7_field WHERE catalog = ?"
                  " ORDER BY table_number, number", st);
  if (rc != SQLITE_OK) return damaged(rc);
  st.BindInt(1, fCatalog);
  while ((rc = st.Step()) == SQLITE_ROW) {
    sLONG tableNumber = sLONG(st.Int(0));
    sLONG number = sLONG(st.Int(1));
    VRefPtr<VValueBag> stored = VRefPtr<VValueBag>::Adopt(st.RetainBag(2));
    VRefPtr<VValueBag> extra = VRefPtr<VValueBag>::Adopt(st.RetainBag(3));
    VRefPtr<VValueBag> canonical = NewBag();
    // A field's table must exist among the loaded tables, and its number must be within 1 to
    // 32767.
    if (tableNumber < 1 || size_t(tableNumber) > fTables.size() || !fTables[tableNumber - 1] || number < 1 ||
        number > kMaxNumber || !stored || !extra)
      return damaged(SQLITE_CORRUPT);
    {
      StErrorContextInstaller silent(false);
      if (CanonicalAttributes(*stored, kFieldKeys, *canonical) != VE_OK) return damaged(SQLITE_CORRUPT);
    }
    // A field whose type has no storage description cannot be mapped to a column, so the file
    // counts as damaged.
    if (!GetStrataFieldStorage(GetLong(*canonical, kFieldKeys, kType))) return damaged(SQLITE_CORRUPT);
    TableImpl* table = fTables[tableNumber - 1].Get();
    auto& fields = table->Fields();
    // As with tables, a table's fields vector is sized by the highest field number, with gaps left
    // null.
    if (fields.size() < size_t(number)) fields.resize(number);
    fields[number - 1] = VRefPtr<FieldImpl>::Adopt(
        new FieldImpl(table, fLock, canonical, extra->IsEmpty() ? nullptr : extra, sLONG(st.Int(4))));
  }
  if (rc != SQLITE_DONE) return damaged(rc);

  rc = db.Prepare("SELECT source, destination, definition, extra FROM q7_relation WHERE catalog = ?"
                  " ORDER BY rowid", st);
  if (rc != SQLITE_OK) return damaged(rc);
  st.BindInt(1, fCatalog);
  while ((rc = st.Step()) == SQLITE_ROW) {
    VUUID sourceID, destinationID;
    VRefPtr<VValueBag> stored = VRefPtr<VValueBag>::Adopt(st.RetainBag(2));
    VRefPtr<VValueBag> extra = VRefPtr<VValueBag>::Adopt(st.RetainBag(3));
    VRefPtr<VValueBag> canonical = NewBag();
    if (!st.UUID(0, sourceID) || !st.UUID(1, destinationID) || !stored || !extra) return damaged(SQLITE_CORRUPT);
    {
      StErrorContextInstaller silent(false);
      if (CanonicalAttributes(*stored, kRelationKeys, *canonical) != VE_OK) return damaged(SQLITE_CORRUPT);
    }
    FieldImpl* source = nullptr;
    FieldImpl* destination = nullptr;
    // Each end may be in any table of the catalog, so all tables are searched until both are
    // found.
    for (const auto& table : fTables) {
      if (!table) continue;
      if (!source) source = table->FieldByUUID(sourceID);
      if (!destination) destination = table->FieldByUUID(destinationID);
    }
    // A relation whose field is gone makes the catalog damaged rather than being dropped silently.
    if (!source || !destination) return damaged(SQLITE_CORRUPT);
    fRelations.push_back(VRefPtr<RelationImpl>::Adopt(new RelationImpl(
        this, fLock, canonical, extra->IsEmpty() ? nullptr : extra, VRefPtr<FieldImpl>(source),
        VRefPtr<FieldImpl>(destination))));
  }
  if (rc != SQLITE_DONE) return damaged(rc);

  // Index definitions are kept as raw bags. AdoptIndexesLocked below turns them into index
  // objects.
  rc = db.Prepare("SELECT definition FROM q7_index WHERE catalog = ? ORDER BY rowid", st);
  if (rc != SQLITE_OK) return damaged(rc);
  st.BindInt(1, fCatalog);
  while ((rc = st.Step()) == SQLITE_ROW) {
    VRefPtr<VValueBag> index = VRefPtr<VValueBag>::Adopt(st.RetainBag(0));
    if (!index) return damaged(SQLITE_CORRUPT);
    fIndexes.push_back(index);
  }
  if (rc != SQLITE_DONE) return damaged(rc);
  AdoptIndexesLocked();
  return VE_OK;
}

// Writes or replaces this catalog's base row. The columns are bound in table order: catalog, UUID,
// stamp, dialect, collation locale, options, extra properties, schemas.
VError BaseImpl::WriteBaseRow() {
  Connection& db = fStructureFile->DB();
  Statement st;
  int rc = db.Prepare("INSERT OR REPLACE INTO q7_base VALUES(?, ?, ?, ?, ?, ?, ?, ?)", st);
  if (rc == SQLITE_OK) {
    st.BindInt(1, fCatalog);
    st.BindUUID(2, fUUID);
    st.BindInt(3, fStamp);
    st.BindInt(4, fIntl.fDialect);
    st.BindText(5, fIntl.fCollationLocale);
    st.BindInt(6, fIntl.fOptions);
    st.BindBag(7, fOwnExtra.Get());
    st.BindBag(8, fSchemas.Get());
    // Step maps both DONE and ROW to SQLITE_OK, so the single check below covers prepare and step
    // failures.
    rc = Step(st, db);
  }
  return rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
}

// The stamp and canonical attributes are passed separately from the table. This lets UpdateTable
// write the new values before they replace the in-memory ones.
VError BaseImpl::WriteTableRow(const TableImpl& table, sLONG stamp, const VValueBag& canonical, const VValueBag* extra) {
  Connection& db = fStructureFile->DB();
  // The stored definition: the attributes, and the primary key as field_ref elements by UUID.
  VRefPtr<VValueBag> stored = VRefPtr<VValueBag>::Adopt(canonical.Clone());
  for (const VUUID& id : table.PrimaryKey()) {
    VRefPtr<VValueBag> ref = NewBag();
    SetUUID(*ref, kUUID, id);
    stored->AddElement(VString(kPrimaryKey), ref.Get());
  }
  Statement st;
  int rc = db.Prepare("INSERT OR REPLACE INTO q7_table VALUES(?, ?, ?, ?, ?, ?, ?)", st);
  if (rc == SQLITE_OK) {
    st.BindInt(1, fCatalog);
    // The number, UUID and name are stored in their own columns, besides the full definition bag,
    // so they can be queried directly.
    st.BindInt(2, GetLong(canonical, kTableKeys, kID));
    st.BindUUID(3, table.GetUUID());
    st.BindText(4, GetString(canonical, kTableKeys, kName));
    st.BindInt(5, stamp);
    st.BindBag(6, stored.Get());
    st.BindBag(7, extra);
    rc = Step(st, db);
  }
  return rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
}

VError BaseImpl::WriteFieldRow(const FieldImpl& field, sLONG tableNumber, sLONG stamp, const VValueBag& canonical,
                               const VValueBag* extra) {
  Connection& db = fStructureFile->DB();
  Statement st;
  // Nine columns: catalog, table number, field number, UUID, name, type, stamp, definition, extra
  // properties.
  int rc = db.Prepare("INSERT OR REPLACE INTO q7_field VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)", st);
  if (rc == SQLITE_OK) {
    st.BindInt(1, fCatalog);
    st.BindInt(2, tableNumber);
    st.BindInt(3, GetLong(canonical, kFieldKeys, kID));
    st.BindUUID(4, field.GetUUID());
    st.BindText(5, GetString(canonical, kFieldKeys, kName));
    st.BindInt(6, GetLong(canonical, kFieldKeys, kType));
    st.BindInt(7, stamp);
    st.BindBag(8, &canonical);
    st.BindBag(9, extra);
    rc = Step(st, db);
  }
  return rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
}

// The upsert on (catalog, uuid) updates the existing row in place. Unlike a REPLACE it keeps the
// row's rowid, so the relation keeps its place in the order LoadCatalog reads.
VError BaseImpl::WriteRelationRow(const RelationImpl& relation) {
  Connection& db = fStructureFile->DB();
  Statement st;
  int rc = db.Prepare("INSERT INTO q7_relation VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(catalog, uuid) DO UPDATE SET"
                      " source = excluded.source, destination = excluded.destination,"
                      " definition = excluded.definition, extra = excluded.extra", st);
  if (rc == SQLITE_OK) {
    st.BindInt(1, fCatalog);
    st.BindUUID(2, relation.GetUUID());
    st.BindUUID(3, relation.Source()->GetUUID());
    st.BindUUID(4, relation.Destination()->GetUUID());
    st.BindBag(5, &relation.Canonical());
    st.BindBag(6, relation.Extra());
    rc = Step(st, db);
  }
  return rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
}

VError BaseImpl::WriteIndexRow(const VValueBag& index) {
  Connection& db = fStructureFile->DB();
  Statement st;
  // The same in-place upsert as for relations: an index keeps its rowid and its place in load
  // order.
  int rc = db.Prepare("INSERT INTO q7_index VALUES(?, ?, ?) ON CONFLICT(catalog, uuid) DO UPDATE SET"
                      " definition = excluded.definition", st);
  if (rc == SQLITE_OK) {
    st.BindInt(1, fCatalog);
    st.BindUUID(2, strata_sqlite::GetUUID(index, kUUID));
    st.BindBag(3, &index);
    rc = Step(st, db);
  }
  return rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
}

// The in-memory stamp is raised before the write and lowered again if the write fails. For
// example, 7 becomes 8, and a failed write brings it back to 7.
VError BaseImpl::BumpStructureStamp() {
  ++fStamp;
  VError error = WriteBaseRow();
  if (error) --fStamp;
  return error;
}

// ---------------------------------------------------------------------------------------------
// Data files

std::vector<TableImpl*> BaseImpl::AllTables() const {
  // Null slots for skipped table numbers are left out, so every pointer returned is a real table.
  std::vector<TableImpl*> tables;
  for (const auto& table : fTables)
    if (table) tables.push_back(table.Get());
  return tables;
}

// Brings the data file's tables, columns, saved definitions and views in line with the given
// tables. It returns an SQLite code and leaves the transaction to its caller.
int BaseImpl::SyncDataSchema(StrataFile& data, const std::vector<TableImpl*>& tables) const {
  // The statements kept for queries name the tables, columns and indexes as they were: they go
  // before the schema changes (no query runs meanwhile, under the catalog lock).
  if (RecordStore* store = StoreLocked()) store->DropCachedStatements();
  // Missing columns are added, but existing columns are never dropped or retyped here.
  Connection& db = data.DB();
  Statement st;
  // Files made before the definitions were kept get their column.
  int rc = db.Prepare("SELECT 1 FROM pragma_table_info('q7_datatable') WHERE name = 'definition'", st);
  // A file that already has the column yields SQLITE_ROW. One without it yields SQLITE_DONE and
  // gets the ALTER.
  if (rc != SQLITE_OK) return rc;
  rc = st.Step();
  if (rc == SQLITE_DONE) rc = db.Exec("ALTER TABLE q7_datatable ADD COLUMN definition BLOB");
  if (rc != SQLITE_ROW && rc != SQLITE_OK) return rc;
  // Reset so that the loop below starts from success whatever the probe returned.
  rc = SQLITE_OK;
  for (const TableImpl* table : tables) {
    // Each table's data lives in a table with its own SQL name, separate from the structure's
    // name, so a rename does not touch the data.
    std::string name = table->DataTableName();
    std::vector<std::string> existing;
    rc = db.Prepare("SELECT name FROM pragma_table_info(?)", st);
    if (rc != SQLITE_OK) return rc;
    st.BindText(1, std::string_view(name));
    while ((rc = st.Step()) == SQLITE_ROW) existing.push_back(st.Text(0).ToUTF8());
    // An empty column list means the data table does not exist yet and is created with all its
    // columns at once.
    if (rc != SQLITE_DONE) return rc;
    std::string sql;
    // rec is the record number and the table's INTEGER PRIMARY KEY.
    if (existing.empty()) sql = "CREATE TABLE " + QuoteIdentifier(name) + "(rec INTEGER PRIMARY KEY";
    for (const auto& field : table->Fields()) {
      if (!field) continue;
      const StrataFieldStorage* storage = GetStrataFieldStorage(field->GetType());
      const char* columnType = storage ? storage->fColumnType : nullptr;
      // String fields of the UUID text subkind are stored as BLOB, not as the column type of their
      // field type.
      if (columnType && field->GetType() == kStrataField_String && field->GetTextSubKind() == kStrataTextSubKind_UUID)
        columnType = "BLOB";
      // Field types whose storage has no column type get no column.
      if (!columnType) continue;
      std::string column = field->ColumnName();
      // A new table gets its columns inside the CREATE. An existing one gets an ALTER only for
      // each column it lacks.
      if (existing.empty())
        sql += ", " + QuoteIdentifier(column) + " " + columnType;
      else if (std::find(existing.begin(), existing.end(), column) == existing.end())
        sql += "ALTER TABLE " + QuoteIdentifier(name) + " ADD COLUMN " + QuoteIdentifier(column) + " " + columnType + ";";
    }
    if (existing.empty()) sql += ");";
    // The part of the data table's name after its first two characters goes into an x'…' literal,
    // so that part must be hex digits. OR IGNORE keeps the sequence row of a table that already
    // has one.
    sql += "INSERT OR IGNORE INTO q7_seq(table_uuid) VALUES(x'" + name.substr(2) + "');";
    if (!sql.empty() && (rc = db.Exec(sql)) != SQLITE_OK) return rc;
    // The table's definition stays with its data: it brings the table back should the structure
    // lose it (ResurrectTable, RebuildMissingStructure). A row that already holds these values is
    // left alone: rewriting it would make every open of an unchanged file a synced commit.
    VString tableName;
    // The saved row carries the table's UUID, SQL name, current number and name, and full
    // definition.
    table->GetName(tableName);
    VRefPtr<VValueBag> definition = table->BuildDefinition(true);
    auto bind = [&](Statement& row) {
      row.BindUUID(1, table->GetUUID());
      row.BindText(2, std::string_view(name));
      row.BindInt(3, table->GetID());
      row.BindText(4, tableName);
      row.BindBag(5, definition.Get());
    };
    // `IS` is used for the definition so that a null bag compares equal to a null bag, where `=`
    // would not match it.
    rc = db.Prepare("SELECT 1 FROM q7_datatable WHERE uuid = ?1 AND sql_name = ?2 AND last_number = ?3"
                    " AND last_name = ?4 AND definition IS ?5", st);
    if (rc != SQLITE_OK) return rc;
    bind(st);
    rc = st.Step();
    // This table's row is already current, so nothing is written for it.
    if (rc == SQLITE_ROW) continue;
    if (rc != SQLITE_DONE) return rc;
    rc = db.Prepare("INSERT OR REPLACE INTO q7_datatable(uuid, sql_name, last_number, last_name, definition)"
                    " VALUES(?, ?, ?, ?, ?)", st);
    if (rc != SQLITE_OK) return rc;
    bind(st);
    if ((rc = Step(st, db)) != SQLITE_OK) return rc;
  }

  // The views that give the data under the structure's names, made again from scratch unless
  // every one already reads as it would be made (then the file is not written at all).
  std::vector<std::pair<std::string, std::string>> views;  // name, statement as stored
  // The underscore is escaped because it is a LIKE wildcard. Without the escape, views not named
  // "v_…" could be dropped too.
  rc = db.Prepare("SELECT name, sql FROM sqlite_schema WHERE type = 'view' AND name LIKE 'v\\_%' ESCAPE '\\'"
                  " ORDER BY name", st);
  if (rc != SQLITE_OK) return rc;
  while ((rc = st.Step()) == SQLITE_ROW) views.emplace_back(st.Text(0).ToUTF8(), st.Text(1).ToUTF8());
  if (rc != SQLITE_DONE) return rc;
  std::vector<std::pair<std::string, std::string>> wanted;
  // Every installed table gets a view, plus any table passed in that is not installed yet, as
  // during Install.
  std::vector<TableImpl*> viewed = AllTables();
  for (TableImpl* table : tables)
    if (std::find(viewed.begin(), viewed.end(), table) == viewed.end()) viewed.push_back(table);
  for (const TableImpl* table : viewed) {
    VString tableName;
    table->GetName(tableName);
    std::string select = "SELECT rec";
    for (const auto& field : table->Fields()) {
      const StrataFieldStorage* storage = field ? GetStrataFieldStorage(field->GetType()) : nullptr;
      // Fields with no column type are left out of the view, just as they have no column in the
      // data table.
      if (!storage || !storage->fColumnType) continue;
      VString fieldName;
      field->GetName(fieldName);
      select += ", " + QuoteIdentifier(field->ColumnName()) + " AS " + QuoteIdentifier(fieldName.ToUTF8());
    }
    // The view is named "v_" plus the table's structure name, and its columns carry the field
    // names. A rename therefore changes the view, not the data table.
    std::string view = "v_" + tableName.ToUTF8();
    wanted.emplace_back(view, "CREATE VIEW " + QuoteIdentifier(view) + " AS " + select + " FROM " +
                                  QuoteIdentifier(table->DataTableName()));
  }
  // A sorted copy is compared with the stored views, which come ordered by name. The SQL text must
  // match exactly as SQLite stored it.
  std::vector<std::pair<std::string, std::string>> sortedWanted = wanted;
  std::sort(sortedWanted.begin(), sortedWanted.end());
  // Nothing to change, so the file is not written at all.
  if (sortedWanted == views) return SQLITE_OK;
  std::string sql;
  // All old views are dropped and all wanted views created in one batch, so views of tables no
  // longer present disappear as well.
  for (const auto& view : views) sql += "DROP VIEW " + QuoteIdentifier(view.first) + ";";
  for (const auto& view : wanted) sql += view.second + ";";
  return db.Exec(sql);
}

VError BaseImpl::SyncDataSchema(StrataFile& data) const {
  // Runs the full sync for all installed tables inside one transaction, committed only when every
  // step succeeded.
  Transaction transaction(data.DB());
  int rc = transaction.Begin();
  if (rc == SQLITE_OK) rc = SyncDataSchema(data, AllTables());
  if (rc == SQLITE_OK) rc = transaction.Commit();
  return rc == SQLITE_OK ? VE_OK : data.Throw(rc, Doing::kWriting);
}

// Opens a separate data file for the user base, checked against the base's UUID, and replaces any
// data file already open. The old data stays open if its store cannot write its records.
bool BaseImpl::OpenData(const VFile* dataFile, uLONG flags, sLONG, VError* outErr, bool writable) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  VError error = VE_OK;
  if (fCatalog != 0) {
    // The structure base's data is its structure file, open with it.
    error = _ThrowError(VE_INVALID_PARAMETER);
  } else {
    VRefPtr<StrataFile> opened;
    error = StrataFile::Open(dataFile, FileKind::kData, writable, (flags & kStrataOpen_AllowNewerVersion) != 0,
                             &fUUID, opened);
    // A file opened read-only is not synced, since syncing writes schema changes.
    if (!error && writable) error = SyncDataSchema(*opened);
    // The data open until now keeps its saved records when they cannot be written: the new file
    // is not taken.
    if (!error && fStore && (error = fStore->Close()) == VE_OK) fStore = nullptr;
    if (error && opened) opened->Close();
    if (!error) {
      // The old file is unregistered and closed only after the new one has been fully accepted.
      if (fDataFile) {
        fManager->Unregister(fDataFile.Get());
        fDataFile->Close();
      }
      fDataFile = opened;
      fStore = VRefPtr<RecordStore>::Adopt(new RecordStore(fManager.Get(), fLock, opened));
      fDataPath = dataFile->GetPath();
      fManager->Register(opened.Get());
      opened->SetCacheSize(fManager->CacheShareKiB());
      // If the journal state cannot be loaded, the new data is dropped but its file is kept on
      // disk. Otherwise the indexes over it are readied.
      if ((error = fStore->LoadJournalStateLocked()) != VE_OK)
        DropDataLocked(false);
      else
        ReadyIndexesLocked();
    }
  }
  if (outErr) *outErr = error;
  return error == VE_OK;
}

// Expects an open data file and store. It is used only right after they were set, when loading
// their state fails.
void BaseImpl::DropDataLocked(bool deleteFile) {
  fManager->Unregister(fDataFile.Get());
  // The store closes before its file, whether the file is then deleted or only closed.
  fStore->Close();
  fStore = nullptr;
  if (deleteFile)
    fDataFile->CloseAndDelete();
  else
    fDataFile->Close();
  fDataFile = nullptr;
  fDataPath = VFilePath();
}

// Creates a data file stamped with the base's UUID, syncs its schema, and makes it the base's
// data. If a later step fails, the new file is deleted.
bool BaseImpl::CreateData(const VFile* dataFile, uLONG, const VFile* journalFile, sLONG, VError* outErr, bool, sLONG) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  VError error = VE_OK;
  if (fCatalog != 0) {
    error = _ThrowError(VE_INVALID_PARAMETER);
  } else {
    VRefPtr<StrataFile> created;
    error = StrataFile::Create(dataFile, FileKind::kData, fUUID, created);
    if (!error) {
      error = SyncDataSchema(*created);
      if (error) {
        created->CloseAndDelete();
      } else if (fStore && (error = fStore->Close()) != VE_OK) {
        created->CloseAndDelete();
      } else {
        fStore = nullptr;
        // The new file's contents are checkpointed once its schema is in place, before it is put
        // into use.
        created->Checkpoint(true);
        if (fDataFile) {
          fManager->Unregister(fDataFile.Get());
          fDataFile->Close();
        }
        fDataFile = created;
        fStore = VRefPtr<RecordStore>::Adopt(new RecordStore(fManager.Get(), fLock, created));
        fDataPath = dataFile->GetPath();
        fManager->Register(created.Get());
        created->SetCacheSize(fManager->CacheShareKiB());
        // A data file created without the journal its caller asked for would look protected when
        // it is not: it goes.
        error = fStore->LoadJournalStateLocked();
        // A journal is set only when the caller passed a journal file.
        if (!error && journalFile) error = SetJournalFile(journalFile);
        if (error)
          DropDataLocked(true);
        else
          ReadyIndexesLocked();
      }
    }
  }
  if (outErr) *outErr = error;
  return error == VE_OK;
}

// A store that exists but is closed counts as none, so callers get null rather than a closed
// store.
VRefPtr<RecordStore> BaseImpl::RetainStore() const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  return VRefPtr<RecordStore>(StoreLocked());
}

RecordStore* BaseImpl::StoreLocked() const { return fStore && fStore->IsOpenLocked() ? fStore.Get() : nullptr; }

CStrataBaseContext* BaseImpl::NewContext(const VUUID*, sLONG, sLONG) {
  // A context of no process still describes itself (who holds a lock) through a process context,
  // its own, which no one else can reach.
  VUUID id;
  // Without a fresh UUID, no context is made and null is returned.
  if (id.Regenerate() != VE_OK) return nullptr;
  VRefPtr<ContextImpl> owner = VRefPtr<ContextImpl>::Adopt(new ContextImpl(id));
  // The context holds its owner both by pointer and by reference, so the owner lives as long as
  // the context.
  return new BaseContextImpl(this, owner.Get(), owner);
}

// The swap is atomic and returns the previous manager to the caller.
StrataTriggerManager* BaseImpl::SetTriggerManager(StrataTriggerManager* manager) {
  return fTriggerManager.exchange(manager);
}

void BaseImpl::ExecutePeriodicTasks(CStrataBaseContext*) { fManager->CloseUnusedContexts(); }

// True only when a data file is set and still open; the structure base's data is its structure
// file.
bool BaseImpl::IsDataOpen() const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  return fDataFile && fDataFile->IsOpen();
}

// ---------------------------------------------------------------------------------------------
// Identity, files and properties

void BaseImpl::GetName(VString& outName) const { fFilePath.GetFileName(outName, false); }

// The context is not used: every caller gets the same UUID.
VUUID BaseImpl::GetUUID(CStrataBaseContext*) const { return fUUID; }

// The user base answers with its structure base, and the structure base with itself. Either way
// the caller gets a reference it must release.
CStrataBase* BaseImpl::RetainStructureBase(const char*) {
  CStrataBase* base = fCatalog == 0 ? static_cast<CStrataBase*>(fStructureBase.Get()) : this;
  if (base) base->Retain();
  return base;
}

// A new VFile on each call, owned by the caller.
VFile* BaseImpl::RetainBaseFile() const { return new VFile(fFilePath); }

void BaseImpl::GetDataFilePath(VString& outPath) const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  outPath = fDataPath.GetPath();
}

void BaseImpl::GetTemporaryFolderSelector(sLONG& outSelector, VString& outCustomPath) const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  outSelector = fTempSelector;
  outCustomPath = fTempCustom.GetPath();
}

// Checks the path and the selector before taking the lock. Nothing changes unless both are valid.
VError BaseImpl::SetTemporaryFolderSelector(sLONG selector, const VString& customPath) {
  VFilePath custom;
  if (!customPath.IsEmpty()) {
    // A folder's path, with or without its final "/".
    VString text = customPath;
    // A final "/" is added so that FromFullPath reads the text as a folder. The empty check above
    // ensures there is a last character to test.
    if (text[text.GetLength() - 1] != u'/') text.AppendUniChar(u'/');
    if (!custom.FromFullPath(text)) return _ThrowError(VE_INVALID_PARAMETER);
  }
  // Only these four selectors are accepted.
  bool known = selector == kStrataTempFolder_Data || selector == kStrataTempFolder_Structure ||
               selector == kStrataTempFolder_System || selector == kStrataTempFolder_Custom;
  // The custom selector needs a path. For example, (Custom, "") is refused, while (Data, "") is
  // accepted.
  if (!known || (selector == kStrataTempFolder_Custom && custom.IsEmpty())) return _ThrowError(VE_INVALID_PARAMETER);
  StLocker<VCriticalSection> locker(fLock->fSection);
  fTempSelector = selector;
  // An empty path leaves the earlier custom folder in place, so switching to another selector and
  // back keeps it.
  if (!custom.IsEmpty()) fTempCustom = custom;
  return VE_OK;
}

VFolder* BaseImpl::RetainTemporaryFolder() const {
  VFilePath path;
  {
    StLocker<VCriticalSection> locker(fLock->fSection);
    switch (fTempSelector) {
      case kStrataTempFolder_Data: path = fDataPath; break;
      case kStrataTempFolder_Structure: path = fFilePath; break;
      case kStrataTempFolder_Custom: path = fTempCustom; break;
      // Any other selector, which in practice means the system one, returns the system temporary
      // folder directly.
      default: return VFolder::RetainTemporaryFolder();
    }
  }
  // With the data selector and no data open, the path is empty and null is returned.
  if (path.IsEmpty()) return nullptr;
  // The data and structure selectors give a file's path, so its folder is used instead.
  if (path.IsFile()) path.ToParent();
  VRefPtr<VFolder> folder = VRefPtr<VFolder>::Adopt(new VFolder(path));
  // A missing folder is created with its parents. Null is returned if that fails.
  if (!folder->Exists() && folder->CreateRecursive() != VE_OK) return nullptr;
  return folder.Forget();
}

VValueBag* BaseImpl::RetainExtraProperties(VError* outErr) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  // The user base's extra properties are kept in the structure file's data bag, the structure
  // base's in its base row.
  if (fCatalog == 0) return fStructureFile->RetainDataBag(outErr);
  if (outErr) *outErr = VE_OK;
  // A clone is returned, so changes by the caller do not reach the stored bag.
  return fOwnExtra->Clone();
}

VError BaseImpl::SetExtraProperties(const VValueBag* bag) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  if (VError error = CheckCanChangeStructure()) return error;
  // The user base writes the file's bag directly. The structure base's properties go through its
  // base row below.
  if (fCatalog == 0) return fStructureFile->SetDataBag(bag);
  VRefPtr<VValueBag> previous = fOwnExtra;
  // A null bag clears the properties by storing an empty one.
  fOwnExtra = bag ? VRefPtr<VValueBag>::Adopt(bag->Clone()) : NewBag();
  VError error = WriteBaseRow();
  // The old bag is put back if the row could not be written, so memory matches the file.
  if (error) fOwnExtra = previous;
  return error;
}

VValueBag* BaseImpl::RetainDataExtraProperties(VError* outErr) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  // The data file must be set and open.
  if (!fDataFile || !fDataFile->IsOpen()) {
    VError error = _ThrowError(VE_STREAM_NOT_OPENED);
    if (outErr) *outErr = error;
    return nullptr;
  }
  return fDataFile->RetainDataBag(outErr);
}

VError BaseImpl::SetDataExtraProperties(const VValueBag* bag, bool waitForDisk) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  if (!fDataFile || !fDataFile->IsOpen()) return _ThrowError(VE_STREAM_NOT_OPENED);
  if (!fWritable) {
    StThrowError error(VE_DB_FILE_NOT_WRITABLE);
    error.SetParameter("path", fDataFile->GetPath());
    return VE_DB_FILE_NOT_WRITABLE;
  }
  // Without a cache of the file to sync it later, the commit waits for the disk itself.
  RecordStore* store = StoreLocked();
  // The commit waits for the disk itself when there is no open store, or when the store belongs to
  // another file.
  if (!store || store->File() != fDataFile.Get()) waitForDisk = true;
  VError error = fDataFile->SetDataBag(bag, waitForDisk);
  // store is non-null here, since waitForDisk stays false only when the check above found a store
  // on this file. The store is told that a commit still needs syncing.
  if (!error && !waitForDisk) store->NoteUnsyncedCommitLocked();
  return error;
}

StrataIntlSettings BaseImpl::GetIntlMgr() const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  return fIntl;
}

// Writes the new settings with the base row, through the stamp bump. The old settings are restored
// on failure.
VError BaseImpl::SetIntlMgr(const StrataIntlSettings& intl) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  if (VError error = CheckCanChangeStructure()) return error;
  StrataIntlSettings previous = fIntl;
  fIntl = intl;
  VError error = BumpStructureStamp();
  if (error) fIntl = previous;
  // Collation users are told only when the write succeeded and the settings actually changed.
  if (!error && !(previous == intl)) CollationChangedLocked();
  return error;
}

VError BaseImpl::CheckCanChangeStructure() const {
  // Structure changes need a writable base whose structure file is still open. Otherwise the error
  // names the structure file.
  if (fWritable && fStructureFile && fStructureFile->IsOpen()) return VE_OK;
  StThrowError error(VE_DB_FILE_NOT_WRITABLE);
  error.SetParameter("path", fFilePath.GetPath());
  return VE_DB_FILE_NOT_WRITABLE;
}

// ---------------------------------------------------------------------------------------------
// Structure reads

sLONG BaseImpl::CountTables(CStrataBaseContext*) const {
  // The count is the highest table number, gaps included, so RetainNthTable can return null for
  // some n within it.
  StLocker<VCriticalSection> locker(fLock->fSection);
  return sLONG(fTables.size());
}

// n is 1-based. Out-of-range numbers and empty slots give null.
CStrataTable* BaseImpl::RetainNthTable(sLONG n, CStrataBaseContext*) const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  if (n < 1 || size_t(n) > fTables.size() || !fTables[n - 1]) return nullptr;
  fTables[n - 1]->Retain();
  return fTables[n - 1].Get();
}

// Returns the first table whose name matches under SameName, retained for the caller.
CStrataTable* BaseImpl::FindAndRetainTable(const VString& name, CStrataBaseContext*) const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  for (const auto& table : fTables) {
    if (!table || !SameName(GetString(table->Canonical(), kTableKeys, kName), name)) continue;
    table->Retain();
    return table.Get();
  }
  return nullptr;
}

// The caller must hold the catalog lock.
TableImpl* BaseImpl::TableByUUIDLocked(const VUUID& id) const {
  for (const auto& table : fTables)
    if (table && table->GetUUID() == id) return table.Get();
  return nullptr;
}

CStrataTable* BaseImpl::RetainTableByUUID(const VUUID& id, CStrataBaseContext*) const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  TableImpl* table = TableByUUIDLocked(id);
  if (table) table->Retain();
  return table;
}

sLONG BaseImpl::GetStructureStamp() const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  return fStamp;
}

// Each slot gets its table's stamp, or 0 for a gap, so entry i belongs to table number i + 1.
void BaseImpl::GetTableStamps(std::vector<sLONG>& outStamps, CStrataBaseContext*) const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  outStamps.clear();
  for (const auto& table : fTables) outStamps.push_back(table ? table->StampLocked() : 0);
}

// The result of Regenerate is not checked here.
void BaseImpl::NewUUID(VUUID& outID, CStrataBaseContext*) const { outID.Regenerate(); }

// self is left out, so an object can keep its own name. A field name is compared only within the
// given table. Any other case, such as a field with no table, only has its form checked.
VError BaseImpl::CheckName(const VString& name, sLONG kind, const TableImpl* table, const void* self) const {
  if (VError error = CheckNameForm(name)) return error;
  if (kind == kStrataName_Table) {
    for (const auto& other : fTables)
      if (other && other.Get() != self && SameName(GetString(other->Canonical(), kTableKeys, kName), name))
        return VE_DB_NAME_ALREADY_USED;
  } else if (table) {
    for (const auto& other : table->Fields())
      if (other && other.Get() != self && SameName(GetString(other->Canonical(), kFieldKeys, kName), name))
        return VE_DB_NAME_ALREADY_USED;
  }
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Structure creation

FieldImpl* BaseImpl::ResolveFieldRef(const FieldRef& ref, const std::vector<VRefPtr<TableImpl>>& pending) const {
  // A field UUID, when given, decides alone. Otherwise the table is matched by UUID or, without
  // one, by name. The first table that matches ends the search, whether or not it has the field.
  std::vector<TableImpl*> tables = AllTables();
  for (const auto& table : pending) tables.push_back(table.Get());
  if (!ref.fFieldID.IsNull()) {
    for (TableImpl* table : tables)
      if (FieldImpl* field = table->FieldByUUID(ref.fFieldID)) return field;
    return nullptr;
  }
  for (TableImpl* table : tables) {
    bool tableMatches = ref.fTableID.IsNull()
                            ? SameName(GetString(table->Canonical(), kTableKeys, kName), ref.fTableName)
                            : table->GetUUID() == ref.fTableID;
    if (!tableMatches) continue;
    const auto& fields = table->Fields();
    // Fields are searched from the highest number down, so among same-named fields the last one
    // wins.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
      if (*it && SameName(GetString((*it)->Canonical(), kFieldKeys, kName), ref.fFieldName)) return it->Get();
    return nullptr;
  }
  return nullptr;
}

// Checks one table element against the installed tables and those still pending, and fills in its
// UUID and number. It builds an uninstalled table; nothing is written.
VError BaseImpl::PrepareTable(const VValueBag& element, const std::vector<VRefPtr<TableImpl>>& pending,
                              VRefPtr<TableImpl>& outTable) {
  outTable = nullptr;
  VRefPtr<VValueBag> canonical = NewBag();
  if (VError error = CanonicalAttributes(element, kTableKeys, *canonical)) return error;
  // Only field, extra and primary key elements may appear inside a table element.
  if (VError error = CheckElementNames(element, {kField, kTableExtra, kPrimaryKey})) return error;
  std::vector<TableImpl*> others = AllTables();
  for (const auto& table : pending) others.push_back(table.Get());

  VString name = GetString(*canonical, kTableKeys, kName);
  // The name error is raised with the name attached.
  if (VError error = CheckNameForm(name)) return ThrowNamed(error, name);
  for (TableImpl* other : others)
    if (SameName(GetString(other->Canonical(), kTableKeys, kName), name)) return ThrowNamed(VE_DB_NAME_ALREADY_USED, name);

  VUUID uuid = strata_sqlite::GetUUID(*canonical, kUUID);
  // A table given no UUID gets a fresh one. A failure there returns the error left by Regenerate.
  if (uuid.IsNull() && uuid.Regenerate() != VE_OK) return GetLastError();
  for (TableImpl* other : others)
    if (other->GetUUID() == uuid) return ThrowNamed(VE_DB_DUPLICATE_ID, name);
  // The UUID, given or fresh, goes back into the canonical bag, so it is stored with the table.
  SetUUID(*canonical, kUUID, uuid);

  sLONG number = GetLong(*canonical, kTableKeys, kID);
  // Number 0 means "next free": one more than the highest number in use. With tables 1 and 3, a
  // new table becomes 4.
  if (number == 0) {
    for (TableImpl* other : others) number = std::max<sLONG>(number, GetLong(other->Canonical(), kTableKeys, kID));
    ++number;
  }
  // A given number must fit 1 to 32767. So must a computed one, which can exceed it once 32767 is
  // taken.
  if (number < 1 || number > kMaxNumber) return ThrowBadDefinition(kID);
  for (TableImpl* other : others)
    if (GetLong(other->Canonical(), kTableKeys, kID) == number) return ThrowNamed(VE_DB_DUPLICATE_ID, name);
  SetLong(*canonical, kTableKeys, kID, number);

  VRefPtr<VValueBag> extra;
  if (VError error = TakeExtra(element, kTableExtra, extra)) return error;
  // A new table starts at stamp 1.
  VRefPtr<TableImpl> table = VRefPtr<TableImpl>::Adopt(new TableImpl(this, fLock, canonical, extra, 1));

  // Fields: checked one by one against the table's earlier fields and every field of the base.
  auto& fields = table->Fields();
  // Counts only fields that need a column, to keep within SQLite's column limit.
  size_t columns = 0;
  if (const VBagArray* elements = element.GetElements(VString(kField))) {
    for (const auto& fieldElement : *elements) {
      VRefPtr<VValueBag> fieldCanonical = NewBag();
      if (VError error = CanonicalAttributes(*fieldElement, kFieldKeys, *fieldCanonical)) return error;
      // Only the extra element and index references may appear inside a field element.
      if (VError error = CheckElementNames(*fieldElement, {kFieldExtra, kIndexRef})) return error;
      VString fieldName = GetString(*fieldCanonical, kFieldKeys, kName);
      if (VError error = CheckNameForm(fieldName)) return ThrowNamed(error, fieldName);
      // Field names must be unique within the table; fields of other tables may share them.
      for (const auto& other : fields)
        if (other && SameName(GetString(other->Canonical(), kFieldKeys, kName), fieldName))
          return ThrowNamed(VE_DB_NAME_ALREADY_USED, fieldName);
      sLONG type = GetLong(*fieldCanonical, kFieldKeys, kType);
      const StrataFieldStorage* storage = GetStrataFieldStorage(type);
      // Field types without a storage description are refused.
      if (!storage) return ThrowNamed(VE_DB_BAD_FIELD_TYPE, fieldName);
      if (GetLong(*fieldCanonical, kFieldKeys, kLimitingLength) < 0) return ThrowBadDefinition(kLimitingLength);
      // The 2000th column-bearing field of a table fails. With the record number column, the data
      // table stays within 2000 columns.
      if (storage->fColumnType && ++columns > kMaxColumns) return ThrowNamed(VE_DB_TOO_MANY_FIELDS, name);

      VUUID fieldID = strata_sqlite::GetUUID(*fieldCanonical, kUUID);
      if (fieldID.IsNull() && fieldID.Regenerate() != VE_OK) return GetLastError();
      // A field UUID must be unique both within this table and across every other table.
      if (table->FieldByUUID(fieldID)) return ThrowNamed(VE_DB_DUPLICATE_ID, fieldName);
      for (TableImpl* other : others)
        if (other->FieldByUUID(fieldID)) return ThrowNamed(VE_DB_DUPLICATE_ID, fieldName);
      SetUUID(*fieldCanonical, kUUID, fieldID);

      sLONG fieldNumber = GetLong(*fieldCanonical, kFieldKeys, kID);
      // An unnumbered field takes the vector's size plus one. After fields 1 and 5 were given
      // explicitly, the next unnumbered one becomes 6, not 2.
      if (fieldNumber == 0) fieldNumber = sLONG(fields.size()) + 1;
      if (fieldNumber < 1 || fieldNumber > kMaxNumber) return ThrowBadDefinition(kID);
      // A number already used in this table is refused.
      if (size_t(fieldNumber) <= fields.size() && fields[fieldNumber - 1]) return ThrowNamed(VE_DB_DUPLICATE_ID, fieldName);
      SetLong(*fieldCanonical, kFieldKeys, kID, fieldNumber);

      VRefPtr<VValueBag> fieldExtra;
      if (VError error = TakeExtra(*fieldElement, kFieldExtra, fieldExtra)) return error;
      // Explicit numbers can leave gaps, which stay null as they do when loading.
      if (fields.size() < size_t(fieldNumber)) fields.resize(fieldNumber);
      fields[fieldNumber - 1] = VRefPtr<FieldImpl>::Adopt(new FieldImpl(table.Get(), fLock, fieldCanonical, fieldExtra, 1));
    }
  }

  // At most one primary key element is allowed, with no attributes of its own.
  if (element.GetElementsCount(VString(kPrimaryKey)) > 1) return ThrowBadDefinition(kPrimaryKey);
  if (const VValueBag* key = element.GetUniqueElement(VString(kPrimaryKey))) {
    if (VError error = CheckElementNames(*key, {kFieldRef})) return error;
    if (key->GetAttributesCount() > 0) return ThrowBadDefinition(kPrimaryKey);
    if (const VBagArray* refs = key->GetElements(VString(kFieldRef))) {
      for (const auto& refElement : *refs) {
        FieldRef ref;
        if (VError error = ReadFieldRef(*refElement, ref)) return error;
        FieldImpl* field = nullptr;
        // Key fields are found only in this table, by UUID if given, else by name. If several
        // match, the last one wins.
        for (const auto& candidate : fields)
          if (candidate && (ref.fFieldID.IsNull()
                                ? SameName(GetString(candidate->Canonical(), kFieldKeys, kName), ref.fFieldName)
                                : candidate->GetUUID() == ref.fFieldID))
            field = candidate.Get();
        if (!field) return ThrowNamed(VE_DB_NO_SUCH_FIELD, ref.fFieldName);
        // The key keeps field UUIDs in the order given.
        table->PrimaryKey().push_back(field->GetUUID());
      }
    }
  }
  outTable = table;
  return VE_OK;
}

// Checks a relation element against installed and pending relations and tables. It resolves both
// ends to fields and builds an uninstalled relation.
VError BaseImpl::PrepareRelation(const VValueBag& element, const std::vector<VRefPtr<TableImpl>>& pending,
                                 const std::vector<VRefPtr<RelationImpl>>& pendingRelations,
                                 VRefPtr<RelationImpl>& outRelation) {
  outRelation = nullptr;
  VRefPtr<VValueBag> canonical = NewBag();
  if (VError error = CanonicalAttributes(element, kRelationKeys, *canonical)) return error;
  if (VError error = CheckElementNames(element, {kRelatedField, kRelationExtra})) return error;
  // The N-to-1 name is used only to label errors.
  VString name = GetString(*canonical, kRelationKeys, kNameNto1);

  VUUID uuid = strata_sqlite::GetUUID(*canonical, kUUID);
  if (uuid.IsNull() && uuid.Regenerate() != VE_OK) return GetLastError();
  // The UUID must not belong to an installed relation or to one pending in the same definition.
  for (const auto& other : fRelations)
    if (other->GetUUID() == uuid) return ThrowNamed(VE_DB_DUPLICATE_ID, name);
  for (const auto& other : pendingRelations)
    if (other->GetUUID() == uuid) return ThrowNamed(VE_DB_DUPLICATE_ID, name);
  SetUUID(*canonical, kUUID, uuid);

  FieldImpl* source = nullptr;
  FieldImpl* destination = nullptr;
  const VBagArray* sides = element.GetElements(VString(kRelatedField));
  // Exactly two related-field elements are needed: one source and one destination.
  if (!sides || sides->size() != 2) return ThrowBadDefinition(kRelatedField);
  // Each side has only its kind attribute, a string.
  static const std::vector<KeySpec> kSideKeys = {{kKind, KeyType::kString, false, 0, ""}};
  for (const auto& side : *sides) {
    VRefPtr<VValueBag> sideHolder = NewBag();
    VValueBag& sideCanonical = *sideHolder;
    if (VError error = CanonicalAttributes(*side, kSideKeys, sideCanonical)) return error;
    if (VError error = CheckElementNames(*side, {kFieldRef})) return error;
    // Each side names exactly one field.
    if (side->GetElementsCount(VString(kFieldRef)) != 1) return ThrowBadDefinition(kFieldRef);
    FieldRef ref;
    if (VError error = ReadFieldRef(*side->GetUniqueElement(VString(kFieldRef)), ref)) return error;
    FieldImpl* field = ResolveFieldRef(ref, pending);
    if (!field) return ThrowNamed(VE_DB_BAD_RELATION, name);
    VString kind = GetString(sideCanonical, kSideKeys, kKind);
    // Each kind may appear only once. Two sources, two destinations or an unknown kind are
    // refused.
    if (kind == VString("source") && !source)
      source = field;
    else if (kind == VString("destination") && !destination)
      destination = field;
    else
      return ThrowBadDefinition(kKind);
  }
  // A field starts at most one relation; a subtable field is only ever the one side of the link to
  // its sub-records, whose key field (type 16) is the many side.
  bool subtableLink = destination->GetType() == kStrataField_SubTable;
  // A relation may not link a field to itself, start at a subtable field, or pair a subtable
  // destination with anything but a subtable-key source. The reverse pairing is refused too.
  if (source == destination || source->GetType() == kStrataField_SubTable ||
      subtableLink != (source->GetType() == kStrataField_SubTableKey))
    return ThrowNamed(VE_DB_BAD_RELATION, name);
  // A field may start only one relation, counting both installed and pending relations.
  for (const auto& other : fRelations)
    if (other->Source() == source) return ThrowNamed(VE_DB_BAD_RELATION, name);
  for (const auto& other : pendingRelations)
    if (other->Source() == source) return ThrowNamed(VE_DB_BAD_RELATION, name);

  VRefPtr<VValueBag> extra;
  if (VError error = TakeExtra(element, kRelationExtra, extra)) return error;
  outRelation = VRefPtr<RelationImpl>::Adopt(new RelationImpl(this, fLock, canonical, extra, VRefPtr<FieldImpl>(source),
                                                              VRefPtr<FieldImpl>(destination)));
  return VE_OK;
}

// Checks an index element and resolves its fields among installed and pending tables. The caller's
// bag is replaced even when the check fails.
VError BaseImpl::PrepareIndex(const VValueBag& element, const std::vector<VRefPtr<TableImpl>>& pending,
                              VRefPtr<VValueBag>& outIndex) {
  outIndex = NewBag();
  if (VError error = CanonicalAttributes(element, kIndexKeys, *outIndex)) return error;
  if (VError error = CheckElementNames(element, {kFieldRef})) return error;
  VUUID uuid = strata_sqlite::GetUUID(*outIndex, kUUID);
  if (uuid.IsNull() && uuid.Regenerate() != VE_OK) return GetLastError();
  // Only installed indexes are checked here. CreateElements checks the indexes pending in the same
  // definition.
  for (const auto& other : fIndexes)
    if (strata_sqlite::GetUUID(*other, kUUID) == uuid) return ThrowNamed(VE_DB_DUPLICATE_ID, GetString(*outIndex, kIndexKeys, kName));
  SetUUID(*outIndex, kUUID, uuid);
  const VBagArray* refs = element.GetElements(VString(kFieldRef));
  // An index without field references is refused.
  if (!refs) return ThrowBadDefinition(kFieldRef);
  for (const auto& refElement : *refs) {
    FieldRef ref;
    if (VError error = ReadFieldRef(*refElement, ref)) return error;
    FieldImpl* field = ResolveFieldRef(ref, pending);
    if (!field) return ThrowNamed(VE_DB_NO_SUCH_FIELD, ref.fFieldName);
    // Kept by UUID only: names are given back as they are when the definition is asked.
    VRefPtr<VValueBag> stored = NewBag();
    // Table and field names are dropped from the stored reference. RetainStructureDefinition fills
    // them back in from the current catalog.
    SetUUID(*stored, kUUID, field->GetUUID());
    outIndex->AddElement(VString(kFieldRef), stored.Get());
  }
  return VE_OK;
}

// Writes prepared tables, relations and indexes to the catalog, plus optional base extra
// properties and schemas, in one structure transaction. Only after the commit are they added to
// this base in memory.
VError BaseImpl::Install(const std::vector<VRefPtr<TableImpl>>& tables, const std::vector<VRefPtr<RelationImpl>>& relations,
                         const std::vector<VRefPtr<VValueBag>>& indexes, const VValueBag* baseExtra,
                         const VBagArray* schemas) {
  std::vector<TableImpl*> newTables;
  // Pointers to the new tables, used for the data-file syncs.
  for (const auto& table : tables) newTables.push_back(table.Get());
  // A separate data file gets its new tables first: should the catalog then fail, an unused data
  // table is harmless, while a catalog entry without its data table is not.
  bool separateData = fDataFile && fDataFile != fStructureFile && fDataFile->IsWritable() && fDataFile->IsOpen();
  // Data tables for the new tables are created and committed before the catalog transaction
  // starts.
  if (separateData && !newTables.empty()) {
    Transaction transaction(fDataFile->DB());
    int rc = transaction.Begin();
    if (rc == SQLITE_OK) rc = SyncDataSchema(*fDataFile, newTables);
    if (rc == SQLITE_OK) rc = transaction.Commit();
    if (rc != SQLITE_OK) return fDataFile->Throw(rc, Doing::kWriting);
  }

  // Saved so memory can be put back if the catalog transaction fails.
  VRefPtr<VValueBag> previousSchemas = fSchemas;
  VRefPtr<VValueBag> previousOwnExtra = fOwnExtra;
  sLONG previousStamp = fStamp;
  Transaction transaction(fStructureFile->DB());
  int rc = transaction.Begin();
  VError error = rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
  for (const auto& table : tables) {
    // Each table row is written with its own fields.
    if (!error) error = WriteTableRow(*table, table->StampLocked(), table->Canonical(), table->Extra());
    for (const auto& field : table->Fields())
      if (!error && field)
        error = WriteFieldRow(*field, table->GetID(), field->GetStamp(), field->Canonical(), field->Extra());
  }
  for (const auto& relation : relations)
    if (!error) error = WriteRelationRow(*relation);
  for (const auto& index : indexes)
    if (!error) error = WriteIndexRow(*index);
  // The user base's extra properties go to the structure file's data bag.
  if (!error && baseExtra && fCatalog == 0) error = fStructureFile->SetDataBag(baseExtra);
  // The structure base's extra properties change in memory here. They reach the file when the
  // stamp bump below rewrites the base row.
  if (!error && baseExtra && fCatalog != 0) fOwnExtra = VRefPtr<VValueBag>::Adopt(baseExtra->Clone());
  if (!error && schemas && !schemas->empty()) {
    // The bag is cloned before schemas are added, so the saved previous bag stays as it was for
    // the rollback.
    fSchemas = VRefPtr<VValueBag>::Adopt(fSchemas->Clone());
    for (const auto& schema : *schemas) {
      VRefPtr<VValueBag> copy = VRefPtr<VValueBag>::Adopt(schema->Clone());
      fSchemas->AddElement(VString(kSchema), copy.Get());
    }
  }
  // The stamp bump also rewrites the base row, which carries the new schemas and extra properties
  // inside this transaction.
  if (!error) error = BumpStructureStamp();
  // The structure base's data lives in this same file: its tables go in the same transaction.
  if (!error && fCatalog != 0 && !newTables.empty()) {
    // For the structure base, the data tables are in the structure file and share this same
    // transaction.
    rc = SyncDataSchema(*fStructureFile, newTables);
    if (rc != SQLITE_OK) error = fStructureFile->Throw(rc, Doing::kWriting);
  }
  if (!error && (rc = transaction.Commit()) != SQLITE_OK) error = fStructureFile->Throw(rc, Doing::kWriting);
  // On failure, only memory is restored here; the tables, relations and indexes were never added.
  if (error) {
    fSchemas = previousSchemas;
    fOwnExtra = previousOwnExtra;
    fStamp = previousStamp;
    return error;
  }

  for (const auto& table : tables) {
    // Tables go in the slot of their number, growing the vector when needed.
    if (fTables.size() < size_t(table->GetID())) fTables.resize(table->GetID());
    fTables[table->GetID() - 1] = table;
  }
  fRelations.insert(fRelations.end(), relations.begin(), relations.end());
  fIndexes.insert(fIndexes.end(), indexes.begin(), indexes.end());
  // Index objects adopted from here on are the new ones, and only those are built.
  size_t adopted = fIndexObjects.size();
  AdoptIndexesLocked();
  std::vector<IndexImpl*> created;
  for (size_t i = adopted; i < fIndexObjects.size(); ++i) created.push_back(fIndexObjects[i].Get());
  if (!created.empty()) StartBuildsLocked(created);
  // The views name the new tables; a failure there leaves the data readable by its own names.
  if (separateData) {
    // The full sync rewrites the views to include the new tables. Its error is kept but does not
    // fail the install, whose catalog is already committed.
    StErrorContextInstaller keep(true);
    SyncDataSchema(*fDataFile);
  }
  return VE_OK;
}

VError BaseImpl::CreateTableFromBag(const VValueBag& definition, CStrataTable** outTable, CStrataBaseContext*, sLONG) {
  // Cleared first, so the caller gets null on any failure.
  if (outTable) *outTable = nullptr;
  StLocker<VCriticalSection> locker(fLock->fSection);
  if (VError error = CheckCanChangeStructure()) return error;
  VRefPtr<TableImpl> table;
  if (VError error = PrepareTable(definition, {}, table)) return error;
  if (VError error = Install({table}, {}, {}, nullptr, nullptr)) return error;
  // Forget hands the caller a retained reference.
  if (outTable) *outTable = VRefPtr<TableImpl>(table).Forget();
  return VE_OK;
}

// Prepares every table, then every relation, then every index of the definition, each checked
// against those prepared before it. All of them are installed together, or none.
VError BaseImpl::CreateElements(const VValueBag& definition, const VBagLoader*, sLONG) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  if (VError error = CheckCanChangeStructure()) return error;
  // The base's own attributes are checked; its identity and collation were fixed at creation.
  if (VError error = CanonicalAttributes(definition, kBaseKeys, *NewBag())) return error;
  if (VError error = CheckElementNames(definition, {kTable, kRelation, kIndex, kBaseExtra, kSchema})) return error;
  // At most one base extra element is allowed.
  if (definition.GetElementsCount(VString(kBaseExtra)) > 1) return ThrowBadDefinition(kBaseExtra);

  std::vector<VRefPtr<TableImpl>> tables;
  if (const VBagArray* elements = definition.GetElements(VString(kTable))) {
    for (const auto& element : *elements) {
      VRefPtr<TableImpl> table;
      // Earlier tables of the same definition are passed as pending, so names, numbers and UUIDs
      // are also checked among themselves.
      if (VError error = PrepareTable(*element, tables, table)) return error;
      tables.push_back(table);
    }
  }
  std::vector<VRefPtr<RelationImpl>> relations;
  if (const VBagArray* elements = definition.GetElements(VString(kRelation))) {
    for (const auto& element : *elements) {
      VRefPtr<RelationImpl> relation;
      // Relations can reach fields of the pending tables, and are checked against each other.
      if (VError error = PrepareRelation(*element, tables, relations, relation)) return error;
      relations.push_back(relation);
    }
  }
  std::vector<VRefPtr<VValueBag>> indexes;
  if (const VBagArray* elements = definition.GetElements(VString(kIndex))) {
    for (const auto& element : *elements) {
      VRefPtr<VValueBag> index;
      if (VError error = PrepareIndex(*element, tables, index)) return error;
      // Two indexes with the same UUID in one definition are refused.
      for (const auto& other : indexes)
        if (strata_sqlite::GetUUID(*other, kUUID) == strata_sqlite::GetUUID(*index, kUUID)) return ThrowBadDefinition(kIndex);
      indexes.push_back(index);
    }
  }
  return Install(tables, relations, indexes, definition.GetUniqueElement(VString(kBaseExtra)),
                 definition.GetElements(VString(kSchema)));
}

// Builds a bag describing the base: identity, collation settings, tables, their relations and
// indexes, extra properties and schemas. The caller owns the bag returned.
VValueBag* BaseImpl::RetainStructureDefinition(bool withExtraProperties, bool withIndexes, bool withTrashedTables,
                                               CStrataBaseContext*) const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  VRefPtr<VValueBag> bag = NewBag();
  SetUUID(*bag, kUUID, fUUID);
  SetString(*bag, kBaseKeys, kCollationLocale, fIntl.fCollationLocale);
  SetBool(*bag, kBaseKeys, kCollatorIgnoresMiddleWildChar, (fIntl.fOptions & kStrataCollation_IgnoreMiddleWildChar) != 0);
  SetBool(*bag, kBaseKeys, kConsiderOnlyDeadCharsForKeywords,
          (fIntl.fOptions & kStrataCollation_DeadCharsForKeywords) != 0);

  std::vector<const TableImpl*> kept;
  for (const auto& table : fTables) {
    if (!table) continue;
    bool trashed = false;
    // A table counts as trashed by the flag in its extra properties. Without extra properties it
    // is not trashed.
    if (table->Extra()) table->Extra()->GetBool(VString(kTrashed), trashed);
    if (trashed && !withTrashedTables) continue;
    kept.push_back(table.Get());
    bag->AddElement(VString(kTable), table->BuildDefinition(withExtraProperties).Get());
  }
  // Relations and index references are kept only when they point into tables that are kept.
  auto isKept = [&](const FieldImpl* field) {
    return std::find(kept.begin(), kept.end(), field->Owner()) != kept.end();
  };
  // A relation is listed only if both its ends are in kept tables.
  for (const auto& relation : fRelations)
    if (isKept(relation->Source()) && isKept(relation->Destination()))
      bag->AddElement(VString(kRelation), relation->BuildDefinition(withExtraProperties).Get());
  if (withIndexes) {
    for (const auto& index : fIndexes) {
      VRefPtr<VValueBag> out = NewBag();
      // Index attributes are copied one by one.
      for (VIndex i = 0; i < index->GetAttributesCount(); ++i) {
        VString name;
        const VValueSingle* value = index->GetNthAttribute(i, &name);
        out->SetAttribute(name, *value);
      }
      if (const VBagArray* refs = index->GetElements(VString(kFieldRef))) {
        for (const auto& ref : *refs) {
          VUUID fieldID = strata_sqlite::GetUUID(*ref, kUUID);
          // Each field reference is resolved by UUID in the kept tables and written with its
          // current field and table names. A reference into a left-out table is omitted.
          for (const TableImpl* table : kept) {
            if (const FieldImpl* field = table->FieldByUUID(fieldID)) {
              VString fieldName, tableName;
              field->GetName(fieldName);
              table->GetName(tableName);
              out->AddElement(VString(kFieldRef), MakeFieldRef(fieldID, fieldName, table->GetUUID(), tableName).Get());
            }
          }
        }
      }
      bag->AddElement(VString(kIndex), out.Get());
    }
  }
  if (withExtraProperties) {
    // The user base's extra properties come from the file's data bag, the structure base's from
    // its base row.
    VRefPtr<VValueBag> extra =
        fCatalog == 0 ? VRefPtr<VValueBag>::Adopt(fStructureFile->RetainDataBag(nullptr)) : fOwnExtra;
    if (extra && !extra->IsEmpty()) bag->AddElement(VString(kBaseExtra), CloneBag(extra.Get()).Get());
  }
  // Schemas are listed on every call, whatever the flags.
  if (const VBagArray* schemas = fSchemas->GetElements(VString(kSchema)))
    for (const auto& schema : *schemas) bag->AddElement(VString(kSchema), CloneBag(schema.Get()).Get());
  return bag.Forget();
}

// ---------------------------------------------------------------------------------------------
// Changes of existing objects

VError BaseImpl::UpdateTable(TableImpl& table, VRefPtr<VValueBag> canonical, VRefPtr<VValueBag> extra) {
  // The caller's new values are written first, and the table in memory changes only after the
  // commit.
  if (VError error = CheckCanChangeStructure()) return error;
  // The table's stamp rises by one with each change.
  sLONG stamp = table.StampLocked() + 1;
  sLONG previousStamp = fStamp;
  Transaction transaction(fStructureFile->DB());
  int rc = transaction.Begin();
  VError error = rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
  if (!error) error = WriteTableRow(table, stamp, *canonical, extra.Get());
  if (!error) error = BumpStructureStamp();
  if (!error && (rc = transaction.Commit()) != SQLITE_OK) error = fStructureFile->Throw(rc, Doing::kWriting);
  if (error) {
    // Only the base stamp needs putting back; the table has not been touched yet.
    fStamp = previousStamp;
    return error;
  }
  // The table takes its new attributes, extra properties and stamp together.
  table.Replace(canonical, extra, stamp);
  // The data file's copy of the definition follows it (and the views a new name).
  if (fDataFile && fDataFile->IsWritable() && fDataFile->IsOpen()) {
    // The sync's error is kept but does not fail the update, which is already committed.
    StErrorContextInstaller keep(true);
    SyncDataSchema(*fDataFile);
  }
  return VE_OK;
}

// Writes the field's new definition and raises both the field's and its table's stamps in one
// transaction. Memory changes only after the commit.
VError BaseImpl::UpdateField(FieldImpl& field, VRefPtr<VValueBag> canonical, VRefPtr<VValueBag> extra) {
  if (VError error = CheckCanChangeStructure()) return error;
  TableImpl* table = field.Owner();
  // A field with no owning table cannot be written, since its row is keyed by the table number.
  if (!table) return _ThrowError(VE_DB_NO_SUCH_FIELD);
  sLONG fieldStamp = field.GetStamp() + 1;
  sLONG tableStamp = table->StampLocked() + 1;
  sLONG previousStamp = fStamp;
  Transaction transaction(fStructureFile->DB());
  int rc = transaction.Begin();
  VError error = rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
  if (!error) error = WriteFieldRow(field, table->GetID(), fieldStamp, *canonical, extra.Get());
  // The table's stamp rises with its fields': the program re-reads a table's fields by it.
  if (!error) error = WriteTableRow(*table, tableStamp, table->Canonical(), table->Extra());
  if (!error) error = BumpStructureStamp();
  if (!error && (rc = transaction.Commit()) != SQLITE_OK) error = fStructureFile->Throw(rc, Doing::kWriting);
  if (error) {
    fStamp = previousStamp;
    return error;
  }
  // The field's definition and stamp are replaced first, then its table's stamp.
  field.Replace(canonical, extra, fieldStamp);
  table->SetStampLocked(tableStamp);
  // A field that gains a column (a subtable field redefined) gets it in the data now, or at the
  // next opening of the data should this fail.
  if (fDataFile && fDataFile->IsWritable() && fDataFile->IsOpen()) {
    // The sync's error is kept but does not fail the update, which is already committed.
    StErrorContextInstaller keep(true);
    SyncDataSchema(*fDataFile);
  }
  return VE_OK;
}

// The new extra properties are set on the relation before the write because WriteRelationRow reads
// them from the relation itself. They are put back on failure.
VError BaseImpl::UpdateRelationExtra(RelationImpl& relation, VRefPtr<VValueBag> extra) {
  if (VError error = CheckCanChangeStructure()) return error;
  // A reference to the old bag is kept, so it survives SetExtraLocked and can be restored.
  VRefPtr<VValueBag> previous(const_cast<VValueBag*>(relation.Extra()));
  sLONG previousStamp = fStamp;
  relation.SetExtraLocked(extra);
  Transaction transaction(fStructureFile->DB());
  int rc = transaction.Begin();
  VError error = rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
  if (!error) error = WriteRelationRow(relation);
  if (!error) error = BumpStructureStamp();
  if (!error && (rc = transaction.Commit()) != SQLITE_OK) error = fStructureFile->Throw(rc, Doing::kWriting);
  if (error) {
    relation.SetExtraLocked(previous);
    fStamp = previousStamp;
  }
  return error;
}

// Deletes one catalog row and raises the base stamp in the same transaction. The catalog table's
// name is joined into the SQL text, so callers pass fixed table names.
VError BaseImpl::DeleteCatalogRow(const char* catalogTable, const VUUID& uuid) {
  sLONG previousStamp = fStamp;
  Transaction transaction(fStructureFile->DB());
  int rc = transaction.Begin();
  Statement st;
  if (rc == SQLITE_OK)
    rc = fStructureFile->DB().Prepare(std::string("DELETE FROM ") + catalogTable + " WHERE catalog = ? AND uuid = ?", st);
  if (rc == SQLITE_OK) {
    st.BindInt(1, fCatalog);
    st.BindUUID(2, uuid);
    rc = Step(st, fStructureFile->DB());
  }
  VError error = rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
  if (!error) error = BumpStructureStamp();
  if (!error && (rc = transaction.Commit()) != SQLITE_OK) error = fStructureFile->Throw(rc, Doing::kWriting);
  // The stamp in memory goes back if either the delete or the commit failed.
  if (error) fStamp = previousStamp;
  return error;
}

VError BaseImpl::DeleteRelation(RelationImpl& relation) {
  if (VError error = CheckCanChangeStructure()) return error;
  // A relation not in this base is no change and succeeds.
  auto it = std::find_if(fRelations.begin(), fRelations.end(), [&](const auto& r) { return r.Get() == &relation; });
  if (it == fRelations.end()) return VE_OK;
  // The row is deleted before the relation leaves memory. If the delete fails, the relation stays
  // fully in place.
  if (VError error = DeleteCatalogRow("q7_relation", relation.GetUUID())) return error;
  relation.Disown();
  fRelations.erase(it);
  return VE_OK;
}

}  // namespace strata_sqlite
