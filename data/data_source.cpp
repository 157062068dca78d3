// The data sources of values, and the typed access every source shares.
#include "data/data_source.h"

#include <cstring>

#include "core/value/conversions.h"
#include "platform/basalt/vstring.h"

namespace {

template <class T>
void BuildScalar(ChampVar& cv, uint8_t kind, T value) {
  BuildEmptyCV(kind, 0, cv);
  CVSet<T>(cv, kCVOff_Payload, value);
}

template <class T>
EDataSourceError SetScalar(VDataSource& source, uint8_t kind, T value) {
  ChampVar cv;
  BuildScalar<T>(cv, kind, value);
  return source.SetValue(cv);
}

}  // namespace

uint8_t VDataSource::GetValueKind() {
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  if (GetValue(value) != kDS_OK) return kCV_Undefined;
  uint8_t kind = value.kind;
  effcv(value);
  return kind;
}

EDataSourceError VDataSource::GetAs(uint8_t kind, ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  EDataSourceError code = GetValue(value);
  if (code != kDS_OK) return code;
  if (value.kind == kind) {
    std::memcpy(&out, &value, sizeof(ChampVar));
    return kDS_OK;
  }
  if (value.kind == kCV_Undefined) return kDS_NoValue;
  bool converted = (fOptions & kCVAdjust_Convert) != 0 &&
                   copycv_adjustetype_uninitialized(value, out, kind, 0, fOptions & ~kCVAdjust_Move);
  effcv(value);
  if (converted) return kDS_OK;
  effcv(out);
  return kDS_KindMismatch;
}

EDataSourceError VDataSource::StoreInto(ChampVar& target, ChampVar& value, bool mayChangeKind) {
  if (target.kind == kCV_Undefined || target.kind == kCV_AnyNumber) mayChangeKind = true;
  if (!mayChangeKind && IsAlphaKind(target.kind) && value.kind == kCV_Longint) {
    // A text takes the number's text.
    kelp::VString text;
    text.AppendLong(CVGet<int32_t>(value, kCVOff_Payload));
    effcv(value);
    VStringToCV(text, value);
  }
  uint8_t mark = target.refmark;
  EDataSourceError code = DataSourceSetValue(target, value, mayChangeKind, fOptions | kCVAdjust_Move);
  target.refmark = mark;
  BuildEmptyCV(kCV_Undefined, 0, value);
  return code;
}

#define Q7_TYPED_GETTER(Name, Type, Kind, Read)       \
  EDataSourceError VDataSource::Name(Type& out) {     \
    ChampVar value;                                   \
    EDataSourceError code = GetAs(Kind, value);       \
    if (code == kDS_OK) out = Read;                   \
    effcv(value);                                     \
    return code;                                      \
  }
Q7_TYPED_GETTER(GetLong, int32_t, kCV_Longint, CVGet<int32_t>(value, kCVOff_Payload))
Q7_TYPED_GETTER(GetReal, double, kCV_Real, CVGet<double>(value, kCVOff_Payload))
Q7_TYPED_GETTER(GetBool, bool, kCV_Boolean, CVGet<uint8_t>(value, kCVOff_Payload) != 0)
Q7_TYPED_GETTER(GetDate, datum, kCV_Date, CVGet<datum>(value, kCVOff_Payload))
Q7_TYPED_GETTER(GetTime, int32_t, kCV_Time, CVGet<int32_t>(value, kCVOff_Payload))
#undef Q7_TYPED_GETTER

EDataSourceError VDataSource::GetString(kelp::VString& out) {
  ChampVar value;
  EDataSourceError code = GetAs(kCV_Unicode, value);
  if (code == kDS_OK && !CVToString(value, out)) code = kDS_KindMismatch;
  effcv(value);
  return code;
}

EDataSourceError VDataSource::SetLong(int32_t value) { return SetScalar<int32_t>(*this, kCV_Longint, value); }

EDataSourceError VDataSource::SetReal(double value) { return SetScalar<double>(*this, kCV_Real, value); }

EDataSourceError VDataSource::SetBool(bool value) { return SetScalar<uint8_t>(*this, kCV_Boolean, value ? 1 : 0); }

EDataSourceError VDataSource::SetDate(const datum& value) { return SetScalar<datum>(*this, kCV_Date, value); }

EDataSourceError VDataSource::SetTime(int32_t seconds) { return SetScalar<int32_t>(*this, kCV_Time, seconds); }

EDataSourceError VDataSource::SetString(const kelp::VString& value) {
  ChampVar cv;
  BuildEmptyCV(kCV_Undefined, 0, cv);
  VStringToCV(value, cv);
  return SetValue(cv);
}

EDataSourceError VDataSource_const_value::GetValue(ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  if (!fCell) return kDS_NoValue;
  ChampVar copy = *fCell;
  copy.refmark = 0;
  return copycv(copy, out) ? kDS_OK : kDS_Memory;
}

EDataSourceError VDataSource_const_value::SetValue(ChampVar& value) {
  effcv(value);
  return kDS_NotAssignable;
}

EDataSourceError VDataSource_value::GetValue(ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  if (!fCell) return kDS_NoValue;
  ChampVar copy = *fCell;
  copy.refmark = 0;
  return copycv(copy, out) ? kDS_OK : kDS_Memory;
}

EDataSourceError VDataSource_value::SetValue(ChampVar& value) {
  if (!fCell) {
    effcv(value);
    return kDS_NotAssignable;
  }
  return StoreInto(*fCell, value, fMayChangeKind);
}
