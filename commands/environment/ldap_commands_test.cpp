// The directory commands from method text against a real slapd: logins over ldaps://, ldapi://,
// StartTLS and DIGEST-MD5; a simple bind that would go in clear refused before anything is sent;
// the three scopes giving what ldapsearch gives; values as texts, arrays and Base64; every error of
// the commands and the component (wrong password, bad URL and filter, size and time limits, an
// unverified certificate, a server gone); and the password kept out of every log.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/environment/environment_commands.h"
#include "components/ldap/ldap_component.h"
#include "testing/harness/language_harness.h"
#include "testing/support/components/ldap/slapd_fixture.h"
#include "testing/support/core/value/test_cells.h"

// Cyrus SASL's DIGEST-MD5 module (a system library) does not free the cipher it fetches for the
// security layer it negotiates: the leak checker is told to leave that module's allocations alone.
// It can tell them only from whole stacks (OpenSSL keeps no frame pointers).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdigestmd5.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace ldap_test;

// Every method ends by reading the last error stack: the newest error's code, signature and text.
constexpr char kTrailer[] =
    "Get last error stack(codes; comps; texts)\n"
    "n:=Array element count(codes)\n"
    "code:=codes{n}\n"
    "comp:=comps{n}\n"
    "text:=texts{n}\n";

std::string Methods() {
  const std::string bodies[][2] = {
      {"Login", "Directory login($1; $2; $3; $4)\n"},
      {"LoginDefault", "Directory login($1; $2; $3)\n"},
      {"LoginMissing", "Directory login($1; $2)\n"},
      {"Logout", "Directory logout\n"},
      {"LoginSearch",
       "Directory login($1; $2; $3; $4)\n"
       "r:=Value to JSON(Directory search(\"" + std::string(kAlice) + "\"; \"(objectClass=*)\"; \"base\"))\n"
       "Directory logout\n"},
      {"Search", "o:=Directory search($1; $2; $3)\n"},
      {"SearchFlagged",
       "Make text array(attrs; 3)\nattrs{1}:=\"mail\"\nattrs{2}:=\"cn\"\nattrs{3}:=\"jpegPhoto\"\n"
       "Make boolean array(flags; 3)\nflags{1}:=$3\nflags{2}:=$3\nflags{3}:=$3\n"
       "r:=Value to JSON(Directory search($1; $2; \"base\"; attrs; flags))\n"},
      {"SearchShortFlags",
       "Make text array(attrs; 2)\nattrs{1}:=\"mail\"\nattrs{2}:=\"cn\"\n"
       "Make boolean array(flags; 1)\nflags{1}:=True\n"
       "Directory search all($1; all; \"\"; \"base\"; attrs; flags)\n"
       "r:=Value to JSON(all)\n"},
      {"SearchAll",
       "Make text array(attrs; 1)\nattrs{1}:=$4\n"
       "all:=\"unset\"\n"
       "Directory search all($1; all; $2; $3; attrs)\n"
       "r:=Value to JSON(all)\n"},
  };
  std::string text;
  for (const auto& [name, body] : bodies) text += "=== " + name + "\n" + body + kTrailer;
  return text;
}

ChampVar Text(const std::string& text) { return test_cells::Text(text.c_str()); }

class DirectoryCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sServer = new VSlapd();
    if (!sServer->Start()) return;
    CLDAPComponent::RegisterComponent();
    sComponent = dynamic_cast<CLDAPComponent*>(kelp::VComponentManager::RetainComponent(kCOMPONENT_LDAP));
  }
  static void TearDownTestSuite() {
    SetLDAPComponent(nullptr);
    if (sComponent) sComponent->Release();
    sComponent = nullptr;
    delete sServer;
    sServer = nullptr;
  }
  void SetUp() override {
    if (!sComponent) GTEST_SKIP() << "no directory server to test against: " << sServer->Problem();
    ASSERT_TRUE(fHarness.AddMethods(Methods()));
    Configure(sServer->CAFile(), 3, 1000);
    SetLDAPComponent(sComponent);
  }
  void TearDown() override { fHarness.Run("Logout"); }

  static void Configure(const std::string& caFile, int32_t timeLimit, int32_t sizeLimit) {
    VLDAPSettings settings;
    settings.fCAFile = kelp::VString(caFile.c_str());
    settings.fTimeLimit = timeLimit;
    settings.fSizeLimit = sizeLimit;
    sComponent->SetSettings(settings);
  }

  // Runs method with texts as $1...; a number after them as the last parameter when mode >= 0.
  void Run(const std::string& method, const std::vector<std::string>& texts, int32_t mode = -1) {
    std::vector<ChampVar> cells;
    for (const std::string& text : texts) cells.push_back(Text(text));
    if (mode >= 0) cells.push_back(test_cells::Longint(mode));
    fHarness.Run(method, cells);
    for (ChampVar& cell : cells) effcv(cell);
  }
  // The JSON text the method left in r, without the quotes of its description.
  std::string Result() {
    std::string r = fHarness.Var("r");
    return r.size() >= 2 && r.front() == '\'' ? r.substr(1, r.size() - 2) : r;
  }
  std::string Code() { return fHarness.Var("code"); }
  std::string ErrorText() { return fHarness.Var("text"); }
  void Login(const std::string& url, const std::string& dn, const std::string& password, int32_t mode) {
    Run("Login", {url, dn, password}, mode);
  }

  static VSlapd* sServer;
  static CLDAPComponent* sComponent;
  VLanguageHarness fHarness;
};

