// Test data shared by the tests of the serialised value forms: one or more cells of every kind that
// has a stream form, including empty values, element 0 of arrays and a two-dimensional array.
#pragma once

#include <cstring>
#include <string_view>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

// Cells of every kind with a stream form; the caller releases them.
inline std::vector<ChampVar> SampleCells() {
  // Builds a kind's empty cell with no declared length.
  auto empty = [](uint8_t kind) {
    ChampVar cv;
    BuildEmptyCV(kind, 0, cv);
    return cv;
  };
  std::vector<ChampVar> cells;
  // Each cell goes into the vector by value, so c can be reused for the next one.
  auto add = [&](ChampVar cv) { cells.push_back(cv); };
  ChampVar c = empty(kCV_Real);
  // Offset 2 holds the scalar payload; a value near the double range's edge.
  CVSet<double>(c, 2, -1.25e300);
  add(c);
  c = empty(kCV_Date);
  CVSet<datum>(c, 2, {31, 12, 1999});
  add(c);
  add(empty(kCV_Undefined));
  c = empty(kCV_Boolean);
  CVSet<uint8_t>(c, 2, 1);
  add(c);
  c = empty(kCV_Integer);
  CVSet<int16_t>(c, 2, -300);
  add(c);
  c = empty(kCV_Longint);
  // Four distinct bytes, so any byte-order mix-up shows in the round trip.
  CVSet<int32_t>(c, 2, 0x01020304);
  add(c);
  c = empty(kCV_Time);
  CVSet<int32_t>(c, 2, 3600);
  add(c);
  c = empty(kCV_Long8);
  // A value beyond 32 bits, so the 64-bit payload is used in full.
  CVSet<int64_t>(c, 2, -(1LL << 50));
  add(c);
  c = empty(kCV_Text);
  ccrecord r{0, nullptr};
  r.Assign("text", 4);
  CVSet<ccrecord>(c, 2, r);
  add(c);
  // An empty text beside the filled one.
  add(empty(kCV_Text));
  c = empty(kCV_FixedString);
  // A declared length of 10, with content given length-prefixed: byte 3, then abc.
  CVSet<int16_t>(c, kCVOff_FixedLength, 10);
  transhandle(reinterpret_cast<const unsigned char*>("\003abc"), c);
  add(c);
  c = empty(kCV_Blob);
  // Three bytes including a zero byte; both the size field and the handle are set.
  char** h = nouvhandle(3);
  std::memcpy(*h, "\x00\x01\x02", 3);
  CVSet<int32_t>(c, kCVOff_BlobSize, 3);
  CVSet<char**>(c, kCVOff_BlobHandle, h);
  add(c);
  add(empty(kCV_Blob));
  // Text with a non-ASCII letter and a character beyond the Basic Multilingual Plane.
  VStringToCV(kelp::VString("uni\u00e9\U0001F600"), c);
  add(c);
  c = empty(kCV_Picture);
  CVSet<kelp::VPicture*>(c, 2, new kelp::VPicture(std::string_view("PIC")));
  add(c);
  add(empty(kCV_Picture));
  c = empty(kCV_Object);
  auto* object = new kelp::VJSONObject;
  object->SetProperty("a", kelp::VJSONValue(kelp::VString("b")));
  CVSet<kelp::VJSONObject*>(c, 2, object);
  add(c);
  add(empty(kCV_Object));
  c = empty(kCV_Collection);
  auto* array = new kelp::VJSONArray;
  array->Push(kelp::VJSONValue(1.5));
  CVSet<kelp::VJSONArray*>(c, 2, array);
  add(c);
  c = empty(kCV_Pointer);
  CVSet<kelp::IRefCountable*>(c, 2, VQ7Pointer::CreateFieldPointer(2, 5));
  add(c);
  add(empty(kCV_Pointer));
  // Starts from the null pointer record and sets its fields. The name is length-prefixed (byte 4,
  // then vVar), and the whole record is copied into a handle.
  pointeurrec p;
  GetNullPointer(p);
  p.kind = 1;
  p.scope = 1;
  std::memcpy(p.name, "\004vVar", 5);
  p.index = 7;
  c = empty(kCV_LegacyPointer);
  h = nouvhandle(sizeof p);
  std::memcpy(*h, &p, sizeof p);
  CVSet<char**>(c, 2, h);
  add(c);
  add(empty(kCV_LegacyPointer));

  // Arrays, element 0 set as well.
  ChampVar a;
  // Element 0 is written directly through the array's handle, then one element is appended.
  NewArray(a, kCV_RealArray, 0, 2);
  double d = 3.25;
  std::memcpy(*CVArrayHandle(a), &d, 8);
  AddRealToArray(a, -0.5);
  add(a);
  for (uint8_t kind : {kCV_IntegerArray, kCV_LongintArray, kCV_TimeArray, kCV_BooleanArray}) {
    NewArray(a, kind, 0, 0);
    // Nine elements 0, 1, 2, 0, 1, 2, 0, 1, 2 for each of the four kinds.
    for (int i = 0; i < 9; ++i) AddLongToArray(a, i % 3);
    add(a);
  }
  // A boolean array with no elements.
  NewArray(a, kCV_BooleanArray, 0, 0);
  add(a);
  NewArray(a, kCV_DateArray, 0, 0);
  AddDateToArray(a, datum{1, 2, 2003});
  add(a);
  for (uint8_t kind : {kCV_TextArray, kCV_StringArray, kCV_UnicodeArray}) {
    // Declared length 12. The elements are "one" and an empty string, and element 0 is set to
    // "zero".
    NewArray(a, kind, 12, 0);
    AddStringToArray(a, kelp::VString("one"));
    AddStringToArray(a, kelp::VString(""));
    SetStringInArray(a, 0, kelp::VString("zero"));
    add(a);
  }
  NewArray(a, kCV_PictureArray, 0, 1);
  kelp::VPicture pict(std::string_view("P1"));
  AddPictToArray(a, &pict);
  add(a);
  NewArray(a, kCV_BlobArray, 0, 1);
  h = nouvhandle(2);
  std::memcpy(*h, "ab", 2);
  AddBlobToArray(a, h);
  effhandle(h);
  add(a);
  NewArray(a, kCV_ObjectArray, 0, 1);
  AddObjectToArray(a, object);
  add(a);
  // A two-dimensional array of two longint rows.
  ChampVar two;
  New2DArray(two, kCV_LongintArray, 0);
  InsertArrayElems(two, 1, 2);
  ChampVar row;
  // Row 1 is loaded, given 11 and stored back, so the stored row ends with 11.
  LoadRow(two, 1, row);
  AddLongToArray(row, 11);
  StoreRow(two, 1, row);
  add(two);
  return cells;
}

