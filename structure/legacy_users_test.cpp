// The older users-and-groups blocks: the byte swap in both directions and on malformed blocks, the
// loader's users, groups, names and passwords in both layouts and on both sides, old group numbers,
// the SQL preferences, and a converted structure opened with its users (fixtures made with xxd in
// test_data/: old_users_*_be is the stored order, *_le this machine's, both scrambled; the
// *_plain_be dumps show the stored bytes unscrambled).
#include "structure/legacy_users.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/binary/byte_swap.h"
#include "core/text/datum.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/pseudo_resources.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"
#include "testing/support/core/binary/swap_tables.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::MakeOsType;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPAQ7 = MakeOsType("PAQ7");
// Passwords are hashed at the lowest cost the hash accepts, so the many loads in these tests each
// do the least hashing work.
constexpr kelp::sLONG kCost = kelp::kMinUserHashCost;

// Reads a file from structure/test_data under Q7_SOURCE_DIR, or under ".." when that variable is
// unset or empty. A file that cannot be opened gives an empty vector rather than an error, which
// is why the round-trip test asserts the fixture is not empty.
Bytes Fixture(const char* name) {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  std::ifstream in(std::string(root && *root ? root : "..") + "/structure/test_data/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Copies the bytes into a new legacy handle that the caller frees with effhandle. An empty vector
// gives a zero-size handle with nothing copied.
char** Handle(const Bytes& bytes) {
  char** h = nouvhandle(int64_t(bytes.size()));
  if (h && !bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  return h;
}

// A side over a fresh, empty value bag: resource 0 makes the positive side, 1 the negative.
VRefPtr<VSecurityProvider> Side(int16_t resource) {
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  return VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, resource, bag.Get()));
}

// Loads a native-order block into a new side of the resource (the other side empty).
VRefPtr<VSecurityProvider> Load(const Bytes& native, int16_t resource) {
  auto positive = Side(0), negative = Side(1);
  char** h = Handle(native);
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(VSecurityManager::_LoadProviderOldHandle(resource, h, positive.Get(), negative.Get(), kCost));
  // The loader unscrambles the handle's bytes in place, so the handle is freed at once. The
  // caller's vector was only copied and is left unchanged.
  effhandle(h);
  return resource == 0 ? positive : negative;
}

class LegacyUsers : public swap_test::SwapTablesTest {};

TEST_F(LegacyUsers, SwapGoesBothWaysAndLeavesTheBlockScrambled) {
  for (const char* layout : {"marker", "oldest"}) {
    Bytes stored = Fixture((std::string("old_users_") + layout + "_be.bin").c_str());
    Bytes native = Fixture((std::string("old_users_") + layout + "_le.bin").c_str());
    ASSERT_FALSE(stored.empty());
    ASSERT_EQ(stored.size(), native.size());
    Bytes data = stored;
    // Going to native order unscrambles, swaps the counts and records, then scrambles again. That
    // is why the result compares byte for byte with the scrambled _le fixture.
    SwapPAQ7_60(true, int32_t(data.size()), data.data());
    EXPECT_EQ(errSwap, 0) << layout;
    EXPECT_EQ(data, native) << layout;
    SwapPAQ7_60(false, int32_t(data.size()), data.data());
    EXPECT_EQ(errSwap, 0) << layout;
    EXPECT_EQ(data, stored) << layout;
  }
  // A block that arrives unscrambled (marker in clear) comes out scrambled all the same.
  Bytes clear = Fixture("old_users_marker_be.bin");
  // Exclusive-or undoes itself: scrambling the scrambled fixture again gives its plain bytes,
  // whose first byte is half of the marker 0xA0A0. That value reads the same in either byte order.
  ScrambleOldUsersBlock(clear.data(), int64_t(clear.size()));
  ASSERT_EQ(clear[0], 0xA0);
  // With the marker already in clear the swap skips its unscramble step, yet it still scrambles at
  // the end. The output therefore matches what the scrambled input gives.
  SwapPAQ7_60(true, int32_t(clear.size()), clear.data());
  EXPECT_EQ(clear, Fixture("old_users_marker_le.bin"));
}

TEST_F(LegacyUsers, MalformedBlocksSetTheFlagAndStayInside) {
  Bytes stored = Fixture("old_users_marker_be.bin");
  // The unscrambled block, changed by each case, then scrambled again.
  auto variant = [&](auto change) {
    Bytes plain = stored;
    ScrambleOldUsersBlock(plain.data(), int64_t(plain.size()));
    change(plain);
    ScrambleOldUsersBlock(plain.data(), int64_t(plain.size()));
    return plain;
  };
  // Offset of the first group record: the 6-byte marker header plus four 112-byte passrec records.
  // Within it, bytes +0..+1 and +34..+35 are the two copies of the big-endian member count.
  const size_t group = 6 + 4 * 112;
  struct Case {
    const char* what;
    Bytes block;
    // Whether the loader still yields user 1 from the swapped block. False only when the user
    // count itself is negative, because the users loop then never runs.
    bool usersRead = true;
  } cases[] = {
      {"group counts differ", variant([&](Bytes& b) { b[group + 35] = 3; })},
      {"negative group count", variant([&](Bytes& b) { b[group] = b[group + 34] = 0xFF, b[group + 1] = b[group + 35] = 0xFF; })},
      {"group count past the block", variant([&](Bytes& b) { b[group + 1] = b[group + 35] = 200; })},
      {"bytes left over", variant([&](Bytes& b) { b.push_back(0); b.push_back(0); })},
      {"more groups than the block holds", variant([&](Bytes& b) { b[5] = 3; })},
      {"negative user count", variant([&](Bytes& b) { b[2] = 0xFF; }), false},
  };
  for (const Case& c : cases) {
    Bytes data = c.block;
    SwapPAQ7_60(true, int32_t(data.size()), data.data());
    // Each case is caught: the two counts differ, a count of -1 (0xFFFF in both copies, so they
    // agree), 200 members that cannot fit, two trailing bytes leaving position short of size, a
    // group count of 3 with only two records, or a negative user count.
    EXPECT_EQ(errSwap, 1) << c.what;
    // The loader reads what is whole and stops where the group records stop lining up.
    auto side = Load(data, 0);
    EXPECT_EQ(side->GetUsers()->GetByID(1) != nullptr, c.usersRead) << c.what;
  }
  // Cut at every byte: the flag, and nothing read or written outside (exact-size buffers).
  for (size_t size = 6; size < stored.size(); size += 7) {
    // Sizes 6, 13, 20 and so on up to the full block. Each vector holds exactly size bytes, so any
    // access past the cut would fall outside its allocation.
    Bytes cut(stored.begin(), stored.begin() + long(size));
    SwapPAQ7_60(true, int32_t(size), cut.data());
    EXPECT_EQ(errSwap, 1) << size;
    Load(cut, 1);
  }
  // Under 6 bytes: left alone.
  Bytes tiny = {1, 2, 3, 4, 5};
  // Below the 6-byte header the swap returns right after clearing errSwap, so the flag reads 0 and
  // no byte changes.
  SwapPAQ7_60(true, 5, tiny.data());
  EXPECT_EQ(errSwap, 0);
  EXPECT_EQ(tiny, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(LegacyUsers, MarkerLayoutLoadsUsersAndGroupsOnEitherSide) {
  Bytes native = Fixture("old_users_marker_le.bin");
  auto positive = Load(native, 0);
  VUsersIndex* users = positive->GetUsers();
  // Record 2 is deleted: its number is used up.
  EXPECT_EQ(users->Count(), 3);
  ASSERT_NE(users->GetByID(1), nullptr);
  EXPECT_EQ(users->GetByID(2), nullptr);
  EXPECT_EQ(users->GetByID(1)->GetName(), VString("Anna"));
  // "anna" clashes with "Anna" regardless of letter case, so it gets the first free suffix, #1.
  EXPECT_EQ(users->GetByID(3)->GetName(), VString("anna#1"));  // the same name, letter case aside
  // An empty name becomes "#" followed by its record number (i + 1 = 4).
  EXPECT_EQ(users->GetByID(4)->GetName(), VString("#4"));      // no name
  VUser* anna = users->GetByID(1);
  VString startup;
  anna->_GetVString(PAQ7SecurityItem::startup_method, startup);
  EXPECT_EQ(startup, VString("Welcome"));
  EXPECT_EQ(anna->_GetLong(PAQ7SecurityItem::use_count), 7);
  // The default owner is kept exactly as read from offset 108. Nothing here turns it into a group
  // identifier.
  EXPECT_EQ(anna->_GetLong(PAQ7SecurityItem::default_owner), 2);  // old numbers stay as they are
  datum last;
  anna->GetLastUseTime(last);
  EXPECT_EQ(last.day, 14);
  EXPECT_EQ(last.month, 3);
  EXPECT_EQ(last.year, 1999);
  // Passwords are kept as salted hashes that the old passwords open.
  VString stored;
  // The stored form must be a salted hash. The checks that follow show that the original clear
  // passwords still open it.
  ASSERT_TRUE(anna->GetCypheredPassword(stored));
  EXPECT_TRUE(kelp::IsUserPasswordHash(stored));
  VString secret("secret"), pw4("pw4"), empty;
  EXPECT_TRUE(anna->IsGoodPassword(&secret));
  EXPECT_FALSE(anna->IsGoodPassword(&pw4));
  EXPECT_TRUE(users->GetByID(3)->IsGoodPassword(&empty));
  EXPECT_TRUE(users->GetByID(4)->IsGoodPassword(&pw4));

  VGroupsIndex* groups = positive->GetGroups();
  // Group identifiers are kFirstPositiveGroupID + g: record 0 gets 15001 and record 1 gets 15002.
  ASSERT_EQ(groups->Count(), 2);
  VGroup* staff = groups->GetByID(15001);
  ASSERT_NE(staff, nullptr);
  EXPECT_EQ(staff->GetName(), VString("Staff"));
  std::set<int32_t> members;
  EXPECT_EQ(staff->GetMembers(members), 2);
  EXPECT_EQ(members, (std::set<int32_t>{1, 3}));
  VGroup* unnamed = groups->GetByID(15002);
  ASSERT_NE(unnamed, nullptr);
  // Unnamed groups are renamed with their 1-based record number, g + 1 = 2.
  EXPECT_EQ(unnamed->GetName(), VString("#2"));
  EXPECT_EQ(unnamed->GetOwner(), 1);
  EXPECT_TRUE(unnamed->HasMember(-1));

  // On the negative side users are numbered -11 - i, so -12 is the deleted record's unused number,
  // and groups are numbered -15001 - g.
  auto negative = Load(native, 1);
  EXPECT_NE(negative->GetUsers()->GetByID(-11), nullptr);
  EXPECT_EQ(negative->GetUsers()->GetByID(-12), nullptr);
  EXPECT_NE(negative->GetUsers()->GetByID(-13), nullptr);
  EXPECT_NE(negative->GetUsers()->GetByID(-14), nullptr);
  EXPECT_NE(negative->GetGroups()->GetByID(-15001), nullptr);
  EXPECT_NE(negative->GetGroups()->GetByID(-15002), nullptr);

  // Names are unique against the other side too.
  auto other = Side(0);
  other->GetUsers()->InsertAndRetain(VRefPtr<VUser>::Adopt(new VUser(1, VString("Anna"))).Get());
  auto negative2 = Side(1);
  char** h = Handle(native);
  // Names are checked against both sides. Record 1's "Anna" clashes with the positive side's Anna
  // and becomes Anna#1. Record 3's "anna" then clashes with Anna, tries anna#1, finds the
  // just-inserted Anna#1, and settles on anna#2.
  ASSERT_TRUE(VSecurityManager::_LoadProviderOldHandle(1, h, other.Get(), negative2.Get(), kCost));
  effhandle(h);
  EXPECT_EQ(negative2->GetUsers()->GetByID(-11)->GetName(), VString("Anna#1"));
  EXPECT_EQ(negative2->GetUsers()->GetByID(-13)->GetName(), VString("anna#2"));
  // Only resources 0 and 1 load.
  EXPECT_FALSE(VSecurityManager::_LoadProviderOldHandle(3, nullptr, other.Get(), negative2.Get(), kCost));
}

TEST_F(LegacyUsers, PasswordThatCannotBeHashedLocksTheUser) {
  uint8_t record[kPassrecSize] = {};
  record[4] = 1;
  record[5] = 'Z';
  // A two-character password. Byte 37 exclusive-or key byte 1 gives back 'a'; byte 38 equals key
  // byte 2, so it unscrambles to zero and hashing fails.
  record[36] = 2;  // two characters, the second a zero once unscrambled
  record[37] = 'a' ^ kOldPasswordKey[1];
  record[38] = kOldPasswordKey[2];
  auto user = VRefPtr<VUser>::Adopt(new VUser(1, VString("Z")));
  user->From_old_passrec(record, kCost);
  VString stored, empty, a("a");
  // A stored form still exists, the lock string "!". It matches no password, whether empty, null
  // or "a".
  EXPECT_TRUE(user->GetCypheredPassword(stored));
  EXPECT_FALSE(user->IsGoodPassword(&empty));
  EXPECT_FALSE(user->IsGoodPassword(nullptr));
  EXPECT_FALSE(user->IsGoodPassword(&a));
}

TEST_F(LegacyUsers, OldestLayoutGivesUsersButNoGroups) {
  // In the oldest layout the loader reads no group count at all, so the groups stay empty whatever
  // the block holds after its users.
  auto side = Load(Fixture("old_users_oldest_le.bin"), 0);
  EXPECT_EQ(side->GetGroups()->Count(), 0);
  ASSERT_EQ(side->GetUsers()->Count(), 2);
  VUser* old = side->GetUsers()->GetByID(1);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->GetName(), VString("Old"));
  EXPECT_EQ(side->GetUsers()->GetByID(2)->GetName(), VString("Older"));
  VString abc("abc");
  EXPECT_TRUE(old->IsGoodPassword(&abc));
  // The old55 record is first re-laid as a passrec: use count and date move from 84 to 100, and
  // the owner moves from 92 to 108.
  EXPECT_EQ(old->_GetLong(PAQ7SecurityItem::use_count), 3);
  EXPECT_EQ(old->_GetLong(PAQ7SecurityItem::default_owner), 1);
  datum last;
  old->GetLastUseTime(last);
  EXPECT_EQ(last.year, 1990);
  VString startup;
  old->_GetVString(PAQ7SecurityItem::startup_method, startup);
  EXPECT_EQ(startup, VString("Go"));
}

TEST_F(LegacyUsers, OldUGHandlesReadAsANegativeSide) {
  VRefPtr<VValueBag> bag;
  Bytes stored = Fixture("old_users_marker_be.bin");
  // The stored-order block is recognised as the older layout. Its bag, opened as a negative side,
  // holds the users numbered from -11 and both groups.
  ASSERT_EQ(ReadUGHandle(stored.data(), stored.size(), bag, kCost), EUGHandleContent::kOlderLayout);
  ASSERT_NE(bag, nullptr);
  auto side = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 1, bag.Get()));
  EXPECT_EQ(side->GetUsers()->Count(), 3);
  EXPECT_NE(side->GetUsers()->GetByID(-14), nullptr);
  EXPECT_EQ(side->GetGroups()->Count(), 2);
  EXPECT_EQ(stored, Fixture("old_users_marker_be.bin"));  // the caller's bytes are not touched
}

