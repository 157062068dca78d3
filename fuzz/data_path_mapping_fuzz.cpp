// Fuzzes the mapping of a built application's last data files ("lastDataPath.xml"): any bytes in
// the mapping file are read without fault, by name and by path, and whatever entry is chosen names
// an existing file or nothing.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/shell/built_application.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"

namespace {

// A configuration folder of this process's own, made once.
const std::string& ConfigFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/q7_mapping_fuzz_XXXXXX";
    std::string made = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", made.c_str(), 1);
    std::string product = made + "/Q7";
    mkdir(product.c_str(), 0700);
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = ConfigFolder() + "/Q7/lastDataPath.xml";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  kelp::StErrorContextInstaller silent(false);
  VBuiltApplicationContext context;
  context.fExecutable = kelp::VFilePath(kelp::VString("/opt/App/Contents/Linux/Q7"));
  for (int32_t mode : {1, 2}) {
    context.fLookupMode = mode;
    if (kelp::VValueBag* mapping = LoadDataPathMapping(context)) mapping->Release();
    if (kelp::VFile* file = RetainMappedDataFile(context, nullptr)) {
      if (!file->Exists()) std::abort();
      file->Release();
    }
  }
  return 0;
}
