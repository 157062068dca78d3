// Components of a database, on databases written to disk by the builder: a host opened in a first
// process with a component in its "Components" folder calls the component's shared method, the
// component's code reaches its host through "*", and the component goes when the host closes. Bad
// candidates in the folder are reported with their path and skipped; the host opens all the same.
// A table one process adds reaches another process with its proxy and an empty form list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/q7_database_component.h"
#include "app/q7_database_dialq7.h"
#include "app/shell/application_database.h"
#include "app/shell/startup_parameters.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "structure/form_list.h"
#include "structure/parameter_record.h"
#include "structure/strata_table_proxy.h"
#include "structure/headless_dialogs.h"
#include "structure/method_list.h"
#include "structure/plugin_host.h"
#include "structure/q7_folders.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Components : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-components");
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    fPreviousConfig = previous ? previous : "";
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    SetHeadlessDialogsOutput(&fDialogs);
    fOut = fFolder + "/out.txt";
    database_builder::Description host;
    host.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    host.projectMethods = {
        {"Run_all",
         "Run method by name(\"Comp_greet\"; $greeting; \"host\")\n"
         "Run method by name(\"Comp_paths\"; $paths)\n"
         "Write text to document(\"" + fOut + "\"; $greeting+Character from code(10)+$paths)"},
        {"Host_shared", "$0:=\"from the host\"", true},
        {"Add_table",
         "Import structure from XML(\"<base><table name='Added'><field name='F' type='10' "
         "limiting_length='10'/></table></base>\")"},
        {"Last_table", "Write text to document(\"" + fOut + "\"; Table name(Highest table number))"}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(host, fFolder, "Host", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    fComponents = fFolder + "/Host.q7base/Components";
    std::filesystem::create_directories(fComponents);
  }
  void TearDown() override {
    EndProcess();
    fDatabase = nullptr;
    SetHeadlessDialogsOutput(nullptr);
    if (fPreviousConfig.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", fPreviousConfig.c_str(), 1);
    strata_test::RemoveFolder(fFolder);
  }

  // A component "name" in the host's "Components" folder, as a package.
  void BuildComponent(const std::string& name, std::vector<database_builder::MethodText> methods) {
    database_builder::Description component;
    component.projectMethods = std::move(methods);
    component.withDataFile = false;
    std::string problem;
    ASSERT_FALSE(database_builder::BuildTestDatabase(component, fComponents, name, &problem).IsEmpty()) << problem;
  }

  void BeginProcess() {
    fProcess = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
    SetCurrentQ7Task(fProcess.Get());
  }
  void EndProcess() {
    if (!fProcess) return;
    if (VDBLanguageContext* context = fProcess->GetLanguageContext()) context->ReleaseComponentContexts();
    fProcess->SetLanguageContext(nullptr);
    fProcess->SetBaseContext(nullptr);
    fProcess->SetEngineContext(nullptr);
    SetCurrentQ7Task(nullptr);
    fProcess = nullptr;
  }

  bool Open() {
    BeginProcess();
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false));
    fErrors = errors.GetContext();
    return fDatabase != nullptr;
  }

  // The reports of the loading, one line each.
  std::string Reports() const {
    std::string out;
    for (const auto& error : fErrors.GetErrors()) out += error->GetReport().ToUTF8() + "\n";
    return out;
  }

  std::string fFolder, fPreviousConfig, fComponents, fOut;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7TaskConcrete> fProcess;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  kelp::VErrorContext fErrors;
  VString fDialogs;
};

