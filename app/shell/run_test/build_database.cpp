// Writes a test database for the end-to-end runs of the program: methods reach a database only
// through the tests' builder until the design environment can write them.
//
//   q7_build_test_database FOLDER NAME [--no-data] [--no-tables] [--db NUMBER FILE]... [--method NAME FILE]...
//                          [--web-method NAME FILE]... [--soap-method NAME FILE]... [--user NAME PASSWORD]...
//                          [--replicated] [--export RESOURCES [--definition XML]]
//
// makes FOLDER/NAME.q7base/NAME.Q7B (and NAME.Q7D unless --no-data) with one table "People" (a
// text field "Name"; none with --no-tables), the database method NUMBER (1 On Startup, 3 On Exit...) and the project method
// NAME each given by the text of FILE; --replicated adds the synchronised table "Items" (a long "Code", its
// primary key, and a text "Label"); (--web-method: offered to the web; --soap-method: published as
// a web service, in the WSDL, with its prototype). --export writes the structure's design resources to the
// folder RESOURCES as an export does, and --definition its structure definition to the file XML.
// --user gives the user NAME (made when missing; the Designer's default name is user 1) PASSWORD.
// Prints the structure file's path; status 1 with the reason on standard error when something fails.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/strata_types.h"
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

int Usage() {
  std::fprintf(stderr, "usage: q7_build_test_database FOLDER NAME [--no-data] [--no-tables] [--db NUMBER FILE]... "
                       "[--method NAME FILE]... [--web-method NAME FILE]... [--soap-method NAME FILE]... "
                       "[--user NAME PASSWORD]... [--replicated] "
                       "[--export RESOURCES [--definition XML]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  database_builder::Description description;
  std::string exportFolder, definitionFile;
  description.tables.push_back({"People", {{"Name", kStrataField_String, 80}}});
  for (int i = 3; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--no-data") {
      description.withDataFile = false;
    } else if (option == "--no-tables") {
      description.tables.clear();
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
  if (!exportFolder.empty() && !database_builder::ExportTestDatabase(path, exportFolder, definitionFile, &problem)) {
    std::fprintf(stderr, "the database could not be exported: %s\n", problem.c_str());
    return 1;
  }
  std::printf("%s\n", path.GetPath().ToUTF8().c_str());
  return 0;
}
