// What the engine's tests share: a fresh folder per test, and the SQLite shell as a peer.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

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
// lock the file alone.
inline std::string RunSQLite(const std::string& path, const std::string& sql, bool readOnly = true) {
  std::string command =
      std::string("sqlite3 ") + (readOnly ? "-readonly " : "") + "'" + path + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace strata_test