TEST_F(Components, TheHostCallsTheSharedMethodAndTheComponentReachesItsHostWithTheStar) {
  BuildComponent("Comp", {{"Comp_greet", "Run method by name(\"Host_shared\"; $host)\n$0:=\"hello \"+$1+\" / \"+$host", true},
                          {"Comp_paths", "$0:=Structure file path+\"|\"+Structure file path(*)", true},
                          {"Comp_private", "$0:=1"}});
  ASSERT_TRUE(Open()) << Reports();
  ASSERT_EQ(fDatabase->CountComponents(), 1) << Reports();
  VQ7Database* component = fDatabase->GetNthComponent(1);
  EXPECT_EQ(GetComponent(fDatabase.Get(), VString("comp")), component);
  EXPECT_TRUE(component->IsComponent());
  EXPECT_EQ(component->GetHostDatabase(), fDatabase.Get());
  EXPECT_EQ(static_cast<VQ7Database_component*>(component)->GetComponentNumber(), 1);
  // A component loaded from the database's own folder may not act on its host's users.
  EXPECT_FALSE(component->IsUnrestrictedAccessToHostFromCommands());
  // Only shared methods are the host's to call.
  EXPECT_NE(VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainRunnableMethodInfo(VString("Comp_greet"))), nullptr);
  EXPECT_EQ(VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainRunnableMethodInfo(VString("Comp_private"))), nullptr);
  // The component's language context sits in the first process beside the host's.
  VDBLanguageContext* context = fProcess->GetLanguageContext();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(context->CountComponentContexts(), 2u);
  EXPECT_NE(context->GetLanguageContextForDatabase(component), nullptr);

  EXPECT_EQ(ExecuteRunnableProjectMethod(fDatabase.Get(), context, VString("Run_all"), 0, nullptr, nullptr, nullptr, 0, 0), 0);
  std::string hostPath = fStructure.GetPath().ToUTF8();
  std::string componentPath = fComponents + "/Comp.q7base/Comp.Q7B";
  EXPECT_EQ(ReadFile(fOut), "hello host / from the host\n" + componentPath + "|" + hostPath);

  // Closing the host lets its components go: only this test's reference is left.
  VRefPtr<VQ7Database> kept(component);
  EndProcess();
  fDatabase = nullptr;
  EXPECT_EQ(kept->GetRefCount(), 1);
}

