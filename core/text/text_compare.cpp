// The language's comparison of alphanumeric values over the collator of the calling task.
#include "core/text/text_compare.h"

#include <algorithm>
#include <climits>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "core/value/champvar.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vstring.h"

using kelp::sLONG;
using kelp::UniChar;

namespace {

// Short values are compared from the stack; longer ones go through strings.
constexpr sLONG kWorkBufferSize = 512;

uint8_t FromCollatorResult(sLONG result) {
  return result < 0 ? kCompareBefore : result > 0 ? kCompareAfter : kCompareEqual;
}

uint8_t CompareUnits(const UniChar* a, kelp::VIndex lengthA, const UniChar* b, kelp::VIndex lengthB, bool like) {
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  if (!collator) {
    // Without collation data the code-unit order is the only one left.
    int c = std::u16string_view(a, size_t(lengthA)).compare(std::u16string_view(b, size_t(lengthB)));
    return FromCollatorResult(c);
  }
  return FromCollatorResult(like ? collator->CompareString_Like(a, lengthA, b, lengthB, false)
                                 : collator->CompareString(a, lengthA, b, lengthB, true));
}

// The bytes of a string of declared length or of a text; hasHandle is false for a text without one.
struct AlphaBytes {
  const char* fBytes = nullptr;
  sLONG fLength = 0;
  bool fHasHandle = true;

  // An empty value, or one made only of wildcards.
  bool CountsAsEmpty() const {
    if (fLength < 1) return true;
    return std::all_of(fBytes, fBytes + fLength, [](char c) { return c == '@'; });
  }
};

bool GetAlphaBytes(const ChampVar& cv, AlphaBytes& out) {
  if (cv.kind == kCV_FixedString) {
    const char* s = reinterpret_cast<const char*>(&cv) + kCVOff_FixedString;
    out.fBytes = s + 1;
    out.fLength = uint8_t(s[0]);
    return true;
  }
  if (cv.kind == kCV_Text) {
    ccrecord r = CVGet<ccrecord>(cv, kCVOff_Payload);
    if (!r.h) {
      out.fHasHandle = false;
      return true;
    }
    // The recorded length never reaches past the handle, whatever the record says.
    int64_t size = gethsize(r.h);
    int64_t length = r.len < 0 ? size : std::min<int64_t>(r.len, size);
    out.fBytes = *r.h;
    out.fLength = sLONG(std::min<int64_t>(length, INT32_MAX));
    return true;
  }
  return false;
}

}  // namespace

uint8_t CompareStringQ7(const char* a, const char* b, sLONG lengthA, sLONG lengthB, bool like) {
  lengthA = a ? std::max<sLONG>(lengthA, 0) : 0;
  lengthB = b ? std::max<sLONG>(lengthB, 0) : 0;
  VUniToMacConverter* converter = GetApplicationConverter();
  UniChar bufferA[kWorkBufferSize];
  UniChar bufferB[kWorkBufferSize];
  const char* srcA = a;
  const char* srcB = b;
  UniChar* endA = bufferA;
  UniChar* endB = bufferB;
  bool fits = true;
  if (converter) {
    fits = converter->Mac2Uni(srcA, endA, bufferA + kWorkBufferSize, lengthA) &&
           converter->Mac2Uni(srcB, endB, bufferB + kWorkBufferSize, lengthB);
  } else {
    fits = false;
  }
  if (fits) return CompareUnits(bufferA, kelp::VIndex(endA - bufferA), bufferB, kelp::VIndex(endB - bufferB), like);

  kelp::VString textA, textB;
  MacStringToVString(a, lengthA, textA, converter);
  MacStringToVString(b, lengthB, textB, converter);
  return CompareUnits(textA.GetCPointer(), textA.GetLength(), textB.GetCPointer(), textB.GetLength(), like);
}

uint8_t relquelq(const ChampVar& a, const ChampVar& b) {
  AlphaBytes first, second;
  if (!GetAlphaBytes(a, first) || !GetAlphaBytes(b, second)) return kCompareBefore;
  if (!first.fHasHandle) return second.CountsAsEmpty() ? kCompareEqual : kCompareBefore;
  if (!second.fHasHandle) return first.CountsAsEmpty() ? kCompareEqual : kCompareAfter;
  return CompareStringQ7(first.fBytes, second.fBytes, first.fLength, second.fLength, true);
}
