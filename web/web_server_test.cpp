// The web server object against a real project on loopback, with curl and Python's json as the peers:
// starting and stopping, the address and port checks, ports below 1024, sockets handed over by the
// service manager, the server information object and the Diffie-Hellman parameters file.
#include "web/web_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "components/http/http_server_component.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vpreferences.h"
#include "platform/nuvo/vssl_framework.h"
#include "platform/os/privileged_ports.h"
#include "web/web_services.h"
#include "web/web_settings.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

// Runs the command through the shell and returns everything it writes to standard output,
// including any trailing newline; standard error is only captured when the command redirects it.
// An empty string comes back when the pipe cannot be opened, and the same empty string when the
// command prints nothing, so callers cannot tell the two apart.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t read;
  while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), read);
  pclose(pipe);
  return out;
}

// A loopback socket bound to a port the system chose; listening when asked.
int BoundSocket(int& outPort, bool listening) {
  // The address is zeroed, so its port is 0 and bind lets the system pick a free one. getsockname
  // then reads that chosen port back into outPort. The caller owns the returned descriptor and
  // must close it.
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
  outPort = ntohs(address.sin_port);
  if (listening) listen(descriptor, 16);
  return descriptor;
}

// Binds, reads the chosen port, then closes the socket so the port is free again for the server.
// Nothing reserves the port between this close and the server's own bind.
int FreePort() {
  int port = 0;
  close(BoundSocket(port, false));
  return port;
}

bool Connects(int port) {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(descriptor);
  return connected;
}

// Implements the server's database interface for one local, Unicode-mode database named "Shop",
// with its preferences held in memory. Confirm records each question and answers no, so a start
// that asks for permission is refused and the test can check what was asked.
class FakeDatabase final : public IWebServerDatabase {
 public:
  explicit FakeDatabase(const fs::path& folder) : fFolder(folder) {
    fProject = VRefPtr<IHTTPServerProject>::Adopt(new IHTTPServerProject());
    fPreferences = VRefPtr<VPreferences>::Adopt(VPreferences::Create());
  }
  IHTTPServerProject* GetHTTPServerProject() const override { return fProject.Get(); }
  VPreferences* GetWebPreferences() const override { return fPreferences.Get(); }
  VString GetDatabaseName() const override { return VString("Shop"); }
  VString GetStructureFilePath() const override { return VString((fFolder / "Shop.Q7B").string()); }
  // The trailing slash matches the database folder that SetUp hands to the settings environment.
  VString GetDatabaseFolder() const override { return VString(fFolder.string() + "/"); }
  bool IsRemote() const override { return false; }
  bool IsUnicodeMode() const override { return true; }
  bool Confirm(const VString& text) override {
    fQuestions.push_back(text.ToUTF8());
    return false;
  }

  // The configuration group under the web settings family path, where the tests write port_number,
  // allow_ssl, listening_address and https_port_number.
  VValueBag* Configuration() {
    return WebPreferences::GetGroup(fPreferences.Get(), SettingsWeb::GetFamilyPath() + VString("/configuration"), true);
  }
  // Each call adds another host element rather than replacing one. That is why the web folder test
  // builds fresh preferences before giving a new host.
  void SetHost(const std::string& root, const std::string& page = "index.html") {
    VValueBag* hosts =
        WebPreferences::GetGroup(fPreferences.Get(), SettingsWeb::GetFamilyPath() + VString("/configuration/hosts"), true);
    auto host = VRefPtr<VValueBag>::Adopt(new VValueBag());
    host->SetAttribute(VString("html_root"), VString(root));
    host->SetAttribute(VString("home_page"), VString(page));
    hosts->AddElement(VString("host"), host.Get());
  }

  fs::path fFolder;
  VRefPtr<IHTTPServerProject> fProject;
  VRefPtr<VPreferences> fPreferences;
  std::vector<std::string> fQuestions;
};

