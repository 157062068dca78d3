/*
 * Tests VSecurityManager against a fresh VQ7Database whose process layer is swapped for an
 * in-memory fake. SetUp installs the fake process callbacks and a database whose settings ask for
 * the cheapest password hash. It then makes that database the application database. Each test
 * opens the manager through the database and checks defaults, tokens, group membership, logins,
 * stored 'PAQ7' parts, damaged data, schemas and the SQL bridge. Saving is checked in two ways: by
 * reading the parts straight from the resource container, and by building a second manager over
 * the same database with Reopen. TearDown undoes the globals in reverse order, so no test sees
 * another test's fakes.
 */
#include "structure/security_manager.h"

#include <gtest/gtest.h>

#include "testing/support/platform/basalt/shell_test_support.h"

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

#include "structure/q7_database.h"
#include "core/text/datum.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/pseudo_resources.h"
#include "structure/structure.h"
#include "process/component_bridge_sql.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// Resource type under which the manager's parts are stored. These tests read part 0 (the positive
// side's users), part 1 (the negative side) and part 3 (the schema granters).
constexpr uint32_t kPAQ7 = 0x50415137;

// The processes a login reaches, as a test sees them: number -> kind, and the token each one holds.
struct FakeProcesses {
  // Process number to kind. The login test shows which kinds receive a token and which are passed
  // over.
  std::map<int32_t, int32_t> kinds;
  // Filled only by FakeSetToken. The tests read it with operator[], which inserts an empty entry
  // for a number never set, so that number reads as null.
  std::map<int32_t, VRefPtr<VSecurityToken>> tokens;
  // Number taken when a caller passes zero or a negative process number.
  int32_t current = 1;
};
// A global because the link holds plain function pointers with no context. SetUp points it at the
// fixture's member and TearDown clears it.
FakeProcesses* sProcesses = nullptr;

// A number of zero or less means the current process. A number absent from kinds answers false, so
// only listed processes ever hold a token.
bool FakeSetToken(int32_t number, VSecurityToken* token) {
  if (number <= 0) number = sProcesses->current;
  if (!sProcesses->kinds.count(number)) return false;
  sProcesses->tokens[number] = VRefPtr<VSecurityToken>(token);
  return true;
}
// std::map iterates in key order, so the list comes out sorted by process number.
void FakeList(std::vector<std::pair<int32_t, int32_t>>& out) {
  out.assign(sProcesses->kinds.begin(), sProcesses->kinds.end());
}
int32_t FakeCurrent() { return sProcesses->current; }
// Hands back the current process's token with one added reference for the caller, or null when it
// has none. operator[] may add an empty entry for the current process.
VSecurityToken* FakeRetainCurrent() {
  VSecurityToken* token = sProcesses->tokens[sProcesses->current].Get();
  if (token) token->Retain();
  return token;
}

class SecurityManagerTest : public ::testing::Test {
 protected:
  // sProcesses is set before the link is installed, so the callbacks never run against a null
  // pointer.
  void SetUp() override {
    sProcesses = &fProcesses;
    // Static, so the link's address stays valid after SetUp returns.
    static const VSecurityProcessLink link{&FakeSetToken, &FakeList, &FakeCurrent, &FakeRetainCurrent};
    SetSecurityProcessLink(&link);
    fDatabase = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    // Cheap hashes for the tests.
    auto settings = VRefPtr<VValueBag>::Adopt(new VValueBag());
    auto interface = VRefPtr<VValueBag>::Adopt(settings->RetainUniqueElement("interface", true));
    auto user = VRefPtr<VValueBag>::Adopt(interface->RetainUniqueElement("user", true));
    user->SetAttribute("password_hash_cost", kelp::kMinUserHashCost);
    fDatabase->SetSettings(settings.Get());
    // Calls such as ok2pass and the VComponentBridgeSQL functions take no database argument, so
    // these tests depend on this global being set.
    VQ7Database::SetApplicationDatabase(fDatabase.Get());
  }
  // Runs in the reverse order of SetUp: the database goes first, then the link, then the pointer
  // the link's callbacks read.
  void TearDown() override {
    VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    SetSecurityProcessLink(nullptr);
    sProcesses = nullptr;
  }

  // Tests never release this pointer; CloseSecurityManager is how a test ends the database's own
  // manager.
  VSecurityManager* Open() { return fDatabase->OpenSecurityManager(); }
  CPseudoResContainer* Container() { return fDatabase->GetResourceManager()->GetCurFile(); }
  // The stored bag of 'PAQ7' part.
  VRefPtr<VValueBag> Stored(int16_t part) {
    // A missing part leaves handle null, and the caller gets an empty bag, so element counts read
    // 0 instead of the test failing.
    int16_t err = 0;
    char** handle = Container()->GetRes(kPAQ7, part, &err);
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    if (handle) StreamBagFromHandle(*bag, handle);
    return bag;
  }
  // A manager reading what the first one stored, as after reopening.
  VRefPtr<VSecurityManager> Reopen() {
    // Built directly over the database rather than through Open, so it reads what was last stored
    // without touching the database's own manager. BaseOpened is what loads the stored parts.
    auto manager = VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(fDatabase.Get()));
    manager->BaseOpened();
    return manager;
  }

  FakeProcesses fProcesses;
  VRefPtr<VQ7Database> fDatabase;
};

}  // namespace

