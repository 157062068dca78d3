// Pointers from what comes from outside: a variable's written form (stringtoptr and the tokenized
// form), a legacy pointer record and a reference block of any bytes. Each pointer made is converted
// back, resolved and shown against a small structure; nothing may crash or read out of bounds.
#include <cstdint>
#include <cstring>
#include <string>

#include "app/shell/language_services.h"
#include "fuzz/fuzz_process_context.h"
#include "language/runtime/mode_interpreted.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/parser/parser.h"
#include "platform/basalt/vintl_mgr.h"

namespace {

VDBLanguageContext* sContext = nullptr;

void Exercise(VQ7Pointer* pointer) {
  if (!pointer) return;
  kelp::VString text;
  VQ7Pointer::ToString(pointer, sContext, text);
  pointeurrec record;
  pointer->GetLegacyPointer(record);
  champoper_runtime ref;
  pointer->ConvertToToken(ref);
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  pointer->ResolveFieldPointer(&table, &field);
  kelp::VRefPtr<VQ7Pointer> back = kelp::VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFromToken(ref));
  VQ7Pointer::Equal(sContext, pointer, back.Get());
  kelp::VRefPtr<VQ7Pointer> base = kelp::VRefPtr<VQ7Pointer>::Adopt(pointer->RetainBasePointer());
  pointer->Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLanguageServices();  // the commands the methods call, as the program binds them
  LoadLanguageForFuzzing();
  VQ7Pointer::InstallValueServices();
  InstallParserAsFormulaTokenizer();
  VStrataTableProxy* table = nullptr;
  sContext = MakeFuzzProcessContext(&table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint8_t mode = data[0] % 4;
  ++data;
  --size;
  switch (mode) {
    case 0:
    case 1: {
      kelp::VString text;
      text.FromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
      VQ7Pointer* pointer = nullptr;
      if (mode == 0) {
        stringtoptr(sContext, text, &pointer);
      } else {
        int16_t error = 0;
        pointer = VQ7Pointer::CreateFromString(sContext, text, &error);
      }
      Exercise(pointer);
      break;
    }
    case 2: {
      pointeurrec record;
      std::memset(&record, 0, sizeof record);
      std::memcpy(&record, data, std::min(size, sizeof record));
      Exercise(VQ7Pointer::CreateFromLegacy(record));
      break;
    }
    case 3: {
      champoper_runtime ref;
      std::memset(&ref, 0, sizeof ref);
      std::memcpy(&ref, data, std::min(size, sizeof ref));
      Exercise(VQ7Pointer::CreateFromToken(ref));
      break;
    }
  }
  return 0;
}
