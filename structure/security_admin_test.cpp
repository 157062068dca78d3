/*
 * Tests the security manager's administration of users and groups on two sides: side 0 holds the
 * positive identifiers and side 1 the negative ones. The tests cover creating, renaming, deleting,
 * storing and reading back, exchanging the negative side as a block, the consistency check and its
 * repair, SQL schema grants, and tokens that outlive their user. Each test gets a fresh database
 * from the fixture, registered as the application database, with the manager it opens. Reopen
 * builds a second manager over the same database to see what was stored. Describe flattens both
 * sides into one string, so each before-and-after comparison is a single string equality.
 */
#include "structure/security_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/text/datum.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/data_tools_report.h"
#include "structure/q7_database.h"
#include "structure/security_token.h"
#include "testing/support/platform/basalt/shell_test_support.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// What the check told the maintenance tool, one line per report: "E4 -11 3" or "W8 -11 3".
class RecordingTools : public IDataToolsReport {
 public:
  bool OpenStructReadWrite() const override { return true; }
  void ReportError(int16_t group, int16_t index, const VString& text1, const VString& text2) override {
    Add('E', group, index, text1, text2);
  }
  void ReportWarning(int16_t group, int16_t index, const VString& text1, const VString& text2) override {
    Add('W', group, index, text1, text2);
  }
  std::vector<std::string> lines;

 private:
  void Add(char kind, int16_t group, int16_t index, const VString& text1, const VString& text2) {
    // Every report is expected in group 8020; only kind and index go into the line, so error index
    // 4 with texts "-11" and "3" becomes "E4 -11 3".
    EXPECT_EQ(group, 8020);
    std::string line = std::string(1, kind) + std::to_string(index) + " " + text1.ToUTF8();
    // An empty second text adds nothing, not even a space, so a one-text report reads "E1 name".
    if (!text2.IsEmpty()) line += " " + text2.ToUTF8();
    lines.push_back(line);
  }
};

class SecurityAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fDatabase = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    auto settings = VRefPtr<VValueBag>::Adopt(new VValueBag());
    // Builds the settings path interface/user and sets the lowest user hash cost, so each password
    // set or check in these tests hashes at that cost.
    auto interface = VRefPtr<VValueBag>::Adopt(settings->RetainUniqueElement("interface", true));
    auto user = VRefPtr<VValueBag>::Adopt(interface->RetainUniqueElement("user", true));
    user->SetAttribute("password_hash_cost", kelp::kMinUserHashCost);
    fDatabase->SetSettings(settings.Get());
    // The database is registered before the manager is opened. TearDown unregisters it before
    // dropping the reference, so the registration never outlives the database.
    VQ7Database::SetApplicationDatabase(fDatabase.Get());
    // The manager pointer is neither adopted nor released by the fixture.
    fManager = fDatabase->OpenSecurityManager();
  }
  void TearDown() override {
    VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
  }
  // Tests compare this second manager's Describe with the live one's to see that changes reached
  // the database.
  VRefPtr<VSecurityManager> Reopen() {
    auto manager = VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(fDatabase.Get()));
    manager->BaseOpened();
    return manager;
  }
  // "id:name" of every user, then "|", then "id:name(members)" of every group, both sides.
  static std::string Describe(VSecurityManager& manager) {
    std::string out;
    // Users of side 0 come before side 1, e.g. "1:D 2:A 3:Ann -11:R ". Members come from a
    // std::set, so they print in ascending order, as in "(-11,1,3,)", followed by "o" and the
    // owner.
    for (int32_t side : {0, 1}) {
      std::vector<VSecurityID> users;
      manager.GetUsersList(side, users);
      for (const auto& user : users) out += std::to_string(user.fID) + ":" + user.fName.ToUTF8() + " ";
    }
    out += "|";
    for (int32_t side : {0, 1}) {
      std::vector<VSecurityID> groups;
      manager.GetGroupsList(side, groups);
      for (const auto& group : groups) {
        std::set<int32_t> members;
        manager.GetGroupMembers(group.fID, members);
        out += " " + std::to_string(group.fID) + ":" + group.fName.ToUTF8() + "(";
        for (int32_t member : members) out += std::to_string(member) + ",";
        out += ")o" + std::to_string(manager.GetGroupOwner(group.fID));
      }
    }
    return out;
  }

  VRefPtr<VQ7Database> fDatabase;
  VSecurityManager* fManager = nullptr;
};

