// Character-set and end-of-line parameters.
#include "language/runtime/encoding_parameters.h"

#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtext_converters.h"

using kelp::VTextConverters;

namespace {

// Time values count as numbers here, so a time parameter is read with GetLongParam like the other
// numeric kinds.
bool IsNumericKind(uint8_t kind) {
  return kind == kCV_Real || kind == kCV_Integer || kind == kCV_Longint || kind == kCV_Long8 || kind == kCV_Time;
}

}  // namespace

kelp::sLONG GetCharsetParameter(runtimeq7Link* link, int32_t n) {
  if (IsNumericKind(GetParamKind(link, n))) {
    int32_t number = GetLongParam(link, n);
    kelp::sLONG set = VTextConverters::GetCharSetFromMIBEnum(number);
    if (set != kelp::VTC_UNKNOWN) return set;
    // The number was not a MIB number, so it is tried as the program's own code; a nonzero MIB
    // means the code is known, and mapping that MIB back gives the set.
    kelp::sLONG mib = VTextConverters::GetMIBEnumFromCharSet(number);
    return mib != 0 ? VTextConverters::GetCharSetFromMIBEnum(mib) : number;
  }
  kelp::VString name;
  // A parameter that cannot be read as text answers VTC_UNKNOWN.
  if (!GetStringParam(link, n, name)) return kelp::VTC_UNKNOWN;
  return VTextConverters::GetCharSetFromName(name);
}

kelp::VSize GetBOMSizeIfUnicodeAndAdjustCharSet(kelp::sLONG* charSet, const void* bytes, kelp::VSize size) {
  if (!charSet || !VTextConverters::IsUnicodeCharSet(*charSet)) return 0;
  kelp::VSize bomSize = 0;
  // ParseBOM works on a copy, so *charSet changes only when a mark is found.
  kelp::sLONG announced = *charSet;
  if (!VTextConverters::ParseBOM(bytes, size, bomSize, announced)) return 0;
  *charSet = announced;
  return bomSize;
}

kelp::ECarriageReturnMode GetCarriageReturnModeParameter(runtimeq7Link* link, int32_t n) {
  // Values 1 and 3 share the native mode; any unlisted value leaves line ends untouched.
  switch (GetLongParam(link, n)) {
    case 1:
    case 3: return kelp::eCRM_NATIVE;
    case 2: return kelp::eCRM_CRLF;
    case 4: return kelp::eCRM_LF;
    default: return kelp::eCRM_NONE;
  }
}