TEST_F(LegacyUsers, OldGroupNumbers) {
  VMemoryResContainer container(nullptr);
  auto manager = VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(&container));
  manager->InitAsDefaults();
  // Ten positive groups, which the cases below show as 15001 through 15010.
  for (int i = 1; i <= 10; ++i) {
    VString name("G");
    name.AppendLong(i);
    ASSERT_NE(manager->GetPositiveSide()->GetGroups()->Create(name), nullptr);
  }
  const struct {
    int32_t in, out;
    bool converted;
  } cases[] = {{7, 15007, true},   {1, 15001, true},  {10, 15010, true},  {11, -15001, true}, {12, -15002, true},
               {-2, -15002, true}, {-1, -15001, true}, {20000, 20000, false}, {-15001, -15001, false},
               {0, 0, false},      {15000, -29990, true}};
  // Numbers 1..10 add kLastPositiveUserID (15000). Above the count of ten, n - 15000 - value
  // applies: 11 gives 10 - 15000 - 11 = -15001, and 15000 gives -29990. Negatives subtract 15000,
  // so -2 gives -15002. Zero and anything beyond ±15000 are left alone and reported as
  // unconverted.
  for (const auto& c : cases) {
    int32_t value = c.in;
    EXPECT_EQ(manager->_ConvertGroupIDFromIndex(value), c.converted) << c.in;
    EXPECT_EQ(value, c.out) << c.in;
  }
  // Shifts by ±15000 without the count-based mapping, then answers 0 unless the result exists. So
  // 11 gives 15011, which is missing, and -3 gives -15003, also missing.
  EXPECT_EQ(manager->GetCodepassModifpass(2), 15002);
  EXPECT_EQ(manager->GetCodepassModifpass(15003), 15003);
  EXPECT_EQ(manager->GetCodepassModifpass(11), 0);  // no group 15011
  EXPECT_EQ(manager->GetCodepassModifpass(-3), 0);  // no negative groups
  EXPECT_EQ(manager->GetCodepassModifpass(0), 0);
  manager->GetPositiveSide()->RemoveAndRelease(15002);
  // Once group 15002 is removed, the same input 2 finds nothing and gives 0.
  EXPECT_EQ(manager->GetCodepassModifpass(2), 0);
}

