// Compressed BLOBs and BLOBs holding variables as they come from stored records and clients: any
// bytes expanded as a "JiVa" container (whose header the first byte may supply, so that the blocks
// are reached), and any bytes read by BLOB to variable behind either marker. Nothing may crash, read
// or write outside the BLOB, or allocate from a size the bytes do not back; a container that expands
// compresses and expands again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/binary/blob_container.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "platform/basalt/verror.h"
#include "testing/harness/language_harness.h"

namespace {

VLanguageHarness* sHarness = nullptr;

char** Handle(const std::vector<uint8_t>& bytes) {
  char** h = nouvhandle(int64_t(bytes.size()));
  if (h && !bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  return h;
}

std::vector<uint8_t> Bytes(char** h) {
  return std::vector<uint8_t>(*h, *h + gethsize(h));
}

void Container(const std::vector<uint8_t>& bytes) {
  char** h = Handle(bytes);
  int32_t expanded = DeCompacteHandle(h);
  if (expanded > 0) {
    std::vector<uint8_t> plain = Bytes(h);
    for (int32_t method : {1, 2}) {
      char** again = Handle(plain);
      if (CompacteHandle(method, again) > 0 && (DeCompacteHandle(again) != expanded || Bytes(again) != plain))
        std::abort();
      effhandle(again);
    }
  } else if (Bytes(h) != bytes) {
    std::abort();  // a refused container is left as it was
  }
  effhandle(h);
}

void BlobToVariable(const std::vector<uint8_t>& bytes) {
  ChampVar blob;
  BuildEmptyCV(kCV_Blob, 0, blob);
  CVSet<int32_t>(blob, kCVOff_BlobSize, int32_t(bytes.size()));
  CVSet<char**>(blob, kCVOff_BlobHandle, Handle(bytes));
  sHarness->Run("Read", {blob});
  effcv(blob);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Small limits, so that the fuzzer reaches them.
  SetBlobSizeLimit(1 << 20);
  sHarness = new VLanguageHarness();
  sHarness->SetErrorMethodEnabled(false);
  sHarness->AddMethods(
      "=== Read\n"
      "pos:=0\n"
      "BLOB to variable($1;w;pos)\n"
      "BLOB to variable($1;w2;pos)\n"
      "Variable to BLOB(w;b)\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 17) return 0;
  kelp::StErrorContextInstaller errors(false);
  static const char* kPrefixes[] = {"", "JiVaLZSS", "JiVaLZ3a", "", "RVLB", "BLVR"};
  uint8_t mode = data[0] % 6;
  std::vector<uint8_t> bytes(kPrefixes[mode], kPrefixes[mode] + std::strlen(kPrefixes[mode]));
  bytes.insert(bytes.end(), data + 1, data + size);
  if (mode < 3) Container(bytes);
  else BlobToVariable(bytes);
  return 0;
}