// A zero date for calls where the last-use date does not matter.
const datum kNoDate{0, 0, 0};

}  // namespace

// Users and groups made, renamed, changed and deleted, then stored and read back, and exchanged as one
// block: the same users and groups each time.
TEST_F(SecurityAdminTest, AdministrationRoundTrip) {
  VSecurityManager& m = *fManager;
  // Identifiers 1 and 2 are already taken, so side 0 starts at 3 and side 1 at -11; groups start
  // at 15001 and -15001.
  int32_t ann = m.CreateUser(0, VString("Ann"));
  int32_t bob = m.CreateUser(0, VString("Bob"));
  int32_t neg = m.CreateUser(1, VString("Remote"));
  EXPECT_EQ(ann, 3);
  EXPECT_EQ(bob, 4);
  EXPECT_EQ(neg, -11);
  // Names are unique across both sides, letter case aside; an empty name makes nothing.
  EXPECT_EQ(m.CreateUser(1, VString("ANN")), 0);
  EXPECT_EQ(m.CreateUser(0, VString("")), 0);
  int32_t staff = m.CreateGroup(0, VString("Staff"));
  int32_t sales = m.CreateGroup(1, VString("Sales"));
  EXPECT_EQ(staff, 15001);
  EXPECT_EQ(sales, -15001);
  EXPECT_EQ(m.CreateGroup(0, VString("sales")), 0);

  // Ann: a Unicode password, a startup method, a default owner, groups with one that does not exist.
  VString password("pässwörd ☃ 密码");
  // 15999 names no group and is dropped: the groups read back are staff and sales only.
  std::vector<int32_t> groups{staff, 15999, sales};
  int32_t owner = staff;
  // After the name come the startup method, password, use count, last-use date, default owner and
  // groups. A null owner or group pointer leaves that part unchanged.
  ASSERT_TRUE(m.SetUserAttributes(ann, VString("Ann"), VString("Start"), &password, 7, datum{15, 12, 2026}, &owner, &groups));
  VString name, method, readPassword;
  int32_t useCount = 0, readOwner = 0;
  datum lastUse{};
  std::vector<int32_t> readGroups;
  ASSERT_TRUE(m.GetUserAttributes(ann, name, method, readPassword, useCount, lastUse, &readOwner, &readGroups));
  EXPECT_EQ(name.ToUTF8(), "Ann");
  EXPECT_EQ(method.ToUTF8(), "Start");
  // The password is never given back; it can only be checked through ValidateUserPassword.
  EXPECT_TRUE(readPassword.IsEmpty());
  EXPECT_EQ(useCount, 7);
  EXPECT_EQ(lastUse.day, 15);
  EXPECT_EQ(lastUse.month, 12);
  EXPECT_EQ(lastUse.year, 2026);
  EXPECT_EQ(readOwner, staff);
  EXPECT_EQ(readGroups, (std::vector<int32_t>{staff, sales}));
  EXPECT_TRUE(m.ValidateUserPassword(ann, false, password, false));

  // Renames: Bob to Ann is refused and writes nothing, not even the password; Ann to "ann" goes
  // through (the only user of that name is Ann herself) and keeps her password and groups.
  VString other("other");
  // "ann" clashes with Ann, letter case aside, so the call fails. The next two lines show that
  // neither the password nor the startup method was written.
  EXPECT_FALSE(m.SetUserAttributes(bob, VString("ann"), VString("X"), &other, 1, kNoDate, nullptr, nullptr));
  EXPECT_FALSE(m.ValidateUserPassword(bob, false, other, false));
  EXPECT_FALSE(m.GetStartupMethod(bob, method));
  // Null password, owner and groups keep what Ann had, as the following checks show.
  ASSERT_TRUE(m.SetUserAttributes(ann, VString("ann"), VString("Start"), nullptr, 7, datum{15, 12, 2026}, nullptr, nullptr));
  EXPECT_TRUE(m.ValidateUserPassword(ann, false, password, false));
  EXPECT_TRUE(m.IsInGroup(staff, ann));
  // A group nested in another: Ann is listed in the outer group only through the inner one.
  int32_t all = m.CreateGroup(0, VString("All"));
  // The members are a group, a user, a missing identifier and the group itself.
  std::vector<int32_t> members{staff, bob, 9999, all};
  ASSERT_TRUE(m.SetGroupAttributes(all, VString("Everybody"), ann, &members));
  // "staff" clashes with the existing group Staff, letter case aside.
  EXPECT_FALSE(m.SetGroupAttributes(all, VString("staff"), ann, nullptr));
  ASSERT_TRUE(m.GetUserAttributes(ann, name, method, readPassword, useCount, lastUse, nullptr, &readGroups));
  // Ann's own group list still holds only her direct groups.
  EXPECT_EQ(readGroups, (std::vector<int32_t>{staff, sales}));
  EXPECT_TRUE(m.IsInGroup(all, ann));

  // Deleting Bob takes him out of every group; the next user gets his identifier again.
  m._Delete(bob);
  EXPECT_FALSE(m.Exists(bob));
  std::set<int32_t> set;
  // Of the four given members, Bob went with his deletion and 9999 was not kept.
  EXPECT_EQ(m.GetGroupMembers(all, set), 2);  // staff and the group itself, as it was given
  // The freed identifier 4 is handed out again.
  EXPECT_EQ(m.CreateUser(0, VString("Carl")), bob);
  // Unknown identifiers: empty answers, nothing changed.
  EXPECT_FALSE(m.GetUserAttributes(777, name, method, readPassword, useCount, lastUse, &readOwner, &readGroups));
  // On failure the out-parameters are reset, not left with the previous call's values.
  EXPECT_TRUE(name.IsEmpty() && readGroups.empty() && readOwner == 0 && lastUse.year == 0);
  EXPECT_FALSE(m.SetGroupAttributes(15777, VString("X"), 0, nullptr));

  // Side lists accumulate; other sides add nothing.
  std::vector<VSecurityID> list;
  // Side 0 has Staff and All (2); side 1 adds Sales (3); side 2 adds nothing.
  EXPECT_EQ(m.GetGroupsList(0, list), 2);
  EXPECT_EQ(m.GetGroupsList(1, list), 3);
  EXPECT_EQ(m.GetGroupsList(2, list), 3);
  // Side 0 holds users 1, 2, Ann and Carl.
  EXPECT_EQ(m.GetUsersCount(0), 4);
  EXPECT_EQ(m.GetUsersCount(1), 1);

  ASSERT_TRUE(m.Validate());
  std::string before = Describe(m);
  EXPECT_EQ(Describe(*Reopen()), before);

  // The exchange block carries the negative side only; the positive side appended is ignored.
  for (bool withPositive : {false, true}) {
    char** block = m.CreateUGHandle(withPositive);
    ASSERT_NE(block, nullptr);
    m._Delete(neg);
    m._Delete(sales);
    m.CreateUser(1, VString("Stranger"));
    EXPECT_NE(Describe(m), before);
    // The block is passed with its length from gethsize.
    ASSERT_TRUE(m.LoadFromUGHandle(*block, size_t(gethsize(block))));
    effhandle(block);
    EXPECT_EQ(Describe(m), before) << withPositive;
    EXPECT_EQ(Describe(*Reopen()), before) << withPositive;
  }
  // A block that cannot be read changes nothing.
  char** block = m.CreateUGHandle(false);
  ASSERT_NE(block, nullptr);
  // An empty, a 4-byte and a half-length block are each refused.
  for (size_t length : {size_t(0), size_t(4), size_t(gethsize(block) / 2)})
    EXPECT_FALSE(m.LoadFromUGHandle(*block, length)) << length;
  effhandle(block);
  EXPECT_FALSE(m.LoadFromUGHandle(nullptr, 10));
  // After the refused loads, storage still holds the same sides.
  EXPECT_EQ(Describe(*Reopen()), before);
}

