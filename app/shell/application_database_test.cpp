// The database object and the application database: names, flags, lists, patches, the teardown order.
#include "app/shell/application_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "app/new_structure.h"
#include "app/shell/startup_parameters.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/user_lock.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

constexpr uint32_t kDBPR = 0x44425052;

// Builds a settings bag that holds a "database" element with a "misc" element inside it. The
// boolean attribute is written only when a key is given, so a null key yields settings whose
// "misc" element is empty. Each retained element is adopted so that the local reference is
// released when the function returns.
VRefPtr<kelp::VValueBag> SettingsWith(const char* key, bool value) {
  auto settings = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  auto database = VRefPtr<kelp::VValueBag>::Adopt(settings->RetainUniqueElement(VString("database"), true));
  auto misc = VRefPtr<kelp::VValueBag>::Adopt(database->RetainUniqueElement(VString("misc"), true));
  if (key) misc->SetAttribute(VString(key), value);
  return settings;
}

// The record is 94 zero bytes, the same size the teardown test expects of the parameters resource.
// Its version is read from bytes 4 to 7. With no settings at all the answer is false, whatever the
// record holds.
TEST(DatabaseObject, DotSyntaxFollowsTheRecordVersionWithoutTheSetting) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  std::vector<uint8_t> record(94, 0);
  database->SetParameterRecord(record);
  EXPECT_FALSE(database->WithDotSyntax());  // no settings
  database->SetSettings(SettingsWith(nullptr, false).Get());
  // With settings present but no "accept_dot_syntax" attribute, the record's version decides.
  // Writing 23 into bytes 4 to 7 gives true, and writing 22 gives false. The memcpy copies the int
  // in host byte order.
  for (auto [version, expected] : {std::pair{23, true}, std::pair{22, false}}) {
    std::memcpy(record.data() + 4, &version, 4);
    database->SetParameterRecord(record);
    EXPECT_EQ(database->WithDotSyntax(), expected) << version;
  }
  // Once "accept_dot_syntax" is set, the answer is true even though the record still holds version
  // 22. An empty record then turns it back to false, so the setting cannot work without a
  // parameters record.
  database->SetSettings(SettingsWith("accept_dot_syntax", true).Get());
  EXPECT_TRUE(database->WithDotSyntax());
  database->SetParameterRecord({});
  EXPECT_FALSE(database->WithDotSyntax());  // no parameters record
}

// The four named reasons map to their engine numbers, and any other value, such as 42, passes
// through unchanged. Packed form data is recognised by its first four bytes in either byte order.
// Three bytes are too few, and any other tag is rejected.
TEST(DatabaseObject, FlushReasonsAndFormData) {
  EXPECT_EQ(GetStrataFlushReason(kFlushReason_All), 206);
  EXPECT_EQ(GetStrataFlushReason(kFlushReason_Idle), 201);
  EXPECT_EQ(GetStrataFlushReason(kFlushReason_Request), 203);
  EXPECT_EQ(GetStrataFlushReason(kFlushReason_Quit), 205);
  EXPECT_EQ(GetStrataFlushReason(42), 42);
  EXPECT_TRUE(IsPackedFormData("FORM....", 8));
  EXPECT_TRUE(IsPackedFormData("MROF....", 8));  // written on a machine of the other byte order
  EXPECT_FALSE(IsPackedFormData("FOR", 3));
  EXPECT_FALSE(IsPackedFormData("LIST....", 8));

  // No form loader yet: a form is found and -5 answered; no form at all is -5 as well.
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  CPseudoResContainer* container = database->GetResourceManager()->GetCurFile();
  // Stores an 8-byte form resource with ID 5 whose tag is in the reversed byte order. This makes
  // the first load below find a form, while the second load, for ID 0, finds none.
  ASSERT_EQ(container->AddResData("MROF\0\0\0\0", 8, 0x464F5137, 5, nullptr, nullptr, true), 0);
  // The pointer is preset to a non-null value so that the test can show the failed load writes
  // nullptr into it.
  VFormObjectList* objects = reinterpret_cast<VFormObjectList*>(1);
  EXPECT_EQ(database->LoadFormForRuntime(nullptr, 5, 0, &objects), -5);
  EXPECT_EQ(objects, nullptr);
  EXPECT_EQ(database->LoadFormForRuntime(nullptr, 0, 0, &objects), -5);
}

