// Method parameter lists as another process or a server sends them: random bytes read as a whole
// list, as a result and as the values given back for parameters passed by pointer, in either byte
// order. Nothing may crash, read out of bounds or allocate from a count or length the bytes do not
// back; a list read back is written again.
#include <cstdint>

#include "app/shell/language_services.h"
#include "core/value/champvar.h"
#include "fuzz/fuzz_process_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/parameter_list.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace {

VDBLanguageContext* sContext = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLanguageServices();  // the commands the methods call, as the program binds them
  LoadLanguageForFuzzing();
  VQ7Pointer::InstallValueServices();
  VStrataTableProxy* table = nullptr;
  sContext = MakeFuzzProcessContext(&table);
  // Small limits, so that the fuzzer reaches them.
  VLanguageParameterList::SetStreamLimits(64, 1 << 16);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  uint8_t mode = data[0];
  kelp::VConstPtrStream stream(data + 1, size - 1);
  stream.SetNeedSwap((mode & 4) != 0);
  stream.OpenReading();
  kelp::StErrorContextInstaller errors(false);
  switch (mode % 4) {
    case 0: {
      VLanguageParameterList list(0, kCV_Undefined);
      if (list.ReadFromStream(&stream) == kelp::VE_OK && list.GetCount() > 0) {
        kelp::VMemoryStream out;
        out.OpenWriting();
        list.WriteToStream(&out, sContext);
        list.WriteParamsToStream(&out, sContext);
        out.CloseWriting();
      }
      break;
    }
    case 1:
    case 2: {
      VLanguageParameterList list(3, mode % 4 == 1 ? kCV_Longint : kCV_Undefined);
      list.ReadResultFromStream(&stream);
      break;
    }
    default: {
      // Parameters 1 and 2 point to variables, 3 holds a number.
      VLanguageParameterList list(4, kCV_Undefined);
      for (int32_t i = 1; i <= 2; ++i) {
        ChampVar cell;
        BuildEmptyCV(kCV_Pointer, 0, cell);
        CVSet<kelp::IRefCountable*>(cell, kCVOff_Payload,
                                    VQ7Pointer::CreateVariablePointer(1, kelp::VString(i == 1 ? "a" : "b"), -1, -1));
        list.SetValue(i, cell);
      }
      list.SetLong(3, 7);
      list.ReadPointerValuesFromStream(&stream, sContext);
      break;
    }
  }
  stream.CloseReading();
  return 0;
}