// A block whose users clash by name with the positive side still loads; the clash is the
// maintenance tools' to repair.
TEST_F(SecurityAdminTest, BlockClashingWithThePositiveSideLoads) {
  VSecurityManager& m = *fManager;
  // Clash gets -11 on the negative side before the block is taken.
  m.CreateUser(1, VString("Clash"));
  char** block = m.CreateUGHandle(false);
  ASSERT_NE(block, nullptr);
  m._Delete(-11);
  // The positive side now has a user with the same name as the one inside the block.
  ASSERT_EQ(m.CreateUser(0, VString("Clash")), 3);
  EXPECT_TRUE(m.LoadFromUGHandle(*block, size_t(gethsize(block))));
  effhandle(block);
  EXPECT_TRUE(m.Exists(-11));
  RecordingTools tools;
  // The check reports error 4, naming the negative user -11 and the positive user 3 it clashes
  // with, and answers 1.
  EXPECT_EQ(m.SanityCheck(false, &tools), 1);
  EXPECT_EQ(tools.lines, (std::vector<std::string>{"E4 -11 3"}));
}

// Names of 0, 31 and 32 characters: only the empty one is refused.
TEST_F(SecurityAdminTest, NameLengths) {
  VSecurityManager& m = *fManager;
  // 31 and 32 characters are both accepted.
  EXPECT_EQ(m.CreateUser(0, VString(std::string(31, 'a').c_str())), 3);
  EXPECT_EQ(m.CreateUser(0, VString(std::string(32, 'a').c_str())), 4);
  EXPECT_EQ(m.CreateGroup(0, VString(std::string(32, 'g').c_str())), 15001);
  EXPECT_EQ(m.CreateGroup(0, VString()), 0);
  bool isCopy = true;
  // With an empty name the call returns null and sets isCopy to false.
  EXPECT_EQ(m._CloneUserIfRenameElseRetain(3, VString(), isCopy), nullptr);
  EXPECT_FALSE(isCopy);
}

