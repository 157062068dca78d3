/*
 * Exercises the security items and their indexes through their public calls. Each test builds
 * users, groups or schema granters with the small helpers below and inserts them into an index or
 * a provider. It then checks what the index keeps, what its source bag stores and what the lookups
 * return. Table-driven cases carry a label streamed into every expectation, so a failure names its
 * row. Password tests run at the minimum hash cost, and the provider tests end with a byte round
 * trip through a handle and the parsing of a combined users-and-groups handle.
 */
#include "structure/security_items.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/text/datum.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/security_manager.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// Adopt takes the new bag's initial reference, so the returned pointer is its sole owner and no
// extra release is needed.
VRefPtr<VValueBag> Bag() { return VRefPtr<VValueBag>::Adopt(new VValueBag()); }

// Builds the raw bag shape that loading reads: an id attribute always, and a name attribute only
// when name is non-null, so a nameless item can be fed to SetSourceBag.
VRefPtr<VValueBag> ItemBag(int32_t id, const char* name) {
  auto bag = Bag();
  bag->SetAttribute("id", kelp::sLONG(id));
  if (name) bag->SetAttribute("name", name);
  return bag;
}

// Creates any item type constructed from an identifier and a name, adopted the same way as Bag.
template <class T>
VRefPtr<T> Item(int32_t id, const char* name) {
  return VRefPtr<T>::Adopt(new T(id, VString(name)));
}

// A users index whose first identifier fixes its sign: 1 for the positive side and -11 for the
// negative one in these tests.
VRefPtr<VUsersIndex> Users(int32_t first) {
  return VRefPtr<VUsersIndex>::Adopt(new VUsersIndex(first, PAQ7SecurityItem::user));
}

}  // namespace

// Each row checks several effects together: whether InsertAndRetain accepts the item, whether the
// index counts it and flags itself changed, and whether an element lands in the source bag.
// Identifier zero, a sign opposite to the first identifier and an empty name are refused, while -5
// on a -11 index is kept.
TEST(SecurityIndex, InsertionRules) {
  struct Case {
    const char* what;
    int32_t first;
    int32_t id;
    const char* name;
    bool inserted;
  };
  const Case cases[] = {
      {"positive user", 1, 5, "Ann", true},       {"zero on positive", 1, 0, "Ann", false},
      {"negative on positive", 1, -5, "Ann", false}, {"positive on negative", -11, 5, "Ann", false},
      {"negative user", -11, -12, "Ann", true},   {"empty name", 1, 3, "", false},
      {"out of range but signed right", -11, -5, "Low", true},
  };
  for (const Case& c : cases) {
    auto index = Users(c.first);
    auto user = Item<VUser>(c.id, c.name);
    EXPECT_EQ(index->InsertAndRetain(user.Get()), c.inserted) << c.what;
    EXPECT_EQ(index->Count(), c.inserted ? 1 : 0) << c.what;
    EXPECT_EQ(index->HasChanged(), c.inserted) << c.what;
    // A refused first insertion may leave no source bag at all, so a null bag counts as zero
    // stored elements.
    int32_t stored = index->GetSourceBag() ? index->GetSourceBag()->GetElementsCount("user") : 0;
    EXPECT_EQ(stored, c.inserted ? 1 : 0) << c.what;
  }
}

// Élise and elise count as one name, so the second insertion evicts the first by name even though
// their identifiers differ.
TEST(SecurityIndex, NamesAreUniqueWithoutRegardToCaseOrAccents) {
  auto index = Users(1);
  auto first = Item<VUser>(1, "Élise");
  auto second = Item<VUser>(2, "elise");
  ASSERT_TRUE(index->InsertAndRetain(first.Get()));
  ASSERT_TRUE(index->InsertAndRetain(second.Get()));
  // The newest insertion wins; the other leaves the index and the stored array.
  EXPECT_EQ(index->GetByID(1), nullptr);
  // Lookup by name also ignores case: ELISE finds the surviving item.
  EXPECT_EQ(index->GetByName(VString("ELISE")), second.Get());
  EXPECT_EQ(index->GetSourceBag()->GetElementsCount("user"), 1);
  // Same identifier, another item: the old one goes.
  auto third = Item<VUser>(2, "Bob");
  ASSERT_TRUE(index->InsertAndRetain(third.Get()));
  EXPECT_EQ(index->GetByName(VString("elise")), nullptr);
  EXPECT_EQ(index->GetByID(2), third.Get());
  EXPECT_EQ(index->GetSourceBag()->GetElementsCount("user"), 1);
}