class WebServerTest : public testing::Test {
 protected:
  // Each test gets a folder of its own: Base is the database folder, and Site holds the index.html
  // page served at "/". The free port, TLS switched off and the Site host go into the
  // configuration. The settings environment is given the same database folder and project, and the
  // database is set on the server last.
  void SetUp() override {
    // The process id in the name keeps concurrent runs apart, and the remove_all clears anything
    // left by an earlier run of the same id.
    fRoot = fs::temp_directory_path() / ("q7_web_server_" + std::to_string(getpid()));
    fs::remove_all(fRoot);
    fs::create_directories(fRoot / "Base");
    fs::create_directories(fRoot / "Site");
    std::ofstream(fRoot / "Site" / "index.html") << "<p>shop</p>";
    fDatabase = std::make_unique<FakeDatabase>(fRoot / "Base");
    fPort = FreePort();
    fDatabase->Configuration()->SetAttribute(VString("port_number"), sLONG(fPort));
    fDatabase->Configuration()->SetAttribute(VString("allow_ssl"), bool(false));
    fDatabase->SetHost((fRoot / "Site").string());
    VWebSettingsEnvironment environment;
    environment.databaseFolder = VString((fRoot / "Base").string() + "/");
    environment.project = fDatabase->GetHTTPServerProject();
    VWebSettings::Get().SetEnvironment(environment);
    VWebServer::Get().SetDatabase(fDatabase.get());
  }
  // Clears the port probe and the socket activation variables that some tests set, so none of them
  // leaks into a later test.
  void TearDown() override {
    VWebServer::Get().SetDatabase(nullptr);
    PrivilegedPortProvider::SetProbe(nullptr);
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    fs::remove_all(fRoot);
  }
  // InitLateWebSettings runs before every start, so configuration changes a test makes after SetUp
  // are read. The automatic flag decides whether a start may ask a question; the port 80 case
  // shows a manual start asking and an automatic one not.
  bool Start(bool automatic = false) {
    InitLateWebSettings(nullptr);
    return StartWebServer(automatic);
  }
  // With -s the result is only the body, or an empty string when the request fails. A port of 0
  // means the fixture's port.
  std::string Get(const std::string& path, int port = 0) {
    return Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port ? port : fPort) + path);
  }

  fs::path fRoot;
  std::unique_ptr<FakeDatabase> fDatabase;
  int fPort = 0;
};

}  // namespace

// Each call returns the segment after the current position and leaves the position on the slash
// that ends it, or on the path length. For "/a/m/x": "a" at 2, "m" at 4, "x" at 6, then "" again
// at 6. An empty segment between two slashes comes back as "", as in "a//b".
TEST(WebServerGlue, NextTokenOfAnActionPath) {
  struct Case {
    const char* path;
    std::vector<std::string> tokens;
    std::vector<sLONG> positions;
  };
  const Case cases[] = {
      {"/a/m/x", {"a", "m", "x", ""}, {2, 4, 6, 6}},
      {"a/m", {"a", "m", ""}, {1, 3, 3}},
      {"/q7action", {"q7action", ""}, {9, 9}},
      {"a//b", {"a", "", "b"}, {1, 2, 4}},
      {"", {""}, {0}},
  };
  for (const Case& c : cases) {
    // Starting at -1 gives the same tokens whether or not the path begins with a slash.
    sLONG position = -1;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ(URL_GetNextToken(VString(c.path), position).ToUTF8(), c.tokens[i]) << c.path << " call " << i;
      EXPECT_EQ(position, c.positions[i]) << c.path << " call " << i;
    }
  }
}

// A true second argument leaves out the "Server: " prefix; a false one keeps it.
TEST(WebServerGlue, ServerStringWithAndWithoutItsPrefix) {
  VString with, without;
  MakeServerString(with, false);
  MakeServerString(without, true);
  EXPECT_EQ(with.ToUTF8(), "Server: " + without.ToUTF8());
  // "Q7/" and three upper-case hexadecimal numbers separated by dots.
  std::string version = without.ToUTF8();
  ASSERT_EQ(version.rfind("Q7/", 0), 0u) << version;
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  // Searching from index 3 skips the "Q7/" already checked.
  EXPECT_EQ(version.find_first_not_of("0123456789ABCDEF.", 3), std::string::npos) << version;
}

