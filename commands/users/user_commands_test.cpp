// The user, group, password and hash commands, from method text run in a process of the harness over
// the record test database, with users and groups made through its security manager: the Designer
// and the Administrator with passwords, a plain user and a group on the positive side, two users
// and a group made at run time (negative ids).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/users/user_commands.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vpassword_hash.h"
#include "process/q7_task.h"
#include "process/security_link.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/plugin_host.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "testing/harness/record_test_database.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Lists the names and ids of two arrays as "name=id,...".
const char* const kJoin =
    "vList:=\"\"\nFor($i;1;Array element count(aNames))\nvList:=vList+aNames{$i}+\"=\"+Value to text(aIDs{$i})+\",\"\n"
    "End for";

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// A value-bag stream that is no side of users and groups: an element of another name, or only an
// attribute.
std::string OtherBag(bool attributesOnly) {
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  if (attributesOnly) {
    bag->SetAttribute(VString("user_name"), VString("x"));
  } else {
    auto child = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    child->SetAttribute(VString("name"), VString("web"));
    bag->AddElement(VString("settings"), child.Get());
  }
  char** handle = StreamBagToHandle(*bag);
  std::string bytes(*handle, size_t(gethsize(handle)));
  effhandle(handle);
  return bytes;
}

// The UTF-16 (little-endian) bytes of ASCII text.
std::string Utf16(const std::string& text) {
  std::string out;
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

class UserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A login reaches the process through the process layer's link.
    InstallSecurityProcessLink();
    fProcess = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
    SetCurrentQ7Task(fProcess.Get());
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    fSecurity = fData->Db().Database()->OpenSecurityManager();
    ASSERT_TRUE(fSecurity);
    ASSERT_TRUE(fSecurity->ChangeUserPassword(1, VString("designer pass")));
    ASSERT_TRUE(fSecurity->ChangeUserPassword(2, VString("admin pass")));
    fAnn = fSecurity->CreateUser(VSecurityManager::kPositiveSide, VString("Ann"));
    fStaff = fSecurity->CreateGroup(VSecurityManager::kPositiveSide, VString("Staff"));
    fTemp1 = fSecurity->CreateUser(VSecurityManager::kNegativeSide, VString("Temp1"));
    fTemp2 = fSecurity->CreateUser(VSecurityManager::kNegativeSide, VString("Temp2"));
    fVisitors = fSecurity->CreateGroup(VSecurityManager::kNegativeSide, VString("Visitors"));
    ASSERT_TRUE(fAnn > 2 && fStaff > 15000 && fTemp1 < 0 && fTemp2 < 0 && fVisitors < -15000);
    datum none{};
    std::vector<int32_t> staff{fStaff}, visitors{fVisitors};
    const VString ann("ann pass"), temp("temp pass");
    ASSERT_TRUE(fSecurity->SetUserAttributes(fAnn, VString("Ann"), VString(), &ann, 0, none, nullptr, &staff));
    ASSERT_TRUE(fSecurity->SetUserAttributes(fTemp1, VString("Temp1"), VString(), &temp, 0, none, nullptr, &visitors));
    ASSERT_TRUE(fSecurity->Validate());
    LoginAs(1);
    VChangePasswordTempo::Reset();
    VChangePasswordTempo::SetDelay(0);
  }
  void TearDown() override {
    VChangePasswordTempo::SetDelay(10000);
    VChangePasswordTempo::Reset();
    fProcess->SetLoginToken(nullptr);
    fData.reset();
    SetCurrentQ7Task(nullptr);
    fProcess = nullptr;
  }

  void LoginAs(int32_t id) {
    auto token = VRefPtr<VSecurityToken>::Adopt(fSecurity->RetainToken(id));
    fProcess->SetLoginToken(token.Get());
  }
  // Runs text (OK at 1 first, vD an empty date); answers "<OK after it> | <errors>".
  std::string Run(const std::string& text) { return RunFor(text + "\n$0:=Value to text(OK)"); }
  // Runs text, which sets $0; answers "<$0> | <errors>".
  std::string RunFor(const std::string& text) { return fData->Run("Declare date(vD)\nOK:=1\n" + text); }
  std::string Var(const std::string& name) { return fData->Harness().Var(name); }
  bool LogsIn(const char* name, const char* password) {
    auto token = VRefPtr<VSecurityToken>::Adopt(
        fSecurity->RetainToken(VString(name), VString(password), false, nullptr));
    return token != nullptr;
  }
  std::string Users() {
    EXPECT_EQ(Run(std::string("List users(aNames;aIDs)\n") + kJoin), "'1' | none");
    return Var("vList");
  }
  // The bytes of BLOB variable name.
  std::string BlobBytes(const std::string& name) {
    ChampVar value;
    VString written;
    written.FromUTF8(name);
    // A shallow copy: the storage stays the variable's.
    if (!fData->Harness().GetContext()->GetVariable(1, written, 0, &value, nullptr) || value.kind != kCV_Blob)
      return "";
    char** handle = CVGet<char**>(value, kCVOff_BlobHandle);
    return handle ? std::string(*handle, size_t(CVGet<int32_t>(value, kCVOff_BlobSize))) : "";
  }
  void SetBlob(const std::string& name, const std::string& bytes) {
    ChampVar value;
    BuildEmptyCV(kCV_Blob, 0, value);
    char** handle = nouvhandle(int64_t(bytes.size()));
    std::memcpy(*handle, bytes.data(), bytes.size());
    CVSet<int32_t>(value, kCVOff_BlobSize, int32_t(bytes.size()));
    CVSet<char**>(value, kCVOff_BlobHandle, handle);
    fData->Harness().SetVar(name, value);
    effcv(value);
  }

  VRefPtr<VQ7TaskConcrete> fProcess;
  std::unique_ptr<record_test::RecordTestDatabase> fData;
  VSecurityManager* fSecurity = nullptr;
  int32_t fAnn = 0, fStaff = 0, fTemp1 = 0, fTemp2 = 0, fVisitors = 0;
};

