// What the engine's tests, benchmarks and fuzz targets share: a fresh folder, a base with one
// table of the fields asked, and the SQLite shell as a peer.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"

namespace strata_test {

// A new empty folder under the system's temporary folder, named from prefix; empty on failure.
inline std::string MakeFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

inline void RemoveFolder(const std::string& path) {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

// What the SQLite shell prints (errors included) for sql on the file at path. Read-only, or as an
// ordinary connection, which at its close checkpoints the file and removes its WAL when it can
// lock the file alone. The shell waits up to 10 s for a lock another connection holds for a moment.
inline std::string RunSQLite(const std::string& path, const std::string& sql, bool readOnly = true) {
  std::string command =
      std::string("sqlite3 -cmd '.timeout 10000' ") + (readOnly ? "-readonly " : "") + "'" + path + "' \"" + sql +
      "\" 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// What jq prints (errors included) for filter over the JSON text json, written first to a file in
// folder.
inline std::string RunJq(const std::string& json, const std::string& filter, const std::string& folder) {
  std::string path = folder + "/report.json";
  if (FILE* file = std::fopen(path.c_str(), "w")) {
    std::fputs(json.c_str(), file);
    std::fclose(file);
  }
  std::string out;
  if (FILE* pipe = popen(("jq -c '" + filter + "' '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Runs a writer in a child process over the base of the files at structure and data (opened anew,
// the cache flushed past 64 KiB, so in the middle of the work too): step(base, context, n) for n =
// 0, 1, ... (false stops it with a failure), a FlushCache after every 50 steps and no other. The
// child is killed delayMs after its first 50 steps reached the file. Answers an empty text when it
// was killed so, else what went wrong.
inline std::string KillWriterWhenReady(const std::string& structure, const std::string& data,
                                       const std::function<bool(CStrataBase& base, CStrataBaseContext& context,
                                                                int n)>& step,
                                       unsigned delayMs) {
  using namespace kelp;
  int ready[2];
  if (pipe(ready) != 0) return "no pipe";
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(ready[0]);
    auto file = [](const std::string& path) { return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(path)))); };
    VError error = VE_OK;
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    manager->SetFlushThreshold(64 << 10);
    // Only the steps' own flushes may write the file: a short delay left by an earlier test of the
    // forked program would let the background flush write what the killer expects to be missing.
    manager->SetParameterFromSettings(20000);
    auto base = VRefPtr<CStrataBase>::Adopt(manager->OpenBase(file(structure).Get(), 2, &error, true));
    if (!base || !base->OpenData(file(data).Get(), 0x12, 0, &error, true)) _exit(2);
    auto process = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
    auto context = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(base.Get(), true));
    for (int n = 0;; ++n) {
      if (!step(*base, *context, n)) _exit(3);
      if (n % 50 == 49) {
        manager->FlushCache(true, false, 206);
        if (n == 49 && write(ready[1], "r", 1) != 1) _exit(4);
      }
    }
  }
  close(ready[1]);
  char byte = 0;
  bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (started) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!started) return "the writer ended before its first flush: " + std::to_string(WEXITSTATUS(status));
  if (!WIFSIGNALED(status)) return "the writer stopped by itself: " + std::to_string(WEXITSTATUS(status));
  return {};
}

// A "table" definition bag: its name and fields (name, type).
inline kelp::VRefPtr<kelp::VValueBag> TableBag(const char* name,
                                               std::initializer_list<std::pair<const char*, kelp::sLONG>> fields) {
  using namespace kelp;
  auto table = VRefPtr<VValueBag>::Adopt(new VValueBag);
  table->SetAttribute("name", name);
  for (const auto& [fieldName, type] : fields) {
    auto field = VRefPtr<VValueBag>::Adopt(new VValueBag);
    field->SetAttribute("name", fieldName);
    field->SetAttribute("type", type);
    table->AddElement("field", field.Get());
  }
  return table;
}

// Makes field (by name) the primary key of the table definition table named tableName.
inline void AddPrimaryKey(kelp::VValueBag& table, const char* tableName, const char* field) {
  using namespace kelp;
  auto tableRef = VRefPtr<VValueBag>::Adopt(new VValueBag);
  tableRef->SetAttribute("name", tableName);
  auto ref = VRefPtr<VValueBag>::Adopt(new VValueBag);
  ref->SetAttribute("name", field);
  ref->AddElement("table_ref", tableRef.Get());
  auto key = VRefPtr<VValueBag>::Adopt(new VValueBag);
  key->AddElement("field_ref", ref.Get());
  table.AddElement("primary_key", key.Get());
}

// A "relation" definition bag from the many side's field (source) to the one side's, both given by
// table and field names.
inline kelp::VRefPtr<kelp::VValueBag> RelationBag(const char* sourceTable, const char* source,
                                                  const char* destinationTable, const char* destination) {
  using namespace kelp;
  auto relation = VRefPtr<VValueBag>::Adopt(new VValueBag);
  relation->SetAttribute("name_Nto1", source);
  const char* sides[2][3] = {{"source", sourceTable, source}, {"destination", destinationTable, destination}};
  for (const auto& [kind, table, field] : sides) {
    auto tableRef = VRefPtr<VValueBag>::Adopt(new VValueBag);
    tableRef->SetAttribute("name", table);
    auto ref = VRefPtr<VValueBag>::Adopt(new VValueBag);
    ref->SetAttribute("name", field);
    ref->AddElement("table_ref", tableRef.Get());
    auto side = VRefPtr<VValueBag>::Adopt(new VValueBag);
    side->SetAttribute("kind", kind);
    side->AddElement("field_ref", ref.Get());
    relation->AddElement("related_field", side.Get());
  }
  return relation;
}

// A new base in folder (files named prefix.q7b and prefix.q7d) with one table "Items" of the fields
// (name, type), its data open; null when it cannot be made.
inline kelp::VRefPtr<CStrataBase> CreateBase(CStrataManager& manager, const std::string& folder, const char* prefix,
                                             std::initializer_list<std::pair<const char*, kelp::sLONG>> fields) {
  using namespace kelp;
  auto file = [&](const char* extension) {
    return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(folder + "/" + prefix + extension))));
  };
  VError error = VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(manager.CreateBase(file(".q7b").Get(), 2, nullptr, &error));
  auto table = TableBag("Items", fields);
  auto structure = VRefPtr<VValueBag>::Adopt(new VValueBag);
  structure->AddElement("table", table.Get());
  if (!base || base->CreateElements(*structure) != VE_OK ||
      !base->CreateData(file(".q7d").Get(), 2, nullptr, 0, &error))
    return {};
  return base;
}

}  // namespace strata_test