TEST_F(LegacyUsers, SqlPreferencesMoveIntoTheSettings) {
  // -99 marks an element or key that was not written.
  auto read = [](VValueBag& settings, const char* group, const char* key) {
    const VValueBag* sql = settings.GetUniqueElement(VString("sql"));
    const VValueBag* element = sql ? sql->GetUniqueElement(VString(group)) : nullptr;
    kelp::sLONG value = -99;
    if (element) element->GetLong(VString(key), value);
    return value;
  };
  VMemoryResContainer old(nullptr), empty(nullptr);
  auto settings = VRefPtr<VValueBag>::Adopt(new VValueBag());
  VMemoryResContainer fresh(nullptr);
  // With no preferences, the defaults are port 19812, address -1, every flag off, and case
  // sensitivity on.
  ASSERT_TRUE(VSecurityManager::ConvertSettings(&empty, settings.Get(), &fresh));
  EXPECT_EQ(read(*settings, "publication", "port_number"), 19812);
  EXPECT_EQ(read(*settings, "publication", "ip_address"), -1);
  EXPECT_EQ(read(*settings, "publication", "launch_at_startup"), 0);
  EXPECT_EQ(read(*settings, "publication", "enable_ssl"), 0);
  EXPECT_EQ(read(*settings, "engine", "auto_commit_transactions"), 0);
  EXPECT_EQ(read(*settings, "engine", "case_sensitive"), 1);
  // The new structure's security data are made and saved.
  for (int32_t part : {0, 1, 3}) EXPECT_TRUE(fresh.FindID(kPAQ7, part)) << part;

  int16_t port = 8080;
  int32_t address = 0x7F000001;
  uint8_t on = 1, off = 0;
  // Written in this machine's order under identifier -1, which is where GetPrefData looks.
  ASSERT_EQ(old.AddResData(&port, 2, MakeOsType("sqpt"), -1, nullptr, nullptr, false), 0);
  ASSERT_EQ(old.AddResData(&address, 4, MakeOsType("sqip"), -1, nullptr, nullptr, false), 0);
  ASSERT_EQ(old.AddResData(&on, 1, MakeOsType("sqon"), -1, nullptr, nullptr, false), 0);
  ASSERT_EQ(old.AddResData(&on, 1, MakeOsType("sqss"), -1, nullptr, nullptr, false), 0);
  ASSERT_EQ(old.AddResData(&on, 1, MakeOsType("sqac"), -1, nullptr, nullptr, false), 0);
  ASSERT_EQ(old.AddResData(&off, 1, MakeOsType("sqcs"), -1, nullptr, nullptr, false), 0);
  VMemoryResContainer fresh2(nullptr);
  // The same settings bag is converted again, and each attribute takes the newer preference's
  // value.
  ASSERT_TRUE(VSecurityManager::ConvertSettings(&old, settings.Get(), &fresh2));
  EXPECT_EQ(read(*settings, "publication", "port_number"), 8080);
  EXPECT_EQ(read(*settings, "publication", "ip_address"), 0x7F000001);
  EXPECT_EQ(read(*settings, "publication", "launch_at_startup"), 1);
  EXPECT_EQ(read(*settings, "publication", "enable_ssl"), 1);
  EXPECT_EQ(read(*settings, "engine", "auto_commit_transactions"), 1);
  EXPECT_EQ(read(*settings, "engine", "case_sensitive"), 0);
}

