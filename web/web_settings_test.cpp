#include "web/web_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "components/http/http_server_component.h"
#include "core/text/vendor_domain.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vpreferences.h"
#include "structure/pseudo_resources.h"
#include "web/web_services.h"

using namespace kelp;

namespace {

VRefPtr<VPreferences> NewPreferences() { return VRefPtr<VPreferences>::Adopt(VPreferences::Create()); }

VValueBag* Group(VPreferences* preferences, const char* group, bool remote = false) {
  VString family = remote ? SettingsWebOnRemote::GetFamilyPath() : SettingsWeb::GetFamilyPath();
  return WebPreferences::GetGroup(preferences, family + VString(group), true);
}

std::string Text(const VString& text) { return text.ToUTF8(); }

class WebSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    fRoot = std::filesystem::temp_directory_path() / ("q7_web_settings_" + std::to_string(::getpid()));
    std::filesystem::create_directories(fRoot / "Base");
    VWebSettingsEnvironment environment;
    environment.databaseFolder = VString((fRoot / "Base").string() + "/");
    fSettings.SetEnvironment(environment);
  }
  void TearDown() override { std::filesystem::remove_all(fRoot); }

  std::filesystem::path fRoot;
  VWebSettings fSettings;
};

}  // namespace

TEST_F(WebSettingsTest, SettersKeepTheirBounds) {
  VWebSettings& s = fSettings;
  struct Case {
    const char* what;
    std::function<void()> set;
    std::function<sLONG8()> get;
    sLONG8 expected;
  };
  const Case cases[] = {
      {"port 0 is 80", [&] { s.SetListeningPortNumber(8080); s.SetListeningPortNumber(0); }, [&] { return s.GetListeningPortNumber(); }, 80},
      {"port 70000 ignored", [&] { s.SetListeningPortNumber(8080); s.SetListeningPortNumber(70000); }, [&] { return s.GetListeningPortNumber(); }, 8080},
      {"port -5 ignored", [&] { s.SetListeningPortNumber(8080); s.SetListeningPortNumber(-5); }, [&] { return s.GetListeningPortNumber(); }, 8080},
      {"https 0 is 443", [&] { s.SetHTTPSPortNumber(8443); s.SetHTTPSPortNumber(0); }, [&] { return s.GetHTTPSPortNumber(); }, 443},
      {"https 70000 ignored", [&] { s.SetHTTPSPortNumber(8443); s.SetHTTPSPortNumber(70000); }, [&] { return s.GetHTTPSPortNumber(); }, 8443},
      {"https -5 ignored", [&] { s.SetHTTPSPortNumber(8443); s.SetHTTPSPortNumber(-5); }, [&] { return s.GetHTTPSPortNumber(); }, 8443},
      {"compression 12 is 1", [&] { s.SetHTTPCompressionLevel(5); s.SetHTTPCompressionLevel(12); }, [&] { return s.GetHTTPCompressionLevel(); }, 1},
      {"compression -1 kept", [&] { s.SetHTTPCompressionLevel(-1); }, [&] { return s.GetHTTPCompressionLevel(); }, -1},
      {"compression 9 kept", [&] { s.SetHTTPCompressionLevel(9); }, [&] { return s.GetHTTPCompressionLevel(); }, 9},
      {"compression 0 is 1", [&] { s.SetHTTPCompressionLevel(0); }, [&] { return s.GetHTTPCompressionLevel(); }, 1},
      {"threshold 10 is 1024", [&] { s.SetHTTPCompressionMinThreshold(10); }, [&] { return s.GetHTTPCompressionMinThreshold(); }, 1024},
      {"threshold 4096 kept", [&] { s.SetHTTPCompressionMinThreshold(4096); }, [&] { return s.GetHTTPCompressionMinThreshold(); }, 4096},
      {"processes 5 is 10", [&] { s.SetMaxSessions(100); s.SetMaxWebProcessesCount(5); }, [&] { return s.GetMaxWebProcessesCount(); }, 10},
      {"... and lowers the sessions", [&] { s.SetMaxSessions(100); s.SetMaxWebProcessesCount(5); }, [&] { return s.GetMaxSessions(); }, 10},
      {"processes 40000 is 32000", [&] { s.SetMaxSessions(32000); s.SetMaxWebProcessesCount(40000); }, [&] { return s.GetMaxWebProcessesCount(); }, 32000},
      {"sessions 0 is 100", [&] { s.SetMaxWebProcessesCount(200); s.SetMaxSessions(0); }, [&] { return s.GetMaxSessions(); }, 100},
      {"... and lowers the processes", [&] { s.SetMaxWebProcessesCount(200); s.SetMaxSessions(0); }, [&] { return s.GetMaxWebProcessesCount(); }, 100},
      {"incoming 1000 is 102400", [&] { s.SetMaxIncomingDataSize(1000, false); }, [&] { return sLONG8(s.GetMaxIncomingDataSize()); }, 102400},
      {"incoming -1 is the default", [&] { s.SetMaxIncomingDataSize(uLONG8(-1), false); }, [&] { return sLONG8(s.GetMaxIncomingDataSize()); }, sLONG8(VWebSettings::kDefaultMaxIncomingDataSize)},
      {"session timeout 0", [&] { s.SetSessionTimeout(0, false); }, [&] { return s.GetSessionTimeout(); }, 28800},
      {"session timeout -1", [&] { s.SetSessionTimeout(-1, false); }, [&] { return s.GetSessionTimeout(); }, -1},
      {"session timeout -7", [&] { s.SetSessionTimeout(-7, false); }, [&] { return s.GetSessionTimeout(); }, 28800},
      {"process timeout -3", [&] { s.SetWebProcessTimeout(-3, false); }, [&] { return s.GetWebProcessTimeout(); }, 28800},
      {"process timeout -1", [&] { s.SetWebProcessTimeout(-1, false); }, [&] { return s.GetWebProcessTimeout(); }, -1},
      {"generic user 0 ignored", [&] { s.SetGenericUser(5); s.SetGenericUser(0); }, [&] { return s.GetGenericUser(); }, 5},
  };
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(c.get(), c.expected) << c.what;
  }
  s.SetSessionCookieName(VString());
  EXPECT_EQ(Text(s.GetSessionCookieName()), "Q7SID");
}

