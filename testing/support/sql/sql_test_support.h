// What the SQL command tests share: a shell's output, and SQLite data sources of the SQLite ODBC driver
// in a temporary folder, reached through the driver manager's settings files (ODBCINI, ODBCINSTINI).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <memory>
#include <vector>

#include "components/sqls/sql_server.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "process/q7_task.h"
#include "sql/odbc/odbc_commands.h"
#include "sql/sql_remote_server.h"
#include "testing/harness/record_test_database.h"

namespace sql_test {

inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The SQLite ODBC driver's library, empty when the package is missing.
inline std::string DriverPath() {
  const std::string list = Shell("dpkg -L libsqliteodbc 2>/dev/null");
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(pos, end - pos);
    if (line.ends_with("/libsqlite3odbc.so")) return line;
    pos = end + 1;
  }
  return {};
}

// Makes the settings files of data sources named as given in folder, each on the SQLite file
// folder/<database> ("" for a file that cannot be opened), and points the driver manager at them.
// False when the driver is not installed.
struct DataSource {
  std::string fName, fDatabase;
};
inline bool MakeDataSources(const std::string& folder, const std::vector<DataSource>& sources) {
  const std::string driver = DriverPath();
  if (driver.empty()) return false;
  // Kept loaded: the driver's settings library keeps what it read for the life of the program.
  dlopen(driver.c_str(), RTLD_NOW | RTLD_NODELETE);
  dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  std::ofstream(folder + "/odbcinst.ini") << "[SQLite3]\nDriver=" << driver << "\n";
  std::ofstream ini(folder + "/odbc.ini");
  ini << "[ODBC Data Sources]\n";
  for (const DataSource& s : sources) ini << s.fName << "=SQLite3\n";
  for (const DataSource& s : sources)
    ini << "\n[" << s.fName << "]\nDriver=SQLite3\nDatabase="
        << (s.fDatabase.empty() ? folder + "/no/such/folder/broken.db" : folder + "/" + s.fDatabase) << "\n";
  setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
  setenv("ODBCINSTINI", (folder + "/odbcinst.ini").c_str(), 1);
  return true;
}

// A new folder under /tmp named from prefix.
inline std::string MakeFolder(const std::string& prefix) {
  std::string folder = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(folder.data()) ? folder : std::string();
}

// The one folder of the tests' data sources (First, Second, Shop; Broken cannot be opened), made once:
// the driver's settings library keeps the settings it read first for the life of the program. Empty
// when the driver is not installed.
inline const std::string& SharedDataSources() {
  // Removed when the program ends.
  struct Sources {
    std::string fFolder;
    explicit Sources(std::string folder) : fFolder(std::move(folder)) {}
    Sources(Sources&& other) noexcept : fFolder(std::exchange(other.fFolder, std::string())) {}
    ~Sources() {
      if (!fFolder.empty()) Shell("rm -rf '" + fFolder + "'");
    }
  };
  static const Sources sources = [] {
    Sources made{MakeFolder("q7-sql-sources")};
    if (!made.fFolder.empty() &&
        !MakeDataSources(made.fFolder,
                         {{"First", "first.db"}, {"Second", "second.db"}, {"Shop", "shop.db"}, {"Broken", ""}})) {
      Shell("rm -rf '" + made.fFolder + "'");
      made.fFolder.clear();
    }
    return made;
  }();
  return sources.fFolder;
}

// Method text run in a process of the harness over the record test database.
class SQLCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fProcess = kelp::VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
    SetCurrentQ7Task(fProcess.Get());
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    // A started SQL server listens on loopback only, on a port the system chooses.
    if (CSQLServer* server = GetSQLServerComponent()) {
      server->SetPortNumber(0);
      server->SetListeningAddress(kelp::VString("127.0.0.1"));
    }
  }
  void TearDown() override {
    fData->Run("Close SQL connection");
    StopSQLNetworkService();
    fProcess->SQLSession().reset();
    fData.reset();
    SetCurrentQ7Task(nullptr);
    fProcess = nullptr;
  }

  // Runs text, then answers "OK | the errors raised", and keeps the reports of the last error's stack.
  std::string Run(const std::string& text) {
    const std::string out = fData->Run(text + "\n$0:=Value to text(OK)");
    fStack.clear();
    if (const kelp::VErrorContext* errors = Context()->GetLastErrorContext())
      for (const auto& e : errors->GetErrors()) fStack.push_back(e->GetReport().ToUTF8());
    return out;
  }
  // Whether a report of the last error's stack has part.
  bool Reported(const std::string& part) const {
    for (const std::string& report : fStack)
      if (report.find(part) != std::string::npos) return true;
    return false;
  }
  std::string Var(const std::string& name) { return fData->Harness().Var(name); }
  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  VODBCConnection* Connection() {
    ODBCCommands* commands = ODBCCommands::Get();
    return commands ? commands->GetConnection() : nullptr;
  }
  std::string ConnectedSource() {
    VODBCConnection* c = Connection();
    if (!c) return "none";
    kelp::VString name;
    c->GetDSNName(name);
    return name.ToUTF8();
  }

  kelp::VRefPtr<VQ7TaskConcrete> fProcess;
  std::unique_ptr<record_test::RecordTestDatabase> fData;
  std::vector<std::string> fStack;
};

}  // namespace sql_test