// Each kind of damage, checked (errors, nothing changed) and then repaired (warnings, mended), as a
// table of sides made by hand.
TEST_F(SecurityAdminTest, ConsistencyCheckFindsAndRepairsEachDamage) {
  // The default names of users 1 and 2, used in the expected report texts.
  VString designer = VSecurityManager::GetDefaultUserName(1), admin = VSecurityManager::GetDefaultUserName(2);
  struct User {
    int32_t id;
    const char* name;
  };
  struct Group {
    int32_t id;
    const char* name;
    std::vector<int32_t> members;
  };
  struct Case {
    const char* what;
    std::vector<User> positiveUsers;
    std::vector<Group> positiveGroups;
    std::vector<User> negativeUsers;
    std::vector<Group> negativeGroups;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    // Formatted like Describe, so the same reading applies.
    std::string repaired;  // the sides described after the repair
  };
  std::string d = designer.ToUTF8(), a = admin.ToUTF8();
  const std::vector<Case> cases = {
      {"in order", {{1, "D"}, {2, "A"}, {3, "Ann"}}, {{15001, "G", {1, 3, -11}}}, {{-11, "R"}}, {{-15001, "N", {15001}}},
       {}, {}, "1:D 2:A 3:Ann -11:R | 15001:G(-11,1,3,)o0 -15001:N(15001,)o0"},
      {"user 2 missing", {{1, "D"}}, {}, {}, {}, {"E2 " + a}, {"W7 " + a}, "1:D 2:" + a + " |"},
      {"both missing, default name taken", {{3, d.c_str()}}, {}, {}, {}, {"E2 " + d, "E2 " + a},
       {"W7 " + d + "_1", "W7 " + a}, "1:" + d + "_1 2:" + a + " 3:" + d + " |"},
      {"negative user out of range", {{1, "D"}, {2, "A"}}, {}, {{-5, "Five"}, {-15001, "Far"}}, {},
       {"E11 -15001 Far<-15000", "E11 -5 Five>-11"}, {"W11 -15001 Far<-15000", "W11 -5 Five>-11"}, "1:D 2:A |"},
      {"positive user out of range", {{1, "D"}, {2, "A"}, {15001, "Big"}}, {}, {}, {}, {"E13 15001 Big>15000"},
       {"W13 15001 Big>15000"}, "1:D 2:A |"},
      {"groups out of range", {{1, "D"}, {2, "A"}}, {{15000, "Low", {}}}, {}, {{-15000, "High", {}}},
       {"E12 -15000 High>=-15000", "E14 15000 Low<=15000"}, {"W12 -15000 High>=-15000", "W14 15000 Low<=15000"},
       "1:D 2:A |"},
      {"names on both sides", {{1, "D"}, {2, "A"}, {3, "Ann"}}, {{15001, "Team", {}}}, {{-11, "ANN"}, {-12, "Zed"}},
       {{-15001, "team", {}}}, {"E4 -11 3", "E5 -15001 15001"}, {"W8 -11 3", "W9 -15001 15001"},
       "1:D 2:A 3:Ann -12:Zed | 15001:Team()o0"},
      {"members: itself, missing, a loop", {{1, "D"}, {2, "A"}}, {{15001, "G", {15001, 7, 2, 15002}}, {15002, "H", {15001}}},
       {{-11, "R"}}, {{-15001, "N", {-12, -11}}},
       {"E6 7 15001", "E6 15001 15001", "E6 -12 -15001"}, {"W10 7 15001", "W10 15001 15001", "W10 -12 -15001"},
       "1:D 2:A -11:R | 15001:G(2,15002,)o0 15002:H(15001,)o0 -15001:N(-11,)o0"},
  };
  for (const Case& c : cases) {
    for (bool repair : {false, true}) {
      // Groups are added before users. Each member becomes a "member" element with an "id"
      // attribute in the group's bag; resource 0 makes the positive provider and 1 the negative
      // one.
      auto build = [](int16_t resource, const std::vector<User>& users, const std::vector<Group>& groups) {
        auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
        for (const Group& g : groups) {
          auto group = VRefPtr<VGroup>::Adopt(new VGroup(g.id, VString(g.name)));
          for (int32_t member : g.members) {
            auto element = VRefPtr<VValueBag>::Adopt(new VValueBag());
            element->SetAttribute("id", kelp::sLONG(member));
            group->GetBag()->AddElement(VString("member"), element.Get());
          }
          bag->AddElement(VString("user_group"), group->GetBag());
        }
        for (const User& u : users)
          bag->AddElement(VString("user"), VRefPtr<VUser>::Adopt(new VUser(u.id, VString(u.name)))->GetBag());
        return VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, resource, bag.Get()));
      };
      auto positive = build(0, c.positiveUsers, c.positiveGroups);
      auto negative = build(1, c.negativeUsers, c.negativeGroups);
      // Clears the changed flag, so HasChanged afterwards reflects only what the check did.
      positive->ClearChanged();
      negative->ClearChanged();
      RecordingTools tools;
      // Without repair the check answers 1 and reports errors; with repair it reports warnings and
      // mends. E.g. "user 2 missing" gives E2 unrepaired and W7 repaired, re-creating user 2 under
      // its default name. When that name is held by user 3, user 1 gets the default name with "_1"
      // appended.
      int32_t result = VSecurityManager::ConsistencyCheck(positive.Get(), negative.Get(), repair, &tools);
      bool clean = c.errors.empty();
      EXPECT_EQ(result, clean ? 0 : 1) << c.what;
      // The report order is not fixed here, so both sides are sorted before comparing.
      auto sorted = tools.lines;
      std::sort(sorted.begin(), sorted.end());
      auto expected = repair ? c.warnings : c.errors;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(sorted, expected) << c.what << (repair ? " (repair)" : "");
      // Checking without repair changes nothing, and repairing a clean pair changes nothing
      // either.
      EXPECT_EQ(positive->HasChanged() || negative->HasChanged(), repair && !clean) << c.what;
      if (!repair) continue;
      // What the repair left, through a manager-free description of the sides.
      std::string out;
      // Reads the providers directly, since no manager holds them.
      for (VSecurityProvider* side : {positive.Get(), negative.Get()})
        side->GetUsers()->ForEach([&](VUser* u) { out += std::to_string(u->GetID()) + ":" + u->GetName().ToUTF8() + " "; });
      out += "|";
      for (VSecurityProvider* side : {positive.Get(), negative.Get()})
        side->GetGroups()->ForEach([&](VGroup* g) {
          std::set<int32_t> members;
          g->GetMembers(members);
          out += " " + std::to_string(g->GetID()) + ":" + g->GetName().ToUTF8() + "(";
          for (int32_t member : members) out += std::to_string(member) + ",";
          out += ")o" + std::to_string(g->GetOwner());
        });
      EXPECT_EQ(out, c.repaired) << c.what;
      // A repaired pair checks clean.
      EXPECT_EQ(VSecurityManager::ConsistencyCheck(positive.Get(), negative.Get(), false, nullptr), 0) << c.what;
    }
  }
  // Without a positive side: fatal, message 1; without a tool nothing is reported but the answer holds.
  RecordingTools tools;
  auto negative = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 1, nullptr));
  // Without a positive side the check answers -1 and reports E1 with the default name of user 1. A
  // negative provider passed first does not count as a positive side.
  EXPECT_EQ(VSecurityManager::ConsistencyCheck(nullptr, nullptr, true, &tools), -1);
  EXPECT_EQ(VSecurityManager::ConsistencyCheck(negative.Get(), nullptr, true, &tools), -1);
  EXPECT_EQ(tools.lines, (std::vector<std::string>{"E1 " + d, "E1 " + d}));
  auto positive = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 0, nullptr));
  // An empty positive side, checked without repair, answers 1 even with no tool to report to.
  EXPECT_EQ(VSecurityManager::ConsistencyCheck(positive.Get(), nullptr, false, nullptr), 1);
}