TEST_F(WebSettingsTest, ExplicitSettingsSurviveAReload) {
  auto preferences = NewPreferences();
  VWebSettingsEnvironment environment = fSettings.GetEnvironment();
  environment.legacyMaxIncomingDataSize = 2000000;
  fSettings.SetEnvironment(environment);
  fSettings.SetMaxIncomingDataSize(5000000, true);
  fSettings.SetWebProcessTimeout(600, true);
  fSettings.SetSessionTimeout(100, false);  // the process timeout's mark holds it too
  EXPECT_EQ(fSettings.GetSessionTimeout(), 28800);
  fSettings.SetIndexPageName(VString("home.html"), true);
  Group(preferences.Get(), "/options/web_processes")->SetAttribute(VString("timeout_for_inactives"), sLONG(1));
  fSettings.LoadFromPreferences(preferences.Get());
  fSettings.LoadVirtualHostSettings(preferences.Get());
  EXPECT_EQ(fSettings.GetMaxIncomingDataSize(), 5000000u);
  EXPECT_EQ(fSettings.GetWebProcessTimeout(), 600);
  EXPECT_EQ(Text(fSettings.GetIndexPageName()), "home.html");
  // Init clears the marks: the next load applies.
  fSettings.Init();
  fSettings.LoadFromPreferences(preferences.Get());
  EXPECT_EQ(fSettings.GetMaxIncomingDataSize(), 2000000u);
  EXPECT_EQ(fSettings.GetWebProcessTimeout(), 60);
}