// Only a ".Q7B" or ".Q7C" suffix with a name before it is removed. "Shop.txt", a name with no
// suffix and an empty name come back as they were. ".Q7B" on its own also stays whole. A database
// with no structure file answers "unknown" as its name.
TEST(DatabaseObject, RemovesOnlyAStructureExtension) {
  struct Case {
    const char* name;
    const char* expected;
  };
  for (const Case& c : {Case{"Shop.Q7B", "Shop"}, Case{"Shop.Q7C", "Shop"}, Case{"Shop.txt", "Shop.txt"},
                        Case{"Shop", "Shop"}, Case{"", ""}, Case{".Q7B", ".Q7B"}}) {
    VString name(c.name);
    VQ7Database::_RemoveStructureExtension(name);
    EXPECT_EQ(name, VString(c.expected)) << c.name;
  }
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  VString name;
  database->GetName(name, false);
  EXPECT_EQ(name, VString("unknown"));
}

// The method list is read from the kDBPR resource with ID 0. With no such resource, initialisation
// still succeeds and every lookup answers 0.
TEST(DatabaseObject, DatabaseMethodList) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  CPseudoResContainer* container = database->GetResourceManager()->GetCurFile();
  // Missing: an empty list, and success.
  EXPECT_TRUE(database->_Init_DatabaseMethods());
  EXPECT_EQ(database->GetDatabaseMethodID(1), 0);
  // Twenty entries and two stray bytes: only whole entries, and only numbers 1 to 16 answer.
  std::vector<int32_t> ids(20);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t(100 + i);
  // This gives 20 four-byte IDs (100 to 119) followed by two 0xEE bytes, 82 bytes in all. The two
  // stray bytes are ignored because they do not make a whole entry.
  std::vector<uint8_t> bytes(ids.size() * 4 + 2, 0xEE);
  std::memcpy(bytes.data(), ids.data(), ids.size() * 4);
  ASSERT_EQ(container->AddResData(bytes.data(), int32_t(bytes.size()), kDBPR, 0, nullptr, nullptr, true), 0);
  EXPECT_TRUE(database->_Init_DatabaseMethods());
  // Numbers 1 to 16 map to entries 0 to 15, so 1 gives 100 and 16 gives 115. Number 0 and number
  // 17 and above answer 0 even though the resource holds 20 entries.
  EXPECT_EQ(database->GetDatabaseMethodID(1), 100);
  EXPECT_EQ(database->GetDatabaseMethodID(16), 115);
  EXPECT_EQ(database->GetDatabaseMethodID(0), 0);
  EXPECT_EQ(database->GetDatabaseMethodID(17), 0);
  EXPECT_FALSE(database->IsDatabaseMethodDefined(17));
  // The reverse lookup gives the one-based number of the entry: 103 is the fourth entry (100 + 3),
  // so it gives 4. An ID that is not in the list gives 0.
  EXPECT_EQ(database->GetDatabaseMethodIndex(103), 4);
  EXPECT_EQ(database->GetDatabaseMethodIndex(999), 0);
  // A short list.
  ASSERT_EQ(container->AddResData(ids.data(), 7, kDBPR, 0, nullptr, nullptr, true), 0);
  EXPECT_TRUE(database->_Init_DatabaseMethods());
  EXPECT_EQ(database->GetDatabaseMethodID(1), 100);
  EXPECT_EQ(database->GetDatabaseMethodID(2), 0);
}

// Two distinct no-op functions, so that the registered patch can be identified by its address.
void PatchA(runtimeq7Link*) {}
void PatchB(runtimeq7Link*) {}