// The manager's own sides, repaired and saved.
TEST_F(SecurityAdminTest, SanityCheckRepairIsSaved) {
  VSecurityManager& m = *fManager;
  int32_t group = m.CreateGroup(0, VString("G"));
  int32_t user = m.CreateUser(0, VString("U"));
  std::vector<int32_t> members{user};
  ASSERT_TRUE(m.SetGroupAttributes(group, VString("G"), 0, &members));
  // Removing the user straight from the side bypasses the manager, so the group keeps user 3 as a
  // member.
  m.GetPositiveSide()->GetUsers()->RemoveAndRelease(user);  // leaves the membership behind
  ASSERT_TRUE(m.Validate());
  RecordingTools tools;
  // The repair reports W10 for member 3 of group 15001; Validate then stores the mended sides.
  EXPECT_EQ(m.SanityCheck(true, &tools), 1);
  EXPECT_EQ(tools.lines, (std::vector<std::string>{"W10 3 15001"}));
  ASSERT_TRUE(m.Validate());
  EXPECT_EQ(Reopen()->SanityCheck(false, nullptr), 0);
}

TEST_F(SecurityAdminTest, Schemas) {
  VSecurityManager& m = *fManager;
  const kelp::VError k401 = kelp::MakeVError(kelp::kCOMPONENT_KELP, 401), k100 = kelp::MakeVError(kelp::kCOMPONENT_KELP, 100);
  // The designer gets a password here; clearing it at the end turns on free access.
  ASSERT_TRUE(m.ChangeUserPassword(1, VString("designer")));
  int32_t reader = m.CreateUser(0, VString("Reader")), writer = m.CreateUser(0, VString("Writer")),
          boss = m.CreateUser(0, VString("Boss"));
  int32_t readers = m.CreateGroup(0, VString("Readers")), bosses = m.CreateGroup(0, VString("Bosses"));
  std::vector<int32_t> r{reader}, b{boss};
  m.SetGroupAttributes(readers, VString("Readers"), 0, &r);
  m.SetGroupAttributes(bosses, VString("Bosses"), 0, &b);

  EXPECT_EQ(m.SQLSchemaCreate(2, VString("Sales")), kelp::VE_OK);
  // Schema 0 and an empty name are both refused with error 401.
  EXPECT_EQ(m.SQLSchemaCreate(0, VString("Zero")), k401);
  EXPECT_EQ(m.SQLSchemaCreate(5, VString()), k401);
  EXPECT_TRUE(m.SQLSchemaExists(VString("SALES")));
  EXPECT_TRUE(m.SQLSchemaExists(2));
  // The first argument picks the grant that Describe returns first, second or third (1, 2 or 3).
  // The second names the schema; unknown schema 99 gives error 100.
  EXPECT_EQ(m.SQLSchemaGrant(1, 1, readers), kelp::VE_OK);
  EXPECT_EQ(m.SQLSchemaGrant(2, 1, writer), kelp::VE_OK);  // a user, not a group: admits nobody
  EXPECT_EQ(m.SQLSchemaGrant(3, 1, bosses), kelp::VE_OK);
  EXPECT_EQ(m.SQLSchemaGrant(2, 99, readers), k100);
  EXPECT_EQ(m.SQLSchemaGrant(1, 2, 15999), kelp::VE_OK);  // a missing group is stored as given
  int32_t ro = 0, rw = 0, all = 0;
  EXPECT_EQ(m.SQLSchemaDescribe(1, &ro, &rw, &all), kelp::VE_OK);
  EXPECT_EQ(std::vector<int32_t>({ro, rw, all}), std::vector<int32_t>({readers, writer, bosses}));
  // The revoked grant reads back as NOBODY.
  EXPECT_EQ(m.SQLSchemaRevoke(2, 1), kelp::VE_OK);
  EXPECT_EQ(m.SQLSchemaDescribe(1, nullptr, &rw, nullptr), kelp::VE_OK);
  EXPECT_EQ(rw, VSecurityManager::NOBODY);
  EXPECT_EQ(m.SQLSchemaDescribe(99, &ro, nullptr, nullptr), k401);

  struct Access {
    int32_t user;
    std::set<int32_t> read, write, all;
    bool granted;
  };
  // The read, write and all sets list schema identifiers. Reader is refused for {1, 2} because
  // schema 2's read grant names the missing group 15999. Boss passes read and write on schema 1
  // through the "all" grant. Empty sets are granted.
  const Access access[] = {
      {reader, {1}, {}, {}, true},   {reader, {}, {1}, {}, false}, {reader, {1, 2}, {}, {}, false},
      {boss, {1}, {1}, {1}, true},   {writer, {1}, {}, {}, false}, {reader, {}, {}, {}, true},
      {reader, {99}, {}, {}, false}, {1, {1}, {}, {}, false},
  };
  for (const Access& c : access)
    EXPECT_EQ(m.SQLSchemaAreGranted(c.user, c.read, c.write, c.all), c.granted) << c.user;

  // "sales" clashes with the schema Sales, letter case aside.
  EXPECT_EQ(m.SQLSchemaRename(1, VString("sales")), k401);
  EXPECT_EQ(m.SQLSchemaRename(1, VString("Main")), kelp::VE_OK);
  EXPECT_EQ(m.SQLSchemaRename(77, VString("Other")), k401);
  EXPECT_EQ(m.SQLSchemaDelete(2), kelp::VE_OK);
  // Deleting an already deleted schema still answers OK.
  EXPECT_EQ(m.SQLSchemaDelete(2), kelp::VE_OK);
  ASSERT_TRUE(m.Validate());
  auto again = Reopen();
  EXPECT_TRUE(again->SQLSchemaExists(VString("Main")));
  EXPECT_FALSE(again->SQLSchemaExists(2));
  EXPECT_EQ(again->SQLSchemaDescribe(1, &ro, nullptr, &all), kelp::VE_OK);
  EXPECT_EQ(ro, readers);
  EXPECT_EQ(all, bosses);

  // Free access (the designer without a password) grants everything, unknown schemas included.
  ASSERT_TRUE(m.ChangeUserPassword(1, VString()));
  EXPECT_TRUE(m.SQLSchemaAreGranted(reader, {99}, {1}, {1}));
}

