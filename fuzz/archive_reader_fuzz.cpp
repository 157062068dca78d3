// Fuzzes the backup archive reader: any bytes taken as an archive file are read through the layers
// their header names, their catalogue is read and their entries extracted into a destination folder.
// The run must end with an answer, never a crash or a read past a buffer, and must leave nothing
// outside the destination: no file beside it, and no symbolic link in it that leads out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "tools/backup/archive.h"

namespace fs = std::filesystem;

namespace {

const std::string& Root() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors may have.
  static const std::string& root = *new std::string([] {
    std::string pattern = (fs::temp_directory_path() / "q7-archive-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    atexit([] {
      std::error_code ignored;
      fs::remove_all(Root(), ignored);
    });
    return pattern;
  }());
  return root;
}

void CheckConfined(const std::string& destination) {
  for (const auto& entry : fs::directory_iterator(Root())) {
    std::string name = entry.path().filename().string();
    if (name != "in.Q7BK" && name != "out") abort();
  }
  std::error_code error;
  std::string real = fs::canonical(destination).string();
  for (auto it = fs::recursive_directory_iterator(destination, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_symlink(error)) continue;
    fs::path target = fs::canonical(it->path(), error);
    if (error) {
      error.clear();
      continue;
    }
    if (target.string() != real && target.string().rfind(real + "/", 0) != 0) abort();
  }
  // Extracted files are mode 0755 at most.
  for (auto it = fs::recursive_directory_iterator(destination, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat info {};
    if (lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07022) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string archive = Root() + "/in.Q7BK";
  std::string destination = Root() + "/out";
  fs::remove_all(destination);
  fs::create_directories(destination);
  std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), long(size));

  kelp::StErrorContextInstaller errors(false);
  {
    VArchiveUnStreamWrapper reader;
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(archive))));
    reader.SetSourceFile(file.Get());
    reader.SetDestinationFolder(kelp::VFilePath(kelp::VString(destination + "/")));
    reader.Proceed();
  }
  CheckConfined(destination);
  return 0;
}