TEST_F(LegacyUsers, ConvertedStructureOpensWithItsUsers) {
  structure_test::TestDatabase db({{"Things", {{"Number", kStrataField_Long}}}});
  ASSERT_TRUE(db.IsReady());
  CPseudoResContainer* container = db.Resources();
  ASSERT_NE(container, nullptr);

  // Anything but 'PAQ7' 0 and 1, or an empty block, is not converted.
  char** marker = Handle(Fixture("old_users_marker_le.bin"));
  // A wrong type, identifier 3, or an empty handle is refused. Refused calls leave the marker
  // handle untouched, and a conversion works on a copy, so the same handle is converted next.
  EXPECT_FALSE(VSecurityManager::ConvertFromOlders(container, MakeOsType("PRQ7"), 0, marker, false));
  EXPECT_FALSE(VSecurityManager::ConvertFromOlders(container, kPAQ7, 3, marker, false));
  char** none = nouvhandle(0);
  EXPECT_FALSE(VSecurityManager::ConvertFromOlders(container, kPAQ7, 0, none, false));
  effhandle(none);

  ASSERT_TRUE(VSecurityManager::ConvertFromOlders(container, kPAQ7, 0, marker, false));
  effhandle(marker);
  // A big block kept unscrambled by the older converter.
  Bytes big = Fixture("old_users_oldest_le.bin");
  // The scrambled fixture is scrambled again to get it in clear, then padded with zeros to the
  // big-block size with its group count (bytes 2 and 3) cleared. Passing true makes the conversion
  // scramble it first, since loading unscrambles.
  ScrambleOldUsersBlock(big.data(), int64_t(big.size()));
  big.resize(size_t(kOldUsersBigBlock), 0);
  big[2] = 0;  // no group records
  big[3] = 0;
  char** oldest = Handle(big);
  ASSERT_TRUE(VSecurityManager::ConvertFromOlders(container, kPAQ7, 1, oldest, true));
  effhandle(oldest);

  // Parameters whose group references are old numbers: 2, -1 and 0.
  Bytes parameters(64, 0);
  // With the two positive groups loaded, 2 is within the count and becomes 15002, -1 becomes
  // -15001, and 0 is not a group number and stays.
  int32_t refs[3] = {2, -1, 0};
  std::memcpy(parameters.data() + 48, refs, sizeof refs);
  ASSERT_EQ(db.AddResource(MakeOsType("PRQ7"), 0, std::string(parameters.begin(), parameters.end())), 0);
  ASSERT_TRUE(VSecurityManager::ConvertFromOldersPostProcessor(container));
  EXPECT_FALSE(VSecurityManager::ConvertFromOldersPostProcessor(nullptr));
  int16_t err = 0;
  char** converted = container->GetRes(MakeOsType("PRQ7"), 0, &err);
  ASSERT_NE(converted, nullptr);
  std::memcpy(refs, *converted + 48, sizeof refs);
  EXPECT_EQ(refs[0], 15002);
  EXPECT_EQ(refs[1], -15001);
  EXPECT_EQ(refs[2], 0);

  // The stored sides hold hashes only: no password in clear, no unsalted digest.
  for (int32_t part : {0, 1}) {
    char** stored = container->GetRes(kPAQ7, part, &err);
    ASSERT_NE(stored, nullptr);
    std::string bytes(*stored, size_t(gethsize(stored)));
    EXPECT_EQ(bytes.compare(0, 4, "VBAG"), 0);
    for (const char* clear : {"secret", "pw4", "abc"}) {
      EXPECT_EQ(bytes.find(clear), std::string::npos) << clear;
      std::u16string wide(VString(clear).View());
      EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2)), std::string::npos);
      EXPECT_EQ(bytes.find(ComputeLegacyPasswordDigest(VString(clear)).ToUTF8()), std::string::npos);
    }
    EXPECT_EQ(bytes.find("clear_password"), std::string::npos);
  }

  // The structure opens with its users and groups, and the old passwords log in.
  VSecurityManager* manager = db.Database()->OpenSecurityManager();
  ASSERT_NE(manager, nullptr);
  VSecurityProvider* positive = manager->GetPositiveSide();
  EXPECT_EQ(positive->GetUsers()->GetByID(1)->GetName(), VString("Anna"));
  // The deleted record's number went to the default administrator made at opening.
  EXPECT_EQ(positive->GetUsers()->GetByID(2)->GetName(), VSecurityManager::GetDefaultUserName(2));
  EXPECT_NE(positive->GetGroups()->GetByID(15001), nullptr);
  // "Old" is the oldest layout's first user, loaded as resource 1 and so numbered -11.
  EXPECT_EQ(manager->GetNegativeSide()->GetUsers()->GetByID(-11)->GetName(), VString("Old"));
  EXPECT_TRUE(manager->ValidateUserPassword(1, false, VString("secret"), false));
  EXPECT_FALSE(manager->ValidateUserPassword(1, false, VString("wrong"), false));
  EXPECT_TRUE(manager->ValidateUserPassword(-11, false, VString("abc"), false));
  EXPECT_TRUE(manager->ValidateUserPassword(4, false, VString("pw4"), false));
}

