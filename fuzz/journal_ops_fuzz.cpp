// Fuzzes the reading of a journal into displayable operations: any bytes taken as a journal file are
// parsed by the background parse task, each operation becomes its texts and its line of the text
// export. The run must end with an answer, never a crash or a read past a buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "tools/backup/journal_export.h"
#include "tools/backup/journal_parsing.h"

namespace fs = std::filesystem;

namespace {

const std::string& JournalPath() {
  static const std::string& path = *new std::string([] {
    std::string pattern = (fs::temp_directory_path() / "q7-journal-ops-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::path(JournalPath()).parent_path(), ignored);
    });
    return pattern + "/in.journal";
  }());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(JournalPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(JournalPath()))));
  auto task = kelp::VRefPtr<VParseJournalTask>::Adopt(new VParseJournalTask(file.Get(), nullptr, nullptr));
  task->DoInit();
  std::vector<kelp::VRefPtr<VParsedJournalOp>> ops;
  kelp::sLONG count = 0;
  while (task->DoRun()) {
    task->GetOperations(ops, count);
    for (auto& op : ops) (void)FormatJournalExportLine(*op, 1);
  }
  task->GetOperations(ops, count);
  for (auto& op : ops) (void)FormatJournalExportLine(*op, 0);
  task->DoDeInit();
  kelp::GetCurrentErrorContext().Clear();
  return 0;
}