VSlapd* DirectoryCommands::sServer = nullptr;
CLDAPComponent* DirectoryCommands::sComponent = nullptr;

TEST_F(DirectoryCommands, LogsInOverEveryProtectedWayAndSearches) {
  struct Case {
    const char* way;
    std::string url, dn, password;
    int32_t mode;
  } cases[] = {
      {"ldaps", sServer->LdapsURL(), kAlice, kAlicePassword, 1},
      {"ldapi", sServer->LdapiURL(), kAlice, kAlicePassword, 1},
      {"StartTLS", sServer->LdapURL(), kAlice, kAlicePassword, 1},
      {"digest", sServer->LdapURL(), kCarol, kCarolPassword, 0},
  };
  for (const Case& c : cases) {
    if (c.mode == 0 && !sServer->HasDigestUsers()) {
      ADD_FAILURE() << "no DIGEST-MD5 user: the test could not give slapd its own SASL folder";
      continue;
    }
    Run("LoginSearch", {c.url, c.dn, c.password}, c.mode);
    EXPECT_EQ(fHarness.ErrorsText(), "none") << c.way << ": " << ErrorText();
    EXPECT_NE(Result().find("\"uid\":\"alice\""), std::string::npos) << c.way << ": " << Result();
  }
  // Each way was the one asked for: the server saw the binds as such.
  const std::string log = sServer->Log();
  EXPECT_NE(log.find("mech=DIGEST-MD5"), std::string::npos);
  EXPECT_NE(log.find("oid=1.3.6.1.4.1.1466.20037"), std::string::npos);  // StartTLS
}

TEST_F(DirectoryCommands, ValuesComeAsTextsArraysOrBase64) {
  Login(sServer->LdapiURL(), kAlice, kAlicePassword, 1);
  ASSERT_EQ(fHarness.ErrorsText(), "none") << ErrorText();
  struct Case {
    const char* dn;
    bool flagged;
    const char* expected;
  } cases[] = {
      // Flagged with two values: an array; flagged with one: still a text; a picture: Base64.
      {kAlice, true, R"({"cn":"Alice Archer","mail":["alice@q7.test","archer@q7.test"],"jpegPhoto":"/9j/4A=="})"},
      {kAlice, false, R"({"cn":"Alice Archer","mail":"alice@q7.test","jpegPhoto":"/9j/4A=="})"},
      {"uid=bob,ou=people,dc=q7,dc=test", true, R"({"cn":"Bob Baker","mail":"bob@q7.test"})"},
  };
  for (const Case& c : cases) {
    std::vector<ChampVar> cells{Text(c.dn), Text("(objectClass=*)"), test_cells::Scalar(kCV_Boolean, uint8_t(c.flagged))};
    fHarness.Run("SearchFlagged", cells);
    for (ChampVar& cell : cells) effcv(cell);
    EXPECT_EQ(Result(), c.expected) << c.dn << " " << c.flagged;
  }
  // An attribute the entry lacks adds nothing; nothing found answers null.
  Run("Search", {kAlice, "(uid=nobody)", "base"});
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("o"), "object null");
  Run("Search", {kAlice, "", "base"});
  EXPECT_EQ(fHarness.Var("o").rfind("object {", 0), 0u) << fHarness.Var("o");
}