// On an empty database, the first Open creates users 1 and 2 with their default names and schema
// 1, moves the version to 2 and saves at once. That is why HasChanged is false and parts 0 and 3
// already hold the elements.
TEST_F(SecurityManagerTest, OpeningCreatesDefaultsAndStoresThem) {
  VSecurityManager* manager = Open();
  ASSERT_NE(manager->GetPositiveSide(), nullptr);
  ASSERT_NE(manager->GetNegativeSide(), nullptr);
  VUsersIndex* users = manager->GetPositiveSide()->GetUsers();
  EXPECT_EQ(users->GetByID(1)->GetName(), VSecurityManager::GetDefaultUserName(1));
  EXPECT_EQ(users->GetByID(2)->GetName(), VSecurityManager::GetDefaultUserName(2));
  ASSERT_NE(manager->GetSchemas()->GetByID(1), nullptr);
  EXPECT_EQ(manager->GetSchemas()->GetByID(1)->GetName(), VString("DEFAULT_SCHEMA"));
  // Version 2 reached: the default schema's groups come from the SQL settings' defaults.
  EXPECT_EQ(manager->GetPositiveSide()->GetVersion(), 2);
  VSchemaGranter* schema = manager->GetSchemas()->GetByID(1);
  // Uses 1, 2 and 3 of the default schema read 0, 0 and 1, as the version step set them.
  EXPECT_EQ(schema->GetSchemaGroup(1), 0);
  EXPECT_EQ(schema->GetSchemaGroup(2), 0);
  EXPECT_EQ(schema->GetSchemaGroup(3), 1);
  EXPECT_FALSE(manager->GetPositiveSide()->HasChanged());
  EXPECT_EQ(Stored(0)->GetElementsCount("user"), 2);
  EXPECT_EQ(Stored(3)->GetElementsCount("schema_granter"), 1);
  // Free access, because user 1 has no password yet.
  EXPECT_TRUE(manager->IsFreeAccess());

  // A second version step does nothing.
  schema->SetSchemaGroup(1, 15001);
  // Running the step again leaves the changed group value alone, which shows the step runs only
  // once per version.
  manager->UpdateVersion();
  EXPECT_EQ(schema->GetSchemaGroup(1), 15001);
}

TEST_F(SecurityManagerTest, DefaultNamesAlreadyTakenGetACounter) {
  VString designer = VSecurityManager::GetDefaultUserName(1);
  // Built over the container alone, without a database, so nothing here is read from disk.
  auto manager = VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(Container()));
  // A negative side that already holds the designer's default name and its first variant.
  manager->InitAsDefaults();
  VSecurityProvider* negative = manager->GetNegativeSide();
  negative->GetUsers()->InsertAndRetain(VRefPtr<VUser>::Adopt(new VUser(-11, designer)).Get());
  VString first = designer;
  first.AppendString(VString("_1"));
  negative->GetUsers()->InsertAndRetain(VRefPtr<VUser>::Adopt(new VUser(-12, first)).Get());
  manager->GetPositiveSide()->GetUsers()->RemoveAndRelease(1);
  // InitAsDefaults rebuilds both sides, so the names put on the old negative side are gone and
  // user 1 gets the plain default name.
  manager->InitAsDefaults();  // fresh sides: no clash
  EXPECT_EQ(manager->GetPositiveSide()->GetUsers()->GetByID(1)->GetName(), designer);

  // Clashes only through the other side's users.
  auto stored = VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(fDatabase.Get()));
  stored->BaseOpened();
  stored->GetNegativeSide()->GetUsers()->InsertAndRetain(VRefPtr<VUser>::Adopt(new VUser(-11, designer)).Get());
  stored->GetPositiveSide()->GetUsers()->RemoveAndRelease(1);
  stored->Validate();
  auto again = Reopen();
  VString expected = designer;
  expected.AppendString(VString("_1"));
  EXPECT_EQ(again->GetPositiveSide()->GetUsers()->GetByID(1)->GetName(), expected);
}

