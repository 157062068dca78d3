// Fuzzes typed text read back into values: any text, into a value of any kind, at any element or
// byte position, parses without fault and leaves a value that shows as text, copies to a clipboard
// and releases cleanly.
//
// The first byte chooses the kind, the second the position (−2 to 5), the third the display options;
// the rest is the typed text in UTF-8.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "core/value/value_text_forms.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "platform/vistra/vscrap.h"

using namespace kelp;

namespace {

const uint8_t kKinds[] = {0, 1, 2, 4, 6, 8, 9, 11, 13, 14, 15, 16, 17, 18, 19, 21, 22,
                          24, 25, 26, 30, 31, 32, 33, 34, 38, 39, 41, 42, 255};

// A value of the kind holding something to change: three elements, three bytes, an object.
void Build(uint8_t kind, ChampVar& cv) {
  if (kind == kCV_2DArray) {
    New2DArray(cv, kCV_LongintArray, 0);
    InsertArrayElems(cv, 1, 2);
    return;
  }
  if (IsArrayKind(kind)) {
    if (NewArray(cv, kind, kind == kCV_StringArray ? 5 : 0, 3) != 0) BuildEmptyCV(kCV_Undefined, 0, cv);
    return;
  }
  BuildEmptyCV(kind, kind == kCV_FixedString ? 4 : 0, cv);
  if (kind == kCV_Blob) {
    CVSet<int32_t>(cv, kCVOff_BlobSize, 3);
    CVSet<char**>(cv, kCVOff_BlobHandle, nouvhandle(3, 'b'));
  } else if (kind == kCV_Object) {
    CVSet<VJSONObject*>(cv, kCVOff_Payload, new VJSONObject);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t kind = kKinds[data[0] % sizeof kKinds];
  int32_t index = int32_t(data[1] % 8) - 2;
  int32_t options = data[2] & 15;
  VString text;
  text.FromUTF8(std::string_view(reinterpret_cast<const char*>(data + 3), size - 3));

  ChampVar cv;
  Build(kind, cv);
  StringToChampVar(text, cv, index, index >= 0 ? index : 0);
  VString shown;
  for (int32_t at = -2; at <= 4; ++at) wChampVarToString(cv, at, shown, options, nullptr);
  VScrap scrap;
  CopyChampVarToScrap(cv, index, options, scrap);
  VString escaped = text;
  EscapeControlChars(escaped);
  EvalIntHexa(text);
  effcv(cv);
  return 0;
}