TEST(WebServerGlue, NoDatabaseMeansNotRunning) {
  VWebServer::Get().SetDatabase(nullptr);
  EXPECT_FALSE(WebServerInfos::IsWebServerRunning());
  EXPECT_EQ(WebServerInfos::GetHitsCount(), 0);
  EXPECT_EQ(WebServerInfos::GetSecondsSinceStart(), 0u);
  // Starting from the current time makes a null result prove that GetStartingTime wrote the value.
  VTime start = VTime::Now();
  WebServerInfos::GetStartingTime(start);
  EXPECT_TRUE(start.IsNull());
  EXPECT_FALSE(StartWebServer(false));
}

TEST_F(WebServerTest, StartsServesReportsAndStops) {
  ASSERT_TRUE(Start(true)) << VWebServer::Get().GetLastFailureReason();
  EXPECT_EQ(Get("/"), "<p>shop</p>");
  EXPECT_EQ(Get("/index.html"), "<p>shop</p>");
  // A tag page is rendered in a web process, never sent as a file: without a database there is none.
  std::ofstream(fRoot / "Site" / "page.shtml") << "secret";
  // The -o and -w options make curl print only the status code, here 503 for the tag page.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(fPort) + "/page.shtml"), "503");
  EXPECT_TRUE(WebServerInfos::IsWebServerRunning());
  EXPECT_TRUE(VWebServer::Get().IsRunning());
  EXPECT_EQ(WebServerInfos::GetHitsCount(), 3);
  VTime started;
  WebServerInfos::GetStartingTime(started);
  EXPECT_FALSE(started.IsNull());
  EXPECT_LE(std::abs(VTime::Now().GetUnixMilliseconds() - started.GetUnixMilliseconds()), 60000);
  // A second start answers true and changes nothing: the same start, the hits kept.
  EXPECT_TRUE(StartWebServer(false));
  VTime again;
  WebServerInfos::GetStartingTime(again);
  EXPECT_EQ(again.GetUnixMilliseconds(), started.GetUnixMilliseconds());
  EXPECT_EQ(WebServerInfos::GetHitsCount(), 3);
  EXPECT_TRUE(VWebServer::Get().WasStartedAutomatically());

  // The information object, read by Python's json.
  auto options = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  options->SetProperty(VString("cacheInfo"), VJSONValue(true));
  auto info = VRefPtr<VJSONObject>::Adopt(VWebServer::Get().RetainWebServerInfo(options.Get()));
  VString text;
  ASSERT_EQ(VJSONValue(info.Get()).Stringify(text), VE_OK);
  fs::path file = fRoot / "info.json";
  std::ofstream(file) << text.ToUTF8();
  std::string check = Shell(
      "python3 -c 'import json,sys; i=json.load(open(sys.argv[1])); o=i[\"options\"]; s=i[\"security\"];"
      "print(i[\"started\"], i[\"startMode\"], i[\"httpRequestCount\"], i[\"SOAPServerStarted\"], \"cache\" in i,"
      " s[\"TLSEnabled\"], s[\"minTLSVersion\"], s[\"perfectForwardSecrecy\"], bool(s[\"openSSLVersion\"]), bool(s[\"cipherSuite\"]),"
      " o[\"webPortID\"], o[\"webIPAddressToListen\"] == [\"127.0.0.1\"] or len(o[\"webIPAddressToListen\"]) > 0,"
      " sorted(o.keys()) == sorted([\"webCharacterSet\",\"webHTTPCompressionLevel\",\"webHTTPCompressionThreshold\","
      "\"webHTTPSPortID\",\"webInactiveProcessTimeout\",\"webInactiveSessionTimeout\",\"webIPAddressToListen\","
      "\"webMaxConcurrentProcesses\",\"webPortID\"]), isinstance(i[\"uptime\"], (int, float)))' " + file.string());
  // Python prints its booleans as True and False, separated by spaces. TLSEnabled is False because
  // the fixture turns allow_ssl off. The key check requires exactly the nine listed option names,
  // no more and no fewer.
  EXPECT_EQ(check, "True automatic 3 True True False 1.2 False True True " + std::to_string(fPort) + " True True True\n");
  // Without options there is no "cache" member.
  auto plain = VRefPtr<VJSONObject>::Adopt(VWebServer::Get().RetainWebServerInfo(nullptr));
  EXPECT_TRUE(plain->GetProperty(VString("cache")).IsUndefined());

  StopWebServer(false);
  EXPECT_FALSE(WebServerInfos::IsWebServerRunning());
  EXPECT_FALSE(Connects(fPort));
  auto stopped = VRefPtr<VJSONObject>::Adopt(VWebServer::Get().RetainWebServerInfo(nullptr));
  EXPECT_FALSE(stopped->GetProperty(VString("started")).GetBool());
  // Stopped, the mode is the setting's (not to start at opening).
  stopped->GetProperty(VString("startMode")).GetString(text);
  // Once stopped, the mode comes from the setting, and the fixture never asks for a start at
  // opening.
  EXPECT_EQ(text.ToUTF8(), "manual");
}