TEST_F(SecurityManagerTest, TokensByIdAndByName) {
  VSecurityManager* manager = Open();
  VUsersIndex* users = manager->GetPositiveSide()->GetUsers();
  VUser* ann = users->Create(VString("Ann"));
  ASSERT_NE(ann, nullptr);
  int32_t annID = ann->GetID();
  ASSERT_TRUE(manager->ChangeUserPassword(annID, VString("ann-pw")));

  // While user 1 has no password, any password opens any user.
  auto free = VRefPtr<VSecurityToken>::Adopt(manager->RetainToken(annID, VString("wrong"), false));
  EXPECT_NE(free, nullptr);

  ASSERT_TRUE(manager->ChangeUserPassword(1, VString("designer-pw")));
  EXPECT_FALSE(manager->IsFreeAccess());
  struct Case {
    const char* name;
    const char* password;
    bool digest;
    bool token;
    VSecurityManager::ETokenError error;
  };
  VString stored;
  ann->GetCypheredPassword(stored);
  std::string storedText = stored.ToUTF8();
  // A name matches in any letter case ("ANN"). Ann's stored hash is refused whether it is passed
  // as a digest or as a plain password, so the stored form never works as a credential. An unknown
  // name gives kTokenNoSuchUser, not a bad-password error.
  const Case cases[] = {
      {"Ann", "ann-pw", false, true, VSecurityManager::kTokenOK},
      {"ANN", "ann-pw", false, true, VSecurityManager::kTokenOK},
      {"Ann", "wrong", false, false, VSecurityManager::kTokenBadPassword},
      {"Ann", storedText.c_str(), true, false, VSecurityManager::kTokenBadPassword},
      {"Ann", storedText.c_str(), false, false, VSecurityManager::kTokenBadPassword},
      {"Nobody", "ann-pw", false, false, VSecurityManager::kTokenNoSuchUser},
  };
  for (const Case& c : cases) {
    VSecurityManager::ETokenError error = VSecurityManager::kTokenOK;
    auto token = VRefPtr<VSecurityToken>::Adopt(
        manager->RetainToken(VString(c.name), VString(c.password), c.digest, &error));
    EXPECT_EQ(token != nullptr, c.token) << c.name << " " << c.password;
    EXPECT_EQ(error, c.error) << c.name << " " << c.password;
  }
  auto byID = VRefPtr<VSecurityToken>::Adopt(manager->RetainToken(annID, VString("ann-pw"), false));
  ASSERT_NE(byID, nullptr);
  // Ann's token was cached in free access, and a later login with the right password returns that
  // same object.
  EXPECT_EQ(byID.Get(), free.Get());  // one cached token per user
  EXPECT_EQ(manager->RetainToken(annID, VString("bad"), false), nullptr);
  EXPECT_EQ(manager->RetainToken(999), nullptr);
  // The form with no password does no check. It still answers null for unknown IDs (999), and here
  // it gives user 2 with admin but not designer rights.
  auto unchecked = VRefPtr<VSecurityToken>::Adopt(manager->RetainToken(2));
  ASSERT_NE(unchecked, nullptr);
  EXPECT_TRUE(unchecked->IsAdmin());
  EXPECT_FALSE(unchecked->IsDesigner());
  VString name;
  byID->GetUserName(name);
  EXPECT_EQ(name, VString("Ann"));

  // ChangeUserPassword of an unknown user answers false.
  EXPECT_FALSE(manager->ChangeUserPassword(777, VString("x")));
  VString outName, outDigest;
  // An unknown ID answers false; a known one fills in the name and a stored form that is a user
  // password hash.
  EXPECT_FALSE(manager->GetUserNameAndCypheredPassword(777, outName, outDigest));
  EXPECT_TRUE(manager->GetUserNameAndCypheredPassword(annID, outName, outDigest));
  EXPECT_TRUE(kelp::IsUserPasswordHash(outDigest));
}