// Registering a name a second time replaces its patch, so PatchB wins. Registering nullptr removes
// the patch. Doing that for a name with no patch is accepted without effect.
TEST(DatabaseObject, ProjectMethodPatches) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  VString name("C_GET_COMMAND_LIST");
  database->RegisterProjectMethodPatch(name, &PatchA);
  database->RegisterProjectMethodPatch(name, &PatchB);
  EXPECT_EQ(database->GetProjectMethodPatch(name), &PatchB);
  database->RegisterProjectMethodPatch(VString("Other"), nullptr);  // none to remove
  database->RegisterProjectMethodPatch(name, nullptr);
  EXPECT_EQ(database->GetProjectMethodPatch(name), nullptr);
  // Not the structure-file opener: no patch.
  EXPECT_TRUE(database->_Init_RegisterProjectMethodPatches());
  EXPECT_EQ(database->GetProjectMethodPatch(VString("$GENERATE STRUCTURE FROM DATA")), nullptr);
}

// A signal can be looked up only after it has been created under that kind. Posting a bag with no
// "kind" attribute delivers nothing. Posting one whose kind matches delivers once, and the handler
// receives this database as the sender, so the counter ends at 1.
TEST(DatabaseObject, SignalMail) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  database->CreateSignalMail(VString("progress_message"));
  VQ7Database::SignalMail* signal = database->GetSignalMail(VString("progress_message"));
  ASSERT_NE(signal, nullptr);
  EXPECT_EQ(database->GetSignalMail(VString("other")), nullptr);
  int received = 0;
  signal->Connect(&received, [&](VQ7Database* from, kelp::VValueBag*) { received += from == database.Get(); });
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  database->PostSignalMail(bag.Get());  // no kind
  bag->SetAttribute(VString("kind"), VString("progress_message"));
  database->PostSignalMail(bag.Get());
  EXPECT_EQ(received, 1);
}

// A folder with a structure file in it; removed with the fixture.
class ApplicationDatabase : public testing::Test {
 protected:
  // Each test gets its own folder, which TearDown removes along with everything the test wrote
  // into it.
  void SetUp() override { fFolder = strata_test::MakeFolder("q7-application-database"); }
  void TearDown() override { strata_test::RemoveFolder(fFolder); }

  // Creates the parent folder and an empty file at the given path inside the fixture folder. The
  // parameters handed to the database therefore name a structure file that exists on disk.
  VRefPtr<VDatabaseStartupParameters> ParametersFor(const std::string& relative) {
    kelp::VFilePath path(VString(fFolder + "/" + relative));
    kelp::VFilePath folder = path;
    folder.ToParent();
    VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(folder))->Create();
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
    file->SetContent("");
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(file.Get());
    return parameters;
  }

  std::string fFolder;
};

// Inside a folder ending in ".q7base", the name is that folder's stem. In any other folder it is
// the file name with its extension. A ".q7base" folder with an empty stem also falls back to the
// file name. For a local database, GetID clears the ID, replacing the "x" it held.
TEST_F(ApplicationDatabase, NameFromThePackageOrTheFile) {
  struct Case {
    const char* file;
    const char* name;
    const char* withoutExtension;
  };
  for (const Case& c : {Case{"Shop.q7base/Shop.Q7B", "Shop", "Shop"}, Case{"plain/Shop.Q7B", "Shop.Q7B", "Shop"},
                        Case{".q7base/X.Q7B", "X.Q7B", "X"}}) {
    auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
        new VQ7Database_application_impl(ParametersFor(c.file).Get(), false, false));
    VString name;
    database->GetName(name, false);
    EXPECT_EQ(name, VString(c.name)) << c.file;
    database->GetName(name, true);
    EXPECT_EQ(name, VString(c.withoutExtension)) << c.file;
    VString id("x");
    database->GetID(id);
    EXPECT_TRUE(id.IsEmpty());
  }
}

