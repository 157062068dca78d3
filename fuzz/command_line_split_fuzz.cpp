// Fuzzes the splitting of a launch command line into words: any bytes split without fault, and the
// words, quoted again, split back into the same words.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/quor/vprocess_launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  if (!kelp::VProcessLauncher::SplitCommandLine(line, words)) return 0;
  std::string quoted;
  for (const std::string& word : words) {
    quoted += " '";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
  }
  std::vector<std::string> again;
  if (!kelp::VProcessLauncher::SplitCommandLine(quoted, again) || again != words) std::abort();
  return 0;
}