TEST_F(SecurityManagerTest, NestedMembershipDesignerAndSettings) {
  VSecurityManager* manager = Open();
  VSecurityProvider* positive = manager->GetPositiveSide();
  VSecurityProvider* negative = manager->GetNegativeSide();
  VUser* ann = positive->GetUsers()->Create(VString("Ann"));
  // Groups A, B and Lonely sit on the positive side and C on the negative side, so membership is
  // followed across both sides.
  VGroup* a = positive->GetGroups()->Create(VString("A"));
  VGroup* b = positive->GetGroups()->Create(VString("B"));
  VGroup* c = negative->GetGroups()->Create(VString("C"));
  VGroup* lonely = positive->GetGroups()->Create(VString("Lonely"));
  // A -> B -> C -> A (a cycle), Ann in C only.
  a->AddMember(b->GetID());
  b->AddMember(c->GetID());
  c->AddMember(a->GetID());
  c->AddMember(ann->GetID());
  manager->Validate();
  // The cycle does not stop the search. Ann is reached from A through B and C, from B through C,
  // and directly from C.
  for (VGroup* g : {a, b, c}) EXPECT_TRUE(manager->IsInGroup(g->GetID(), ann->GetID()));
  EXPECT_FALSE(manager->IsInGroup(lonely->GetID(), ann->GetID()));
  EXPECT_FALSE(manager->IsInGroup(a->GetID(), 2));
  // EVERYONE holds user 2 although no group lists it. NOBODY excludes even user 1 at the manager
  // level, while the designer's token at 247 still passes it.
  EXPECT_TRUE(manager->IsInGroup(VSecurityManager::EVERYONE, 2));
  EXPECT_FALSE(manager->IsInGroup(VSecurityManager::NOBODY, 1));
  EXPECT_FALSE(manager->IsInGroup(99999, ann->GetID()));

  // Group names and numbers, both sides; a user's number or name is no group's.
  VString name("kept");
  // A failed lookup empties name instead of leaving "kept". A user's ID and group 0 are both
  // failures.
  EXPECT_TRUE(manager->GetGroupNameByID(c->GetID(), name));
  EXPECT_EQ(name.ToUTF8(), "C");
  EXPECT_FALSE(manager->GetGroupNameByID(ann->GetID(), name));
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_FALSE(manager->GetGroupNameByID(0, name));
  // Lookup by name ignores case ("b" finds B), finds groups on both sides, never returns a user,
  // and gives 0 for an empty name.
  EXPECT_EQ(manager->FindGroupByName(VString("b")), b->GetID());
  EXPECT_EQ(manager->FindGroupByName(VString("C")), c->GetID());
  EXPECT_EQ(manager->FindGroupByName(VString("Ann")), 0);
  EXPECT_EQ(manager->FindGroupByName(VString("")), 0);

  auto designer = VRefPtr<VSecurityToken>::Adopt(manager->RetainToken(1));
  auto annToken = VRefPtr<VSecurityToken>::Adopt(manager->RetainToken(ann->GetID()));
  // The designer's token passes every group it is asked about, NOBODY and Lonely included. Ann's
  // token passes only groups that reach her.
  EXPECT_TRUE(designer->IsInGroup(VSecurityManager::NOBODY));
  EXPECT_TRUE(designer->IsInGroup(lonely->GetID()));
  EXPECT_FALSE(annToken->IsInGroup(VSecurityManager::NOBODY));
  EXPECT_TRUE(annToken->IsInGroup(b->GetID()));
  EXPECT_TRUE(ok2pass(b->GetID(), annToken.Get()));
  EXPECT_FALSE(ok2pass(lonely->GetID(), annToken.Get()));

  // The token reports a default owner set after it was made, so it reads the user's current data.
  // A user with nothing set reads 0.
  ann->_SetLong("default_owner", b->GetID());
  EXPECT_EQ(annToken->GetDefaultOwner(), b->GetID());
  EXPECT_EQ(designer->GetDefaultOwner(), 0);

  // Changes made elsewhere are only noted by the listener (parts 0, 1 and 3, kind 1).
  for (auto [id, kind] : std::vector<std::pair<int32_t, int16_t>>{{1, 1}, {2, 1}, {3, 2}, {3, 1}})
    VSecurityManager::PAQ7Listener(kPAQ7, id, kind);
  EXPECT_EQ(manager->GetChangedElsewhereBits(), (1u << 1) | (1u << 3));

  // Settings: the design access group, then deleted, reads 0.
  auto settings = VRefPtr<VValueBag>::Adopt(new VValueBag());
  auto interface = VRefPtr<VValueBag>::Adopt(settings->RetainUniqueElement("interface", true));
  auto developer = VRefPtr<VValueBag>::Adopt(interface->RetainUniqueElement("developper", true));
  developer->SetAttribute("design_acces", kelp::sLONG(lonely->GetID()));
  auto user = VRefPtr<VValueBag>::Adopt(interface->RetainUniqueElement("user", true));
  user->SetAttribute("default_user", kelp::sLONG(ann->GetID()));
  fDatabase->SetSettings(settings.Get());
  int32_t lonelyID = lonely->GetID();
  EXPECT_EQ(manager->GetDesignAccessGroup(), lonelyID);
  EXPECT_EQ(manager->GetDefaultUser(), ann->GetID());
  // Removing the group zeroes the design access group. The next check shows the value is dropped
  // when the group goes, not matched against whatever group holds that identifier later.
  positive->RemoveAndRelease(lonelyID);
  EXPECT_EQ(manager->GetDesignAccessGroup(), 0);
  positive->GetGroups()->Create(VString("Reborn"));  // may take the freed identifier
  EXPECT_EQ(manager->GetDesignAccessGroup(), 0);  // forgotten, not found again
}