// A user deleted while logged in keeps no rights; the identifier's next owner gets a token of its own.
TEST_F(SecurityAdminTest, UserDeletedWhileLoggedIn) {
  VSecurityManager& m = *fManager;
  int32_t ann = m.CreateUser(0, VString("Ann"));
  int32_t staff = m.CreateGroup(0, VString("Staff"));
  std::vector<int32_t> members{ann};
  ASSERT_TRUE(m.SetGroupAttributes(staff, VString("Staff"), 0, &members));
  // A token for Ann while she is in Staff.
  auto token = VRefPtr<VSecurityToken>::Adopt(m.RetainToken(ann));
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(token->IsInGroup(staff));
  m._Delete(ann);
  // Deleting Ann strips the rights of a token that is already held.
  EXPECT_FALSE(token->IsInGroup(staff));
  ASSERT_EQ(m.CreateUser(0, VString("Carl")), ann);
  auto carl = VRefPtr<VSecurityToken>::Adopt(m.RetainToken(ann));
  ASSERT_NE(carl, nullptr);
  // The reused identifier yields a new token, not Ann's old one.
  EXPECT_NE(carl.Get(), token.Get());
  VString name;
  carl->GetUserName(name);
  EXPECT_EQ(name.ToUTF8(), "Carl");
  // Ann's old token can no longer log in.
  EXPECT_FALSE(m.Login(token.Get(), 1, true));
}

// An older block (stored order, scrambled) replaces the negative side like a current one; its
// passwords arrive hashed.
TEST_F(SecurityAdminTest, OlderBlockLoads) {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  // The file is read from Q7_SOURCE_DIR, or from ".." when that variable is unset or empty.
  std::ifstream in(std::string(root && *root ? root : "..") + "/structure/test_data/old_users_marker_be.bin",
                   std::ios::binary);
  std::vector<char> block((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(block.empty());
  // The block replaces the negative side with 3 users and 2 groups, among them -14, and the
  // reopened manager finds the 3 users in storage.
  ASSERT_TRUE(fManager->LoadFromUGHandle(block.data(), block.size()));
  EXPECT_EQ(fManager->GetUsersCount(1), 3);
  EXPECT_EQ(fManager->GetGroupsCount(1), 2);
  EXPECT_TRUE(fManager->Exists(-14));
  EXPECT_EQ(Reopen()->GetUsersCount(1), 3);
}