TEST_F(ApplicationDatabase, Accessors) {
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      new VQ7Database_application_impl(ParametersFor("Shop.q7base/Shop.Q7B").Get(), false, false));
  EXPECT_EQ(database->GetHostDatabase(), database.Get());
  EXPECT_EQ(database->GetOpenStatus(), 1);
  // Register polling starts at 120. Setting 10 returns 60, so values below 60 are raised to 60,
  // while 90 is kept. The value returned is the one now in force.
  EXPECT_EQ(database->GetRegisterPolling(), 120);
  EXPECT_EQ(database->SetRegisterPolling(10), 60);
  EXPECT_EQ(database->SetRegisterPolling(90), 90);
  EXPECT_FALSE(database->GetClientUUID().IsNull());
  kelp::VTime opened;
  kelp::VDuration since(5);
  // For a database that has not been opened, the opening time is null, and the elapsed duration is
  // reset from 5 to 0.
  database->GetOpeningTime(opened, &since);
  EXPECT_TRUE(opened.IsNull());
  EXPECT_EQ(since.ConvertToMilliseconds(), 0);
  VString published;
  // The publishing name is reported as not set, but the out-parameter is still filled with the
  // database name, "Shop".
  EXPECT_FALSE(database->GetPublishingName(published));
  EXPECT_EQ(published, VString("Shop"));
  EXPECT_TRUE(database->IsObjectVisible(0, 1, 5, nullptr));  // free access
  EXPECT_EQ(database->GetCritHandle(0), nullptr);
  database->SetNamedReference(VString("a"), new kelp::VObject());
  EXPECT_NE(database->GetNamedReference(VString("a")), nullptr);
  database->SetNamedReference(VString("a"), nullptr);
  EXPECT_EQ(database->GetNamedReference(VString("a")), nullptr);
  EXPECT_EQ(database->GetServerVersion(), 0xF0011660u);  // no server: the program's own
  database->SetInfiniteTimeOutForUserInteraction();      // local: nothing to change
  // Process 1 stays busy until every method that made it busy has ended (the start-up methods run
  // while a method run from the design environment keeps it busy).
  EXPECT_FALSE(database->IsProcessOneIsBusy());
  // Busy is counted, not toggled. The count goes to 1, then 2, then back to 1, so the database is
  // still busy. It becomes idle only after the second false brings it to 0.
  database->SetProcessOneIsBusy(true);
  database->SetProcessOneIsBusy(true);
  database->SetProcessOneIsBusy(false);
  EXPECT_TRUE(database->IsProcessOneIsBusy());
  database->SetProcessOneIsBusy(false);
  EXPECT_FALSE(database->IsProcessOneIsBusy());
}

// The settings are handed out only under a lock that holds the database settings.
TEST_F(ApplicationDatabase, SettingsUnderTheSettingsLock) {
  // Settings are refused without a lock, and also with a lock of a different kind, here the method
  // list lock. With the settings lock, the structure settings are the same object GetSettings
  // returns, and the data-file settings are the bag set above.
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      new VQ7Database_application_impl(ParametersFor("Shop.Q7B").Get(), false, false));
  ASSERT_TRUE(database->_Init_Settings());
  ASSERT_TRUE(database->_Init_UserPrefs());
  auto dataSettings = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  database->SetUserDataFileSettings(dataSettings.Get());
  EXPECT_EQ(database->GetStructureSettings(nullptr), nullptr);
  EXPECT_EQ(database->GetUserSettings(nullptr), nullptr);
  EXPECT_EQ(database->GetUserDataFileSettings(nullptr), nullptr);
  VQ7UserLockManager* locks = database->GetUserLockManager();
  auto other = VRefPtr<VQ7UserLock>::Adopt(locks->AcquireDatabaseMethodList(0, nullptr, nullptr));
  ASSERT_TRUE(other);
  EXPECT_EQ(database->GetStructureSettings(other.Get()), nullptr);
  auto settings = VRefPtr<VQ7UserLock>::Adopt(locks->AcquireDatabaseSettings(0, nullptr, nullptr));
  ASSERT_TRUE(settings);
  EXPECT_EQ(database->GetStructureSettings(settings.Get()), database->GetSettings());
  EXPECT_EQ(database->GetUserSettings(settings.Get()), nullptr) << "the default settings allow none";
  EXPECT_EQ(database->GetUserDataFileSettings(settings.Get()), dataSettings.Get());
}

