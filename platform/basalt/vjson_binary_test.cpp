/*
 * Tests the binary form of JSON values by writing values and reading them back. The covered cases
 * are round trips of every kind, the exact byte layout, refusal of truncated, padded or patched
 * input, the nesting limit, sharing and cycles, and how objects with binary content behave under
 * equality, cloning and text writing. The suite registers the Payload factory once, before any
 * test runs, so every read of a "tst1" tag can rebuild a Payload. Write expects the writer to
 * succeed. ReadError returns the error number and checks that a failed read leaves the value
 * undefined.
 */
#include "platform/basalt/vjson_binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_cloner.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"

using namespace kelp;

namespace {

using Bytes = std::vector<uBYTE>;

VRefPtr<VJSONObject> NewObject() { return VRefPtr<VJSONObject>::Adopt(new VJSONObject()); }
VRefPtr<VJSONArray> NewArray() { return VRefPtr<VJSONArray>::Adopt(new VJSONArray()); }

// An object with binary content, as a picture object is: its bytes are a payload that must not
// be empty (the factory refuses "").
class Payload final : public VJSONObject {
 public:
  // The tag written into the binary form; the reader looks it up through the factory registered in
  // SetUpTestSuite.
  static constexpr OsType kTag = MakeOsType("tst1");
  explicit Payload(std::string bytes) : fBytes(std::move(bytes)) {}
  bool GetBinaryContent(VJSONBinaryContent& out) const override {
    out.fTag = kTag;
    out.fBytes = fBytes;
    return true;
  }
  // Refusing empty bytes lets the tests build a form whose payload the factory rejects, which must
  // read as malformed (920) and must not be clonable.
  static VJSONObject* Factory(std::string_view bytes) { return bytes.empty() ? nullptr : new Payload(std::string(bytes)); }

 private:
  std::string fBytes;
};

class JSONBinary : public ::testing::Test {
 protected:
  // Runs once for the suite, so every test can read and clone Payload objects.
  static void SetUpTestSuite() { RegisterJSONBinaryObjectFactory(Payload::kTag, Payload::Factory); }
};

VJSONValue PayloadValue(std::string bytes) {
  auto object = VRefPtr<VJSONObject>::Adopt(new Payload(std::move(bytes)));
  return VJSONValue(object.Get());
}

Bytes Write(const VJSONValue& value) {
  Bytes bytes;
  // 64 is no defined option bit, so the bytes are expected to match those of a writer with no
  // options.
  EXPECT_EQ(VJSONBinaryWriter(64).WriteValue(value, bytes), VE_OK);
  return bytes;
}

// The error number of reading bytes, 0 when they read; a failed read leaves the value undefined.
uLONG ReadError(const Bytes& bytes, VJSONValue* out = nullptr) {
  StErrorContextInstaller errors(false);
  // Starts as true rather than undefined, so the check below proves that a failed read really
  // resets the value.
  VJSONValue value(true);
  VError err = VJSONBinaryImporter(bytes.data(), bytes.size()).ImportValue(value);
  if (err != VE_OK) {
    EXPECT_TRUE(value.IsUndefined());
  }
  // The value is copied out on failure too, so a caller sees the undefined result.
  if (out) *out = value;
  return NumberOfError(err);
}

// A value with every kind, including what JSON text cannot hold.
VJSONValue Everything() {
  auto list = NewArray();
  // -0.0 sits at index 1 and undefined at index 5; EveryKindReadsBackEqual checks both positions
  // by index.
  for (Real r : {0.0, -0.0, 1.5, std::numeric_limits<Real>::infinity(), std::numeric_limits<Real>::denorm_min()})
    list->Push(VJSONValue(r));
  list->Push(VJSONValue());
  list->Push(VJSONValue(JSON_null));
  list->Push(VJSONValue(true));
  list->Push(VJSONValue(false));
  list->Push(VJSONValue(JSON_array));
  list->Push(VJSONValue(JSON_object));
  VJSONValue date;
  EXPECT_EQ(date.SetDate(2020, 2, 29), VE_OK);
  auto object = NewObject();
  object->SetProperty("list", VJSONValue(list.Get()));
  object->SetProperty("when", date);
  object->SetProperty("empty date", VJSONValue(JSON_date));
  // The lone high surrogate in the name and the lone low surrogate in the text must survive, as
  // the string layout keeps unpaired surrogates.
  object->SetProperty(VString(u"odd \xD800 name"), VJSONValue(VString(u"odd \xDC00 text")));
  object->SetProperty("", VJSONValue(VString("")));
  object->SetProperty("undefined", VJSONValue());
  // The explicit length 8 keeps the leading NUL: 1 byte NUL, 1 byte 0xFF and 6 bytes " bytes".
  object->SetProperty("payload", PayloadValue(std::string("\0\xFF bytes", 8)));
  return VJSONValue(object.Get());
}

}  // namespace