// The next column lists what NewID hands out after UpdateIndex, each value inserted before the
// next call, so holes are filled in order before counting past the end. On the negative side the
// search walks downward, -12 and -13 before -15. In the last row, -5 lies on the other side of the
// -11 start and does not count as a taken value.
TEST(SecurityIndex, NewIDAndUpdateIndexOnBothSides) {
  struct Case {
    const char* what;
    int32_t first;
    std::vector<int32_t> ids;
    std::vector<int32_t> next;  // successive NewID after UpdateIndex
  };
  const Case cases[] = {
      {"positive holes", 1, {1, 2, 5}, {3, 4, 6}},
      {"negative holes", -11, {-11, -14}, {-12, -13, -15}},
      {"empty positive", 1, {}, {1}},
      {"empty negative", -11, {}, {-11}},
      {"out of range skipped", -11, {-5, -11, -13}, {-12, -14}},
  };
  for (const Case& c : cases) {
    auto index = Users(c.first);
    for (int32_t id : c.ids) {
      std::string name = "u" + std::to_string(id);
      // A name built from the identifier keeps every name distinct, so no insertion evicts another
      // by name.
      ASSERT_TRUE(index->InsertAndRetain(Item<VUser>(id, name.c_str()).Get())) << c.what;
    }
    index->UpdateIndex();
    for (int32_t expected : c.next) {
      int32_t id = index->NewID();
      EXPECT_EQ(id, expected) << c.what;
      std::string name = "n" + std::to_string(id);
      // Each handed-out identifier is inserted, so the next NewID has to move past it.
      index->InsertAndRetain(Item<VUser>(id, name.c_str()).Get());
    }
  }
  // A groups index starting at kFirstNegativeGroupID hands out -15001 first. Create both draws
  // that identifier and inserts the group, and it returns null for an empty name.
  auto groups = VRefPtr<VGroupsIndex>::Adopt(new VGroupsIndex(kFirstNegativeGroupID, PAQ7SecurityItem::user_group));
  EXPECT_EQ(groups->NewID(), -15001);
  VGroup* made = groups->Create(VString("Sales"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetID(), -15001);
  EXPECT_EQ(groups->Create(VString("")), nullptr);
  // A removal frees its identifier for the next creation.
  groups->Create(VString("Ops"));
  // Ops took the next identifier, so removing the first group leaves -15001 as the lowest free one
  // again.
  groups->RemoveAndRelease(-15001);
  EXPECT_EQ(groups->NewID(), -15001);
}

TEST(SecurityIndex, ListingOrderRenameAndLoading) {
  auto negative = Users(-11);
  // The users are inserted out of order, yet the listing runs from -11 down to -13 by identifier
  // rather than by insertion.
  for (int32_t id : {-13, -11, -12})
    negative->InsertAndRetain(Item<VUser>(id, ("u" + std::to_string(-id)).c_str()).Get());
  std::vector<VSecurityID> list;
  // GetItemsList returns the number of entries it appended to the list.
  EXPECT_EQ(negative->GetItemsList(list), 3);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].fID, -11);
  EXPECT_EQ(list[2].fID, -13);

  auto schemas = VRefPtr<VSchemasIndex>::Adopt(new VSchemasIndex(1, PAQ7SecurityItem::schema_granter));
  schemas->InsertAndRetain(Item<VSchemaGranter>(1, "DEFAULT_SCHEMA").Get());
  schemas->InsertAndRetain(Item<VSchemaGranter>(2, "Other").Get());
  // Rename refuses a name held by another item regardless of case, an empty name and an unknown
  // identifier; only the last call changes anything.
  EXPECT_FALSE(schemas->Rename(1, VString("other")));
  EXPECT_FALSE(schemas->Rename(1, VString("")));
  EXPECT_FALSE(schemas->Rename(9, VString("Free")));
  EXPECT_TRUE(schemas->Rename(1, VString("Main")));
  // After the rename, only the new name resolves and the old one maps to nothing.
  EXPECT_EQ(schemas->GetByName(VString("main"))->GetID(), 1);
  EXPECT_EQ(schemas->GetByName(VString("DEFAULT_SCHEMA")), nullptr);

  // Loading: duplicates by identifier and by name, the later wins; refused items stay stored.
  auto source = Bag();
  // Rows 1 and 3 share identifier 1, and rows 2 and 4 share a name regardless of case. Identifier
  // 0 is invalid and row 4 has no name.
  for (auto [id, name] : std::vector<std::pair<int32_t, const char*>>{
           {1, "Ann"}, {2, "Bob"}, {1, "Ann again"}, {3, "bob"}, {0, "Zero"}, {4, nullptr}})
    source->AddElement("user", ItemBag(id, name).Get());
  auto loaded = Users(1);
  loaded->SetSourceBag(source.Get());
  // A count of two means the later Ann again replaces Ann, bob replaces Bob, and Zero and the
  // nameless row are refused.
  EXPECT_EQ(loaded->Count(), 2);
  EXPECT_EQ(loaded->GetByID(1)->GetName(), VString("Ann again"));
  EXPECT_EQ(loaded->GetByID(3)->GetName(), VString("bob"));
  EXPECT_EQ(source->GetElementsCount("user"), 4);  // 1, 3, and the two refused ones
}