TEST_F(SecurityManagerTest, LoginReachesProcessesOfTheRightKinds) {
  // Process 1 is the caller. The others cover kinds that should receive the token (-1, 2, -9) and
  // kinds that should not (1, -3).
  fProcesses.kinds = {{1, 4}, {2, 1}, {3, -1}, {4, 2}, {5, -3}, {6, -9}};
  fProcesses.current = 1;
  VSecurityManager* manager = Open();
  VUser* ann = manager->GetPositiveSide()->GetUsers()->Create(VString("Ann"));
  auto token = VRefPtr<VSecurityToken>::Adopt(manager->RetainToken(ann->GetID()));
  // A null token is refused whatever the scheme.
  EXPECT_FALSE(manager->Login(nullptr, 1, true));
  ASSERT_TRUE(manager->Login(token.Get(), 1, false));
  EXPECT_EQ(fProcesses.tokens[1].Get(), token.Get());
  EXPECT_EQ(fProcesses.tokens[3].Get(), token.Get());  // kind -1
  EXPECT_EQ(fProcesses.tokens[4].Get(), token.Get());  // kind 2
  EXPECT_EQ(fProcesses.tokens[6].Get(), token.Get());  // kind -9
  EXPECT_EQ(fProcesses.tokens[2].Get(), nullptr);      // kind 1
  EXPECT_EQ(fProcesses.tokens[5].Get(), nullptr);      // kind -3
  // Login counts a use and marks the side changed, but does not save it.
  EXPECT_EQ(ann->_GetLong("use_count"), 1);
  EXPECT_TRUE(manager->GetPositiveSide()->HasChanged());
  // With no token given, ok2pass checks the current process's token, and group 0 lets it through.
  EXPECT_TRUE(ok2pass(0, nullptr));

  // A process whose token changes sees the new user.
  auto designer = VRefPtr<VSecurityToken>::Adopt(manager->RetainToken(1));
  // Scheme 0 reaches only the calling process, so process 3 keeps Ann's token.
  ASSERT_TRUE(manager->Login(designer.Get(), 0, true));
  EXPECT_EQ(fProcesses.tokens[1].Get(), designer.Get());
  EXPECT_EQ(fProcesses.tokens[3].Get(), token.Get());  // scheme 0: only the caller
  VGroup* group = manager->GetPositiveSide()->GetGroups()->Create(VString("G"));
  // The current process now holds the designer, who passes a group with no members.
  EXPECT_TRUE(ok2pass(group->GetID(), nullptr));  // the designer now
  // Logout clears the caller's entry.
  manager->Logout();
  EXPECT_EQ(fProcesses.tokens[1].Get(), nullptr);
}

TEST_F(SecurityManagerTest, SavedDataHoldsNoClearPasswordOrDigestAndSurvivesReopening) {
  Open();
  // An older database: a clear password and an unsalted digest in the stored positive side.
  VRefPtr<VValueBag> side = Stored(0);
  auto clear = VRefPtr<VValueBag>::Adopt(new VValueBag());
  clear->SetAttribute("id", kelp::sLONG(3));
  clear->SetAttribute("name", "Clear");
  clear->SetAttribute("clear_password", "in the clear");
  side->AddElement("user", clear.Get());
  // The digest of "legacy" as the old writer made it: MD5 of UTF-16LE with the zero unit, in Base64.
  VString digest = ComputeLegacyPasswordDigest(VString("legacy"));
  // Cross-checked against system tools only where both are installed; otherwise this comparison is
  // skipped.
  if (access("/usr/bin/iconv", X_OK) == 0 && access("/usr/bin/openssl", X_OK) == 0) {
    std::string peer = basalt_test::RunShellLine("printf 'legacy\\0' | /usr/bin/iconv -f UTF-8 -t UTF-16LE | "
                               "/usr/bin/openssl dgst -md5 -binary | /usr/bin/base64");
    EXPECT_EQ(digest.ToUTF8(), peer);
  }
  auto old = VRefPtr<VValueBag>::Adopt(new VValueBag());
  old->SetAttribute("id", kelp::sLONG(4));
  old->SetAttribute("name", "Old");
  old->SetAttribute("password", digest);
  side->AddElement("user", old.Get());
  // The edited bag replaces part 0. AddResHandle answers 0 on success.
  char** handle = StreamBagToHandle(*side);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Container()->AddResHandle(handle, kPAQ7, 0, nullptr, false), 0);
  // the container keeps the handle itself
  fDatabase->CloseSecurityManager();

  auto reopened = Reopen();
  // The clear password became a hash at load and was saved without it.
  auto hasText = [](const VValueBag& bag, const char* key, const VString& text) {
    for (const auto& user : *bag.GetElements("user")) {
      VString value;
      if (user->GetString(key, value) && value == text) return true;
    }
    return false;
  };
  VRefPtr<VValueBag> saved = Stored(0);
  ASSERT_NE(saved->GetElements("user"), nullptr);
  // Load turned the clear password into a hash and saved the part again, so no user keeps
  // clear_password.
  for (const auto& user : *saved->GetElements("user")) EXPECT_FALSE(user->AttributeExists("clear_password"));
  // The clear password still opens the user, now checked against its hash.
  auto clearToken = VRefPtr<VSecurityToken>::Adopt(reopened->RetainToken(3, VString("in the clear"), false));
  ASSERT_NE(clearToken, nullptr);

  // The digest opens once with the clear password, then only a hash is stored.
  ASSERT_TRUE(reopened->ChangeUserPassword(1, VString("designer")));
  // The old digest works neither as a digest nor as a password; only the clear password it came
  // from opens the user.
  EXPECT_EQ(reopened->RetainToken(4, VString("wrong"), false), nullptr);
  EXPECT_EQ(reopened->RetainToken(4, digest, true), nullptr);
  auto token = VRefPtr<VSecurityToken>::Adopt(reopened->RetainToken(4, VString("legacy"), false));
  ASSERT_NE(token, nullptr);
  reopened->RetainToken(3)->Release();
  // Login changes the side, and Validate saves it. After that, the unsalted digest is no longer
  // stored, and every non-empty password value is a hash.
  ASSERT_TRUE(reopened->Login(token.Get(), 0, true));
  reopened->Validate();
  saved = Stored(0);
  EXPECT_FALSE(hasText(*saved, "password", digest));
  for (const auto& user : *saved->GetElements("user")) {
    VString stored;
    if (user->GetString("password", stored) && stored.GetLength() > 0) {
      EXPECT_TRUE(kelp::IsUserPasswordHash(stored)) << stored.ToUTF8();
    }
  }
  reopened->BaseClosed();
  // The tokens of a closed manager no longer reach it.
  EXPECT_TRUE(token->IsInGroup(0));
  EXPECT_FALSE(token->IsInGroup(15001));

  auto third = Reopen();
  auto again = VRefPtr<VSecurityToken>::Adopt(third->RetainToken(4, VString("legacy"), false));
  EXPECT_NE(again, nullptr);
  // The single Login at 358 counted one use; RetainToken at 374 adds none, so the count reads 1.
  EXPECT_EQ(third->GetPositiveSide()->GetUsers()->GetByID(4)->_GetLong("use_count"), 1);
  third->BaseClosed();
}