TEST_F(JSONBinary, EveryKindReadsBackEqual) {
  VJSONValue value = Everything();
  Bytes bytes = Write(value);
  VJSONValue back;
  ASSERT_EQ(ReadError(bytes, &back), 0u);
  // Equality alone cannot tell 0 from -0 or a Payload from a plain object, hence the checks that
  // follow.
  EXPECT_TRUE(back == value);
  // Kept exactly: the sign of zero, NaN, the payload's kind.
  VJSONArray* list = back.GetObject()->GetProperty("list").GetArray();
  EXPECT_TRUE(std::signbit(list->GetNth(1).GetNumber()));
  EXPECT_EQ(list->GetNth(5).GetType(), JSON_undefined);
  EXPECT_NE(dynamic_cast<Payload*>(back.GetObject()->GetProperty("payload").GetObject()), nullptr);
  VJSONValue nan;
  // NaN is checked on its own with isnan after the round trip.
  ASSERT_EQ(ReadError(Write(VJSONValue(std::nan(""))), &nan), 0u);
  EXPECT_TRUE(std::isnan(nan.GetNumber()));
  // Scalars stand alone too.
  for (const VJSONValue& scalar : {VJSONValue(), VJSONValue(JSON_null), VJSONValue(VString("s"))}) {
    VJSONValue again;
    ASSERT_EQ(ReadError(Write(scalar), &again), 0u);
    EXPECT_TRUE(again == scalar);
  }
}

TEST_F(JSONBinary, LayoutIsFixed) {
  auto list = NewArray();
  list->Push(VJSONValue(true));
  list->Push(VJSONValue(VString("A")));
  VJSONValue date;
  ASSERT_EQ(date.SetDate(2020, 12, 31), VE_OK);
  list->Push(date);
  list->Push(VJSONValue(1.0));
  auto object = NewObject();
  object->SetProperty("k", VJSONValue(list.Get()));
  // The year 2020 is the little-endian int16 0x07E4, and 1.0 is the double 0x3FF0000000000000
  // written low byte first.
  const Bytes expected = {'k', 'j', 's', 'b', 1,                                   // header
                          5, 0, 0, 0, 0, 1, 0, 0, 0,                               // object, no tag, 1 property
                          1, 0, 0, 0, 'k', 0,                                      // "k"
                          6, 4, 0, 0, 0,                                           // array of 4
                          2,                                                       // true
                          3, 1, 0, 0, 0, 'A', 0,                                   // "A"
                          8, 0xE4, 0x07, 12, 31,                                   // 2020-12-31
                          4, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};                        // 1.0
  EXPECT_EQ(Write(VJSONValue(object.Get())), expected);
  Bytes payload = Write(PayloadValue("xy"));
  // The tag is a little-endian uint32, so its characters appear in reverse order; then come size
  // 2, the bytes "xy" and a property count of 0.
  const Bytes withTag = {'k', 'j', 's', 'b', 1, 5, '1', 't', 's', 't', 2, 0, 0, 0, 'x', 'y', 0, 0, 0, 0};
  EXPECT_EQ(payload, withTag);
}

TEST_F(JSONBinary, RefusesMalformedInput) {
  const Bytes good = Write(Everything());
  // Every truncation fails cleanly, and so does any extra byte.
  for (size_t size = 0; size < good.size(); ++size)
    EXPECT_EQ(ReadError(Bytes(good.begin(), good.begin() + ptrdiff_t(size))), 920u) << size;
  Bytes longer = good;
  longer.push_back(0);
  // One trailing byte is refused, because the header and one value must be the whole form.
  EXPECT_EQ(ReadError(longer), 920u);

  // Copies bytes and overwrites them starting at offset at. The header is 5 bytes, so the type
  // byte is at 5 and the first count, tag or year is at 6.
  auto patched = [](Bytes bytes, size_t at, std::initializer_list<uBYTE> with) {
    std::copy(with.begin(), with.end(), bytes.begin() + ptrdiff_t(at));
    return bytes;
  };
  const Bytes array = Write(VJSONValue(JSON_array));         // header, 6, count 0
  const Bytes text = Write(VJSONValue(VString("ab")));        // header, 3, count 2, units
  // Here the tag occupies offsets 6 to 9, so the property count starts at 10.
  const Bytes object = Write(VJSONValue(JSON_object));        // header, 5, tag 0, count 0
  VJSONValue date;
  ASSERT_EQ(date.SetDate(2021, 2, 28), VE_OK);
  struct Case {
    const char* what;
    Bytes bytes;
    uLONG error;
  } cases[] = {
      {"magic", patched(array, 0, {'K'}), 920},
      {"version", patched(array, 4, {2}), 920},
      {"type", patched(array, 5, {9}), 920},
      {"huge array count", patched(array, 6, {0xFF, 0xFF, 0xFF, 0xFF}), 920},
      {"huge string length", patched(text, 6, {0xFF, 0xFF, 0xFF, 0x7F}), 920},
      {"string past the end", patched(text, 6, {3}), 920},
      {"huge property count", patched(object, 10, {0xFF, 0xFF, 0xFF, 0xFF}), 920},
      {"not a day", patched(Write(date), 9, {29}), 920},
      {"month 13", patched(Write(date), 8, {13}), 920},
      {"unknown tag", patched(object, 6, {'n', 'o', 'n', 'e'}), 921},
      {"refused payload", Bytes{'k', 'j', 's', 'b', 1, 5, '1', 't', 's', 't', 0, 0, 0, 0, 0, 0, 0, 0}, 920},
      {"payload past the end", Bytes{'k', 'j', 's', 'b', 1, 5, '1', 't', 's', 't', 9, 0, 0, 0, 'x'}, 920},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.bytes), c.error) << c.what;
}