TEST_F(WebServerTest, AnyAddressListsTheHostsAddresses) {
  fDatabase->Configuration()->SetAttribute(VString("listening_address"), VString("0.0.0.0"));
  ASSERT_TRUE(Start());
  auto info = VRefPtr<VJSONObject>::Adopt(VWebServer::Get().RetainWebServerInfo(nullptr));
  VJSONObject* values = info->GetProperty(VString("options")).GetObject();
  VJSONArray* addresses = values->GetProperty(VString("webIPAddressToListen")).GetArray();
  ASSERT_NE(addresses, nullptr);
  bool loopback = false;
  for (VIndex i = 0; i < addresses->GetCount(); ++i) {
    VString address;
    addresses->GetNth(i).GetString(address);
    loopback = loopback || address.ToUTF8() == "127.0.0.1";
  }
  EXPECT_TRUE(loopback);
  EXPECT_GT(addresses->GetCount(), 1);
  StopWebServer(false);
}

TEST_F(WebServerTest, RefusedAddressesAndPortsLeaveNothingListening) {
  // An address of no interface of this host (TEST-NET-1), though the port is free.
  fDatabase->Configuration()->SetAttribute(VString("listening_address"), VString("192.0.2.1"));
  EXPECT_FALSE(Start());
  EXPECT_NE(VWebServer::Get().GetLastFailureReason().find("192.0.2.1"), std::string::npos);
  EXPECT_FALSE(WebServerInfos::IsWebServerRunning());
  EXPECT_FALSE(Connects(fPort));

  // A port something else answers on.
  fDatabase->Configuration()->SetAttribute(VString("listening_address"), VString(""));
  int busyPort = 0;
  // A listening socket holds the port, so the start must fail with "already in use"; the socket is
  // closed once the check is done.
  int busy = BoundSocket(busyPort, true);
  fDatabase->Configuration()->SetAttribute(VString("port_number"), sLONG(busyPort));
  EXPECT_FALSE(Start());
  EXPECT_NE(VWebServer::Get().GetLastFailureReason().find("already in use"), std::string::npos);
  EXPECT_FALSE(WebServerInfos::IsWebServerRunning());
  close(busy);

  // Port 80 without the right to bind it: refused (a manual start asks, and the headless answer is
  // no), with the capability named; nothing listens.
  PrivilegedPortProvider::Probe denied{[] { return false; }, [] { return 1024; }};
  PrivilegedPortProvider::SetProbe(&denied);
  fDatabase->Configuration()->SetAttribute(VString("port_number"), sLONG(80));
  EXPECT_FALSE(Start(false));
  EXPECT_NE(VWebServer::Get().GetLastFailureReason().find("CAP_NET_BIND_SERVICE"), std::string::npos);
  // The manual start asked exactly once, naming port 80, and the refusal recorded by Confirm
  // stopped it.
  ASSERT_EQ(fDatabase->fQuestions.size(), 1u);
  EXPECT_NE(fDatabase->fQuestions[0].find("port 80"), std::string::npos);
  EXPECT_FALSE(fDatabase->GetHTTPServerProject()->IsListening());
  // An automatic start asks nothing and is refused the same way.
  EXPECT_FALSE(Start(true));
  EXPECT_EQ(fDatabase->fQuestions.size(), 1u);
  PrivilegedPortProvider::SetProbe(nullptr);
}