TEST_F(WebSettingsTest, LoadsTheFamilyWithItsDefaultsAndConversions) {
  auto preferences = NewPreferences();
  // Nothing stored: the defaults.
  fSettings.LoadFromPreferences(preferences.Get());
  fSettings.LoadListeningAddressSetting(preferences.Get());
  EXPECT_EQ(fSettings.GetWebProcessTimeout(), 480 * 60);
  EXPECT_EQ(Text(fSettings.GetListeningIPAddress()), "0.0.0.0");
  EXPECT_EQ(fSettings.GetCacheMaxSize(), 524288 * 1024);
  EXPECT_EQ(fSettings.GetAuthentificationMethod(), eWebAuthNone);
  EXPECT_EQ(fSettings.GetGenericUser(), 0);  // no user: requests carry no one's rights
  EXPECT_FALSE(fSettings.GetAutomaticallyFillVariables());
  EXPECT_EQ(fSettings.GetMaxIncomingDataSize(), VWebSettings::kDefaultMaxIncomingDataSize);  // older -1
  EXPECT_EQ(Text(fSettings.GetSessionCookieName()), "Q7SID");
  EXPECT_EQ(fSettings.GetDefaultCharSet(), 7);
  EXPECT_EQ(Text(GetSoapServiceName()), "A_WebService");
  EXPECT_TRUE(GetAllowSoapServer());
  SecurityStub::SetSecurityLibraryAvailable(true);
  EXPECT_TRUE(SecurityStub::GetSecurityForWebServerState());

  VValueBag* processes = Group(preferences.Get(), "/options/web_processes");
  processes->SetAttribute(VString("timeout_for_inactives"), sLONG(-3));
  VValueBag* configuration = Group(preferences.Get(), "/configuration");
  configuration->SetAttribute(VString("port_number"), sLONG(8081));
  configuration->SetAttribute(VString("https_port_number"), sLONG(70000));
  configuration->SetAttribute(VString("listening_address"), VString("127.0.0.1"));
  Group(preferences.Get(), "/options/web_passwords")->SetAttribute(VString("generic_web_user"), sLONG(3));
  Group(preferences.Get(), "/options/cache")->SetAttribute(VString("cache_max_size"), sLONG(10));
  Group(preferences.Get(), "/options/text_conversion")->SetAttribute(VString("standard_set"), VString("ISO-8859-1"));
  // The remote family is not read stand-alone.
  Group(preferences.Get(), "/configuration", true)->SetAttribute(VString("port_number"), sLONG(9999));
  Group(preferences.Get(), "/configuration")->SetAttribute(VString("allow_ssl"), false);
  Group(preferences.Get(), "/webservices/server")->SetAttribute(VString("name"), VString(""));
  Group(preferences.Get(), "/webservices/server")->SetAttribute(VString("allow_requests"), false);
  Group(preferences.Get(), "/webservices/client")->SetAttribute(VString("wizard_method_prefix"), VString("ws_"));
  fSettings.SetHTTPSPortNumber(8443);
  fSettings.LoadFromPreferences(preferences.Get());
  fSettings.LoadListeningPortsSettings(preferences.Get());
  fSettings.LoadListeningAddressSetting(preferences.Get());
  EXPECT_EQ(fSettings.GetWebProcessTimeout(), -1);
  EXPECT_EQ(fSettings.GetListeningPortNumber(), 8081);
  EXPECT_EQ(fSettings.GetHTTPSPortNumber(), 8443);
  EXPECT_EQ(Text(fSettings.GetListeningIPAddress()), "127.0.0.1");
  EXPECT_EQ(fSettings.GetGenericUser(), 3);
  EXPECT_EQ(fSettings.GetCacheMaxSize(), 10240);
  EXPECT_NE(fSettings.GetDefaultCharSet(), 7);
  EXPECT_FALSE(SecurityStub::GetSecurityForWebServerState());
  EXPECT_FALSE(GetAllowSoapServer());
  EXPECT_EQ(Text(GetSoapServiceName()), "A_WebService");  // empty takes the default
  EXPECT_EQ(Text(GetSoapWizardPrefix()), "ws_");
  SetAllowSoapServer(true);
  SetSoapWizardPrefix(VString(kDefaultSoapWizardPrefix));
  SecurityStub::SetSecurityForWebServer(true);
}

