// Value cells made in one call, for tests in every layer. The caller frees what it keeps (effcv).
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "platform/basalt/vstring.h"

namespace test_cells {

// An empty cell of the kind (a declared length for the kinds that have one).
inline ChampVar Empty(uint8_t kind = kCV_Undefined, int16_t declared = 0) {
  ChampVar cv;
  BuildEmptyCV(kind, declared, cv);
  return cv;
}

// A scalar cell of the kind holding value.
template <class T>
ChampVar Scalar(uint8_t kind, T value) {
  ChampVar cv = Empty(kind);
  CVSet<T>(cv, kCVOff_Payload, value);
  return cv;
}

inline ChampVar Longint(int32_t value) { return Scalar(kCV_Longint, value); }
inline ChampVar Real(double value) { return Scalar(kCV_Real, value); }

// A Unicode text.
inline ChampVar Text(const char* utf8) {
  ChampVar cv = Empty();
  VStringToCV(kelp::VString(utf8), cv);
  return cv;
}

}  // namespace test_cells
