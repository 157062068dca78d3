// Writes a test database for the end-to-end runs of the program: methods reach a database only
// through the tests' builder until the design environment can write them.
//
//   q7_build_test_database FOLDER NAME [--no-data] [--no-tables] [--db NUMBER FILE]... [--method NAME FILE]...
//                          [--web-method NAME FILE]... [--soap-method NAME FILE]... [--user NAME PASSWORD]...
//                          [--replicated] [--journal] [--triggers] [--sql-private]
//                          [--export RESOURCES [--definition XML]]
//
// makes FOLDER/NAME.q7base/NAME.Q7B (and NAME.Q7D unless --no-data) with one table "People" (a
// text field "Name"; none with --no-tables), the database method NUMBER (1 On Startup, 3 On Exit...) and the project method
// NAME each given by the text of FILE; --replicated adds the synchronised table "Items" (a long "Code", its
// primary key, and a text "Label"); (--web-method: offered to the web; --soap-method: published as
// a web service, in the WSDL, with its prototype). --export writes the structure's design resources to the
// folder RESOURCES as an export does, and --definition its structure definition to the file XML.
// --user gives the user NAME (made when missing; the Designer's default name is user 1) PASSWORD.
// --triggers makes "People" ask for its trigger on saving a new or existing record and on deleting one
// (the trigger's code is set by the database itself, as its loader does); --sql-private keeps every
// user but the Designer out of its SQL schema.
// --journal turns the structure's journal flag on and, with a data file, starts its journal
// "NAME.journal" beside it, as the engine keeps it.
// Prints the structure file's path; status 1 with the reason on standard error when something fails.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "engine/strata_types.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"

namespace {

bool ReadText(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return true;
}

// Turns the structure's journal flag on and starts the data file's journal beside it.
bool StartJournal(const kelp::VFilePath& structurePath, bool withData, std::string& problem) {
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto structure = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(structurePath));
  kelp::VError error = kelp::VE_OK;
  CStrataBase* base = manager ? manager->OpenBase(structure.Get(), 2, &error, true) : nullptr;
  if (!base) return problem = "the structure could not be opened", false;
  auto properties = kelp::VRefPtr<kelp::VValueBag>::Adopt(base->RetainExtraProperties());
  auto copy = kelp::VRefPtr<kelp::VValueBag>::Adopt(properties ? properties->Clone() : new kelp::VValueBag());
  auto journal = kelp::VRefPtr<kelp::VValueBag>::Adopt(copy->RetainUniqueElement(StrataBagKeys::journal_file.GetName(), true));
  journal->SetAttribute(StrataBagKeys::journal_file_enabled.GetName(), true);
  bool done = base->SetExtraProperties(copy.Get()) == kelp::VE_OK;
  if (!done) problem = "the journal flag could not be set";
  if (done && withData) {
    kelp::VFilePath dataPath = structurePath, journalPath = structurePath;
    dataPath.SetExtension(kelp::VString("Q7D"));
    journalPath.SetExtension(kelp::VString("journal"));
    auto data = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(dataPath));
    auto journalFile = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(journalPath));
    done = base->OpenData(data.Get(), 0x12, 0, &error, true) && base->SetJournalFile(journalFile.Get()) == kelp::VE_OK;
    if (!done) problem = "the journal could not be started";
  }
  if (base->CloseAndRelease(true) != kelp::VE_OK) return problem = "the database could not be closed", false;
  return done;
}

// Makes the first table ask for its trigger at every save and deletion.
bool AskForTriggers(const kelp::VFilePath& structurePath, std::string& problem) {
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto structure = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(structurePath));
  kelp::VError error = kelp::VE_OK;
  CStrataBase* base = manager ? manager->OpenBase(structure.Get(), 2, &error, true) : nullptr;
  if (!base) return problem = "the structure could not be opened", false;
  auto table = kelp::VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  auto extra = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  StrataBagKeys::trigger_insert.Set(extra.Get(), true);
  StrataBagKeys::trigger_update.Set(extra.Get(), true);
  StrataBagKeys::trigger_delete.Set(extra.Get(), true);
  const bool done = table && table->SetExtraProperties(extra.Get()) == kelp::VE_OK;
  if (!done) problem = "the table's triggers could not be asked for";
  if (base->CloseAndRelease(true) != kelp::VE_OK) return problem = "the database could not be closed", false;
  return done;
}

int Usage() {
  std::fprintf(stderr, "usage: q7_build_test_database FOLDER NAME [--no-data] [--no-tables] [--db NUMBER FILE]... "
                       "[--method NAME FILE]... [--web-method NAME FILE]... [--soap-method NAME FILE]... "
                       "[--user NAME PASSWORD]... [--replicated] [--journal] [--triggers] [--sql-private] "
                       "[--export RESOURCES [--definition XML]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  database_builder::Description description;
  std::string exportFolder, definitionFile;
  bool journal = false, triggers = false;
  description.tables.push_back({"People", {{"Name", kStrataField_String, 80}}});
  for (int i = 3; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--no-data") {
      description.withDataFile = false;
    } else if (option == "--no-tables") {
      description.tables.clear();
    } else if (option == "--journal") {
      journal = true;
    } else if (option == "--triggers") {
      triggers = true;
    } else if (option == "--sql-private") {
      description.sqlPrivateFirstTable = true;
    } else if (option == "--replicated") {
      description.tables.push_back({"Items", {{"Code", kStrataField_Long, 0}, {"Label", kStrataField_String, 80}}, "Code", true});
    } else if ((option == "--export" || option == "--definition") && i + 1 < argc) {
      (option == "--export" ? exportFolder : definitionFile) = argv[++i];
    } else if (option == "--user" && i + 2 < argc) {
      description.users.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if ((option == "--db" || option == "--method" || option == "--web-method" || option == "--soap-method") &&
               i + 2 < argc) {
      std::string text;
      if (!ReadText(argv[i + 2], text)) {
        std::fprintf(stderr, "cannot read %s\n", argv[i + 2]);
        return 1;
      }
      if (option == "--db")
        description.databaseMethods[int16_t(std::atoi(argv[i + 1]))] = text;
      else
        description.projectMethods.push_back({argv[i + 1], text, false, option == "--web-method", option == "--soap-method"});
      i += 2;
    } else {
      return Usage();
    }
  }
  if (!VLanguageHarness::LoadLanguage()) {
    std::fprintf(stderr, "the language could not be loaded from the resources folder\n");
    return 1;
  }
  std::string problem;
  kelp::VFilePath path = database_builder::BuildTestDatabase(description, argv[1], argv[2], &problem);
  if (path.IsEmpty()) {
    std::fprintf(stderr, "the database could not be built: %s\n", problem.c_str());
    return 1;
  }
  if (triggers && !AskForTriggers(path, problem)) {
    std::fprintf(stderr, "the triggers could not be set: %s\n", problem.c_str());
    return 1;
  }
  if (journal && !StartJournal(path, description.withDataFile, problem)) {
    std::fprintf(stderr, "the journal could not be started: %s\n", problem.c_str());
    return 1;
  }
  if (!exportFolder.empty() && !database_builder::ExportTestDatabase(path, exportFolder, definitionFile, &problem)) {
    std::fprintf(stderr, "the database could not be exported: %s\n", problem.c_str());
    return 1;
  }
  std::printf("%s\n", path.GetPath().ToUTF8().c_str());
  return 0;
}
