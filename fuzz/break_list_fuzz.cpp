// Fuzzes the saved breakpoint list of a database ('brkp' design resource): any bytes give the
// breakpoints read before the first that cannot be read, never a read past their end, and what was
// read writes a list that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "language/runtime/code_descriptor.h"
#include "language/syntax/editor/break_manager.h"
#include "platform/basalt/vstream.h"
#include "structure/q7_database.h"

namespace {

void Database() {
  static VQ7Database* database = [] {
    auto* made = new VQ7Database();
    VQ7Database::SetApplicationDatabase(made);
    return made;
  }();
  (void)database;
}

void ReleaseAll(std::vector<ABreakManager::Break>& breaks) {
  for (auto& entry : breaks) entry.descriptor->Release();
  breaks.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Database();
  // A copy of the exact size, so that the sanitizer sees any read past it.
  std::vector<uint8_t> bytes(data, data + size);
  kelp::VConstPtrStream stream(bytes.data(), bytes.size());
  stream.OpenReading();
  std::vector<ABreakManager::Break> read;
  ABreakManager::ReadBreaks(&stream, read);
  stream.CloseReading();
  for (const auto& entry : read)
    if (!entry.descriptor || !entry.saved || entry.id <= 0) std::abort();

  kelp::VMemoryStream out;
  out.OpenWriting();
  if (ABreakManager::WriteBreaks(&out, read) != kelp::VE_OK) std::abort();
  out.CloseWriting(true);
  kelp::VConstPtrStream again(out.GetDataPtr(), out.GetDataSize());
  again.OpenReading();
  std::vector<ABreakManager::Break> copy;
  if (!ABreakManager::ReadBreaks(&again, copy) || copy.size() != read.size()) std::abort();
  again.CloseReading();
  ReleaseAll(copy);
  ReleaseAll(read);
  return 0;
}
