// BuildTestDatabase and OpenTestDatabase: test databases written and opened as files.
#include "testing/harness/database_builder.h"

#include <cstring>
#include <tuple>

#include "app/new_structure.h"
#include "structure/parameter_record.h"
#include "app/shell/application_database.h"
#include "app/shell/startup_parameters.h"
#include "core/text/legacy_handles.h"
#include "data/trigger_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"
#include "structure/method_list.h"
#include "structure/pseudo_res_strata.h"
#include "structure/security_manager.h"
#include "web/proc_info_manager.h"

namespace database_builder {

namespace {

using kelp::VRefPtr;
using kelp::VString;

constexpr uint32_t kDatabaseMethodsType = 0x44425052;  // 'DBPR'

// Stores the reason only when the caller passed somewhere to keep it, and always answers false, so
// callers can write `return Fail(...)` or, with the comma operator, return an empty path or null
// right after it.
bool Fail(std::string* problem, const std::string& reason) {
  if (problem) *problem = reason;
  return false;
}

// Builds a file object for the entry name inside folder. Only the path is made here; nothing is
// created on disk.
VRefPtr<kelp::VFile> FileAt(const kelp::VFilePath& folder, const std::string& name) {
  kelp::VFilePath path = folder;
  path.ToSubFile(VString(name));
  return VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
}

// The tokens of text for database (its method names known), stored as its 'CCQ7' id.
// A method offered as a web service also gets its prototype ('PrTo'), analysed from the tokens, as
// the design environment saves it.
bool StoreMethod(VQ7Database* database, CPseudoResContainer* container, int32_t id, const MethodText* method,
                 const std::string& text) {
  // Description texts separate lines with '\n'. The source handed to CreateTokens has each of them
  // turned into '\r' first.
  std::string lines = text;
  for (char& c : lines)
    if (c == '\n') c = '\r';
  VString source;
  source.FromUTF8(lines);
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database, nullptr, false, nullptr, source));
  // A null token object or a nonzero answer from WriteResource is a failure. The token stream is
  // written under the same id that the method list gives the method.
  if (!tokens || tokens->WriteResource(database, id) != 0) return false;
  // Database methods arrive with a null method and stop here, as does any project method that is
  // not a web service. Only SOAP methods go on to have a prototype built and stored.
  if (!method || !method->soap) return true;
  VString name;
  name.FromUTF8(method->name);
  VProcInfoCell cell(id, database, name);
  VProcInfoManager::AnalyzeTokens(cell, *tokens);
  std::string bytes = cell.GetResourceBytes();
  // The prototype is stored under the same id as the tokens, with its own resource type. A nonzero
  // answer from AddResData counts as failure.
  return container->AddResData(bytes.data(), int32_t(bytes.size()), kPrototypeResourceType, id, nullptr, nullptr,
                               true) == 0;
}

// The parameters record grown to one (empty) entry per table.
bool AddTableEntries(CPseudoResContainer* container, int16_t tableCount) {
  namespace pr = parameter_record;
  int16_t error = 0;
  // Reads the current parameters record from the container. A null handle means the record is
  // missing, and the whole step fails.
  char** record = container->GetRes(pr::kType, pr::kCurrentID, &error);
  if (!record) return false;
  // Copies the record's bytes out of the handle so they can be grown. The grown copy is then
  // written back under the same type and id, replacing the old record.
  std::vector<uint8_t> bytes(*record, *record + gethsize(record));
  return pr::GrowToEntries(bytes, tableCount) &&
         container->AddResData(bytes.data(), int32_t(bytes.size()), pr::kType, pr::kCurrentID, nullptr, nullptr,
                               true) == 0;
}

}  // namespace