// Builds a group by appending member elements straight into its bag: identifier 3 twice, with
// 15002 between them.
TEST(SecurityItems, GroupMembersWalkLastToFirst) {
  auto group = Item<VGroup>(15001, "G");
  for (int32_t id : {3, 15002, 3}) {
    auto member = Bag();
    member->SetAttribute("id", kelp::sLONG(id));
    group->GetBag()->AddElement("member", member.Get());
  }
  EXPECT_TRUE(group->HasMember(3));
  std::vector<int32_t> groups{99};
  // With a groups vector, a direct hit returns true and leaves the vector untouched.
  EXPECT_TRUE(group->HasMember(3, groups));
  EXPECT_EQ(groups, std::vector<int32_t>{99});
  // A miss replaces the vector's contents with the members that are groups, here 15002, for the
  // caller to search further.
  EXPECT_FALSE(group->HasMember(4, groups));
  EXPECT_EQ(groups, std::vector<int32_t>{15002});
  const VValueBag* firstMember = (*group->GetBag()->GetElements("member"))[0].Get();
  // RemoveMember deletes a single matching element, and the pointer check shows it is the last
  // one, because the walk runs from last to first.
  EXPECT_TRUE(group->RemoveMember(3));
  ASSERT_EQ(group->GetBag()->GetElementsCount("member"), 2);
  EXPECT_EQ((*group->GetBag()->GetElements("member"))[0].Get(), firstMember);  // only the last went
  // AddMember refuses an identifier already present and accepts a new one.
  EXPECT_FALSE(group->AddMember(3));
  EXPECT_TRUE(group->AddMember(-15003));
  std::set<int32_t> members;
  // Three distinct members remain: 3, 15002 and -15003.
  EXPECT_EQ(group->GetMembers(members), 3);
  // A group without an owner attribute reports owner 0.
  EXPECT_EQ(group->GetOwner(), 0);
}