TEST_F(WebSettingsTest, ValuesOfTheWrongKindReadAsMissing) {
  auto preferences = NewPreferences();
  VValueBag* configuration = Group(preferences.Get(), "/configuration");
  configuration->SetAttribute(VString("port_number"), VString("eighty"));
  configuration->SetAttribute(VString("https_port_number"), VString("8443"));  // a number written as text
  configuration->SetAttribute(VString("listening_address"), sLONG(5));
  VValueBag* processes = Group(preferences.Get(), "/options/web_processes");
  processes->SetAttribute(VString("timeout_for_inactives"), VString("soon"));
  processes->SetAttribute(VString("max_concurrent"), sLONG8(1) << 40);
  Group(preferences.Get(), "/options/keep_alive")->SetAttribute(VString("with_keep_alive"), VString("maybe"));
  Group(preferences.Get(), "/options/text_conversion")->SetAttribute(VString("send_extended"), sLONG(1));
  fSettings.SetListeningPortNumber(8080);
  fSettings.LoadFromPreferences(preferences.Get());
  fSettings.LoadListeningPortsSettings(preferences.Get());
  fSettings.LoadListeningAddressSetting(preferences.Get());
  EXPECT_EQ(fSettings.GetListeningPortNumber(), 80);  // the default, not the text read as 0 or kept
  EXPECT_EQ(fSettings.GetHTTPSPortNumber(), 8443);
  EXPECT_EQ(Text(fSettings.GetListeningIPAddress()), "0.0.0.0");
  EXPECT_EQ(fSettings.GetWebProcessTimeout(), 480 * 60);
  EXPECT_EQ(fSettings.GetMaxWebProcessesCount(), 100);
  EXPECT_TRUE(fSettings.GetUseKeepAlive());
  EXPECT_TRUE(fSettings.GetSendExtendedCharacters());
}

TEST_F(WebSettingsTest, PoolBoundsFollowTheMaximumOfProcesses) {
  struct Case {
    sLONG poolMin, poolMax, maxConcurrent, expectedMin, expectedMax;
  };
  const Case cases[] = {{8, 10, 5, 8, 10}, {8, 10, 20, 8, 10}, {15, 30, 10, 10, 10}};
  for (const Case& c : cases) {
    auto preferences = NewPreferences();
    VValueBag* processes = Group(preferences.Get(), "/options/web_processes");
    processes->SetAttribute(VString("pool_min"), c.poolMin);
    processes->SetAttribute(VString("pool_max"), c.poolMax);
    processes->SetAttribute(VString("max_concurrent"), c.maxConcurrent);
    fSettings.LoadFromPreferences(preferences.Get());
    EXPECT_EQ(VWebSettings::GetWebPoolMin(), c.expectedMin) << c.maxConcurrent;
    EXPECT_EQ(VWebSettings::GetWebPoolMax(), c.expectedMax) << c.maxConcurrent;
  }
}

TEST_F(WebSettingsTest, ResolvesTheVirtualHostFolder) {
  std::string base = (fRoot / "Base").string() + "/";
  struct Case {
    const char* root;
    const char* page;
    std::string folder;
    const char* index;
  };
  const Case cases[] = {
      {"", "pages/start/index.htm", base + "WebFolder/pages/start/", "index.htm"},
      {"../Shared", "index.html", (fRoot / "Shared").string() + "/", "index.html"},
      {"./Site", " a / b.html ", base + "Site/a/", "b.html"},
      {"/srv/www", "index.html", "/srv/www/", "index.html"},
      {"Disk:srv:www", "index.html", "/srv/www/", "index.html"},
      {"Site", "", "Site", ""},  // no page: the root stays as written
  };
  for (const Case& c : cases) {
    auto preferences = NewPreferences();
    auto host = VRefPtr<VValueBag>::Adopt(new VValueBag());
    host->SetAttribute(VString("html_root"), VString(c.root));
    host->SetAttribute(VString("home_page"), VString(c.page));
    Group(preferences.Get(), "/configuration/hosts")->AddElement(VString("host"), host.Get());
    fSettings.LoadVirtualHostSettings(preferences.Get());
    EXPECT_EQ(Text(fSettings.GetWebFolderPath()), c.folder) << c.root;
    EXPECT_EQ(Text(fSettings.GetIndexPageName()), c.index) << c.root;
  }
  // Without a host element: WebFolder beside the structure, never the database folder itself.
  fSettings.LoadVirtualHostSettings(NewPreferences().Get());
  EXPECT_EQ(Text(fSettings.GetWebFolderPath()), base + "WebFolder/");
}