TEST_F(SecurityManagerTest, UnreadableUsersRefuseEveryLoginAndStayAsStored) {
  // A stored negative side and a positive side that cannot be read.
  auto negative = VRefPtr<VValueBag>::Adopt(new VValueBag());
  auto user = VRefPtr<VValueBag>::Adopt(new VValueBag());
  user->SetAttribute("id", kelp::sLONG(-11));
  user->SetAttribute("name", "Kept");
  negative->AddElement("user", user.Get());
  // The empty user_group element goes into the negative side as well.
  negative->AddElement("user_group", VRefPtr<VValueBag>::Adopt(new VValueBag()).Get());
  char** handle = StreamBagToHandle(*negative);
  ASSERT_EQ(Container()->AddResHandle(handle, kPAQ7, 1, nullptr, false), 0);
  // the container keeps the handle itself
  const char garbage[] = "VBAG\x01\x00\x00\x00\xff\xff";
  // sizeof counts the array's terminating zero byte, so that byte is stored too. The comparisons
  // below use the same size.
  ASSERT_EQ(Container()->AddResData(garbage, sizeof garbage, kPAQ7, 0, nullptr, nullptr, false), 0);
  auto storedBytes = [this] {
    int16_t err = 0;
    char** stored = Container()->GetRes(kPAQ7, 0, &err);
    // gethsize gives the handle's length, so the bytes are compared exactly. A missing part reads
    // as an empty string.
    return stored ? std::string(*stored, size_t(gethsize(stored))) : std::string();
  };

  VSecurityManager* manager = Open();
  // Part 0 could not be read, so no default users replace it: user 1 does not exist, there is no
  // free access, and every token request fails.
  EXPECT_TRUE(manager->IsUsersResourceDamaged());
  // No default users stand in for the stored ones, and nobody gets in, whatever the password.
  EXPECT_FALSE(manager->Exists(1));
  EXPECT_FALSE(manager->IsFreeAccess());
  EXPECT_EQ(manager->RetainToken(1, VString(), false), nullptr);
  EXPECT_EQ(manager->RetainToken(1, VString("anything"), false), nullptr);
  EXPECT_EQ(manager->RetainToken(-11, VString(), false), nullptr);
  EXPECT_EQ(manager->RetainToken(1), nullptr);
  VSecurityManager::ETokenError why = VSecurityManager::kTokenOK;
  // Lookup by name says why it failed: the users part is damaged, not that the user is unknown.
  EXPECT_EQ(manager->RetainToken(VSecurityManager::GetDefaultUserName(1), VString(), false, &why), nullptr);
  EXPECT_EQ(why, VSecurityManager::kTokenUsersDamaged);
  // ok2pass with the current process refuses too.
  EXPECT_FALSE(ok2pass(15001, nullptr));
  // What was readable is kept; the damaged bytes stay for the maintenance tools, also at close.
  EXPECT_TRUE(manager->Exists(-11));
  EXPECT_EQ(Stored(1)->GetElementsCount("user"), 1);
  EXPECT_EQ(storedBytes(), std::string(garbage, sizeof garbage));
  fDatabase->CloseSecurityManager();
  // Closing does not write over the unreadable part.
  EXPECT_EQ(storedBytes(), std::string(garbage, sizeof garbage));
}