TEST_F(JSONBinary, DepthSharingAndCycles) {
  VJSONValue deep(JSON_array);
  // The innermost array plus kJSONMaxDepth - 1 wrappers make exactly kJSONMaxDepth levels, the
  // deepest form allowed.
  for (int i = 1; i < kJSONMaxDepth; ++i) {
    auto outer = NewArray();
    outer->Push(deep);
    deep = VJSONValue(outer.Get());
  }
  Bytes bytes = Write(deep);
  EXPECT_EQ(ReadError(bytes), 0u);
  auto outer = NewArray();
  outer->Push(deep);
  Bytes none;
  {
    StErrorContextInstaller errors(false);
    EXPECT_EQ(VJSONBinaryWriter().WriteValue(VJSONValue(outer.Get()), none), VE_JSON_TOO_DEEP);
    // A failed write leaves out empty.
    EXPECT_TRUE(none.empty());
  }
  // A form one level deeper than the limit, made by hand: an array of one element in front.
  Bytes deeper = {'k', 'j', 's', 'b', 1, 6, 1, 0, 0, 0};
  // Skips the 5-byte header of the deepest allowed form and nests it inside one more array, so the
  // form is one level past the limit.
  deeper.insert(deeper.end(), bytes.begin() + 5, bytes.end());
  EXPECT_EQ(ReadError(deeper), 902u);

  // Shared objects are stored once per parent and come back as separate equal objects.
  auto shared = NewObject();
  shared->SetProperty("k", VJSONValue(1.0));
  auto parent = NewArray();
  parent->Push(VJSONValue(shared.Get()));
  parent->Push(VJSONValue(shared.Get()));
  VJSONValue back;
  ASSERT_EQ(ReadError(Write(VJSONValue(parent.Get())), &back), 0u);
  EXPECT_TRUE(back == VJSONValue(parent.Get()));
  // The copies read back are separate objects, though the written graph held one shared object
  // twice.
  EXPECT_NE(back.GetArray()->GetNth(0).GetObject(), back.GetArray()->GetNth(1).GetObject());
  // Creates the cycle parent → shared → parent, which has no binary form.
  shared->SetProperty("loop", VJSONValue(parent.Get()));
  StErrorContextInstaller errors(false);
  EXPECT_EQ(VJSONBinaryWriter().WriteValue(VJSONValue(parent.Get()), none), VE_JSON_CYCLE);
  // Breaks the cycle, so the objects can be freed.
  parent->ClearAll();
}

// Binary content takes part in equality and survives cloning; text writers treat it as the
// options say.
TEST_F(JSONBinary, BinaryContentInEqualityClonesAndText) {
  EXPECT_TRUE(PayloadValue("a") == PayloadValue("a"));
  EXPECT_FALSE(PayloadValue("a") == PayloadValue("b"));
  EXPECT_FALSE(PayloadValue("a") == VJSONValue(JSON_object));

  VJSONValue value = Everything();
  VJSONValue copy;
  ASSERT_EQ(VJSONCloner().CloneValue(value, copy), VE_OK);
  EXPECT_TRUE(copy == value);
  VJSONObject* payload = copy.GetObject()->GetProperty("payload").GetObject();
  EXPECT_NE(dynamic_cast<Payload*>(payload), nullptr);
  EXPECT_NE(payload, value.GetObject()->GetProperty("payload").GetObject());

  // With empty content the factory returns null, so no copy of the same kind can be made.
  auto unknown = VRefPtr<VJSONObject>::Adopt(new Payload(""));  // the factory refuses it
  VJSONObject* none = nullptr;
  StErrorContextInstaller errors(false);
  EXPECT_EQ(VJSONCloner().CloneObject(unknown.Get(), &none), VE_JSON_NOT_CLONABLE);
  EXPECT_EQ(none, nullptr);

  VString text;
  EXPECT_EQ(VJSONWriter().StringifyValue(PayloadValue("x"), text), VE_OK);
  // The default text writer writes only the properties of an object with binary content; Payload
  // has none, so the text is {}.
  EXPECT_EQ(text.ToUTF8(), "{}");
  // With options 257 the same value is refused with VE_JSON_BINARY_CONTENT.
  EXPECT_EQ(VJSONWriter(257).StringifyValue(PayloadValue("x"), text), VE_JSON_BINARY_CONTENT);
}