TEST_F(WebSettingsTest, RefusesAWebFolderThatExposesTheDatabase) {
  std::string base = (fRoot / "Base").string();
  ASSERT_EQ(fSettings.SetWebFolderPath(VString(base + "/WebFolder/"), false), 0);
  std::filesystem::create_directories(fRoot / "Base" / "ClientCertificatesFolder");
  fSettings.Init();  // holds the certificates folder
  std::filesystem::create_directory_symlink(fRoot, fRoot / "Base" / "WebFolder");
  const std::string refused[] = {base, base + "/", base + "/.", fRoot.string(), "/",
                                 base + "/ClientCertificatesFolder",
                                 base + "/WebFolder/Base"};  // the database through a symbolic link
  for (const std::string& path : refused) {
    EXPECT_EQ(fSettings.SetWebFolderPath(VString(path), true), VE_WEB_FOLDER_NOT_ALLOWED) << path;
    EXPECT_EQ(Text(fSettings.GetWebFolderPath()), base + "/WebFolder/") << path;
  }
  // A sibling whose name begins like the database folder's is no ancestor.
  EXPECT_EQ(fSettings.SetWebFolderPath(VString(base + "Web/"), true), 0);
  // Preferences naming the database folder do not change the folder either.
  auto preferences = NewPreferences();
  auto host = VRefPtr<VValueBag>::Adopt(new VValueBag());
  host->SetAttribute(VString("html_root"), VString("."));
  Group(preferences.Get(), "/configuration/hosts")->AddElement(VString("host"), host.Get());
  fSettings.Init();
  fSettings.LoadVirtualHostSettings(preferences.Get());
  EXPECT_EQ(Text(fSettings.GetWebFolderPath()), base + "Web/");
}