kelp::VFilePath BuildTestDatabase(const Description& description, const std::string& folder, const std::string& name,
                                  std::string* problem) {
  // The trailing '/' makes the package path a folder. For folder "/tmp/x" and name "Shop" it is
  // "/tmp/x/Shop.q7base/", which holds "Shop.Q7B" and "Shop.Q7D".
  kelp::VFilePath package(VString(folder + "/" + name + ".q7base/"));
  auto packageFolder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(package));
  if (packageFolder->Create() != kelp::VE_OK) return Fail(problem, "the package folder"), kelp::VFilePath();
  auto structureFile = FileAt(package, name + ".Q7B");
  auto dataFile = FileAt(package, name + ".Q7D");

  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  kelp::VError error = kelp::VE_OK;
  // Creates the structure file. A null base is the only failure checked here; error is filled but
  // not read.
  auto base = VRefPtr<CStrataBase>::Adopt(manager->CreateBase(structureFile.Get(), 2, nullptr, &error));
  if (!base) return Fail(problem, "the structure file"), kelp::VFilePath();
  // Set only when every structure step and the optional data-file steps succeed. It gates all the
  // design-resource work below and picks the path returned at the end.
  bool built = false;
  {
    VRefPtr<kelp::VValueBag> structure = structure_test::MakeStructureBag(description.tables);
    for (const Description::Relation& link : description.relations) {
      // Each relation goes from a field of the many table to a field of the one table. It is added
      // to the same bag as the tables, so CreateElements makes both in one call.
      auto relation = structure_test::MakeRelation(link.fromTable, link.fromField, link.toTable, link.toField);
      relation->SetAttribute(VString("auto_load_Nto1"), true);
      relation->SetAttribute(VString("auto_load_1toN"), true);
      structure->AddElement(VString("relation"), relation.Get());
    }
    // The chain stops at the first failure. Without a data file, the structure is done once its
    // elements exist.
    if (base->CreateElements(*structure) != kelp::VE_OK) Fail(problem, "the tables");
    else if (!description.withDataFile) built = true;
    else if (!base->CreateData(dataFile.Get(), 2, nullptr, 0, &error)) Fail(problem, "the data file");
    else {
      // The data file, named relative to the structure's folder.
      auto structureBase = VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase("BuildTestDatabase"));
      // The existing data extra properties are cloned, or a new bag is used when there are none.
      // Any properties already there survive the added link.
      auto properties = VRefPtr<kelp::VValueBag>::Adopt(structureBase ? structureBase->RetainDataExtraProperties() : nullptr);
      auto changed = VRefPtr<kelp::VValueBag>::Adopt(properties ? properties->Clone() : new kelp::VValueBag());
      // The leading ':' marks the path as relative to the structure's folder. For name "Shop" the
      // value is ":Shop.Q7D".
      changed->SetAttribute(VString("data_file_path"), VString(":" + name + ".Q7D"));
      if (!structureBase || structureBase->SetDataExtraProperties(changed.Get()) != kelp::VE_OK)
        Fail(problem, "the data file link");
      else
        built = true;
    }
  }
  if (built) {
    // A database object over the new structure knows the method names while the texts are tokenized.
    auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    database->OpenStructure(base.Get());
    CPseudoResStrata* container = database->OpenResources(base.Get(), false);
    VQ7Database* previous = VQ7Database::GetApplicationDatabase();
    VQ7Database::SetApplicationDatabase(database.Get());
    // The parameters record gets one entry per table, up to the last table number.
    built = container && SetNewBasePrefs(container) &&
            AddTableEntries(container, int16_t(database->GetLastTableNo()));
    if (!built) Fail(problem, "the default design resources");
    // Ids are shared by project and database methods and start at 1. With three project methods
    // they take 1 to 3, and database methods 1 and 3 then get ids 4 and 5.
    int32_t nextID = 1;
    std::vector<std::tuple<int32_t, const MethodText*, const std::string*>> texts;
    for (const MethodText& method : description.projectMethods) {
      VString methodName;
      methodName.FromUTF8(method.name);
      procrec record;
      // The legacy record is zeroed, so every flag not set below stays off.
      std::memset(&record, 0, sizeof record);
      SetProcrecName(record, methodName);
      record.shared = method.shared ? 1 : 0;
      record.publishedWeb = method.web ? 1 : 0;
      record.publishedSoap = method.soap ? 1 : 0;
      record.publishedWsdl = method.soap ? 1 : 0;
      record.publishedSql = method.sql ? 1 : 0;
      // Once built is false, no further method is added to the list. Ids and texts are still
      // collected, but the storing loop skips them all.
      if (built && !database->GetMethodList()->AddMethodWithLegacyInfo(nextID, record, nullptr))
        built = Fail(problem, "the method list");
      texts.emplace_back(nextID++, &method, &method.text);
    }
    std::vector<int32_t> databaseMethods;
    for (const auto& [number, text] : description.databaseMethods) {
      // Numbers outside 1 to 16 are skipped silently.
      if (number < 1 || number > 16) continue;
      // The list grows to the highest number used, and any gap is filled with 0. For numbers {1,
      // 3} with ids 4 and 5 it becomes [4, 0, 5].
      if (databaseMethods.size() < size_t(number)) databaseMethods.resize(size_t(number), 0);
      databaseMethods[size_t(number - 1)] = nextID;
      texts.emplace_back(nextID++, nullptr, &text);
    }
    // Texts are tokenized only after every project method is in the method list. A database method
    // that calls a project method, or a method calling one defined after it, then resolves.
    // Storing stops at the first failure, and the failing text goes into the reason.
    for (const auto& [id, method, text] : texts)
      if (built && !StoreMethod(database.Get(), container, id, method, *text))
        built = Fail(problem, "a method's text: " + *text);
    std::vector<uint8_t> list;
    // The method list is serialized only after every project method was added. It is written under
    // id 0.
    database->GetMethodList()->GetResourceData(list);
    if (built && container->AddResData(list.data(), int32_t(list.size()), VMethodList_resource::kResType, 0, nullptr,
                                       nullptr, true) != 0)
      built = Fail(problem, "the method list");
    // The database method list is written as raw 32-bit ids, size times 4 bytes. For [4, 0, 5]
    // that is 12 bytes. It is not written at all when no number was in range.
    if (built && !databaseMethods.empty() &&
        container->AddResData(databaseMethods.data(), int32_t(databaseMethods.size() * 4), kDatabaseMethodsType, 0,
                              nullptr, nullptr, true) != 0)
      built = Fail(problem, "the database method list");
    if (built && !description.users.empty()) {
      VSecurityManager* security = database->OpenSecurityManager();
      for (const auto& [userName, userPassword] : description.users) {
        VString name, password;
        name.FromUTF8(userName);
        password.FromUTF8(userPassword);
        auto user = VRefPtr<VUser>::Adopt(security ? security->FindUserByName(name) : nullptr);
        // An existing user keeps its id and only gets the new password; any other name is created
        // first. With no security manager both branches give 0. That reports a failure before the
        // manager is used.
        int32_t id = user ? user->GetID() : security ? security->CreateUser(VSecurityManager::kPositiveSide, name) : 0;
        if (id == 0 || !security->ChangeUserPassword(id, password)) built = Fail(problem, "the user " + userName);
      }
      database->CloseSecurityManager();
    }
    if (built && description.sqlPrivateFirstTable) {
      VSecurityManager* security = database->OpenSecurityManager();
      auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
      bool revoked = security && table;
      // Revokes kinds 1 to 3 on the first table's schema in order, stopping at the first one that
      // fails. A missing security manager or table leaves revoked false.
      for (int32_t kind = 1; revoked && kind <= 3; ++kind)
        revoked = security->SQLSchemaRevoke(kind, int32_t(table->GetSchemaID())) == kelp::VE_OK;
      if (!revoked || !security->Validate()) built = Fail(problem, "the first table's SQL schema");
      database->CloseSecurityManager();
    }
    // Restored on every path through the block, whether building succeeded or not.
    VQ7Database::SetApplicationDatabase(previous);
  }
  // Forget hands the reference to CloseAndRelease. The base is closed on every path once it was
  // created.
  base.Forget()->CloseAndRelease(true);
  return built ? structureFile->GetPath() : kelp::VFilePath();
}

