// Fuzzes the stored parameters record ('PRQ7') as the open sequence reads it: any bytes are judged
// without fault; a record taken as valid has every table entry it counts within its bytes, and
// growing it keeps its bytes and counts the entries asked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "structure/parameter_record.h"

namespace pr = parameter_record;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> record(data, data + size);
  if (!pr::IsValid(record)) return 0;
  int16_t count = pr::GetEntryCount(record);
  if (count < 0) std::abort();
  if (count > 32000) return 0;
  for (int16_t n = 1; n <= count; ++n)
    if (pr::EntryField(n, pr::kFormListInEntry) + 4 > record.size()) std::abort();
  std::vector<uint8_t> grown = record;
  int16_t wanted = int16_t(count + (size % 5));
  if (!pr::GrowToEntries(grown, wanted) || pr::GetEntryCount(grown) != wanted || !pr::IsValid(grown)) std::abort();
  if (std::memcmp(grown.data() + 4, record.data() + 4, record.size() - 4) != 0) std::abort();
  return 0;
}