// Kinds 1 and 3 are stored and kind 7 is ignored. GetSchemaGroup returns 1 for a kind never set or
// out of range, and otherwise the stored value, even 0.
TEST(SecurityItems, SchemaKindsAndUserAttributes) {
  auto schema = Item<VSchemaGranter>(1, "S");
  struct Case {
    int32_t kind;
    int32_t expected;
  };
  schema->SetSchemaGroup(1, 15001);
  schema->SetSchemaGroup(3, 0);
  schema->SetSchemaGroup(7, 15009);  // ignored
  for (Case c : {Case{1, 15001}, Case{2, 1}, Case{3, 0}, Case{0, 1}, Case{7, 1}})
    EXPECT_EQ(schema->GetSchemaGroup(c.kind), c.expected) << c.kind;

  auto user = Item<VUser>(3, "Ann");
  // _SetLong and _SetVString return true only when the stored value changes. The string comparison
  // is case-sensitive, so Start to start counts as a change.
  EXPECT_TRUE(user->_SetLong("use_count", 4));
  EXPECT_FALSE(user->_SetLong("use_count", 4));
  // A missing long attribute reads as 0.
  EXPECT_EQ(user->_GetLong("default_owner"), 0);
  EXPECT_TRUE(user->_SetVString("startup_method", VString("Start")));
  EXPECT_FALSE(user->_SetVString("startup_method", VString("Start")));
  EXPECT_TRUE(user->_SetVString("startup_method", VString("start")));
  // A user with no recorded last use yields a zero year.
  datum none;
  user->GetLastUseTime(none);
  EXPECT_EQ(none.year, 0);
  // The day, month and year come back field by field after SetLastUseTime.
  user->SetLastUseTime(datum{29, 2, 2024});
  datum back;
  user->GetLastUseTime(back);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.year, 2024);
  // A copy is deep.
  auto copy = VRefPtr<VUser>::Adopt(new VUser(*user));
  copy->_SetLong("use_count", 9);
  EXPECT_EQ(user->_GetLong("use_count"), 4);
}

// Walks a password through its stored forms: none, a hash from SetPassword, an older digest
// upgraded on first success, malformed values and a clear password.
TEST(SecurityItems, PasswordsAreHashedAndOlderDigestsUpgraded) {
  auto user = Item<VUser>(3, "Ann");
  // Null counts as giving no password at all.
  EXPECT_TRUE(user->IsGoodPassword(nullptr));
  VString empty;
  EXPECT_TRUE(user->IsGoodPassword(&empty));  // no password: only none opens
  VString wrong("x");
  EXPECT_FALSE(user->IsGoodPassword(&wrong));

  // SetPassword stores a value that IsUserPasswordHash recognizes. Afterwards neither a wrong
  // password nor null opens.
  ASSERT_TRUE(user->SetPassword(VString("pässword"), kelp::kMinUserHashCost));
  VString stored;
  ASSERT_TRUE(user->GetCypheredPassword(stored));
  EXPECT_TRUE(kelp::IsUserPasswordHash(stored));
  VString good("pässword");
  EXPECT_TRUE(user->IsGoodPassword(&good));
  EXPECT_FALSE(user->IsGoodPassword(&wrong));
  EXPECT_FALSE(user->IsGoodPassword(nullptr));

  // An older unsalted digest: checked once against the clear password, then replaced.
  user->GetBag()->SetAttribute("password", ComputeLegacyPasswordDigest(VString("old")));
  VString old("old");
  bool upgraded = false;
  // A wrong password leaves upgraded false and the old digest in place. The right one sets the
  // flag and stores a $y$ hash, which later opens without any upgrade.
  EXPECT_FALSE(user->IsGoodPassword(&wrong, &upgraded, kelp::kMinUserHashCost));
  EXPECT_FALSE(upgraded);
  EXPECT_TRUE(user->IsGoodPassword(&old, &upgraded, kelp::kMinUserHashCost));
  EXPECT_TRUE(upgraded);
  ASSERT_TRUE(user->GetCypheredPassword(stored));
  EXPECT_EQ(stored.ToUTF8().substr(0, 3), "$y$");
  EXPECT_TRUE(user->IsGoodPassword(&old));

  // Malformed stored values open nothing.
  for (const char* bad : {"$2b$10$short", "not a hash", "flex(&h00112233445566778899aabbccddeeff)"}) {
    user->GetBag()->SetAttribute("password", bad);
    VString given(bad);
    EXPECT_FALSE(user->IsGoodPassword(&given)) << bad;
    EXPECT_FALSE(user->IsGoodPassword(&old)) << bad;
  }

  // A clear password left by an older writer is hashed and removed.
  auto legacy = VRefPtr<VUser>::Adopt(new VUser(ItemBag(4, "Bob").Get()));
  legacy->GetBag()->SetAttribute("clear_password", "open sesame");
  // HashClearPassword returns true when it converts and removes the attribute. It returns false on
  // the second call, when nothing is left to convert.
  EXPECT_TRUE(legacy->HashClearPassword(kelp::kMinUserHashCost));
  EXPECT_FALSE(legacy->GetBag()->AttributeExists("clear_password"));
  VString sesame("open sesame");
  EXPECT_TRUE(legacy->IsGoodPassword(&sesame));
  EXPECT_FALSE(legacy->HashClearPassword(kelp::kMinUserHashCost));
}