// A null entry in the list is skipped. Each non-null object is released once, when the message
// runs.
TEST(ReleaseObjectsMessage, ReleasesEachObjectOnceWhenItRuns) {
  auto a = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  auto b = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  a->Retain();
  b->Retain();
  auto message = VRefPtr<VMessageReleaseObjects>::Adopt(new VMessageReleaseObjects({a.Get(), nullptr, b.Get()}));
  // The reference count is 2: one reference held by the VRefPtr and one from the explicit Retain.
  // Building the message did not add a reference of its own.
  EXPECT_EQ(a->GetRefCount(), 2);
  // Sending the message to the current task runs it before SendTo returns, so both counts are
  // already back to 1 on the next line.
  EXPECT_EQ(message->SendTo(kelp::VTask::GetCurrent()), kelp::VE_OK);
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(b->GetRefCount(), 1);
  // Running the message a second time releases nothing more, so each object keeps the reference
  // its VRefPtr holds.
  message->Execute();  // runs once only
  EXPECT_EQ(a->GetRefCount(), 1);
}

// A function-local static, so that the capture-less teardown listener below can record steps
// without any capture.
std::vector<std::string>& Steps() {
  static std::vector<std::string> steps;
  return steps;
}

// A local database closes its design resources before its engine base.
TEST_F(ApplicationDatabase, TeardownOrderOfALocalDatabase) {
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  kelp::VError error = kelp::VE_OK;
  auto parameters = ParametersFor("Shop.q7base/Shop.Q7B");
  // The empty file created by the fixture is deleted so that CreateBase can make a new engine base
  // at that path.
  parameters->GetStructureFile()->Delete();
  CStrataBase* base = manager->CreateBase(parameters->GetStructureFile(), 2, nullptr, &error);
  ASSERT_NE(base, nullptr);
  // Three tables, A, B and C, each with a single long field F. These give the table-number and
  // valid-table checks below something to find.
  ASSERT_EQ(base->CreateElements(*structure_test::MakeStructureBag(
                {{"A", {{"F", kStrataField_Long}}}, {"B", {{"F", kStrataField_Long}}}, {"C", {{"F", kStrataField_Long}}}})),
            kelp::VE_OK);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      new VQ7Database_application_impl(parameters.Get(), false, false));
  database->OpenStructure(base);
  base->Release();
  ASSERT_NE(database->OpenResources(base, false), nullptr);
  // Writes the default resources of a new base. The loop then checks that each of them exists with
  // ID 0.
  EXPECT_TRUE(SetNewBasePrefs(database->GetResourceManager()->GetDBResFile()));
  CPseudoResContainer* resources = database->GetResourceManager()->GetDBResFile();
  // 'PRQ7', the users and groups ('PAQ7' 0), 'LIBA', 'VGLO', 'TPQ7', 'LiHe'.
  for (uint32_t type : {0x50525137u, 0x50415137u, 0x4C494241u, 0x56474C4Fu, 0x54505137u, 0x4C694865u})
    EXPECT_TRUE(resources->FindID(type, 0)) << type;
  // The parameters resource has 94 bytes, the record size the dot-syntax test uses.
  EXPECT_EQ(resources->GetResSize(0x50525137u, 0), 94);
  EXPECT_EQ(database->GetCritHandle(0), nullptr);
  EXPECT_NE(database->GetNextTableNo(0), 0);
  EXPECT_TRUE(database->HasAtLeastOneValidTableWithOneField());

  Steps().clear();
  SetApplicationDatabaseTeardownListener([](const char* step) { Steps().push_back(step); });
  // Dropping the last reference tears the database down while the listener is installed. The
  // listener is removed straight afterwards so that later teardowns are not recorded.
  database = nullptr;
  SetApplicationDatabaseTeardownListener(nullptr);
  // Gives a step's position in the recorded list, or the list's size if the step never happened.
  // That is why the asserts first require both key steps to be present before the order
  // comparisons mean anything.
  auto at = [](const char* step) { return std::find(Steps().begin(), Steps().end(), step) - Steps().begin(); };
  ASSERT_LT(at("design resources"), long(Steps().size()));
  ASSERT_LT(at("engine base"), long(Steps().size()));
  // Table proxies go first, then the design resources, then the engine base, and the named
  // references go last.
  EXPECT_LT(at("table proxies"), at("design resources"));
  EXPECT_LT(at("design resources"), at("engine base"));
  EXPECT_LT(at("engine base"), at("named references"));
}

}  // namespace
