// The test databases of the program as a built application finds them on disk: a structure file
// "Name.Q7B" and a data file "Name.Q7D" in a package folder "Name.q7base", both files of the engine.
// BuildTestDatabase writes one: the tables given, the default design resources of a new structure,
// and each method's text tokenized by the parser, stored as the method's 'CCQ7' token stream and
// listed in the project method list 'TPQ7' or the database method list 'DBPR'. The structure names
// its data file in its extra properties ("data_file_path", relative to the structure's folder).
// OpenTestDatabase opens such a database as the application database through the program's open
// sequence (VQ7Database_application_impl::Open).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/basalt/vfile_path.h"
#include "testing/support/structure/structure_test_support.h"

class VQ7Database_application_impl;

namespace database_builder {

struct MethodText {
  std::string name;
  std::string text;       // lines separated by "\n"
  bool shared = false;    // shared with the host (a component's exported method)
  bool web = false;       // callable from the web server
  bool soap = false;      // a web service in the WSDL, with its prototype saved
  bool sql = false;       // callable from SQL
};

struct Description {
  std::vector<structure_test::TableDescription> tables;
  std::vector<MethodText> projectMethods;
  std::map<int16_t, std::string> databaseMethods;  // number (1 On Startup, 3 On Exit...) to text
  // Relations from a field of the many table to a field of the one table, automatic both ways in
  // the structure.
  struct Relation {
    const char* fromTable;
    const char* fromField;
    const char* toTable;
    const char* toField;
  };
  std::vector<Relation> relations;
  // Without it, no data file is written and the structure links none: the program makes the data
  // file beside the structure when it first opens it.
  bool withDataFile = true;
  // Users and their passwords: a user of that name (the Designer's default name among them) gets the
  // password, any other is made first.
  std::vector<std::pair<std::string, std::string>> users;
  // The first table's SQL schema admits nobody but the Designer (no read, write or other use).
  bool sqlPrivateFirstTable = false;
};

// Writes the database described into folder (which must exist) as "<name>.q7base/<name>.Q7B" and
// ".Q7D". Answers the structure file's path, or an empty path with the reason in *problem. The
// program's language must be loaded (VLanguageHarness::LoadLanguage).
kelp::VFilePath BuildTestDatabase(const Description& description, const std::string& folder,
                                  const std::string& name, std::string* problem);

// Exports the design resources of the closed structure at structureFile into folder (the catalogue
// "AllResources.xml" and its type folders) and, when definitionFile is not empty, writes the
// structure's own definition there as an XML document of root "base" (tables, fields, relations and
// indexes). False with the reason in *problem.
bool ExportTestDatabase(const kelp::VFilePath& structureFile, const std::string& folder,
                        const std::string& definitionFile, std::string* problem);

// Opens what BuildTestDatabase wrote as the application database (one reference for the caller)
// through the open sequence (making the data file "<name>.Q7D" beside the structure when it is
// missing), then turns object notation on. Null, with the reason (the last error
// the sequence reported) in *problem, when it fails; its errors do not stay on the caller's stack.
VQ7Database_application_impl* OpenTestDatabase(const kelp::VFilePath& structureFile, std::string* problem);

}  // namespace database_builder