TEST_F(SecurityManagerTest, SchemaCreationAndGrants) {
  VSecurityManager* manager = Open();
  // Schema ID 0 and an empty name are both refused with error 401. A grant on unknown schema 99
  // gives error 100.
  EXPECT_EQ(manager->SQLSchemaCreate(0, VString("Zero")), kelp::MakeVError(kelp::kCOMPONENT_KELP, 401));
  EXPECT_EQ(manager->SQLSchemaCreate(5, VString("")), kelp::MakeVError(kelp::kCOMPONENT_KELP, 401));
  EXPECT_EQ(manager->SQLSchemaCreate(5, VString("Five")), kelp::VE_OK);
  EXPECT_EQ(manager->SQLSchemaGrant(2, 99, 15001), kelp::MakeVError(kelp::kCOMPONENT_KELP, 100));
  // Gives use 2 of schema 5 to group 15001 and marks the schemas changed until Validate saves
  // them.
  EXPECT_EQ(manager->SQLSchemaGrant(2, 5, 15001), kelp::VE_OK);
  EXPECT_TRUE(manager->GetSchemas()->HasChanged());
  manager->Validate();
  auto reopened = Reopen();
  ASSERT_NE(reopened->GetSchemas()->GetByID(5), nullptr);
  EXPECT_EQ(reopened->GetSchemas()->GetByID(5)->GetSchemaGroup(2), 15001);
  // After reopening, the granted use reads the new group and use 1 keeps the value it got at
  // creation.
  EXPECT_EQ(reopened->GetSchemas()->GetByID(5)->GetSchemaGroup(1), 1);
}

TEST(SecurityDigests, StoredFormsCompareStrictly) {
  VString hash;
  // An empty password gives an empty stored form, not a hash. Two empty forms compare equal; an
  // empty form and a hash compare unequal in either order.
  VSecurityManager::GetPasswordDigest(VString(""), hash);
  EXPECT_EQ(hash.GetLength(), 0);
  VSecurityManager::GetPasswordDigest(VString("pw"), hash);
  EXPECT_TRUE(kelp::IsUserPasswordHash(hash));
  EXPECT_TRUE(VSecurityManager::IsEqualPasswordDigests(hash, hash));
  EXPECT_TRUE(VSecurityManager::IsEqualPasswordDigests(VString(), VString()));
  EXPECT_FALSE(VSecurityManager::IsEqualPasswordDigests(VString(), hash));
  EXPECT_FALSE(VSecurityManager::IsEqualPasswordDigests(hash, VString()));
  // The hexadecimal "flex" form is no longer taken for the digest it spells.
  VString digest = ComputeLegacyPasswordDigest(VString("abc"));
  EXPECT_FALSE(VSecurityManager::IsEqualPasswordDigests(VString("flex(&h00112233445566778899aabbccddeeff)"), digest));
}

TEST_F(SecurityManagerTest, SQLComponentLogins) {
  VSecurityManager* manager = Open();
  // CreateUser answers the new user's ID, which the cases compare against.
  const int32_t ann = manager->CreateUser(VSecurityManager::kPositiveSide, VString("Ann"));
  ASSERT_TRUE(manager->ChangeUserPassword(ann, VString("ann pass")));
  const kelp::VError refused = kelp::MakeVError(kelp::MakeOsType("brdg"), 1105);
  VString stored, name;
  ASSERT_TRUE(manager->GetUserNameAndCypheredPassword(ann, name, stored));
  // The Designer has no password (free access on this machine): a login from elsewhere is checked
  // all the same, unless the settings let such logins in.
  struct Case {
    const char* user;
    VString password;
    bool digest;
    kelp::VError answer;
  } cases[] = {
      {"Ann", VString("ann pass"), false, kelp::VE_OK},
      {"ann", VString("ann pass"), false, kelp::VE_OK},
      {"Ann", VString("wrong"), false, refused},
      {"Ann", stored, true, refused},
      {"Ann", stored, false, refused},
      {"Nobody", VString("ann pass"), false, refused},
      {"", VString(""), false, refused},
  };
  for (const Case& c : cases) {
    int32_t id = -77;
    EXPECT_EQ(VComponentBridgeSQL::Authenticate(VString(c.user), c.password, c.digest, &id), c.answer) << c.user;
    EXPECT_EQ(id, c.answer == kelp::VE_OK ? ann : -77) << c.user;
  }
  // The Designer's password on, the checks stay the same for everybody.
  ASSERT_TRUE(manager->ChangeUserPassword(1, VString("designer pass")));
  int32_t id = 0;
  EXPECT_EQ(VComponentBridgeSQL::Authenticate(VString("Ann"), VString("ann pass"), false, &id), kelp::VE_OK);
  // Once the designer has a password, an empty one is refused, and the right one returns ID 1.
  EXPECT_EQ(VComponentBridgeSQL::Authenticate(VString("Designer"), VString(""), false, &id), refused);
  EXPECT_EQ(VComponentBridgeSQL::Authenticate(VString("Designer"), VString("designer pass"), false, &id), kelp::VE_OK);
  EXPECT_EQ(id, 1);
  // In these tests, broadcasting the SQL server status answers error 1108, and the application
  // does not report itself as a server.
  EXPECT_EQ(VComponentBridgeSQL::BroadcastSQLServerStatus(true), kelp::MakeVError(kelp::MakeOsType("brdg"), 1108));
  EXPECT_FALSE(VComponentBridgeSQL::AppIsRunningAsQ7Server());
}