TEST(SecurityItems, StoredHashesReadTheWholePasswordWithinBoundedWork) {
  // Two passwords alike in their first 72 bytes.
  std::string common(72, 'a');
  // Only a hash that reads beyond the shared prefix can tell these two apart.
  VString first((common + "first").c_str()), second((common + "second").c_str());
  auto user = Item<VUser>(3, "Ann");
  ASSERT_TRUE(user->SetPassword(first, kelp::kMinUserHashCost));
  EXPECT_TRUE(user->IsGoodPassword(&first));
  EXPECT_FALSE(user->IsGoodPassword(&second));

  // A bcrypt hash of an older database still opens, once, and is replaced by one of the whole
  // password.
  VString bcrypt;
  // HashGenerate at kMinHashCost yields the older bcrypt form, placed directly in the bag as the
  // stored password.
  ASSERT_EQ(kelp::HashGenerate(first, kelp::kMinHashCost, bcrypt), kelp::VE_OK);
  user->GetBag()->SetAttribute("password", bcrypt);
  bool upgraded = false;
  VString wrong("wrong");
  EXPECT_FALSE(user->IsGoodPassword(&wrong, &upgraded, kelp::kMinUserHashCost));
  EXPECT_FALSE(upgraded);
  EXPECT_TRUE(user->IsGoodPassword(&first, &upgraded, kelp::kMinUserHashCost));
  EXPECT_TRUE(upgraded);
  VString stored;
  ASSERT_TRUE(user->GetCypheredPassword(stored));
  EXPECT_EQ(stored.ToUTF8().substr(0, 3), "$y$");
  EXPECT_FALSE(user->IsGoodPassword(&second));

  // Hashes that ask more work than a login may take are damaged, and never computed: a real bcrypt
  // hash of "pw" at cost 15, the same claiming cost 31, and yescrypt at libxcrypt's largest work.
  const std::string cost15 = "$2b$15$yEP2Sbn9luq1FV8u0K2k1e/s2H0YPpp/HacJhG5nMBiIgXEBReWhy";
  VString pw("pw");
  // Each crafted value is refused both by IsUserPasswordHash and by IsGoodPassword, even with pw.
  for (const std::string& crafted : {cost15, "$2b$31$" + cost15.substr(7),
                                     "$y$jFT$abcdefghijklmnopqrstuv$" + std::string(43, 'A')}) {
    user->GetBag()->SetAttribute("password", VString(std::string_view(crafted)));
    EXPECT_FALSE(kelp::IsUserPasswordHash(VString(std::string_view(crafted)))) << crafted;
    EXPECT_FALSE(user->IsGoodPassword(&pw)) << crafted;
  }

  // The cost a setting asks for is taken only within the bounds.
  for (kelp::sLONG asked : {3, 7, 8, 12, 14, 15, 31}) {
    auto settings = Bag();
    // RetainUniqueElement with true creates the element when absent and returns a retained bag,
    // hence the Adopt.
    auto interface = VRefPtr<VValueBag>::Adopt(settings->RetainUniqueElement("interface", true));
    auto userSettings = VRefPtr<VValueBag>::Adopt(interface->RetainUniqueElement("user", true));
    userSettings->SetAttribute("password_hash_cost", asked);
    bool inside = asked >= kelp::kMinUserHashCost && asked <= kelp::kMaxUserHashCost;
    EXPECT_EQ(GetPasswordHashCost(settings.Get()), inside ? asked : kelp::kDefaultUserHashCost) << asked;
    if (asked > kelp::kMaxUserHashCost) {
      EXPECT_FALSE(user->SetPassword(pw, asked)) << asked;
    }
  }
}

