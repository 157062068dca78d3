// The web server of a database opened headless through the program's open sequence: started at
// opening when the settings say so, on a free loopback port, serving the index page it put into the
// new web folder; a second start changes nothing; the close stops it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/shell/application_database.h"
#include "app/shell/startup_parameters.h"
#include "core/text/vendor_domain.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_task.h"
#include "structure/headless_dialogs.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "web/web_server.h"


namespace {

using kelp::VRefPtr;
using kelp::VString;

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

int FreePort() {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
  close(descriptor);
  return ntohs(address.sin_port);
}

class WebServerAtOpening : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-web-open");
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    SetHeadlessDialogsOutput(&fDialogs);
    // The web settings of the database settings: start at opening, on a free loopback port.
    fPort = FreePort();
    fDefaults = VRefPtr<kelp::VValueBag>::Adopt(RetainDefaultDatabaseSettings());
    kelp::VValueBag* bag = fDefaults.Get();
    VString path = VString(std::u16string_view(kQ7VendorDomainPrefix)) + VString("/web/standalone_server/configuration");
    for (const std::string& step : {std::string(path.ToUTF8().substr(0, path.ToUTF8().find('/'))), std::string("web"),
                                    std::string("standalone_server"), std::string("configuration")}) {
      VRefPtr<kelp::VValueBag>::Adopt(bag->RetainUniqueElement(VString(step), true));
      bag = bag->GetUniqueElement(VString(step));
    }
    bag->SetAttribute(VString("port_number"), kelp::sLONG(fPort));
    bag->SetAttribute(VString("publish_at_startup"), bool(true));
    bag->SetAttribute(VString("listening_address"), VString("127.0.0.1"));
  }
  void TearDown() override {
    Close();
    fDefaults->RemoveElements(VString(std::u16string_view(kQ7VendorDomainPrefix)));
    SetHeadlessDialogsOutput(nullptr);
    unsetenv("XDG_CONFIG_HOME");
    strata_test::RemoveFolder(fFolder);
  }

  bool Open() {
    fProcess = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
    SetCurrentQ7Task(fProcess.Get());
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false, false));
    return fDatabase != nullptr;
  }
  void Close() {
    if (fProcess) {
      if (VDBLanguageContext* context = fProcess->GetLanguageContext()) context->ReleaseComponentContexts();
      fProcess->SetLanguageContext(nullptr);
      fProcess->SetBaseContext(nullptr);
      fProcess->SetEngineContext(nullptr);
      SetCurrentQ7Task(nullptr);
      fProcess = nullptr;
    }
    fDatabase = nullptr;
  }
  std::string Get(const std::string& path) {
    return Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(fPort) + path);
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7TaskConcrete> fProcess;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  VRefPtr<kelp::VValueBag> fDefaults;
  VString fDialogs;
  int fPort = 0;
};

}  // namespace

TEST_F(WebServerAtOpening, StartsServesAndStopsWithTheDatabase) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(WebServerInfos::IsWebServerRunning()) << VWebServer::Get().GetLastFailureReason();
  EXPECT_TRUE(VWebServer::Get().WasStartedAutomatically());
  // The default web folder beside the structure, new, got the default index page.
  std::filesystem::path folder = std::filesystem::path(fStructure.GetPath().ToUTF8()).parent_path() / "WebFolder";
  EXPECT_TRUE(std::filesystem::exists(folder / "index.html"));
  EXPECT_NE(Get("/").find("The web server runs"), std::string::npos);
  EXPECT_EQ(WebServerInfos::GetHitsCount(), 1);
  kelp::VTime started;
  WebServerInfos::GetStartingTime(started);
  EXPECT_FALSE(started.IsNull());
  EXPECT_TRUE(StartWebServer(false));
  kelp::VTime again;
  WebServerInfos::GetStartingTime(again);
  EXPECT_EQ(again.GetUnixMilliseconds(), started.GetUnixMilliseconds());
  EXPECT_EQ(DoTestWebServer().ToUTF8(), "http://127.0.0.1:" + std::to_string(fPort) + "/");

  Close();
  EXPECT_FALSE(WebServerInfos::IsWebServerRunning());
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" + std::to_string(fPort) + "/"), "000");
}