TEST_F(SecurityManagerTest, SQLComponentSchemas) {
  VSecurityManager* manager = Open();
  const int32_t staff = manager->CreateGroup(VSecurityManager::kPositiveSide, VString("Staff"));
  const int32_t ann = manager->CreateUser(VSecurityManager::kPositiveSide, VString("Ann"));
  ASSERT_TRUE(manager->ChangeUserPassword(1, VString("designer pass")));
  auto brdg = [](int32_t code) { return kelp::MakeVError(kelp::MakeOsType("brdg"), code); };
  // A new schema: everyone reads and writes, nobody has all uses.
  ASSERT_EQ(VComponentBridgeSQL::CreateSchema(VString("Sales"), 7), kelp::VE_OK);
  int32_t read = -1, readWrite = -1, all = -1;
  ASSERT_EQ(manager->SQLSchemaDescribe(7, &read, &readWrite, &all), kelp::VE_OK);
  EXPECT_EQ(read, VSecurityManager::EVERYONE);
  EXPECT_EQ(readWrite, VSecurityManager::EVERYONE);
  EXPECT_EQ(all, VSecurityManager::NOBODY);
  EXPECT_TRUE(VComponentBridgeSQL::AccessIsGranted(ann, {7}, {7}, {}));
  EXPECT_FALSE(VComponentBridgeSQL::AccessIsGranted(ann, {}, {}, {7}));
  // The same name again changes nothing.
  EXPECT_EQ(VComponentBridgeSQL::CreateSchema(VString("Sales"), 8), brdg(1110));
  EXPECT_FALSE(manager->SQLSchemaExists(8));

  // An unknown group gives 1112 and an unknown schema gives 1111. Granting use 3 to Staff does not
  // help Ann until she is a member.
  EXPECT_EQ(VComponentBridgeSQL::GrantPermissionsForSchema(VString("Sales"), 7, 3, VString("No group")), brdg(1112));
  EXPECT_EQ(VComponentBridgeSQL::GrantPermissionsForSchema(VString("Nothing"), 7, 3, VString("Staff")), brdg(1111));
  ASSERT_EQ(VComponentBridgeSQL::GrantPermissionsForSchema(VString("Sales"), 7, 3, VString("Staff")), kelp::VE_OK);
  EXPECT_FALSE(VComponentBridgeSQL::AccessIsGranted(ann, {}, {}, {7}));
  std::vector<int32_t> groups{staff};
  datum none{};
  // Passing a groups list makes Ann a member of Staff, which lets the third list through. Revoking
  // use 3 takes that away again.
  ASSERT_TRUE(manager->SetUserAttributes(ann, VString("Ann"), VString(), nullptr, 0, none, nullptr, &groups));
  EXPECT_TRUE(VComponentBridgeSQL::AccessIsGranted(ann, {}, {}, {7}));
  ASSERT_EQ(VComponentBridgeSQL::RevokePermissionsForSchema(VString("Sales"), 7, 3), kelp::VE_OK);
  EXPECT_FALSE(VComponentBridgeSQL::AccessIsGranted(ann, {}, {}, {7}));

  // Rename and drop both find the schema by its current name, so the old name "Sales" gives 1111
  // after the rename.
  EXPECT_EQ(VComponentBridgeSQL::RenameSchema(VString("Nothing"), 7, VString("Shop")), brdg(1111));
  ASSERT_EQ(VComponentBridgeSQL::RenameSchema(VString("Sales"), 7, VString("Shop")), kelp::VE_OK);
  EXPECT_TRUE(manager->SQLSchemaExists(VString("Shop")));
  EXPECT_EQ(VComponentBridgeSQL::DropSchema(VString("Sales"), 7), brdg(1111));
  ASSERT_EQ(VComponentBridgeSQL::DropSchema(VString("Shop"), 7), kelp::VE_OK);
  EXPECT_FALSE(manager->SQLSchemaExists(7));
  // The changes were saved.
  EXPECT_FALSE(Reopen()->SQLSchemaExists(VString("Shop")));
}