// A provider on side 1 with no database, loaded from a bag holding a single negative user.
TEST(SecurityProvider, SidesLoadFromTheirSourceBags) {
  auto source = Bag();
  source->AddElement("user", ItemBag(-11, "Neg").Get());
  auto side = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 1, source.Get()));
  EXPECT_TRUE(side->HasChanged());  // the missing group array was made
  EXPECT_TRUE(side->Exists(-11));
  EXPECT_FALSE(side->Exists(-15001));
  auto group = Item<VGroup>(-15001, "NegGroup");
  group->AddMember(-11);
  ASSERT_TRUE(side->GetGroups()->InsertAndRetain(group.Get()));
  // Clearing the flag first shows that RemoveFromGroups alone marks the provider changed.
  side->ClearChanged();
  side->RemoveFromGroups(-11);
  EXPECT_FALSE(group->HasMember(-11));
  EXPECT_TRUE(side->HasChanged());
  // RetainUserByName ignores case and returns a retained user, which is adopted here.
  auto found = VRefPtr<VUser>::Adopt(side->RetainUserByName(VString("NEG")));
  ASSERT_NE(found, nullptr);
  // A new provider reports version 0 until SetVersion is called.
  EXPECT_EQ(side->GetVersion(), 0);
  side->SetVersion(2);
  EXPECT_EQ(side->GetVersion(), 2);

  // Stream round trip through a handle.
  char** handle = side->CreateHandleFromSourceBag();
  ASSERT_NE(handle, nullptr);
  auto back = Bag();
  EXPECT_EQ(StreamBagFromHandle(*back, handle), kelp::VE_OK);
  EXPECT_TRUE(back->Equals(*side->GetSourceBag()));
  effhandle(handle);

  // A supplied digest is never a credential.
  ASSERT_TRUE(found->SetPassword(VString("pw"), kelp::kMinUserHashCost));
  VString digest;
  found->GetCypheredPassword(digest);
  // ValidatePassword rejects the stored hash, whether given as a digest or as text, and accepts
  // the clear password. With skipCheck it accepts any text for an existing user but still fails
  // for an unknown one.
  EXPECT_FALSE(side->ValidatePassword(false, -11, digest, true));
  EXPECT_FALSE(side->ValidatePassword(false, -11, digest, false));
  EXPECT_TRUE(side->ValidatePassword(false, -11, VString("pw"), false));
  EXPECT_TRUE(side->ValidatePassword(true, -11, VString("anything"), false));
  EXPECT_FALSE(side->ValidatePassword(true, -12, VString(), false));
}

TEST(SecurityProvider, UGHandles) {
  // A negative provider on side 1 and a positive one on side 0, combined below into one handle.
  auto negative = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 1, Bag().Get()));
  negative->GetUsers()->InsertAndRetain(Item<VUser>(-11, "N").Get());
  auto positive = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 0, Bag().Get()));
  positive->GetUsers()->InsertAndRetain(Item<VUser>(1, "P").Get());

  char** both = CreateUGHandle(*negative, positive.Get());
  ASSERT_NE(both, nullptr);
  VRefPtr<VValueBag> bag;
  // Only the first bag is read; what follows is ignored.
  ASSERT_EQ(ReadUGHandle(*both, size_t(gethsize(both)), bag), EUGHandleContent::kBagStream);
  EXPECT_TRUE(bag->Equals(*negative->GetSourceBag()));
  // Four bytes are too few for any stream and twelve cut it short. Both are refused and clear the
  // output bag.
  EXPECT_EQ(ReadUGHandle(*both, 4, bag), EUGHandleContent::kRefused);
  EXPECT_EQ(bag, nullptr);
  EXPECT_EQ(ReadUGHandle(*both, 12, bag), EUGHandleContent::kRefused);  // a truncated stream
  effhandle(both);
  // This short buffer is classified as the older layout rather than refused.
  const char older[] = {'\xA0', '\xA0', 0, 0, 0, 0};
  EXPECT_EQ(ReadUGHandle(older, sizeof older, bag), EUGHandleContent::kOlderLayout);
}