TEST_F(UserCommands, ListsPropertiesAndQuestions) {
  const std::string users = Users();
  EXPECT_EQ(users, "'Designer=1,Administrator=2,Ann=" + std::to_string(fAnn) + ",Temp1=" + std::to_string(fTemp1) +
                       ",Temp2=" + std::to_string(fTemp2) + ",'");
  EXPECT_EQ(Run(std::string("List groups(aNames;aIDs)\n") + kJoin), "'1' | none");
  EXPECT_EQ(Var("vList"), "'Staff=" + std::to_string(fStaff) + ",Visitors=" + std::to_string(fVisitors) + ",'");

  const std::string ann = std::to_string(fAnn), staff = std::to_string(fStaff);
  struct Case {
    std::string text;
    std::string result;
    const char* variable;
    std::string value;
  } cases[] = {
      // The password never comes back, even to the Designer.
      {"Get user details(" + ann + ";vName;vStart;vPass;vLogins;vLast;aGroups;vOwner)\nvPass:=vPass+\"|\"+Value to text(aGroups{1})",
       "'1' | none", "vPass", "'|" + staff + "'"},
      {"Get user details(" + ann + ";vName;vStart;vPass;vLogins;vLast)", "'1' | none", "vName", "'Ann'"},
      {"Get user details(999;vName;vStart;vPass;vLogins;vLast)", "'1' | -9979", "vName", "''"},
      {"Get group details(" + staff + ";vName;vOwner;aMembers)\nvName:=vName+\"|\"+Value to text(Array element count(aMembers))+\"|\"+Value to text(aMembers{1})",
       "'1' | none", "vName", "'Staff|1|" + ann + "'"},
      {"Make longint array(aMembers;3)\nGet group details(15999;vName;vOwner;aMembers)\nvName:=vName+\"|\"+Value to text(vOwner)+\"|\"+Value to text(Array element count(aMembers))",
       "'1' | -9979", "vName", "'|0|0'"},
      {"vB:=User belongs to group(\"Ann\";\"Staff\")", "'1' | none", "vB", "true"},
      {"vB:=User belongs to group(\"Temp1\";\"Staff\")", "'1' | none", "vB", "false"},
      {"vB:=User belongs to group(\"Nobody\";\"Staff\")", "'1' | none", "vB", "false"},
      {"vB:=User belongs to group(\"Ann\";\"No group\")", "'1' | none", "vB", "false"},
      {"vB:=User is deleted(999)", "'1' | none", "vB", "true"},
      {"vB:=User is deleted(" + ann + ")", "'1' | none", "vB", "false"},
      {"vL:=Default user", "'1' | none", "vL", "0"},
      {"vN:=Current user name", "'1' | none", "vN", "'Designer'"},
      {"vN:=Client login identity(vDomain;vProtocol)\nvN:=vN+\"|\"+vDomain+\"|\"+vProtocol", "'1' | none", "vN", "'||'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.text), c.result) << c.text;
    EXPECT_EQ(Var(c.variable), c.value) << c.text;
  }
  // A member deleted since is left out of the group's members.
  fSecurity->_Delete(fAnn);
  EXPECT_EQ(Run("Get group details(" + staff + ";vName;vOwner;aMembers)\nvN:=Array element count(aMembers)"),
            "'1' | none");
  EXPECT_EQ(Var("vN"), "0");
}

TEST_F(UserCommands, SetUserCreatesChangesAndChecksRights) {
  // New users on either side; the star keeps a password while the rest changes.
  EXPECT_EQ(RunFor("$0:=Value to text(Set user details(-1;\"Bob\";\"\";\"bob pass\";0;vD))"), "'4' | none");
  EXPECT_TRUE(LogsIn("Bob", "bob pass"));
  EXPECT_EQ(Run("vID:=Set user details(-2;\"Guest\";\"\";\"\";0;vD)"), "'1' | none");
  EXPECT_LT(std::stoi(Var("vID")), 0);
  EXPECT_EQ(Run("vID:=Set user details(4;\"Bobby\";\"StartIt\";*;7;!2024-05-06!)\n"
                "Get user details(4;vName;vStart;vPass;vLogins;vLast)"),
            "'1' | none");
  EXPECT_EQ(Var("vName") + Var("vStart") + Var("vLogins"), "'Bobby''StartIt'7");
  EXPECT_TRUE(LogsIn("Bobby", "bob pass"));
  // A name another user has, and an unknown id: nothing created or changed.
  EXPECT_EQ(Run("vID:=Set user details(-1;\"Ann\";\"\";\"x\";0;vD)"), "'1' | -9979");
  EXPECT_EQ(Run("vID:=Set user details(777;\"Zed\";\"\";\"x\";0;vD)"), "'1' | -9979");

  const std::string ann = std::to_string(fAnn), staff = std::to_string(fStaff);
  struct Case {
    int32_t as;
    std::string text;
    std::string result;
  } cases[] = {
      // A plain user changes only themselves, and gives themselves no group nor default owner.
      {fAnn, "$0:=Value to text(Set user details(1;\"Designer\";\"\";\"hijack\";0;vD))", "undefined | -9937"},
      {fAnn, "$0:=Value to text(Set user details(4;\"Bob\";\"\";\"x\";0;vD))", "undefined | -9937"},
      {fAnn, "$0:=Value to text(Set user details(-1;\"Mine\";\"\";\"x\";0;vD))", "undefined | -9937"},
      {fAnn, "$0:=Value to text(Set user details(" + ann + ";\"Ann\";\"\";\"new ann\";0;vD))", "'" + ann + "' | none"},
      {fAnn, "Make longint array(aG;1)\naG{1}:=" + staff + "\n$0:=Value to text(Set user details(" + ann +
                 ";\"Ann\";\"\";*;0;vD;aG))",
       "'" + ann + "' | none"},
      {fAnn, "Make longint array(aG;0)\n$0:=Value to text(Set user details(" + ann + ";\"Ann\";\"\";*;0;vD;aG))",
       "undefined | -9937"},
      {fAnn, "Make longint array(aG;1)\naG{1}:=" + staff + "\n$0:=Value to text(Set user details(" + ann +
                 ";\"Ann\";\"\";*;0;vD;aG;" + staff + "))",
       "undefined | -9937"},
      // The Administrator changes anybody but the Designer.
      {2, "$0:=Value to text(Set user details(1;\"Designer\";\"\";\"x\";0;vD))", "undefined | -9937"},
      {2, "$0:=Value to text(Set user details(4;\"Bob\";\"\";*;0;vD))", "'4' | none"},
  };
  for (const Case& c : cases) {
    LoginAs(c.as);
    EXPECT_EQ(RunFor(c.text), c.result) << c.as << ": " << c.text;
  }
  EXPECT_TRUE(LogsIn("Designer", "designer pass"));
  EXPECT_TRUE(LogsIn("Ann", "new ann"));
  // An array that cannot hold longints stops the command before anything is made.
  LoginAs(1);
  EXPECT_EQ(Run("Make text array(aT;1)\nvID:=Set user details(-1;\"Carl\";\"\";\"\";0;vD;aT)"), "'1' | 73");
  EXPECT_EQ(Users().find("Carl"), std::string::npos);
}

TEST_F(UserCommands, SetGroupAndDelete) {
  const std::string ann = std::to_string(fAnn), staff = std::to_string(fStaff);
  EXPECT_EQ(Run("Make longint array(aM;2)\naM{1}:=" + ann + "\naM{2}:=" + std::to_string(fTemp2) +
                "\nvG:=Set group details(-2;\"Crew\";1;aM)\nGet group details(vG;vName;vOwner;aOut)\n"
                "vName:=vName+\"|\"+Value to text(Array element count(aOut))"),
            "'1' | none");
  EXPECT_EQ(Var("vName"), "'Crew|2'");
  EXPECT_LT(std::stoi(Var("vG")), -15000);
  // Members of a kind that holds no longints: the error, and the members stay.
  EXPECT_EQ(Run("Make text array(aT;1)\nvG:=Set group details(" + staff + ";\"Staff 2\";1;aT)\n"
                "Get group details(" + staff + ";vName;vOwner;aOut)\nvN:=Array element count(aOut)"),
            "'1' | 73");
  EXPECT_EQ(Var("vName") + Var("vN"), "'Staff 2'1");
  LoginAs(fAnn);
  EXPECT_EQ(Run("vG:=Set group details(-1;\"Mine\";" + ann + ")"), "'1' | -9937");

  struct Case {
    int32_t as;
    int32_t id;
    std::string errors;
    bool gone;
  } cases[] = {
      {fAnn, fTemp2, "-10520", false},  // only the Administrator or the Designer deletes
      {1, 1, "-9937", false},           // the Designer and the Administrator stay, whoever asks
      {1, 2, "-9937", false},
      {1, 999, "-9979", true},
      {2, fAnn, "-9937", false},        // users of the structure are the Designer's
      {2, fTemp2, "none", true},
      {1, fAnn, "none", true},
  };
  for (const Case& c : cases) {
    LoginAs(c.as);
    EXPECT_EQ(Run("Delete user(" + std::to_string(c.id) + ")"), "'1' | " + c.errors) << c.as << " " << c.id;
    EXPECT_EQ(!fSecurity->Exists(c.id), c.gone) << c.id;  // gone: no such user afterwards
  }
  // A deleted user's login no longer acts for anybody.
  LoginAs(fTemp1);
  fSecurity->_Delete(fTemp1);
  EXPECT_EQ(Run("vN:=Current user name"), "'1' | none");
  EXPECT_EQ(Var("vN"), "''");
}

TEST_F(UserCommands, UsersThroughABlob) {
  EXPECT_EQ(Run("Declare BLOB(vUsers)\nUsers to BLOB(vUsers)"), "'1' | none");
  const std::string saved = BlobBytes("vUsers");
  ASSERT_GT(saved.size(), 20u);
  // Stored hashes travel, never the passwords (texts are UTF-16 in the stream).
  EXPECT_EQ(saved.find(Utf16("temp pass")), std::string::npos);
  EXPECT_EQ(saved.find("temp pass"), std::string::npos);
  EXPECT_NE(saved.find(Utf16("$y$")), std::string::npos);
  const std::string before = Users();

  // The users made at run time change, then the BLOB brings them back, and their logins work.
  fSecurity->_Delete(fTemp1);
  ASSERT_TRUE(fSecurity->Validate());
  EXPECT_EQ(Run("vID:=Set user details(-2;\"Temp3\";\"\";\"t3\";0;vD)"), "'1' | none");
  ASSERT_NE(Users(), before);
  EXPECT_EQ(Run("BLOB to users(vUsers)"), "'1' | none");
  EXPECT_EQ(Users(), before);
  EXPECT_TRUE(LogsIn("Temp1", "temp pass"));
  EXPECT_FALSE(LogsIn("Temp1", "t3"));
  EXPECT_EQ(Run("vB:=User belongs to group(\"Temp1\";\"Visitors\")"), "'1' | none");
  EXPECT_EQ(Var("vB"), "true");

  // Bad BLOBs: OK 0 and nothing changed.
  std::string headless = saved, scribbled = saved, counted = saved;
  headless[0] = 'X';
  for (size_t i = saved.size() / 2; i < saved.size(); ++i) scribbled[i] = char(0xA5);
  for (size_t i = 4; i < 12 && i < counted.size(); ++i) counted[i] = char(0xFF);
  std::string random;
  for (int i = 0; i < 400; ++i) random.push_back(char((i * 7919 + 13) & 0xFF));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", saved.substr(0, saved.size() / 2)},
      {"cut by one byte", saved.substr(0, saved.size() - 1)},
      {"header scribbled", headless},
      {"second half scribbled", scribbled},
      {"counts scribbled", counted},
      {"random bytes", random},
      {"tiny", "VBA"},
      {"a bag of another kind", OtherBag(false)},
      {"a bag of attributes only", OtherBag(true)},
  };
  for (const Case& c : cases) {
    SetBlob("vBad", c.bytes);
    EXPECT_EQ(Run("BLOB to users(vBad)"), "'0' | none") << c.what;
    EXPECT_EQ(Users(), before) << c.what;
  }
  // A bag of another format (any object put in a BLOB) is no list of users.
  EXPECT_EQ(Run("Declare BLOB(vOther)\nVariable to BLOB(New object(\"user_name\";\"x\");vOther)\nBLOB to users(vOther)"),
            "'0' | none");
  EXPECT_EQ(Users(), before);

  // Neither command for a plain user.
  LoginAs(fAnn);
  EXPECT_EQ(RunFor("Declare BLOB(vMine)\nUsers to BLOB(vMine)\n$0:=Value to text(OK)+\" \"+Value to text(BLOB size(vMine))"),
            "'0 0' | -9949");
  EXPECT_EQ(Run("BLOB to users(vUsers)"), "'0' | -9949");
}

