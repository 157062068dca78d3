// The file of credentials for other copies' SQL servers: found by "address:port", used only while it
// is private to its owner.
#include "platform/querant/sql_q7_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

using namespace kelp;

namespace {

std::mutex gFileLock;  // guards gFile
std::string gFile;

std::string DefaultFile() {
  std::string folder;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) folder = config;
  else if (const char* home = std::getenv("HOME"); home && *home) folder = std::string(home) + "/.config";
  else folder = ".";
  return folder + "/Q7/sql_servers.credentials";
}

// Wipes a buffer that held passwords before it is freed.
void Wipe(std::string& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

// Reads the whole file into outBytes. VE_QRNT_NO_CREDENTIALS when there is none to read,
// VE_QRNT_CREDENTIALS_EXPOSED when it is not a regular file private to this user. The checks are made
// on the file opened (a link's target), so that it cannot be swapped between the check and the read.
VError ReadPrivateFile(const std::string& path, std::string& outBytes) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return VE_QRNT_NO_CREDENTIALS;
  struct stat info {};
  VError error = VE_OK;
  if (fstat(file, &info) != 0) error = VE_QRNT_NO_CREDENTIALS;
  else if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    error = VE_QRNT_CREDENTIALS_EXPOSED;
  char chunk[4096];
  for (ssize_t got = 0; !error && (got = read(file, chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = VE_QRNT_NO_CREDENTIALS;
    else outBytes.append(chunk, size_t(got));
  }
  explicit_bzero(chunk, sizeof chunk);
  close(file);
  if (error) Wipe(outBytes);
  return error;
}

}  // namespace

void SQLQ7Credentials::SetFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(gFileLock);
  gFile = path;
}

std::string SQLQ7Credentials::GetFile() {
  std::lock_guard<std::mutex> hold(gFileLock);
  return gFile.empty() ? DefaultFile() : gFile;
}

VError SQLQ7Credentials::Find(const VString& address, sLONG port, VString& outUser, VString& outPassword) {
  outUser.Clear();
  outPassword.Clear();
  std::string bytes;
  if (VError error = ReadPrivateFile(GetFile(), bytes)) return error;
  const std::string key = address.ToUTF8() + ":" + std::to_string(port);
  VError error = VE_QRNT_NO_CREDENTIALS;
  std::string_view rest(bytes);
  while (!rest.empty() && error) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t first = line.find('\t');
    const size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos || line.substr(0, first) != key) continue;
    const std::string_view user = line.substr(first + 1, second - first - 1);
    if (user.empty()) continue;
    outUser.FromUTF8(user);
    outPassword.FromUTF8(line.substr(second + 1));
    error = VE_OK;
  }
  Wipe(bytes);
  return error;
}