// From the cases: a port is allowed when the capability is there, or when the floor is 0 or more
// and the port is at or above it. A floor of -1 refuses, floor 81 refuses port 80, and floor 1024
// allows port 1024.
TEST(PrivilegedPorts, TheRightComesFromTheCapabilityOrThePortFloor) {
  struct Case {
    bool capability;
    int floor;
    int port;
    bool allowed;
  };
  const Case cases[] = {{false, 1024, 80, false}, {true, 1024, 80, true}, {false, 80, 80, true},
                        {false, 81, 80, false},   {false, -1, 80, false},  {false, 1024, 1024, true},
                        {false, 1024, 8080, true}};
  for (const Case& c : cases) {
    // The functions capture c by reference; the probe lives for one iteration only and is cleared
    // after the loop.
    PrivilegedPortProvider::Probe probe{[&] { return c.capability; }, [&] { return c.floor; }};
    PrivilegedPortProvider::SetProbe(&probe);
    EXPECT_EQ(PrivilegedPortProvider::MayBindPort(c.port), c.allowed) << c.capability << " " << c.floor << " " << c.port;
    int32_t version = -1;
    // GetVersion answers true, with version 6, only under the capability or a floor of 0 or 1;
    // otherwise it answers false with version 0.
    bool low = c.capability || (c.floor >= 0 && c.floor <= 1);
    EXPECT_EQ(PrivilegedPortProvider::GetVersion(version), low);
    EXPECT_EQ(version, low ? 6 : 0);
  }
  PrivilegedPortProvider::SetProbe(nullptr);
}

TEST_F(WebServerTest, ServesOnASocketHandedOver) {
  // The service manager's hand-over: a listening socket among the descriptors from 3, LISTEN_PID
  // naming this process. The port is in use by that very socket, yet the start takes it.
  int port = 0;
  int handed = BoundSocket(port, true);
  ASSERT_GE(handed, 3);
  // Activated descriptors start at 3, so a count of handed - 2 makes the range end at the handed
  // socket. The assertion above guarantees the count is at least 1.
  setenv("LISTEN_FDS", std::to_string(handed - 2).c_str(), 1);
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  fDatabase->Configuration()->SetAttribute(VString("port_number"), sLONG(port));
  // Moving fPort lets Get reach the handed-over port.
  fPort = port;
  ASSERT_TRUE(Start()) << VWebServer::Get().GetLastFailureReason();
  EXPECT_EQ(Get("/"), "<p>shop</p>");
  StopWebServer(false);
  // The test never closes the handed descriptor, so a failed connection shows that the server
  // closed it at the stop.
  EXPECT_FALSE(Connects(port));
  // Handed over once: the descriptor is the server's, and a variable naming another process gives none.
  EXPECT_EQ(PrivilegedPortProvider::TakeActivatedSocket("", port), -1);
  // LISTEN_PID 1 names another process, so the new listening socket is not taken, and the test
  // must close it itself.
  setenv("LISTEN_PID", "1", 1);
  int other = 0;
  int second = BoundSocket(other, true);
  setenv("LISTEN_FDS", std::to_string(second - 2).c_str(), 1);
  EXPECT_EQ(PrivilegedPortProvider::TakeActivatedSocket("", other), -1);
  close(second);
}

TEST_F(WebServerTest, WebFolderIsMadeWhenMissingAndLeftAloneWhenThere) {
  // A relative folder lies under the database folder and is made at the start; the default index
  // page needs the application's localization, which this test has not: the folder stays empty.
  fDatabase->fPreferences = VRefPtr<VPreferences>::Adopt(VPreferences::Create());
  fDatabase->Configuration()->SetAttribute(VString("port_number"), sLONG(fPort));
  // "./Pages" is resolved under the database folder Base and created there at the start.
  fDatabase->SetHost("./Pages");
  ASSERT_TRUE(Start());
  EXPECT_TRUE(fs::is_directory(fRoot / "Base" / "Pages"));
  StopWebServer(false);
  // An existing folder without index page is left without one.
  fs::create_directories(fRoot / "Base" / "Kept");
  fDatabase->fPreferences = VRefPtr<VPreferences>::Adopt(VPreferences::Create());
  fDatabase->Configuration()->SetAttribute(VString("port_number"), sLONG(fPort));
  // A name without "./" is resolved under the database folder too.
  fDatabase->SetHost("Kept");
  ASSERT_TRUE(Start());
  // The existing folder stays empty: no index page is written into it.
  EXPECT_TRUE(fs::is_empty(fRoot / "Base" / "Kept"));
  StopWebServer(false);
}