bool ExportTestDatabase(const kelp::VFilePath& structurePath, const std::string& folder,
                        const std::string& definitionFile, std::string* problem) {
  auto structureFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(structurePath));
  // Errors reported while exporting are gathered in this scoped context. describe appends the last
  // one, if any, to the reason.
  kelp::StErrorContextInstaller errors(false);
  auto describe = [&](const std::string& what) {
    kelp::VErrorBase* error = errors.GetContext().GetLast();
    return what + (error ? ": " + error->GetDescription().ToUTF8() : std::string());
  };
  if (!definitionFile.empty()) {
    auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    kelp::VError error = kelp::VE_OK;
    CStrataBase* base = engine ? engine->OpenBase(structureFile.Get(), 0, &error, false) : nullptr;
    if (!base) return Fail(problem, describe("the structure could not be opened"));
    auto definition = VRefPtr<kelp::VValueBag>::Adopt(base->RetainStructureDefinition(false, true, false));
    // The base is closed right after its definition is retained. This happens before the resource
    // manager opens the same structure file below.
    base->CloseAndRelease(true);
    if (!definition) return Fail(problem, describe("the structure gave no definition"));
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(definitionFile))));
    const std::string xml = kelp::WriteBagToXML(*definition, VString("base"));
    if (file->SetContent(xml) != kelp::VE_OK)
      return Fail(problem, "the definition could not be written to " + definitionFile);
  }
  CPseudoResManager manager;
  CPseudoResStrata* container = manager.OpenStrata(structureFile.Get(), nullptr, true);
  if (!container) return Fail(problem, describe("the design resources could not be opened"));
  std::string target = folder;
  // A trailing '/' is added when missing, so the path names a folder. "out" becomes "out/", and an
  // empty folder becomes "/".
  if (target.empty() || target.back() != '/') target += '/';
  auto out = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(kelp::VFilePath(VString(target))));
  const bool exported = container->Export(out.Get());
  // The container is closed whether or not the export succeeded.
  container->Close(false);
  return exported || Fail(problem, describe("the design resources could not be exported"));
}