TEST_F(UserCommands, PasswordsAndTheChangeOfUser) {
  const std::string ann = std::to_string(fAnn);
  struct Case {
    std::string text;
    const char* answer;
  } checks[] = {
      {"vB:=Check user password(\"Ann\";\"ann pass\")", "true"},
      {"vB:=Check user password(" + ann + ";\"ann pass\")", "true"},
      {"vB:=Check user password(\"ANN\";\"ann pass\")", "true"},
      {"vB:=Check user password(\"Ann\";\"Ann pass\")", "false"},
      {"vB:=Check user password(\"Nobody\";\"ann pass\")", "false"},
      {"vB:=Check user password(999;\"\")", "false"},
  };
  for (const Case& c : checks) {
    EXPECT_EQ(Run(c.text), "'1' | none") << c.text;
    EXPECT_EQ(Var("vB"), c.answer) << c.text;
  }
  // The stored hash is never a password, with the digest flag or without.
  VString name, stored;
  ASSERT_TRUE(fSecurity->GetUserNameAndCypheredPassword(fAnn, name, stored));
  for (const char* flag : {"True", "False"}) {
    EXPECT_EQ(Run("vB:=Check user password(\"Ann\";\"" + stored.ToUTF8() + "\";" + flag + ")"), "'1' | none");
    EXPECT_EQ(Var("vB"), "false") << flag;
  }

  // The change of user: by name or id with the password; refused ones raise -9978.
  LoginAs(2);
  EXPECT_EQ(Run("Change current user(\"Ann\";\"wrong\")\nvN:=Current user name"), "'0' | -9978");
  EXPECT_EQ(Var("vN"), "'Administrator'");
  EXPECT_EQ(Run("Change current user(\"Nobody\";\"ann pass\")"), "'0' | -9978");
  EXPECT_EQ(Run("Change current user(\"Ann\";\"ann pass\")\nvN:=Current user name"), "'1' | none");
  EXPECT_EQ(Var("vN"), "'Ann'");
  EXPECT_EQ(Run("Change current user(1;\"designer pass\")\nvN:=Current user name"), "'1' | none");
  EXPECT_EQ(Var("vN"), "'Designer'");
  // Without parameters the login dialog is asked for; with none to show, as if cancelled.
  EXPECT_EQ(Run("Change current user"), "'0' | none");

  // The current user's own password.
  LoginAs(fAnn);
  EXPECT_EQ(Run("Change own password(\"ann's new\")"), "'1' | none");
  EXPECT_TRUE(LogsIn("Ann", "ann's new"));
  EXPECT_FALSE(LogsIn("Ann", "ann pass"));
  fProcess->SetLoginToken(nullptr);
  EXPECT_EQ(Run("Change own password(\"nobody's\")"), "'0' | none");
}