TEST_F(DirectoryCommands, TheThreeScopesFindWhatLdapsearchFinds) {
  Login(sServer->LdapsURL(), kAlice, kAlicePassword, 1);
  ASSERT_EQ(fHarness.ErrorsText(), "none") << ErrorText();
  const std::string base = std::string("ou=people,") + kBase;
  for (const char* scope : {"base", "one", "sub", "SUB"}) {
    Run("SearchAll", {base, "(objectClass=*)", scope, "entryUUID"});
    EXPECT_EQ(fHarness.ErrorsText(), "none") << scope;
    // The collection's identifiers, one a line and sorted, as ldapsearch prints them.
    std::string json = Result(), ours;
    std::vector<std::string> ids;
    for (size_t at = json.find("\"entryUUID\":\""); at != std::string::npos; at = json.find("\"entryUUID\":\"", at + 1)) {
      size_t start = at + 13;
      ids.push_back("entryUUID: " + json.substr(start, json.find('"', start) - start) + "\n");
    }
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) ours += id;
    std::string lower = scope;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::string theirs = sServer->Search(base, lower, "(objectClass=*)", "entryUUID");
    EXPECT_FALSE(theirs.empty()) << scope;
    EXPECT_EQ(ours, theirs) << scope;
    EXPECT_EQ(ids.size(), lower == "base" ? 1u : lower == "one" ? 3u : 4u) << scope;
  }
}

TEST_F(DirectoryCommands, EveryMisuseRaisesItsError) {
  // Without a login.
  Run("Logout", {});
  EXPECT_EQ(Code(), "1003");
  EXPECT_EQ(fHarness.Var("comp"), "'LDQ7'");
  Run("Search", {kAlice, "", "base"});
  EXPECT_EQ(Code(), "1003");
  EXPECT_EQ(fHarness.Var("o"), "missing");
  Run("SearchAll", {kAlice, "", "base", "cn"});
  EXPECT_EQ(Code(), "1003");
  EXPECT_EQ(Result(), "\"unset\"");
  // Parameters.
  Run("LoginMissing", {sServer->LdapiURL(), kAlice});
  EXPECT_EQ(Code(), "1005");
  EXPECT_NE(ErrorText().find("password"), std::string::npos) << ErrorText();
  Login(sServer->LdapiURL(), kAlice, kAlicePassword, 2);
  EXPECT_EQ(Code(), "1005");
  EXPECT_NE(ErrorText().find("digest"), std::string::npos) << ErrorText();
  // A second login keeps the first client.
  Login(sServer->LdapiURL(), kAlice, kAlicePassword, 1);
  Login(sServer->LdapiURL(), "uid=bob,ou=people,dc=q7,dc=test", "bob-password", 1);
  EXPECT_EQ(Code(), "1001");
  Run("Search", {kAlice, "", "deep"});
  EXPECT_EQ(Code(), "1004");
  EXPECT_NE(ErrorText().find("deep"), std::string::npos) << ErrorText();
  // Flags of another size: the error, and the search runs all the same.
  Run("SearchShortFlags", {kAlice});
  EXPECT_EQ(Code(), "1006");
  EXPECT_EQ(Result(), R"([{"cn":"Alice Archer","mail":["alice@q7.test","archer@q7.test"]}])");
  // A filter that does not parse: the library's error, and null.
  Run("SearchAll", {kAlice, "(uid=alice", "base", "cn"});
  EXPECT_EQ(Code(), "-7");
  EXPECT_EQ(Result(), "[]");
  Run("Logout", {});
  // No component.
  SetLDAPComponent(nullptr);
  Login(sServer->LdapiURL(), kAlice, kAlicePassword, 1);
  EXPECT_EQ(Code(), "1002");
}