TEST_F(Components, BadCandidatesAreReportedWithTheirPathAndTheHostOpens) {
  BuildComponent("Good", {{"Good_one", "$0:=1", true}});
  // Two of one name in one folder kind: a structure file beside a package of the same name.
  BuildComponent("Twice", {{"Twice_one", "$0:=1", true}});
  std::string twice = fComponents + "/Twice.Q7B";
  {
    std::ifstream in(fComponents + "/Twice.q7base/Twice.Q7B", std::ios::binary);
    std::ofstream out(twice, std::ios::binary);
    out << in.rdbuf();
  }
  // Not a structure, and a damaged one.
  std::ofstream(fComponents + "/Junk.Q7B") << "this is not a structure";
  BuildComponent("Damaged", {{"Damaged_one", "$0:=1", true}});
  {
    std::fstream file(fComponents + "/Damaged.q7base/Damaged.Q7B", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file << "scribbled over the header of the file";
  }

  ASSERT_TRUE(Open()) << Reports();
  std::string reports = Reports();
  // Loaded: the good one and the first "Twice" (files come before packages).
  ASSERT_EQ(fDatabase->CountComponents(), 2) << reports;
  EXPECT_NE(GetComponent(fDatabase.Get(), VString("Good")), nullptr);
  ASSERT_NE(GetComponent(fDatabase.Get(), VString("Twice")), nullptr);
  EXPECT_EQ(GetComponent(fDatabase.Get(), VString("Twice"))->GetStructureFile()->GetPath().GetPath().ToUTF8(), twice);
  // Each refusal names its file.
  EXPECT_NE(reports.find(fComponents + "/Junk.Q7B"), std::string::npos) << reports;
  EXPECT_NE(reports.find(fComponents + "/Damaged.q7base/Damaged.Q7B"), std::string::npos) << reports;
  EXPECT_NE(reports.find("q7cm"), std::string::npos) << reports;
  EXPECT_NE(reports.find("Twice"), std::string::npos) << reports;
  // The components are numbered by load order, without gaps for the refused.
  EXPECT_EQ(static_cast<VQ7Database_component*>(fDatabase->GetNthComponent(1))->GetComponentNumber(), 1);
  EXPECT_EQ(static_cast<VQ7Database_component*>(fDatabase->GetNthComponent(2))->GetComponentNumber(), 2);
}

TEST_F(Components, ATableImportedInOneProcessReachesTheOtherWithAnEmptyFormList) {
  namespace pr = parameter_record;
  ASSERT_TRUE(Open()) << Reports();
  VDBLanguageContext* first = fProcess->GetLanguageContext();
  ASSERT_EQ(fDatabase->GetLastTableNo(), 1);
  // A second process of the database, running beside the first.
  auto second = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  SetCurrentQ7Task(second.Get());
  ASSERT_TRUE(InitLanguageContexts(fDatabase.Get(), second.Get()));
  SetCurrentQ7Task(fProcess.Get());

  EXPECT_EQ(ExecuteRunnableProjectMethod(fDatabase.Get(), first, VString("Add_table"), 0, nullptr, nullptr, nullptr, 0, 0), 0);
  SetCurrentQ7Task(second.Get());
  EXPECT_EQ(ExecuteRunnableProjectMethod(fDatabase.Get(), second->GetLanguageContext(), VString("Last_table"), 0, nullptr,
                                         nullptr, nullptr, 0, 0),
            0);
  EXPECT_EQ(ReadFile(fOut), "Added");
  VStrataTableProxy* added = fDatabase->GetCritHandle(2);
  ASSERT_NE(added, nullptr);
  VFormList* forms = fDatabase->GetTableFormList(added);
  ASSERT_NE(forms, nullptr);
  EXPECT_EQ(forms->GetCount(), 0);
  // The list is stored, and named by the table's entry of the parameters record.
  const std::vector<uint8_t>& record = fDatabase->GetParameterRecord();
  ASSERT_EQ(pr::GetEntryCount(record), 2);
  EXPECT_EQ(pr::Get32(record, pr::EntryField(2, pr::kFormListInEntry)), forms->GetResourceID());
  EXPECT_NE(forms->GetResourceID(), 0);
  // A table added is no reason to compile again: nothing changed for the code already there.
  EXPECT_EQ(fDatabase->SynchronizeFromStrataStructure(false), 0);

  if (VDBLanguageContext* context = second->GetLanguageContext()) context->ReleaseComponentContexts();
  second->SetLanguageContext(nullptr);
  second->SetBaseContext(nullptr);
  second->SetEngineContext(nullptr);
  SetCurrentQ7Task(fProcess.Get());
}

// A plug-in's dialogs database: made on its first request, kept for it, none for a plug-in that does
// not exist.
TEST_F(Components, APluginGetsItsOwnDialogsDatabaseOnItsFirstRequest) {
  ASSERT_TRUE(Open()) << Reports();
  auto plugin = VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(15000, {VString("Plug command")}));
  ::GetPluginList(fDatabase.Get())->AddPlugin(plugin.Get());
  EXPECT_EQ(GetPluginDatabase(1, false), nullptr);
  VQ7Database* dialogs = GetPluginDatabase(1, true);
  ASSERT_NE(dialogs, nullptr);
  EXPECT_EQ(GetPluginDatabase(1, false), dialogs);
  EXPECT_EQ(GetPluginDatabase(2, true), nullptr);
  EXPECT_TRUE(dialogs->IsDialQ7());
  EXPECT_TRUE(dialogs->IsDialQ7ForPlugin());
  EXPECT_NE(dialogs->GetLanguageRoot(), nullptr);
  VString id;
  dialogs->GetID(id);
  EXPECT_EQ(id, VString("/dialq7"));
  // Without a bundle folder of its own, it has no resources folder; its forms are never packed records.
  EXPECT_EQ(VRefPtr<kelp::VFolder>::Adopt(dialogs->RetainResourcesFolder()), nullptr);
  VFormObjectList* objects = nullptr;
  EXPECT_EQ(dialogs->LoadFormForRuntime(nullptr, 1, 0, &objects), -5);
  ReleasePluginDatabases();
}

}  // namespace