TEST_F(UserCommands, ThirdQuickFailureWaits) {
  using Clock = std::chrono::steady_clock;
  // The pause is long beside a password check, even a slow one on a loaded machine.
  constexpr long kPause = 3000;
  VChangePasswordTempo::SetDelay(kPause);
  auto timed = [&](const std::string& text) {
    auto start = Clock::now();
    Run(text);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  const std::string wrong = "vB:=Check user password(\"Ann\";\"wrong\")";
  EXPECT_LT(timed(wrong), kPause);
  EXPECT_LT(timed(wrong), kPause);
  EXPECT_GE(timed(wrong), kPause);
  // The count starts again; a success does not count.
  EXPECT_LT(timed("vB:=Check user password(\"Ann\";\"ann pass\")"), kPause);
  EXPECT_LT(timed(wrong), kPause);
  EXPECT_LT(timed("Change current user(\"Ann\";\"wrong\")"), kPause);
  EXPECT_GE(timed("Change current user(\"Ann\";\"wrong\")"), kPause);
}

TEST_F(UserCommands, PasswordHashes) {
  // Missing options get their defaults written into the object given.
  EXPECT_EQ(Run("vOptions:=New object\nvHash:=Make password hash(\"s3cret\";vOptions)\n"
                "vA:=Object get property(vOptions;\"algorithm\")\nvC:=Object get property(vOptions;\"cost\")\n"
                "vGood:=Check password hash(\"s3cret\";vHash)\nvBad:=Check password hash(\"S3cret\";vHash)"),
            "'1' | none");
  const std::string hash = Var("vHash");
  EXPECT_EQ(hash.substr(0, 8), "'$2b$10$");
  EXPECT_EQ(Var("vA") + Var("vC") + Var("vGood") + Var("vBad"), "'bcrypt'10rtruefalse");

  struct Case {
    const char* text;
    const char* hash;  // the start of the hash, "" for none
  } cases[] = {
      {"vHash:=Make password hash(\"pw\")", "$2b$10$"},
      {"vHash:=Make password hash(\"pw\";New object(\"cost\";5))", "$2b$05$"},
      {"vHash:=Make password hash(\"pw\";\"not an object\")", ""},
      {"vHash:=Make password hash(\"pw\";New object(\"cost\";3))", ""},
      {"vHash:=Make password hash(\"pw\";New object(\"cost\";32))", ""},
      {"vHash:=Make password hash(\"pw\";New object(\"algorithm\";\"md5\"))", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.text), "'1' | none") << c.text;
    std::string made = Var("vHash");
    made = made.substr(1, made.size() - 2);
    EXPECT_EQ(made.substr(0, std::strlen(c.hash)), c.hash) << c.text;
    if (!*c.hash) EXPECT_EQ(made, "") << c.text;
  }
  for (const char* text : {"not a hash", "$2b$10$short", ""}) {
    EXPECT_EQ(Run(std::string("vB:=Check password hash(\"pw\";\"") + text + "\")"), "'1' | none");
    EXPECT_EQ(Var("vB"), "false") << text;
  }

  // The published scheme: Python's bcrypt module reads our hashes, and we read its.
  if (std::system("/usr/bin/python3 -c 'import bcrypt' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-bcrypt is not installed";
  const std::string ours = hash.substr(1, hash.size() - 2);
  EXPECT_EQ(Shell("/usr/bin/python3 -c 'import bcrypt,sys; print(bcrypt.checkpw(b\"s3cret\", sys.argv[1].encode()))' '" +
                  ours + "'"),
            "True\n");
  std::string theirs = Shell("/usr/bin/python3 -c 'import bcrypt; print(bcrypt.hashpw(\"pässword\".encode(), "
                             "bcrypt.gensalt(6)).decode(), end=\"\")'");
  ASSERT_EQ(theirs.substr(0, 7), "$2b$06$");
  EXPECT_EQ(Run("vGood:=Check password hash(\"pässword\";\"" + theirs + "\")\nvBad:=Check password hash(\"password\";\"" +
                theirs + "\")"),
            "'1' | none");
  EXPECT_EQ(Var("vGood") + Var("vBad"), "truefalse");
}

TEST_F(UserCommands, PluginList) {
  // Only plug-ins that loaded are listed, numbered by their id.
  auto loaded = VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(15010, {VString("Plug one")}));
  loaded->SetNameAndVersion(VString("Charts"), VString("1.0"));
  auto failed = VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(15011, {VString("Plug two")}));
  failed->SetNameAndVersion(VString("Broken"), VString("1.0"));
  failed->SetLoadFailure(3);
  auto list = VRefPtr<VQ7PluginList>::Adopt(new VQ7PluginList());
  list->AddPlugin(loaded.Get());
  list->AddPlugin(failed.Get());
  SetPluginList(fData->Db().Database(), list.Get());
  EXPECT_EQ(Run(std::string("List plugins(aIDs;aNames)\n") + kJoin), "'1' | none");
  EXPECT_EQ(Var("vList"), "'Charts=15010,'");
  SetPluginList(fData->Db().Database(), nullptr);
}

}  // namespace