TEST_F(DirectoryCommands, TheServerAndTheComponentReportFailures) {
  struct Case {
    const char* what;
    std::string url, dn, password;
    int32_t mode;
    const char* code;
    const char* words;
  } cases[] = {
      {"wrong password", sServer->LdapsURL(), kAlice, "not-the-password", 1, "49", "Invalid credentials"},
      {"wrong digest", sServer->LdapURL(), kCarol, "not-the-password", 0, "49", "Invalid credentials"},
      {"no password", sServer->LdapsURL(), kAlice, "", 1, "48", "Inappropriate authentication"},
      {"not a URL", "no url at all", kAlice, kAlicePassword, 1, "1102", "no url at all"},
      {"not a directory URL", "http://127.0.0.1/", kAlice, kAlicePassword, 1, "1102", "http"},
      {"nobody listening", "ldaps://127.0.0.1:1", kAlice, kAlicePassword, 1, "-1", "contact"},
  };
  for (const Case& c : cases) {
    if (c.mode == 0 && !sServer->HasDigestUsers()) continue;
    Login(c.url, c.dn, c.password, c.mode);
    EXPECT_EQ(Code(), c.code) << c.what << ": " << ErrorText();
    EXPECT_EQ(fHarness.Var("comp"), "'LDQ7'") << c.what;
    EXPECT_NE(ErrorText().find(c.words), std::string::npos) << c.what << ": " << ErrorText();
    // No client was kept: a logout has none to drop.
    Run("Logout", {});
    EXPECT_EQ(Code(), "1003") << c.what;
  }
  // A certificate no trusted authority signed: no login.
  Configure("", 3, 1000);
  Login(sServer->LdapsURL(), kAlice, kAlicePassword, 1);
  EXPECT_EQ(Code(), "-1") << ErrorText();
  Login(sServer->LdapURL(), kAlice, kAlicePassword, 1);
  EXPECT_EQ(Code(), "1101") << ErrorText();
  Run("Logout", {});
  EXPECT_EQ(Code(), "1003");
  // More entries than the size limit: its error, and no partial answer.
  Configure(sServer->CAFile(), 3, 2);
  Login(sServer->LdapiURL(), kAlice, kAlicePassword, 1);
  Run("SearchAll", {kBase, "(objectClass=*)", "sub", "cn"});
  EXPECT_EQ(Code(), "4") << ErrorText();
  EXPECT_EQ(Result(), "[]");
}

TEST_F(DirectoryCommands, AServerThatNeverAnswersEndsAtTheTimeLimit) {
  // A listener that never accepts: the connection is made, no answer ever comes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  Configure(sServer->CAFile(), 1, 1000);
  for (const char* scheme : {"ldap://", "ldaps://"}) {
    const auto start = std::chrono::steady_clock::now();
    Login(scheme + std::string("127.0.0.1:") + port, kAlice, kAlicePassword, 1);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0) << scheme;
    EXPECT_NE(Code(), "0") << scheme;
    EXPECT_EQ(fHarness.Var("comp"), "'LDQ7'") << scheme << ErrorText();
  }
  close(fd);
}

TEST_F(DirectoryCommands, NoPasswordGoesInClearAndNoneIsLogged) {
  VSlapd plain;
  ASSERT_TRUE(plain.Start(false)) << plain.Problem();
  testing::internal::CaptureStderr();
  // The server offers no TLS: the simple bind is refused before it is sent.
  Login(plain.LdapURL(), kAlice, kAlicePassword, 1);
  EXPECT_EQ(Code(), "1101") << ErrorText();
  Run("Logout", {});
  EXPECT_EQ(Code(), "1003");
  // A wrong password's error names no password either.
  Login(sServer->LdapsURL(), kAlice, "wrong-" + std::string(kAlicePassword), 1);
  EXPECT_EQ(Code(), "49");
  EXPECT_EQ(ErrorText().find(kAlicePassword), std::string::npos) << ErrorText();
  // Over its local socket the same login is fine; a server that went away then answers errors, and
  // the logout still ends the login.
  Login(plain.LdapiURL(), kAlice, kAlicePassword, 1);
  EXPECT_EQ(fHarness.ErrorsText(), "none") << ErrorText();
  plain.Stop();
  const std::string log = plain.Log();
  Run("SearchAll", {kAlice, "", "base", "cn"});
  EXPECT_EQ(Code(), "-1") << ErrorText();
  EXPECT_EQ(Result(), "[]");
  Run("Logout", {});
  EXPECT_EQ(fHarness.ErrorsText(), "none") << ErrorText();
  Run("Logout", {});
  EXPECT_EQ(Code(), "1003");
  const std::string errors = testing::internal::GetCapturedStderr();
  // The refused login reached the server as a StartTLS request only: no bind on its connection.
  const size_t startTLS = log.find("oid=1.3.6.1.4.1.1466.20037");
  ASSERT_NE(startTLS, std::string::npos) << log;
  const size_t connection = log.rfind("conn=", startTLS);
  const std::string tag = log.substr(connection, log.find(' ', connection) - connection + 1);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find(tag) != std::string::npos && line.find(" BIND ") != std::string::npos) << line;
  }
  for (const std::string& text : {errors, log, sServer->Log()}) {
    EXPECT_EQ(text.find(kAlicePassword), std::string::npos);
    EXPECT_EQ(text.find(kCarolPassword), std::string::npos);
  }
}

}  // namespace
