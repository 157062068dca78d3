/*
 * Tests the SQLite-backed strata engine end to end: structures built from value bags and read back
 * after a reopen, data files that the sqlite3 tool reads through views named after their tables,
 * refusals that must leave every file and the folder untouched, file locks, the name rule, and the
 * manager's hooks for the program. Each EngineTest works in its own folder, made in SetUp and
 * removed in TearDown, and creates and opens bases through the retained manager, closing them with
 * CloseAndRelease. SampleStructure builds one bag of two tables, two relations and an index that
 * several tests create, compare or try to spoil. SyncCounter sits over SQLite's default file layer
 * to count syncs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sqlite_sqlite.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

// A new empty bag whose single reference the ref pointer owns.
VRefPtr<VValueBag> Bag() { return VRefPtr<VValueBag>::Adopt(new VValueBag); }

// Regenerate gives each call a fresh identifier, so every sample structure and test table has its
// own UUIDs.
VUUID NewID() {
  VUUID id;
  id.Regenerate();
  return id;
}

// A field definition: its name, UUID, field number under "id" and type. The cast picks the
// SetAttribute overload that stores the UUID as a value.
VRefPtr<VValueBag> FieldBag(const VUUID& id, sLONG number, const char* name, sLONG type) {
  VRefPtr<VValueBag> field = Bag();
  field->SetAttribute("name", name);
  field->SetAttribute("uuid", static_cast<const VValueSingle&>(id));
  field->SetAttribute("id", number);
  field->SetAttribute("type", type);
  return field;
}

// Names a field by UUID and name, with a nested table_ref naming its table; primary keys,
// relations and the index all point at fields this way.
VRefPtr<VValueBag> FieldRef(const VUUID& field, const char* fieldName, const VUUID& table, const char* tableName) {
  VRefPtr<VValueBag> tableRef = Bag();
  tableRef->SetAttribute("uuid", static_cast<const VValueSingle&>(table));
  tableRef->SetAttribute("name", tableName);
  VRefPtr<VValueBag> ref = Bag();
  ref->SetAttribute("uuid", static_cast<const VValueSingle&>(field));
  ref->SetAttribute("name", fieldName);
  ref->AddElement("table_ref", tableRef.Get());
  return ref;
}

using strata_test::RunSQLite;

// Counts the syncs that SQLite asks of files opened while it is the default file system layer (it
// stands over the one it found). Connections opened under it keep it after it stops being the
// default, so it is never unregistered.
class SyncCounter {
 public:
  // The wrapping layer is built once, from whichever layer is the default at the first
  // construction, as a copy whose per-file size grows by a Counted header and whose open is
  // replaced; each construction makes it the default again.
  SyncCounter() {
    static sqlite3_vfs vfs = [] {
      sReal = sqlite3_vfs_find(nullptr);
      sqlite3_vfs made = *sReal;
      made.zName = "q7-test-sync-counter";
      made.szOsFile = int(sizeof(Counted)) + sReal->szOsFile;
      made.xOpen = &Open;
      return made;
    }();
    sqlite3_vfs_register(&vfs, 1);
  }
  // Makes the real layer the default again; the copy stays registered, as connections already
  // opened through it keep using it.
  ~SyncCounter() { sqlite3_vfs_register(sReal, 1); }
  // The total of syncs across every file opened through the wrapper.
  int Count() const { return sSyncs.load(); }

 private:
  static inline sqlite3_vfs* sReal = nullptr;
  static inline std::atomic<int> sSyncs{0};
  struct Counted {
    sqlite3_file fBase;
    sqlite3_file* fReal;  // just after this struct
  };
  // The real file's storage begins just after the Counted header, inside the room that szOsFile
  // added.
  static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<Counted*>(file)->fReal; }
  // SQLite calls xClose on a file whose pMethods is set even when the open failed, so the
  // forwarding methods are set only when the real open left methods of its own.
  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* counted = reinterpret_cast<Counted*>(file);
    counted->fReal = reinterpret_cast<sqlite3_file*>(counted + 1);
    counted->fBase.pMethods = nullptr;
    int rc = sReal->xOpen(sReal, name, counted->fReal, flags, outFlags);
    if (counted->fReal->pMethods) counted->fBase.pMethods = &kMethods;
    return rc;
  }
  // Version 3 of the method table; every entry forwards to the real file and its own methods, and
  // only xSync counts.
  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xWrite(Real(f), b, n, o); },
      [](sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); },
      [](sqlite3_file* f, int flags) {
        // Counts every sync, whatever its flags.
        ++sSyncs;
        return Real(f)->pMethods->xSync(Real(f), flags);
      },
      [](sqlite3_file* f, sqlite3_int64* n) { return Real(f)->pMethods->xFileSize(Real(f), n); },
      [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); },
      [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); },
      [](sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); },
      [](sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); },
      [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
      [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
      [](sqlite3_file* f, int p, int s, int e, void volatile** m) { return Real(f)->pMethods->xShmMap(Real(f), p, s, e, m); },
      [](sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); },
      [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
      [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); },
  };
};

// A fresh folder per test, removed at the end, with the manager and helpers over its files.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-engine-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    // Clears errors left by earlier tests, so the GetLastError checks see only what this test
    // raised.
    GetCurrentErrorContext().Clear();
  }
  void TearDown() override {
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }

  // The path of a name inside the test's folder.
  std::string Sys(const std::string& name) const { return fRoot + "/" + name; }
  VRefPtr<VFile> File(const std::string& name) const {
    return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(Sys(name)))));
  }
  // The whole file as bytes; a file that cannot be opened reads as an empty string.
  std::string Content(const std::string& name) const {
    std::ifstream in(Sys(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names of the folder's entries, sorted.
  std::vector<std::string> Entries() const {
    // Only the names, so that comparing the lists before and after a step shows any file made or
    // removed by it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fRoot)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Expects the creation to succeed but returns the base even when null, so callers still assert
  // on it themselves.
  VRefPtr<CStrataBase> Create(const std::string& name, const StrataIntlSettings* intl = nullptr, const VUUID* id = nullptr) {
    VError error = VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(File(name).Get(), 2, intl, &error, true, id));
    EXPECT_EQ(error, VE_OK);
    return base;
  }
  // Returns null on a refusal and, when asked, passes the error out for the test to compare.
  VRefPtr<CStrataBase> Open(const std::string& name, bool writable, VError* outError = nullptr) {
    VError error = VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(fManager->OpenBase(File(name).Get(), 2, &error, writable));
    if (outError) *outError = error;
    return base;
  }
  // Forget hands the reference to CloseAndRelease, leaving the caller's pointer null.
  static void Close(VRefPtr<CStrataBase>& base) { base.Forget()->CloseAndRelease(true); }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
};

// A structure with a table of every field kind, a table of sub-records, a primary key, extra bags,
// two relations (a plain one and a subtable link) and an index.
struct SampleStructure {
  // The UUIDs are made per instance, so every SampleStructure is new to the base it is created in.
  VUUID fCustomers = NewID(), fLines = NewID();
  // One UUID per field of the Customers table, filled in order by the constructor.
  VUUID fFields[16];
  VUUID fLineKey = NewID(), fLineCustomer = NewID(), fRelation = NewID(), fSubRelation = NewID(), fIndex = NewID();
  VRefPtr<VValueBag> fBag = Bag();

  // Builds Customers with sixteen fields numbered 1 to 16 in the order of the kinds list, then
  // Lines, the two relations, the index and the base's extra bag.
  SampleStructure() {
    struct {
      const char* name;
      sLONG type;
    } kinds[] = {{"Flag", 1},  {"Byte", 2},   {"Word", 3},  {"Long", 4},     {"Long8", 5},  {"Real", 6},
                 {"Float", 7}, {"When", 8},   {"Span", 9},  {"Code", 10},    {"Key", 10},   {"Photo", 12},
                 {"Notes", 14}, {"Lines", 15}, {"Data", 18}, {"Document", 21}};
    VRefPtr<VValueBag> customers = Bag();
    customers->SetAttribute("name", "Customers");
    customers->SetAttribute("uuid", static_cast<const VValueSingle&>(fCustomers));
    customers->SetAttribute("id", sLONG(1));
    customers->SetAttribute("hide_in_REST", true);
    for (int i = 0; i < 16; ++i) {
      fFields[i] = NewID();
      VRefPtr<VValueBag> field = FieldBag(fFields[i], i + 1, kinds[i].name, kinds[i].type);
      // Index 9 is the field Code, so its limiting length of 20 reads back as GetAlphaLength;
      // index 10 is Key, and index 3, Long, is the unique field the primary key uses.
      if (i == 9) field->SetAttribute("limiting_length", sLONG(20));
      if (i == 10) field->SetAttribute("store_as_UUID", true);
      if (i == 3) field->SetAttribute("unique", true);
      // Only the first field carries a field_extra bag, so a definition that drops or changes it
      // shows in the comparison.
      if (i == 0) {
        VRefPtr<VValueBag> extra = Bag();
        extra->SetAttribute("visible", false);
        field->AddElement("field_extra", extra.Get());
      }
      customers->AddElement("field", field.Get());
    }
    VRefPtr<VValueBag> tableExtra = Bag();
    tableExtra->SetAttribute("trigger_insert", true);
    customers->AddElement("table_extra", tableExtra.Get());
    VRefPtr<VValueBag> key = Bag();
    // The key names fFields[3], field number 4, which the primary key test later finds.
    key->AddElement("field_ref", FieldRef(fFields[3], "Long", fCustomers, "Customers").Get());
    customers->AddElement("primary_key", key.Get());
    fBag->AddElement("table", customers.Get());

    VRefPtr<VValueBag> lines = Bag();
    lines->SetAttribute("name", "Lines");
    lines->SetAttribute("uuid", static_cast<const VValueSingle&>(fLines));
    lines->SetAttribute("id", sLONG(2));
    lines->AddElement("field", FieldBag(fLineKey, 1, "Master", 16).Get());
    lines->AddElement("field", FieldBag(fLineCustomer, 2, "Customer", 4).Get());
    fBag->AddElement("table", lines.Get());

    // Lines.Customer leads to Customers.Long, with an extra bag; the second relation links
    // Lines.Master to the Customers field Lines, the subtable link.
    fBag->AddElement("relation", Relation(fRelation, fLineCustomer, "Customer", fLines, "Lines", fFields[3], "Long",
                                          fCustomers, "Customers", true).Get());
    fBag->AddElement("relation", Relation(fSubRelation, fLineKey, "Master", fLines, "Lines", fFields[13], "Lines",
                                          fCustomers, "Customers", false).Get());

    // An index over the Code field.
    VRefPtr<VValueBag> index = Bag();
    index->SetAttribute("uuid", static_cast<const VValueSingle&>(fIndex));
    index->SetAttribute("name", "By code");
    index->SetAttribute("kind", sLONG(7));
    index->AddElement("field_ref", FieldRef(fFields[9], "Code", fCustomers, "Customers").Get());
    fBag->AddElement("index", index.Get());

    VRefPtr<VValueBag> baseExtra = Bag();
    baseExtra->SetAttribute("package_name", "Sample");
    fBag->AddElement("base_extra", baseExtra.Get());
  }

  // A relation bag whose source and destination are related_field elements told apart by their
  // kind; auto_load_Nto1 is set, and the read-back expects IsAutoLoadNto1 true and IsAutoLoad1toN
  // false. withExtra adds a relation_extra bag.
  static VRefPtr<VValueBag> Relation(const VUUID& id, const VUUID& source, const char* sourceName, const VUUID& sourceTable,
                                     const char* sourceTableName, const VUUID& destination, const char* destinationName,
                                     const VUUID& destinationTable, const char* destinationTableName, bool withExtra) {
    VRefPtr<VValueBag> relation = Bag();
    relation->SetAttribute("uuid", static_cast<const VValueSingle&>(id));
    relation->SetAttribute("name_Nto1", "Link");
    relation->SetAttribute("name_1toN", "Link_return");
    relation->SetAttribute("state", sLONG(1));
    relation->SetAttribute("auto_load_Nto1", true);
    VRefPtr<VValueBag> from = Bag();
    from->SetAttribute("kind", "source");
    from->AddElement("field_ref", FieldRef(source, sourceName, sourceTable, sourceTableName).Get());
    VRefPtr<VValueBag> to = Bag();
    to->SetAttribute("kind", "destination");
    to->AddElement("field_ref", FieldRef(destination, destinationName, destinationTable, destinationTableName).Get());
    relation->AddElement("related_field", from.Get());
    relation->AddElement("related_field", to.Get());
    if (withExtra) {
      VRefPtr<VValueBag> extra = Bag();
      extra->SetAttribute("choice_field", sLONG(10));
      relation->AddElement("relation_extra", extra.Get());
    }
    return relation;
  }

  // What the base gives back: the bag written, with the base's identity.
  VRefPtr<VValueBag> Expected(const VUUID& baseID) const {
    // A clone, so setting the UUID leaves the sample bag as it was for later uses.
    VRefPtr<VValueBag> expected = VRefPtr<VValueBag>::Adopt(fBag->Clone());
    expected->SetAttribute("uuid", static_cast<const VValueSingle&>(baseID));
    return expected;
  }
};

// ---------------------------------------------------------------------------------------------

TEST(QuoteIdentifier, DoublesEveryQuoteInside) {
  // Every quote inside is doubled and the whole is wrapped in quotes: a"b becomes "a""b", and the
  // empty name becomes two quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"t_0A", "\"t_0A\""},
      {"a\"b", "\"a\"\"b\""},
      {"\"", "\"\"\"\""},
      {"\"x\"\"", "\"\"\"x\"\"\"\"\""},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(strata_sqlite::QuoteIdentifier(name), quoted) << name;
}

TEST_F(EngineTest, NewStructureHasResourcesInItsStructureBaseAndReopens) {
  VUUID id = NewID();
  // The UUID is passed in, so the base must carry it both now and after the reopen.
  auto base = Create("app.q7b", nullptr, &id);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->GetUUID(), id);
  EXPECT_EQ(base->CountTables(), 0);
  VString name;
  base->GetName(name);
  // The name is the file's name without its extension.
  EXPECT_EQ(name, VString("app"));
  Close(base);

  base = Open("app.q7b", true);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->GetUUID(), id);
  // The resources table lives in the structure base, not among the base's own tables, which count
  // 0.
  auto structureBase = VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase("test"));
  ASSERT_TRUE(structureBase && structureBase->IsStructureBase());
  auto resources = VRefPtr<CStrataTable>::Adopt(structureBase->FindAndRetainTable("resources"));
  ASSERT_TRUE(resources);
  EXPECT_EQ(resources->GetID(), 1);
  // Type, id, data, little-endian, stamp, options, name, attributes, modification time.
  const sLONG kTypes[] = {4, 4, 18, 1, 4, 4, 14, 14, 8};
  // Nine fields, each checked for its type and for being owned by the same table object.
  ASSERT_EQ(resources->CountFields(), 9);
  for (sLONG n = 1; n <= 9; ++n) {
    auto field = VRefPtr<CStrataField>::Adopt(resources->RetainNthField(n));
    ASSERT_TRUE(field);
    EXPECT_EQ(field->GetType(), kTypes[n - 1]) << n;
    EXPECT_EQ(field->GetOwner(), resources.Get());
  }
  // Its records live in the structure file, as an ordinary data table.
  std::string tables = RunSQLite(Sys("app.q7b"), "SELECT name FROM sqlite_schema WHERE name LIKE 't_%' OR name = 'v_Resources'");
  EXPECT_NE(tables.find("v_Resources"), std::string::npos) << tables;
  structureBase = nullptr;
  Close(base);
}

TEST_F(EngineTest, StructureFromBagReadsBackEqualAfterReopen) {
  SampleStructure sample;
  StrataIntlSettings intl;
  // The read-back definition must carry the locale and the ignores-middle-wildchar flag besides
  // the sample bag and the base's UUID.
  intl.fCollationLocale = "fr";
  intl.fOptions = 0x03;
  VUUID id = NewID();
  auto base = Create("app.q7b", &intl, &id);
  ASSERT_TRUE(base);
  ASSERT_EQ(base->CreateElements(*sample.fBag), VE_OK) << GetLastError();
  VRefPtr<VValueBag> expected = sample.Expected(id);
  expected->SetAttribute("collation_locale", "fr");
  expected->SetAttribute("collator_ignores_middle_wildchar", true);
  // Compared right after creation and again after a read-only reopen, so the definition comes from
  // the file and not from memory.
  auto written = VRefPtr<VValueBag>::Adopt(base->RetainStructureDefinition(true, true, true));
  EXPECT_TRUE(written->Equals(*expected));
  Close(base);

  base = Open("app.q7b", false);
  ASSERT_TRUE(base);
  auto reread = VRefPtr<VValueBag>::Adopt(base->RetainStructureDefinition(true, true, true));
  EXPECT_TRUE(reread->Equals(*expected));
  // The international settings are compared whole after the reopen.
  EXPECT_EQ(base->GetIntlMgr(), intl);

  // Lookups and the objects' answers.
  EXPECT_EQ(base->CountTables(), 2);
  auto customers = VRefPtr<CStrataTable>::Adopt(base->RetainTableByUUID(sample.fCustomers));
  ASSERT_TRUE(customers);
  EXPECT_TRUE(customers->IsHiddenInRest());
  // The lookup ignores case: "CODE" finds field 10, Code.
  EXPECT_EQ(customers->FindFieldNumber("CODE"), 10);
  auto code = VRefPtr<CStrataField>::Adopt(customers->RetainNthField(10));
  EXPECT_EQ(code->GetAlphaLength(), 20);
  auto key = VRefPtr<CStrataField>::Adopt(customers->RetainNthField(11));
  EXPECT_EQ(key->GetTextSubKind(), 13);
  auto pk = VRefPtr<CStrataField>::Adopt(customers->RetainPrimaryKeyField());
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->GetNumber(), 4);
  EXPECT_TRUE(pk->IsUnique());
  auto subtable = VRefPtr<CStrataField>::Adopt(customers->RetainNthField(14));
  auto link = VRefPtr<CStrataRelation>::Adopt(subtable->RetainSubTable());
  ASSERT_TRUE(link);
  auto linkSource = VRefPtr<CStrataField>::Adopt(link->RetainSource());
  EXPECT_EQ(linkSource->GetOwner()->GetID(), 2);
  auto lines = VRefPtr<CStrataTable>::Adopt(base->FindAndRetainTable("Lines"));
  auto customer = VRefPtr<CStrataField>::Adopt(lines->RetainNthField(2));
  auto relation = VRefPtr<CStrataRelation>::Adopt(customer->RetainManyToOneRelation());
  ASSERT_TRUE(relation);
  EXPECT_TRUE(relation->IsAutoLoadNto1());
  EXPECT_FALSE(relation->IsAutoLoad1toN());
  auto destination = VRefPtr<CStrataField>::Adopt(relation->RetainDestination());
  // The relation's destination is the very object the primary key gives, not an equal copy.
  EXPECT_EQ(destination.Get(), pk.Get());
  auto extra = VRefPtr<VValueBag>::Adopt(base->RetainExtraProperties());
  VString package;
  EXPECT_TRUE(extra->GetString("package_name", package));
  EXPECT_EQ(package, VString("Sample"));
  std::vector<sLONG> stamps;
  base->GetTableStamps(stamps);
  // Each of the two tables has a stamp of 1 after creation.
  EXPECT_EQ(stamps, (std::vector<sLONG>{1, 1}));
  Close(base);
}

TEST_F(EngineTest, DataFileIsReadableByTheSQLiteToolAndOpensAgainstItsStructure) {
  SampleStructure sample;
  auto base = Create("app.q7b");
  ASSERT_EQ(base->CreateElements(*sample.fBag), VE_OK);
  VError error = VE_OK;
  ASSERT_TRUE(base->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error));
  auto dataBag = Bag();
  // A stamp stored with the data, to be read back after the reopen.
  dataBag->SetAttribute("resman_stamp", sLONG(7));
  EXPECT_EQ(base->SetDataExtraProperties(dataBag.Get()), VE_OK);
  // A table added while the data is open gets its data table at once.
  auto later = Bag();
  later->SetAttribute("name", "Later");
  later->AddElement("field", FieldBag(NewID(), 1, "Amount", 6).Get());
  CStrataTable* created = nullptr;
  ASSERT_EQ(base->CreateTableFromBag(*later, &created), VE_OK);
  EXPECT_EQ(created->GetID(), 3);
  // CreateTableFromBag hands back a retained table, which is released here.
  created->Release();
  Close(base);

  // The peer: the data under the structure's names, through the views.
  EXPECT_EQ(RunSQLite(Sys("app.q7d"), "SELECT count(*) FROM v_Customers; SELECT count(*) FROM v_Later;"), "0\n0\n");
  std::string columns = RunSQLite(Sys("app.q7d"), "SELECT name FROM pragma_table_info('v_Customers')");
  EXPECT_NE(columns.find("Document"), std::string::npos) << columns;
  // The columns come from the view; Document has one, and the subtable field Lines has none.
  EXPECT_EQ(columns.find("Lines"), std::string::npos) << "a subtable field has no column";

  base = Open("app.q7b", true);
  ASSERT_TRUE(base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
  EXPECT_TRUE(base->IsDataOpen());
  // The data's extra bag is read back from the reopened data file.
  auto reread = VRefPtr<VValueBag>::Adopt(base->RetainDataExtraProperties());
  sLONG stamp = 0;
  EXPECT_TRUE(reread->GetLong("resman_stamp", stamp));
  EXPECT_EQ(stamp, 7);
  Close(base);
}

// An open of data that matches its structure writes nothing (no commit, so no sync of the file);
// a structure changed while the data was closed still brings its views and table rows up to date.
TEST_F(EngineTest, OpeningUnchangedDataLeavesItsFileAsItWas) {
  SampleStructure sample;
  auto base = Create("app.q7b");
  ASSERT_EQ(base->CreateElements(*sample.fBag), VE_OK);
  VError error = VE_OK;
  ASSERT_TRUE(base->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error));
  // The new file's indexes are built in the background; one left unfinished at the close is made at
  // the next open, which is a change.
  for (int i = 0; i < 600 && base->IsBuildingIndexes(); ++i) VTask::Sleep(20);
  ASSERT_FALSE(base->IsBuildingIndexes());
  Close(base);
  // The data file's bytes after a clean close, compared whole after the next open and close.
  const std::string before = Content("app.q7d");
  ASSERT_FALSE(before.empty());

  base = Open("app.q7b", true);
  ASSERT_TRUE(base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
  Close(base);
  EXPECT_TRUE(Content("app.q7d") == before) << "the open rewrote an unchanged data file";

  base = Open("app.q7b", true);
  auto customers = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  ASSERT_TRUE(customers);
  // The rename is made with no data open, so the next data open must bring the data file's view
  // and table row up to date.
  ASSERT_EQ(customers->SetName("Clients"), VE_OK);
  customers = nullptr;
  Close(base);
  base = Open("app.q7b", true);
  ASSERT_TRUE(base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
  Close(base);
  // The views are renamed to v_Clients, and q7_datatable's last_name column reads Clients then
  // Lines by table number.
  EXPECT_EQ(RunSQLite(Sys("app.q7d"), "SELECT name FROM sqlite_schema WHERE type = 'view' ORDER BY name;"
                                      " SELECT last_name FROM q7_datatable ORDER BY last_number;"),
            "v_Clients\nv_Lines\nClients\nLines\n");
}

// A data bag written without waiting for the disk is committed at once without a sync of its own;
// the next flush syncs it even with nothing else to write, and the next write that waits syncs again.
TEST_F(EngineTest, ADataBagWrittenWithoutWaitingIsSyncedByTheNextFlush) {
  // The counter must be the default layer before the file is created; connections opened earlier
  // would not go through it.
  SyncCounter syncs;  // before the file opens: its connections go through it
  auto base = Create("app.q7b");
  auto structureBase = VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase());
  auto stamp = [](sLONG value) {
    auto bag = Bag();
    bag->SetAttribute("resman_stamp", value);
    return bag;
  };
  // Reads the stamp through the manager from the structure file, and -1 when there is no bag or no
  // stamp.
  auto onDisk = [&] {
    VError error = VE_OK;
    auto bag = VRefPtr<VValueBag>::Adopt(fManager->RetainDataFileExtraProperties(File("app.q7b").Get(), nullptr, nullptr, &error));
    sLONG value = 0;
    return bag && bag->GetLong("resman_stamp", value) ? value : -1;
  };
  // A first write and a flush settle everything pending, so the counts below start from a file
  // with nothing left to sync.
  ASSERT_EQ(structureBase->SetDataExtraProperties(stamp(1).Get()), VE_OK);
  fManager->FlushCache(true, false, 206);

  int before = syncs.Count();
  ASSERT_EQ(structureBase->SetDataExtraProperties(stamp(2).Get()), VE_OK);
  EXPECT_EQ(syncs.Count() - before, 1) << "a write that waits for the disk";

  before = syncs.Count();
  // The false argument commits without waiting for the disk: no sync, yet the stamp is already
  // readable from the file.
  ASSERT_EQ(structureBase->SetDataExtraProperties(stamp(3).Get(), false), VE_OK);
  EXPECT_EQ(syncs.Count() - before, 0);
  EXPECT_EQ(onDisk(), 3) << "committed at once";
  before = syncs.Count();
  // The first flush syncs the write left unsynced; a second finds nothing and does no sync.
  fManager->FlushCache(true, false, 206);
  EXPECT_EQ(syncs.Count() - before, 1) << "the flush syncs it";
  before = syncs.Count();
  fManager->FlushCache(true, false, 206);
  EXPECT_EQ(syncs.Count() - before, 0) << "nothing left to sync";

  // After this write that did not wait, the next one that waits still syncs once.
  ASSERT_EQ(structureBase->SetDataExtraProperties(stamp(4).Get(), false), VE_OK);
  before = syncs.Count();
  ASSERT_EQ(structureBase->SetDataExtraProperties(stamp(5).Get()), VE_OK);
  EXPECT_EQ(syncs.Count() - before, 1) << "the file waits for the disk again after a write that did not";
  structureBase = nullptr;
  Close(base);
  // Read after the close, the last stamp written, 5, is in the file.
  EXPECT_EQ(onDisk(), 5);
}

TEST_F(EngineTest, OneBagForTheStructureItsStructureBaseDataAndTheFile) {
  auto base = Create("app.q7b");
  auto bag = Bag();
  // One bag, set on the base and then read three other ways: through the structure base, from the
  // file while open, and from the file after the close.
  bag->SetAttribute("data_file_path", ":Data:app.q7d");
  ASSERT_EQ(base->SetExtraProperties(bag.Get()), VE_OK);
  auto structureBase = VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase());
  auto viaStructureBase = VRefPtr<VValueBag>::Adopt(structureBase->RetainDataExtraProperties());
  EXPECT_TRUE(viaStructureBase->Equals(*bag));
  uLONG8 version = 0;
  VUUID identity;
  VError error = VE_OK;
  // While the base is open the manager still reads the file, giving its engine file version and
  // identity, the base's UUID.
  auto whileOpen = VRefPtr<VValueBag>::Adopt(
      fManager->RetainDataFileExtraProperties(File("app.q7b").Get(), &version, &identity, &error));
  ASSERT_TRUE(whileOpen);
  EXPECT_TRUE(whileOpen->Equals(*bag));
  EXPECT_EQ(identity, base->GetUUID());
  EXPECT_EQ(version, fManager->GetEngineFileVersion());
  VUUID id = base->GetUUID();
  structureBase = nullptr;
  Close(base);
  // After the close the same bag and identity read back, without the version asked for.
  auto closed = VRefPtr<VValueBag>::Adopt(fManager->RetainDataFileExtraProperties(File("app.q7b").Get(), nullptr, &identity, &error));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->Equals(*bag));
  EXPECT_EQ(identity, id);
}

// Every refusal leaves the file as it was, and leaves no file beside it.
TEST_F(EngineTest, RefusedFilesAreLeftUntouched) {
  auto base = Create("app.q7b");
  VError error = VE_OK;
  ASSERT_TRUE(base->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error));
  Close(base);
  base = Create("other.q7b");
  ASSERT_TRUE(base->CreateData(File("other.q7d").Get(), 2, nullptr, 0, &error));
  Close(base);
  // A text file that is no SQLite database at all.
  std::ofstream(Sys("text.q7b")) << "not a structure\n";
  RunSQLite(Sys("foreign.db"), "");
  // A foreign SQLite database with a table of its own, made by the sqlite3 tool.
  std::system(("sqlite3 '" + Sys("foreign.db") + "' 'CREATE TABLE t(x); INSERT INTO t VALUES(1);'").c_str());
  // A damaged structure: its header is intact, its schema page is not.
  std::filesystem::copy_file(Sys("app.q7b"), Sys("damaged.q7b"));
  {
    std::fstream damaged(Sys("damaged.q7b"), std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(100);
    std::string junk(3000, '\x5A');
    damaged.write(junk.data(), std::streamsize(junk.size()));
  }
  // Listed before any refused open, so any leftover file, such as a journal, shows at the end.
  std::vector<std::string> before = Entries();

  struct Case {
    const char* file;
    bool asData;  // opened as the data of app.q7b, else as a structure
    VError expected;
  } cases[] = {
      {"missing.q7b", false, VE_FILE_NOT_FOUND},    {"text.q7b", false, VE_DB_NOT_A_STRUCTURE},
      {"foreign.db", false, VE_DB_NOT_A_STRUCTURE}, {"app.q7d", false, VE_DB_NOT_A_STRUCTURE},
      {"damaged.q7b", false, VE_DB_FILE_DAMAGED},   {"text.q7b", true, VE_DB_DATA_REFUSED},
      {"foreign.db", true, VE_DB_DATA_REFUSED},     {"other.q7d", true, VE_DB_DATA_REFUSED},
      {"other.q7b", true, VE_DB_DATA_REFUSED},
  };
  // The cases with asData try their files as the data of this one open structure.
  auto app = Open("app.q7b", true);
  ASSERT_TRUE(app);
  for (const Case& c : cases) {
    // A missing file has no content to compare, so its check is skipped below.
    std::string content = std::filesystem::exists(Sys(c.file)) ? Content(c.file) : "";
    GetCurrentErrorContext().Clear();
    // The return value, the error passed out and the last error on the stack must all report the
    // refusal.
    bool opened = c.asData ? app->OpenData(File(c.file).Get(), 0x12, 0, &error, true) : bool(Open(c.file, true, &error));
    EXPECT_FALSE(opened) << c.file;
    EXPECT_EQ(error, c.expected) << c.file;
    EXPECT_EQ(GetLastError(), c.expected) << c.file << ": the error is on the stack";
    if (!content.empty()) {
      EXPECT_EQ(Content(c.file), content) << c.file;
    }
  }
  Close(app);
  // No refused open left any file behind in the folder.
  EXPECT_EQ(Entries(), before);
}

TEST_F(EngineTest, LockedFileOpensReadOnlyAndBusyFileIsRefused) {
  auto base = Create("app.q7b");
  VError error = VE_OK;
  // A second engine (here a second opening) never shares a writable file.
  EXPECT_FALSE(Open("app.q7b", true, &error));
  EXPECT_EQ(error, VE_DB_FILE_BUSY);
  EXPECT_FALSE(Open("app.q7b", false, &error));
  EXPECT_EQ(error, VE_DB_FILE_BUSY);
  Close(base);

  // A file without write bits is locked, even for a user the system would let write it.
  ASSERT_EQ(chmod(Sys("app.q7b").c_str(), 0444), 0);
  std::string content = Content("app.q7b");
  EXPECT_FALSE(Open("app.q7b", true, &error));
  EXPECT_EQ(error, VE_DB_FILE_NOT_WRITABLE);
  // A read-only open works, and each write through it is refused with the same error; the file's
  // bytes end unchanged.
  base = Open("app.q7b", false, &error);
  ASSERT_TRUE(base) << error;
  EXPECT_FALSE(base->IsWritable());
  auto table = Bag();
  table->SetAttribute("name", "T");
  EXPECT_EQ(base->CreateTableFromBag(*table, nullptr), VE_DB_FILE_NOT_WRITABLE);
  EXPECT_EQ(base->SetExtraProperties(table.Get()), VE_DB_FILE_NOT_WRITABLE);
  Close(base);
  EXPECT_EQ(Content("app.q7b"), content);
}

// The look a caller takes at a data file before it opens the structure for writing: the refusals
// OpenData would give, found without opening or changing either file.
TEST_F(EngineTest, DataFileOfStructureIsCheckedWithoutOpeningIt) {
  auto base = Create("app.q7b");
  VError error = VE_OK;
  ASSERT_TRUE(base->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error));
  Close(base);
  base = Create("other.q7b");
  ASSERT_TRUE(base->CreateData(File("other.q7d").Get(), 2, nullptr, 0, &error));
  Close(base);
  std::ofstream(Sys("text.q7d")) << "not a data file\n";
  std::vector<std::string> before = Entries();
  // Both files' bytes and the folder list are kept to show that the checks change nothing.
  std::string structure = Content("app.q7b"), data = Content("app.q7d");

  struct Case {
    const char* structure;
    const char* data;
    bool writable;
    VError expected;
  } cases[] = {
      {"app.q7b", "app.q7d", true, VE_OK},
      {"app.q7b", "other.q7d", false, VE_DB_DATA_REFUSED},
      {"app.q7b", "text.q7d", false, VE_DB_DATA_REFUSED},
      {"app.q7b", "missing.q7d", false, VE_FILE_NOT_FOUND},
      {"app.q7d", "app.q7d", false, VE_DB_NOT_A_STRUCTURE},
      {"text.q7d", "app.q7d", false, VE_DB_NOT_A_STRUCTURE},
  };
  for (const Case& c : cases) {
    GetCurrentErrorContext().Clear();
    // The check returns the error and leaves it on the stack, as OpenData would.
    EXPECT_EQ(fManager->CheckDataFileOfStructure(File(c.structure).Get(), File(c.data).Get(), c.writable), c.expected)
        << c.structure << " " << c.data;
    EXPECT_EQ(GetLastError(), c.expected) << c.structure << " " << c.data << ": the error is on the stack";
  }

  // Another program's lock on the data file: an exclusive one refuses readers and writers, a shared
  // one only writers. The look takes no lock of its own that outlives it.
  int other = open(Sys("app.q7d").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(fManager->CheckDataFileOfStructure(File("app.q7b").Get(), File("app.q7d").Get(), false), VE_DB_FILE_BUSY);
  // Converting the lock to shared still refuses a writable check, while a read-only check passes.
  ASSERT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(fManager->CheckDataFileOfStructure(File("app.q7b").Get(), File("app.q7d").Get(), true), VE_DB_FILE_BUSY);
  EXPECT_EQ(fManager->CheckDataFileOfStructure(File("app.q7b").Get(), File("app.q7d").Get(), false), VE_OK);
  // Closing the descriptor drops its lock before the contents and the folder list are compared.
  close(other);
  EXPECT_EQ(Content("app.q7b"), structure);
  EXPECT_EQ(Content("app.q7d"), data);
  EXPECT_EQ(Entries(), before);

  // Files this process has open: the structure is read through its connection, and a data file an
  // engine holds writable is busy.
  base = Open("app.q7b", true);
  ASSERT_TRUE(base);
  ASSERT_TRUE(base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
  // While the engine holds app.q7d open for writing, another structure's data is refused as not
  // this structure's, and app.q7d itself is busy.
  EXPECT_EQ(fManager->CheckDataFileOfStructure(File("app.q7b").Get(), File("other.q7d").Get(), false), VE_DB_DATA_REFUSED);
  EXPECT_EQ(fManager->CheckDataFileOfStructure(File("app.q7b").Get(), File("app.q7d").Get(), false), VE_DB_FILE_BUSY);
  Close(base);
  GetCurrentErrorContext().Clear();
  // After the close a writable check passes, and the open that follows shows that the check left
  // no lock of its own.
  EXPECT_EQ(fManager->CheckDataFileOfStructure(File("app.q7b").Get(), File("app.q7d").Get(), true), VE_OK);
  base = Open("app.q7b", true);
  ASSERT_TRUE(base);
  EXPECT_TRUE(base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << "the look left no lock behind: " << error;
  Close(base);
}

TEST_F(EngineTest, CreationNeverReplacesAFile) {
  // Any file at the path, even one that is not a structure, is refused and keeps its bytes.
  std::ofstream(Sys("app.q7b")) << "keep me";
  VError error = VE_OK;
  EXPECT_FALSE(fManager->CreateBase(File("app.q7b").Get(), 2, nullptr, &error));
  EXPECT_EQ(error, VE_FILE_ALREADY_EXISTS);
  EXPECT_EQ(Content("app.q7b"), "keep me");

  auto base = Create("new.q7b");
  std::ofstream(Sys("new.q7d")) << "keep me too";
  EXPECT_FALSE(base->CreateData(File("new.q7d").Get(), 2, nullptr, 0, &error));
  EXPECT_EQ(error, VE_FILE_ALREADY_EXISTS);
  // A journal that cannot be started (another file is there) refuses the data file with it: a data
  // file without the journal asked for would look protected when it is not.
  std::ofstream(Sys("j.journal")) << "not a journal";
  EXPECT_FALSE(base->CreateData(File("j.q7d").Get(), 2, File("j.journal").Get(), 0, &error));
  EXPECT_EQ(error, VE_DB_FILE_DAMAGED);
  // Neither the data file nor any change to the journal's text is left after the refusal.
  EXPECT_FALSE(std::filesystem::exists(Sys("j.q7d")));
  EXPECT_EQ(Content("j.journal"), "not a journal");
  EXPECT_EQ(Content("new.q7d"), "keep me too");
  Close(base);
}

// Bad definitions: the error the program maps, and a structure left exactly as it was.
TEST_F(EngineTest, BadDefinitionsAreRefusedWhole) {
  SampleStructure sample;
  auto base = Create("app.q7b");
  ASSERT_EQ(base->CreateElements(*sample.fBag), VE_OK);
  // The stamp and definition from before the refusals, to show at the end that the structure did
  // not change.
  sLONG stamp = base->GetStructureStamp();
  auto definition = VRefPtr<VValueBag>::Adopt(base->RetainStructureDefinition(true, true, true));

  struct Case {
    const char* what;
    // Each edit spoils one thing of a new table "New" or of its single field Amount.
    std::function<void(VValueBag&, VValueBag&)> edit;  // (table, field) of a new table "New"
    VError expected;
  } cases[] = {
      {"unknown table key", [](VValueBag& t, VValueBag&) { t.SetAttribute("colour", "red"); }, VE_DB_BAD_DEFINITION},
      {"unknown element", [](VValueBag& t, VValueBag&) { t.AddElement("gadget", Bag().Get()); }, VE_DB_BAD_DEFINITION},
      {"wrong-typed type", [](VValueBag&, VValueBag& f) { f.SetAttribute("type", "text"); }, VE_DB_BAD_DEFINITION},
      {"wrong-typed flag", [](VValueBag&, VValueBag& f) { f.SetAttribute("unique", sLONG(2)); }, VE_DB_BAD_DEFINITION},
      {"bad uuid", [](VValueBag& t, VValueBag&) { t.SetAttribute("uuid", "not-a-uuid"); }, VE_DB_BAD_DEFINITION},
      {"value kind as type", [](VValueBag&, VValueBag& f) { f.SetAttribute("type", sLONG(11)); }, VE_DB_BAD_FIELD_TYPE},
      {"table name in use", [](VValueBag& t, VValueBag&) { t.SetAttribute("name", "CUSTOMERS"); }, VE_DB_NAME_ALREADY_USED},
      {"invalid name", [](VValueBag& t, VValueBag&) { t.SetAttribute("name", "A[1]"); }, VE_DB_INVALID_NAME},
      {"empty field name", [](VValueBag&, VValueBag& f) { f.SetAttribute("name", ""); }, VE_DB_INVALID_NAME},
      {"table number in use", [](VValueBag& t, VValueBag&) { t.SetAttribute("id", sLONG(2)); }, VE_DB_DUPLICATE_ID},
      {"field uuid in use", [&](VValueBag&, VValueBag& f) {
         f.SetAttribute("uuid", static_cast<const VValueSingle&>(sample.fFields[0]));
       }, VE_DB_DUPLICATE_ID},
  };
  // Each case builds its table from scratch, applies the edit, and adds the field only after it.
  for (const Case& c : cases) {
    auto table = Bag();
    table->SetAttribute("name", "New");
    auto field = FieldBag(NewID(), 1, "Amount", 6);
    c.edit(*table, *field);
    table->AddElement("field", field.Get());
    auto wrapper = Bag();
    wrapper->AddElement("table", table.Get());
    // A relation that would be valid, to show that nothing of the bag is kept.
    wrapper->AddElement("relation", SampleStructure::Relation(NewID(), sample.fFields[4], "Long8", sample.fCustomers,
                                                               "Customers", sample.fLineCustomer, "Customer",
                                                               sample.fLines, "Lines", false).Get());
    GetCurrentErrorContext().Clear();
    // The whole bag and the table alone must both be refused with the same error.
    EXPECT_EQ(base->CreateElements(*wrapper), c.expected) << c.what;
    EXPECT_EQ(GetLastError(), c.expected) << c.what;
    EXPECT_EQ(base->CreateTableFromBag(*table, nullptr), c.expected) << c.what;
  }

  // Relations that cannot be made.
  auto badRelation = [&](const VUUID& source, const VUUID& destination) {
    auto wrapper = Bag();
    wrapper->AddElement("relation", SampleStructure::Relation(NewID(), source, "", sample.fLines, "Lines", destination,
                                                               "", sample.fCustomers, "Customers", false).Get());
    return base->CreateElements(*wrapper);
  };
  // An unknown source field; a source, Lines.Customer, that already starts a relation; and a
  // subtable link from a field that is not Lines' key.
  EXPECT_EQ(badRelation(NewID(), sample.fFields[3]), VE_DB_BAD_RELATION) << "missing field";
  EXPECT_EQ(badRelation(sample.fLineCustomer, sample.fFields[0]), VE_DB_BAD_RELATION) << "field starts two relations";
  EXPECT_EQ(badRelation(sample.fFields[0], sample.fFields[13]), VE_DB_BAD_RELATION) << "subtable link from a non-key";

  // Stamp, table count and definition are as before the refusals.
  EXPECT_EQ(base->GetStructureStamp(), stamp);
  EXPECT_EQ(base->CountTables(), 2);
  auto after = VRefPtr<VValueBag>::Adopt(base->RetainStructureDefinition(true, true, true));
  EXPECT_TRUE(after->Equals(*definition));
  Close(base);
}

TEST_F(EngineTest, NameRule) {
  auto base = Create("app.q7b");
  auto table = Bag();
  table->SetAttribute("name", "Invoices");
  table->AddElement("field", FieldBag(NewID(), 1, "Total", 6).Get());
  CStrataTable* created = nullptr;
  ASSERT_EQ(base->CreateTableFromBag(*table, &created), VE_OK);
  VRefPtr<CStrataTable> invoices = VRefPtr<CStrataTable>::Adopt(created);
  // Names checked for kind 1 with no table, and for kind 2 against the Invoices table.
  struct {
    const char* name;
    sLONG kind;
    CStrataTable* table;
    VError expected;
  } cases[] = {
      {"Customers", 1, nullptr, VE_OK},
      {"invoices", 1, nullptr, VE_DB_NAME_ALREADY_USED},
      {"Invoices", 1, invoices.Get(), VE_OK},  // its own name, when renaming it
      {"", 1, nullptr, VE_DB_INVALID_NAME},
      {" Lead", 1, nullptr, VE_DB_INVALID_NAME},
      {"Tab\tle", 1, nullptr, VE_DB_INVALID_NAME},
      {"[Table]", 1, nullptr, VE_DB_INVALID_NAME},
      {"A name of exactly thirty-one ch", 1, nullptr, VE_OK},
      {"A name of exactly thirty-two cha", 1, nullptr, VE_DB_INVALID_NAME},
      {"TOTAL", 2, invoices.Get(), VE_DB_NAME_ALREADY_USED},
      {"Tax", 2, invoices.Get(), VE_OK},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fManager->IsValidName(c.name, c.kind, base.Get(), c.table), c.expected) << c.name;
  // Lengths count characters: 31 outside the Basic Multilingual Plane (62 UTF-16 units) are a
  // name; a lone surrogate, high or low, is not (two such names would read the same as UTF-8).
  std::u16string emoji;
  // 31 such characters take 62 UTF-16 units and still pass the 31-character limit; 32 are refused.
  for (int i = 0; i < 31; ++i) emoji += u"\U0001F600";
  struct {
    std::u16string name;
    VError expected;
  } texts[] = {{emoji, VE_OK},
               {emoji + u"\U0001F600", VE_DB_INVALID_NAME},
               {u"Lone\xD800", VE_DB_INVALID_NAME},
               {u"Lone\xDC00x", VE_DB_INVALID_NAME},
               {u"\xDC00\xD800", VE_DB_INVALID_NAME}};
  for (const auto& c : texts) {
    EXPECT_EQ(fManager->IsValidName(VString(std::u16string_view(c.name)), 1, base.Get(), nullptr), c.expected)
        << c.name.size();
  }
  auto named = Bag();
  named->SetAttribute("name", VString(std::u16string_view(emoji)));
  named->AddElement("field", FieldBag(NewID(), 1, "Total", 6).Get());
  // The same 31 characters make a table name in a created table, not only in the check.
  ASSERT_EQ(base->CreateTableFromBag(*named, &created), VE_OK) << "31 characters outside the BMP make a table name";
  // The created table is adopted and dropped at once, releasing the reference CreateTableFromBag
  // returned.
  VRefPtr<CStrataTable>::Adopt(created);

  EXPECT_EQ(invoices->SetName("Bills"), VE_OK);
  // After a rename, trashing gives the table the name {TRASH1}, and its stamp then reads 3.
  EXPECT_EQ(invoices->SetNameForTrash(), VE_OK);
  VString trashed;
  invoices->GetName(trashed);
  EXPECT_EQ(trashed, VString("{TRASH1}"));
  EXPECT_EQ(invoices->GetStamp(), 3);
  Close(base);
}

// The explorer's trash: relations removed, then their ends redefined as 64-bit integers.
TEST_F(EngineTest, RedefiningFieldsAfterDeletingTheirRelation) {
  SampleStructure sample;
  auto base = Create("app.q7b");
  ASSERT_EQ(base->CreateElements(*sample.fBag), VE_OK);
  VError error = VE_OK;
  ASSERT_TRUE(base->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error));
  // The data is open, so the field changes below must reach the data file at once.
  auto customers = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  auto subtable = VRefPtr<CStrataField>::Adopt(customers->RetainNthField(14));
  auto link = VRefPtr<CStrataRelation>::Adopt(subtable->RetainSubTable());
  // Once the link is deleted, the subtable field has no subtable.
  ASSERT_EQ(link->Delete(), VE_OK);
  EXPECT_FALSE(VRefPtr<CStrataRelation>::Adopt(subtable->RetainSubTable()));
  sLONG tableStamp = customers->GetStamp();
  // Both ends of the deleted link, the source Lines.Master and the destination Customers.Lines,
  // get the same new type.
  for (auto end : {VRefPtr<CStrataField>::Adopt(link->RetainSource()), VRefPtr<CStrataField>::Adopt(link->RetainDestination())}) {
    auto definition = VRefPtr<VValueBag>::Adopt(end->RetainDefinition());
    definition->SetAttribute("type", sLONG(5));
    EXPECT_EQ(end->SetDefinition(*definition), VE_OK);
    EXPECT_EQ(end->GetType(), 5);
    // Each end's stamp is 2 after its one change, while the table's stamp goes up by one for both
    // changes together.
    EXPECT_EQ(end->GetStamp(), 2);
  }
  EXPECT_EQ(customers->GetStamp(), tableStamp + 1);
  // The former subtable field now has its column in the data.
  std::string columns = RunSQLite(Sys("app.q7d"), "SELECT name FROM pragma_table_info('v_Customers')");
  // Read from the view, Lines now has a column, as its field is no longer a subtable.
  EXPECT_NE(columns.find("Lines"), std::string::npos) << columns;
  // A type whose stored values would not read back is refused.
  auto code = VRefPtr<CStrataField>::Adopt(customers->RetainNthField(10));
  auto definition = VRefPtr<VValueBag>::Adopt(code->RetainDefinition());
  definition->SetAttribute("type", sLONG(4));
  // Code cannot take this type: the change is refused, and the field keeps type 10.
  EXPECT_EQ(code->SetDefinition(*definition), VE_DB_BAD_FIELD_TYPE);
  EXPECT_EQ(code->GetType(), 10);
  Close(base);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The program's side of the manager, and the base's temporary folder.

namespace program_side {

// Answers every call of both interfaces with fixed values: no progress indicator, no main base,
// object syntax on, and every image conversion a success.
struct Bridge : IStrata_ApplicationIntf, IStrata_GraphicsIntf {
  kelp::VProgressIndicator* CreateProgressIndicator() override { return nullptr; }
  CStrataBase* GetMainBase() override { return nullptr; }
  bool WithObjectSyntax() override { return true; }
  VError ConvertImageToPreferredFormat(VValueSingle&, const std::vector<VString>&) override { return VE_OK; }
};

// Calls counted and the last kind seen, read by the test after the engine calls MakeArray.
int gArrayCalls = 0;
OsType gArrayKind = 0;
StrataArrayOfValues* MakeArray(OsType kind, VStream*, VError& outErr) {
  ++gArrayCalls;
  gArrayKind = kind;
  outErr = VE_OK;
  return reinterpret_cast<StrataArrayOfValues*>(&gArrayCalls);  // any object: the engine passes it on
}
// Returns a fixed address, which the test only compares against null.
StrataLanguageExpression* MakeExpression(VStream*, VError& outErr) {
  outErr = VE_OK;
  return reinterpret_cast<StrataLanguageExpression*>(&gArrayKind);
}

}  // namespace program_side

TEST_F(EngineTest, TheProgramsBridgesCreatorsAndProgressObjects) {
  using namespace program_side;
  // The implementation class gives access to the hooks the manager stores, so each setter can be
  // checked against its getter.
  auto* manager = static_cast<strata_sqlite::ManagerImpl*>(fManager.Get());
  EXPECT_EQ(fManager->StartComponent(0), VE_OK);
  Bridge bridge;
  fManager->SetApplicationInterface(&bridge);
  fManager->SetGraphicsInterface(&bridge);
  EXPECT_EQ(manager->ApplicationInterface(), &bridge);
  EXPECT_EQ(manager->GraphicsInterface(), &bridge);
  EXPECT_TRUE(manager->ApplicationInterface()->WithObjectSyntax());

  // Arrays of values by kind; a kind without creator is not understood.
  fManager->RegisterArrayOfValuesCreator(kStrataArrayOfValues_Values, MakeArray);
  VError error = VE_OK;
  // With a creator registered for Values, the manager calls it and passes it the kind.
  EXPECT_NE(manager->CreateArrayOfValues(kStrataArrayOfValues_Values, nullptr, error), nullptr);
  EXPECT_EQ(gArrayKind, kStrataArrayOfValues_Values);
  // Native has no creator: a null result and VE_UNIMPLEMENTED.
  EXPECT_EQ(manager->CreateArrayOfValues(kStrataArrayOfValues_Native, nullptr, error), nullptr);
  EXPECT_EQ(error, VE_UNIMPLEMENTED);
  // Registering null removes the creator, so the call fails and the count of calls stays at 1.
  fManager->RegisterArrayOfValuesCreator(kStrataArrayOfValues_Values, nullptr);
  EXPECT_EQ(manager->CreateArrayOfValues(kStrataArrayOfValues_Values, nullptr, error), nullptr);
  EXPECT_EQ(gArrayCalls, 1);
  // A null language creator is refused, and a real one is then used.
  EXPECT_EQ(fManager->RegisterLanguageExpressionCreator(nullptr), VE_INVALID_PARAMETER);
  EXPECT_EQ(fManager->RegisterLanguageExpressionCreator(MakeExpression), VE_OK);
  EXPECT_NE(manager->CreateLanguageExpression(nullptr, error), nullptr);
  EXPECT_EQ(error, VE_OK);
  GetCurrentErrorContext().Clear();

  // Addresses used only to compare: the three setters fill the slots 0, 1 and 2 that
  // ProgressIndicator reads.
  auto* a = reinterpret_cast<kelp::VProgressIndicator*>(&gArrayCalls);
  auto* c = reinterpret_cast<kelp::VProgressIndicator*>(&gArrayKind);
  fManager->SetProgressIndicatorA(a);
  fManager->SetProgressIndicatorB(nullptr);
  fManager->SetProgressIndicatorC(c);
  EXPECT_EQ(manager->ProgressIndicator(0), a);
  EXPECT_EQ(manager->ProgressIndicator(1), nullptr);
  EXPECT_EQ(manager->ProgressIndicator(2), c);
  // Every hook is cleared, so the manager keeps no pointer to the bridge, which lives on this
  // test's stack.
  fManager->SetProgressIndicatorA(nullptr);
  fManager->SetProgressIndicatorC(nullptr);
  fManager->SetApplicationInterface(nullptr);
  fManager->SetGraphicsInterface(nullptr);
}

TEST_F(EngineTest, TheTemporaryFolderFollowsItsSelector) {
  auto base = Create("app.q7b");
  sLONG selector = -1;
  VString custom;
  base->GetTemporaryFolderSelector(selector, custom);
  // A new base chooses the data folder, with no custom path.
  EXPECT_EQ(selector, kStrataTempFolder_Data);
  EXPECT_TRUE(custom.IsEmpty());
  EXPECT_EQ(base->RetainTemporaryFolder(), nullptr) << "no data open: no data folder";
  VError error = VE_OK;
  std::filesystem::create_directory(Sys("data"));
  // Creates the data file in a data subfolder, so the data folder and the structure's folder
  // differ.
  ASSERT_TRUE(base->CreateData(File("data/app.q7d").Get(), 2, nullptr, 0, &error)) << error;

  auto folder = [&]() {
    VRefPtr<VFolder> in = VRefPtr<VFolder>::Adopt(base->RetainTemporaryFolder());
    return in ? std::string(in->GetPath().GetPath().ToUTF8()) : std::string("none");
  };
  // Folder paths end with a slash: the data folder is data/, and with the structure selector the
  // folder is the test folder itself.
  EXPECT_EQ(folder(), Sys("data/"));
  EXPECT_EQ(base->SetTemporaryFolderSelector(kStrataTempFolder_Structure, VString()), VE_OK);
  EXPECT_EQ(folder(), Sys(""));
  // A custom path that is missing is made, and is returned with a slash added.
  EXPECT_EQ(base->SetTemporaryFolderSelector(kStrataTempFolder_Custom, VString(Sys("scratch/tmp"))), VE_OK);
  EXPECT_EQ(folder(), Sys("scratch/tmp/"));
  EXPECT_TRUE(std::filesystem::is_directory(Sys("scratch/tmp"))) << "made when missing";
  // The system selector gives the platform's temporary folder, while the custom path is kept for a
  // later switch back.
  EXPECT_EQ(base->SetTemporaryFolderSelector(kStrataTempFolder_System, VString()), VE_OK);
  VRefPtr<VFolder> system = VRefPtr<VFolder>::Adopt(VFolder::RetainTemporaryFolder());
  EXPECT_EQ(folder(), std::string(system->GetPath().GetPath().ToUTF8()));
  base->GetTemporaryFolderSelector(selector, custom);
  EXPECT_EQ(selector, kStrataTempFolder_System);
  EXPECT_EQ(custom, VString(Sys("scratch/tmp/"))) << "the custom path is kept";

  // Refused: an unknown selector, a custom choice without a path or with a relative one.
  EXPECT_EQ(base->SetTemporaryFolderSelector(1, VString()), VE_INVALID_PARAMETER);
  EXPECT_EQ(base->SetTemporaryFolderSelector(kStrataTempFolder_Custom, VString("relative/tmp")), VE_INVALID_PARAMETER);
  base->GetTemporaryFolderSelector(selector, custom);
  EXPECT_EQ(selector, kStrataTempFolder_System);
  GetCurrentErrorContext().Clear();
  Close(base);
}