TEST_F(LegacyUsers, FirstWordZeroConvertsToNoUsers) {
  Bytes zero(6, 0);
  ScrambleOldUsersBlock(zero.data(), 6);
  // Six zero bytes scrambled: once unscrambled the first word is 0, not the marker, so the oldest
  // layout is read with counts 0 and 0. That ends at position 4 of 6 and is flagged. The loader
  // stops at the zero first word with no users.
  SwapPAQ7_60(true, 6, zero.data());  // two bytes past the oldest layout's header: flagged, and read as none
  auto side = Load(zero, 0);
  EXPECT_EQ(side->GetUsers()->Count(), 0);
  VMemoryResContainer container(nullptr);
  char** h = Handle(zero);
  // Even an empty block converts and saves resource 0.
  EXPECT_TRUE(VSecurityManager::ConvertFromOlders(&container, kPAQ7, 0, h, false));
  effhandle(h);
  EXPECT_TRUE(container.FindID(kPAQ7, 0));
  // Current resources are value-bag streams: the containers' swap leaves them alone.
  Bytes stream = {'V', 'B', 'A', 'G', 1, 2, 3, 4};
  // The containers' swap for 'PAQ7' passes a stream that starts with "VBAG" through unchanged.
  EXPECT_TRUE(SwapResource(true, kPAQ7, int32_t(stream.size()), stream.data()));
  EXPECT_EQ(stream, (Bytes{'V', 'B', 'A', 'G', 1, 2, 3, 4}));
  // An older block goes through the containers' swap.
  Bytes stored = Fixture("old_users_marker_be.bin");
  // Any other 'PAQ7' block goes to SwapPAQ7_60 and comes out the same as swapping it directly.
  EXPECT_TRUE(SwapResource(true, kPAQ7, int32_t(stored.size()), stored.data()));
  EXPECT_EQ(stored, Fixture("old_users_marker_le.bin"));
}

}  // namespace