TEST_F(WebServerTest, KeyReadableByOthersKeepsTLSOff) {
  // The certificates folder is the database folder unless a setting names another.
  fs::path certificates = fRoot / "Base";
  // A self-signed key and certificate go into Base, the default certificates folder. Mode 0644
  // lets others read the key, so TLS stays off while plain HTTP still serves.
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + (certificates / "key.pem").string() +
        " -out " + (certificates / "cert.pem").string() + " 2>/dev/null");
  ASSERT_TRUE(fs::exists(certificates / "key.pem"));
  chmod((certificates / "key.pem").c_str(), 0644);
  // A valid parameters file is there already: no task starts.
  std::string pem;
  // (512 bits keeps this quick; the file is only checked and loaded here.)
  ASSERT_EQ(SslFramework::GenerateDHparams(512, 2, pem), 0u);
  std::ofstream(certificates / "dhparams.pem") << pem;
  fDatabase->Configuration()->SetAttribute(VString("allow_ssl"), bool(true));
  int securePort = FreePort();
  fDatabase->Configuration()->SetAttribute(VString("https_port_number"), sLONG(securePort));
  // The security library is reported available for this test only and set back at its end.
  SecurityStub::SetSecurityLibraryAvailable(true);
  ASSERT_TRUE(Start());
  EXPECT_EQ(Get("/"), "<p>shop</p>");
  EXPECT_NE(fDatabase->GetHTTPServerProject()->GetTLSFailureReason().find("read by others"), std::string::npos);
  EXPECT_FALSE(Connects(securePort));
  StopWebServer(false);
  // False: the parameters file already there passes its check and is kept.
  EXPECT_FALSE(VWebServer::Get().CreateDHparamsIfNecessary());  // the existing file checks: kept

  // Owner-only: TLS serves.
  chmod((certificates / "key.pem").c_str(), 0600);
  ASSERT_TRUE(Start());
  EXPECT_EQ(fDatabase->GetHTTPServerProject()->GetTLSFailureReason(), "");
  // -k makes curl accept the self-signed certificate.
  EXPECT_EQ(Shell("curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(securePort) + "/"), "<p>shop</p>");
  StopWebServer(false);
  fs::remove(certificates / "key.pem");
  EXPECT_FALSE(VWebServer::Get().CreateDHparamsIfNecessary());  // without the key no task starts
  SecurityStub::SetSecurityLibraryAvailable(false);
}

// CheckDHparamsFile rejects a file that is not parameters. CreateDHparamsFile writes 2048-bit
// parameters that the openssl command line then accepts, and no ".tmp" file is left beside the
// result.
TEST(WebServerDHparams, WrittenFileChecksWithOpenSSL) {
  fs::path folder = fs::temp_directory_path() / ("q7_dhparams_" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::path file = folder / "dhparams.pem";
  std::ofstream(file) << "not parameters";
  EXPECT_FALSE(VWebServer::CheckDHparamsFile(VString(file.string())));
  ASSERT_TRUE(VWebServer::CreateDHparamsFile(VString(file.string()), 2048));
  EXPECT_TRUE(VWebServer::CheckDHparamsFile(VString(file.string())));
  EXPECT_NE(Shell("openssl dhparam -check -noout -in " + file.string() + " 2>&1").find("DH parameters appear to be ok"),
            std::string::npos);
  EXPECT_NE(Shell("openssl dhparam -text -noout -in " + file.string() + " 2>&1").find("(2048 bit)"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "dhparams.pem.tmp"));
  EXPECT_FALSE(SslFramework::GetDefaultDHparams().empty());
  fs::remove_all(folder);
}