VQ7Database_application_impl* OpenTestDatabase(const kelp::VFilePath& structurePath, std::string* problem) {
  auto structureFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(structurePath));
  kelp::VFilePath dataPath = structurePath;
  // The data file is the structure's path with the extension swapped. ".../Shop.q7base/Shop.Q7B"
  // gives ".../Shop.q7base/Shop.Q7D".
  dataPath.SetExtension(VString("Q7D"));
  auto dataFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(dataPath));
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  parameters->SetStructureFile(structureFile.Get());
  parameters->SetDataFile(dataFile.Get());
  // A database built without a data file gets it created by the open sequence. An existing one is
  // opened as it is.
  parameters->SetCreateDataFile(!dataFile->Exists());
  // The open sequence of the program, reported errors and all.
  kelp::StErrorContextInstaller errors(false);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false));
  if (!database) {
    kelp::VErrorBase* error = errors.GetContext().GetLast();
    std::string reason = "the open sequence failed";
    if (error) reason += ": " + error->GetDescription().ToUTF8();
    return Fail(problem, reason), nullptr;
  }
  // Both the "database" and "misc" elements are created when absent. The outer Adopt releases the
  // intermediate "database" element once "misc" is retained.
  auto misc = VRefPtr<kelp::VValueBag>::Adopt(
      VRefPtr<kelp::VValueBag>::Adopt(database->GetSettings()->RetainUniqueElement(VString("database"), true))
          ->RetainUniqueElement(VString("misc"), true));
  misc->SetAttribute(VString("accept_dot_syntax"), true);
  // Forget passes this function's reference to the caller without releasing it.
  return database.Forget();
}

}  // namespace database_builder