TEST_F(WebSettingsTest, ReadsTheClientCertificateChain) {
  std::filesystem::path folder = fRoot / "Base" / "ClientCertificatesFolder";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "key.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::ofstream(folder / "cert.pem") << "not a certificate";
  fSettings.Init();
  EXPECT_EQ(Text(fSettings.RetainCertificatesFolder()), folder.string() + "/");
  EXPECT_TRUE(fSettings.GetClientCertificatePEM().empty());  // unreadable chain: none presented
  std::ofstream(folder / "cert.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  fSettings.SetCertificatesFolder(VString(folder.string()));
  EXPECT_FALSE(fSettings.GetClientCertificatePEM().empty());
  fSettings.SetCertificatesFolder(VString());
  EXPECT_TRUE(fSettings.GetClientKeyPEM().empty());
}

TEST_F(WebSettingsTest, LogTokensFromText) {
  auto tokensOf = [&](EHTTPServerLogFormat format, const char* text) {
    fSettings.SetLogFormat(3);
    fSettings.SetLogTokens(VString("URL"));
    fSettings.SetLogFormat(format);
    fSettings.SetLogTokens(VString(text));
    return fSettings.GetLogTokens();
  };
  EXPECT_EQ(tokensOf(0, "date;time"), VectorOfLogToken({3}));  // format 0: unchanged
  EXPECT_EQ(tokensOf(3, "DATE;unknown;;cs(host);Transfer-Time"), VectorOfLogToken({0, 19, 9}));
  EXPECT_EQ(tokensOf(3, "unknown"), VectorOfLogToken());
  EXPECT_EQ(tokensOf(4, "date;date"), VectorOfLogToken({0, 0}));
  // Every written name reads back as its own value.
  for (sLONG token = 0; token < kLOG_TOKEN_COUNT; ++token)
    EXPECT_EQ(VWebSettings::GetLogTokenFromName(VWebSettings::GetLogTokenName(token)), token);
  EXPECT_EQ(Text(VWebSettings::GetLogTokensText({0, 19, 9})), "DATE;CS(HOST);TIME-TAKEN");
}

TEST_F(WebSettingsTest, LogRotationTextForms) {
  struct Case {
    sLONG mode;
    const char* key;
    const char* text;
    sLONG expectedMode, frequency, start;
    std::map<sLONG, sLONG> map;
  };
  const Case cases[] = {
      {4, "weekly", "2;1;8;5;20", 4, 2, 0, {{1, 8}, {5, 20}}},
      {4, "weekly", "1", 0, 0, 0, {}},  // too short: nothing read, and no day makes it no rotation
      {5, "monthly", "1;15;3", 5, 1, 0, {{15, 3}}},
      {3, "daily", "7;4", 3, 7, 4, {}},
      {2, "hourly", "12;0", 2, 12, 0, {}},
  };
  for (const Case& c : cases) {
    auto preferences = NewPreferences();
    VValueBag* backup = Group(preferences.Get(), "/log/backup");
    backup->SetAttribute(VString("mode"), c.mode);
    backup->SetAttribute(VString(c.key), VString(c.text));
    VWebLogBackupSettings settings;
    settings.Load(preferences.Get(), false);
    EXPECT_EQ(settings.GetBackupMode(), c.expectedMode) << c.text;
    EXPECT_EQ(settings.GetFrequency(), c.frequency) << c.text;
    EXPECT_EQ(settings.GetStartingTime(), c.start) << c.text;
    EXPECT_EQ(settings.GetDaysHoursMap(), c.map) << c.text;
  }
  auto preferences = NewPreferences();
  Group(preferences.Get(), "/log/backup")->SetAttribute(VString("mode"), sLONG(1));
  Group(preferences.Get(), "/log/backup")->SetAttribute(VString("size"), sLONG(0));
  VWebLogBackupSettings bySize;
  bySize.Load(preferences.Get(), false);
  EXPECT_EQ(bySize.GetLogMaxSize(), 1048576);

  VWebLogBackupSettings weekly;
  weekly.SetBackupMode(4);
  weekly.SetFrequency(1);
  weekly.SetDaysHoursMap({{0, 0}});
  auto saved = NewPreferences();
  weekly.Save(saved.Get(), false, true);
  VString text;
  ASSERT_TRUE(Group(saved.Get(), "/log/backup", true)->GetString(VString("weekly"), text));
  EXPECT_EQ(Text(text), "1;0;0");
}

TEST(WebSettingsConversion, OlderDatabaseSettings) {
  CPseudoResManager manager;
  auto* container = new VMemoryResContainer(&manager);
  auto add = [&](OsType type, sLONG id, const std::string& bytes) {
    container->AddResData(bytes.data(), int32_t(bytes.size()), type, id, nullptr, nullptr, true);
  };
  int32_t elf = 3;
  add(MakeOsType("wlog"), -1, std::string(reinterpret_cast<const char*>(&elf), sizeof elf));
  add(MakeOsType("wlto"), -1,
      "<PreferencesQ7><LogFileTokens><NbELFToken>3</NbELFToken><ELF><Token_1>0</Token_1><Token_2>40</Token_2>"
      "<Token_3>22</Token_3></ELF></LogFileTokens></PreferencesQ7>");
  add(MakeOsType("wlto"), -101, "<PreferencesQ7><LogFileTokens><NbELFToken>0</NbELFToken></LogFileTokens></PreferencesQ7>");
  add(MakeOsType("wlbk"), -1,
      "<PreferencesQ7><LogFileBackup><Settings><Advanced><BackupCriteria>4</BackupCriteria></Advanced><Scheduler>"
      "<Weekly><Every>2</Every><Monday><Save>true</Save><Hour>8</Hour></Monday><Sunday><Save>1</Save><Hour>3</Hour>"
      "</Sunday><Friday><Save>false</Save><Hour>9</Hour></Friday></Weekly></Scheduler></Settings></LogFileBackup>"
      "</PreferencesQ7>");

  auto preferences = NewPreferences();
  Group(preferences.Get(), "/configuration")->SetAttribute(VString("ip_address"), sLONG(0x7F000001));
  Group(preferences.Get(), "/configuration", true)->SetAttribute(VString("ip_address"), sLONG(0));
  VWebSettings::ConvertMiscSettings(container, 18, 18, preferences.Get());
  VWebSettings::ConvertLogSettings(container, 17, 18, preferences.Get());
  container->Close(true);

  for (bool remote : {false, true}) {
    const VValueBag* configuration = Group(preferences.Get(), "/configuration", remote);
    bool automatic = true;
    ASSERT_TRUE(configuration->GetBool(VString("automatic_session_management"), automatic));
    EXPECT_FALSE(automatic);
    // Form-variable filling stays as the preferences had it: off.
    EXPECT_FALSE(Group(preferences.Get(), "/misc", remote)->AttributeExists(VString("automatic_variables_management")));
    VString address;
    ASSERT_TRUE(configuration->GetString(VString("listening_address"), address));
    EXPECT_EQ(Text(address), remote ? "0.0.0.0" : "127.0.0.1");
  }
  VString tokens;
  sLONG format = 0;
  ASSERT_TRUE(Group(preferences.Get(), "/log")->GetString(VString("tokens"), tokens));
  ASSERT_TRUE(Group(preferences.Get(), "/log")->GetLong(VString("format"), format));
  EXPECT_EQ(format, 3);
  EXPECT_EQ(Text(tokens), "DATE;CS(COOKIE)");  // token 40 skipped
  ASSERT_TRUE(Group(preferences.Get(), "/log", true)->GetString(VString("tokens"), tokens));
  EXPECT_EQ(Text(tokens), "");  // no wlog for remote: format 0, no list read

  VWebLogBackupSettings backup;
  backup.Load(preferences.Get(), false);
  EXPECT_EQ(backup.GetBackupMode(), 4);
  EXPECT_EQ(backup.GetFrequency(), 2);
  EXPECT_EQ(backup.GetDaysHoursMap(), (std::map<sLONG, sLONG>{{0, 3}, {1, 8}}));
}

TEST_F(WebSettingsTest, PushesReachTheHTTPServerProject) {
  EXPECT_FALSE(fSettings.GetEnableTRACE());  // no project: false, and nothing to push to
  fSettings.SetEnableTRACE(true);
  auto project = VRefPtr<IHTTPServerProject>::Adopt(new IHTTPServerProject());
  VWebSettingsEnvironment environment = fSettings.GetEnvironment();
  environment.project = project.Get();
  fSettings.SetEnvironment(environment);
  IHTTPServerProjectSettings* settings = project->GetSettings();
  fSettings.SetMaxIncomingDataSize(3000000, true);
  EXPECT_EQ(settings->GetMaxIncomingDataSize(), 3000000);
  fSettings.SetLogFormat(3);
  fSettings.SetLogTokens(VString("c-ip;cs(cookie);bogus"));
  EXPECT_EQ(settings->GetLogFormat(), 3);
  EXPECT_EQ(settings->GetLogTokens(), HTTPLogTokenList({15, 22}));
  fSettings.SetDebugLogOptions(5);
  EXPECT_EQ(settings->GetDebugLogOptions(), 5);
  fSettings.SetEnableTRACE(true);
  EXPECT_TRUE(settings->GetEnableTRACE());
  EXPECT_TRUE(fSettings.GetEnableTRACE());
}
