/*
 * Tests the scalar values: conversions between kinds through the typed readers and FromValue,
 * cloning with the null flag, the kind factory, and the stream and flat serial forms. Most tests
 * are tables of cases held as shared pointers to the base class and checked in one loop, with
 * SCOPED_TRACE naming the failing case. StringOf and FlatBytes reduce a value of any kind to its
 * text or its flat bytes, so values compare without an equality per kind. The round trips rebuild
 * each value with NewValueFromKind, so every kind in their tables must be one the factory builds.
 */
#include "platform/basalt/vvalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

VString StringOf(const VValue& v) {
  VString s;
  v.GetString(s);
  return s;
}

// Sizes the buffer with GetSpace and checks that WriteToPtr returns its end, so the flat form must
// fill exactly GetSpace bytes; equal flat bytes then stand for equal content.
std::vector<uBYTE> FlatBytes(const VValue& v) {
  std::vector<uBYTE> bytes(v.GetSpace());
  EXPECT_EQ(v.WriteToPtr(bytes.data()), bytes.data() + bytes.size());
  return bytes;
}

std::shared_ptr<VValueSingle> NewTime() {
  auto t = std::make_shared<VTime>();
  t->FromUTCTime(2020, 1, 5, 23, 30, 0, 123);
  return t;
}

std::shared_ptr<VValueSingle> NewUUID() {
  auto id = std::make_shared<VUUID>();
  id->FromString("0F8FAD5BD9CB469FA16570867728950E");
  return id;
}

}  // namespace

// Each row gives a value and what every reader must return. For example, 5000000000 does not fit
// in a word or a long, so GetWord and GetLong saturate at 32767 and 2147483647 instead of
// wrapping. A real of -2.5 reads as -3. " 42 " reads as 42 despite its spaces, but "12abc" reads
// as 0. "TRUE" is true as a boolean yet reads as 0 as a number.
TEST(ValueConversion, ScalarReadersOfEveryKind) {
  const sLONG8 kMax8 = std::numeric_limits<sLONG8>::max();
  struct Case {
    const char* name;
    std::shared_ptr<VValueSingle> value;
    bool boolean;
    sWORD word;
    sLONG longValue;
    sLONG8 long8;
    Real real;
    const char* text;
  } cases[] = {
      {"boolean", std::make_shared<VBoolean>(true), true, 1, 1, 1, 1, "true"},
      {"negative byte", std::make_shared<VByte>(sBYTE(-5)), true, -5, -5, -5, -5, "-5"},
      {"word", std::make_shared<VWord>(sWORD(-300)), true, -300, -300, -300, -300, "-300"},
      {"long8 saturates narrower", std::make_shared<VLong8>(5000000000LL), true, 32767, 2147483647, 5000000000LL,
       5e9, "5000000000"},
      {"real rounds half away from zero", std::make_shared<VReal>(-2.5), true, -3, -3, -3, -2.5, "-2.5"},
      {"real shortest text", std::make_shared<VReal>(0.1), true, 0, 0, 0, 0.1, "0.1"},
      {"huge real saturates", std::make_shared<VReal>(1e300), true, 32767, 2147483647, kMax8, 1e300, "1e+300"},
      {"float", std::make_shared<VFloat>(2.25), true, 2, 2, 2, 2.25, "2.25"},
      {"subtable key", std::make_shared<VSubTableKey>(77), true, 77, 77, 77, 77, "77"},
      {"numeric string", std::make_shared<VStringValue>(" 42 "), true, 42, 42, 42, 42, " 42 "},
      {"real string", std::make_shared<VStringValue>("+1e3"), true, 1000, 1000, 1000, 1000, "+1e3"},
      {"text string", std::make_shared<VStringValue>("abc"), false, 0, 0, 0, 0, "abc"},
      {"partly numeric string", std::make_shared<VStringValue>("12abc"), false, 0, 0, 0, 0, "12abc"},
      {"true string", std::make_shared<VStringValue>("TRUE"), true, 0, 0, 0, 0, "TRUE"},
      {"blob has no numbers", std::make_shared<VBlobWithPtr>("ab", 2), false, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VValueSingle& v = *c.value;
    EXPECT_EQ(v.GetBoolean(), c.boolean);
    EXPECT_EQ(v.GetWord(), c.word);
    EXPECT_EQ(v.GetLong(), c.longValue);
    EXPECT_EQ(v.GetLong8(), c.long8);
    EXPECT_EQ(v.GetReal(), c.real);
    EXPECT_EQ(StringOf(v), VString(c.text));
  }
  // NaN has no integer and reads as 0; -1e300 saturates at the lowest 32-bit value instead of
  // wrapping.
  EXPECT_EQ(VReal(std::nan("")).GetLong8(), 0);
  EXPECT_EQ(VReal(-1e300).GetLong(), std::numeric_limits<sLONG>::min());

  // The number 1500 becomes 1500 milliseconds. Text that is not a number leaves the duration null
  // rather than zero.
  VDuration d;
  VLong(1500).GetDuration(d);
  EXPECT_EQ(d.ConvertToMilliseconds(), 1500);
  VStringValue("x").GetDuration(d);
  EXPECT_TRUE(d.IsNull());
}

// FromValue converts into the target's own kind. Here 3.7 rounds to 4, 1000 saturates at 127 in a
// byte, and any non-zero number, even 0.1, makes a boolean true.
TEST(ValueConversion, FromValueConvertsBetweenKinds) {
  VLong l;
  EXPECT_EQ(l.FromValue(VReal(3.7)), VE_OK);
  EXPECT_EQ(l.Get(), 4);
  EXPECT_EQ(l.FromValue(VStringValue("-12")), VE_OK);
  EXPECT_EQ(l.Get(), -12);

  VByte b;
  b.FromValue(VLong(1000));
  EXPECT_EQ(b.Get(), 127);

  VBoolean flag;
  flag.FromValue(VReal(0.1));
  EXPECT_TRUE(flag.Get());
  flag.FromValue(VLong(0));
  EXPECT_FALSE(flag.Get());

  VReal r;
  r.FromValue(VLong8(-7));
  EXPECT_EQ(r.Get(), -7.0);

  VStringValue s;
  // GetValue is called on the source and fills the target, the mirror of FromValue.
  VReal(0.1).GetValue(s);  // the other direction
  EXPECT_EQ(s.Get(), VString("0.1"));
  s.FromValue(VBoolean(false));
  EXPECT_EQ(s.Get(), VString("false"));

  // A null source makes the target null and empty.
  VLong nullLong(5);
  nullLong.SetNull(true);
  s.FromValue(nullLong);
  EXPECT_TRUE(s.IsNull());
  EXPECT_TRUE(s.Get().IsEmpty());

  // Only the same kind for FromValueSameKind, only BLOBs into a BLOB; the target stays as it was.
  StErrorContextInstaller errors(false);
  VLong kept(9);
  EXPECT_EQ(kept.FromValueSameKind(&r), VE_INVALID_PARAMETER);
  EXPECT_EQ(kept.FromValueSameKind(nullptr), VE_INVALID_PARAMETER);
  // A subtable key holds an sLONG like VLong but is a distinct kind, so FromValueSameKind still
  // refuses it.
  EXPECT_EQ(VSubTableKey(3).FromValueSameKind(&kept), VE_INVALID_PARAMETER);
  EXPECT_EQ(kept.Get(), 9);
  VBlobWithPtr blob("xy", 2);
  EXPECT_EQ(blob.FromValue(VLong(1)), VE_INVALID_PARAMETER);
  EXPECT_EQ(blob.GetSize(), 2u);
  // A null source of the same kind is accepted: the target becomes null and its number falls back
  // to 0.
  EXPECT_EQ(kept.FromValueSameKind(&nullLong), VE_OK);
  EXPECT_TRUE(kept.IsNull());
  EXPECT_EQ(kept.Get(), 0);
}

// Cloning through a base reference keeps the concrete kind. A null string clones as null, and its
// text reads empty.
TEST(ValueCopy, CloneKeepsKindContentAndNullFlag) {
  VFloat f(1.25);
  std::unique_ptr<VFloat> copy(f.Clone());
  EXPECT_EQ(copy->GetValueKind(), VK_FLOAT);
  EXPECT_EQ(copy->Get(), 1.25);

  VStringValue s("text");
  s.SetNull(true);
  std::unique_ptr<VValueSingle> nullCopy(static_cast<const VValueSingle&>(s).Clone());
  EXPECT_EQ(nullCopy->GetValueKind(), VK_STRING);
  EXPECT_TRUE(nullCopy->IsNull());
  EXPECT_TRUE(StringOf(*nullCopy).IsEmpty());

  // Setting a value clears the null flag.
  s.Set("again");
  EXPECT_FALSE(s.IsNull());
}

// Every kind in the first list comes back from the factory with that same kind. The other kinds
// and numbers outside the list give nullptr.
TEST(ValueFactory, BuildsEveryImplementedKindAndRefusesTheOthers) {
  const ValueKind built[] = {VK_EMPTY, VK_BOOLEAN, VK_BYTE,   VK_WORD, VK_LONG, VK_LONG8,       VK_REAL,
                             VK_FLOAT, VK_TIME,    VK_DURATION, VK_STRING, VK_BLOB, VK_UUID, VK_SUBTABLE_KEY};
  for (ValueKind kind : built) {
    std::unique_ptr<VValueSingle> v(VValue::NewValueFromKind(kind));
    ASSERT_NE(v, nullptr) << kind;
    EXPECT_EQ(v->GetValueKind(), kind);
  }
  const ValueKind refused[] = {VK_IMAGE, VK_TEXT, VK_SUBTABLE, VK_OBJECT, ValueKind(17), ValueKind(-1)};
  for (ValueKind kind : refused) EXPECT_EQ(VValue::NewValueFromKind(kind), nullptr) << kind;
}

// The expected bytes are the big-endian stream form. For example, the string "A" plus an emoji has
// a count of 3, because the emoji is a surrogate pair of two UTF-16 units. The real 1.0 is the
// IEEE double 3F F0 followed by six zero bytes.
TEST(ValueSerialForms, StreamAndFlatFormsRoundTripForEveryKind) {
  struct Case {
    const char* name;
    std::shared_ptr<VValueSingle> value;
    std::vector<uBYTE> bigEndianBytes;  // the stream form with a big-endian stream
  } cases[] = {
      {"boolean", std::make_shared<VBoolean>(true), {1}},
      {"byte", std::make_shared<VByte>(sBYTE(-2)), {0xFE}},
      {"word", std::make_shared<VWord>(sWORD(0x0102)), {1, 2}},
      {"long", std::make_shared<VLong>(-2), {0xFF, 0xFF, 0xFF, 0xFE}},
      {"long8", std::make_shared<VLong8>(0x0102030405060708LL), {1, 2, 3, 4, 5, 6, 7, 8}},
      {"real", std::make_shared<VReal>(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"float", std::make_shared<VFloat>(-2.0), {0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {"subtable key", std::make_shared<VSubTableKey>(0x0A0B0C0D), {0x0A, 0x0B, 0x0C, 0x0D}},
      {"string", std::make_shared<VStringValue>(VString(u"A\U0001F600")), {0, 0, 0, 3, 0, 'A', 0xD8, 0x3D, 0xDE, 0x00}},
      {"empty string", std::make_shared<VStringValue>(), {0, 0, 0, 0}},
      {"blob", std::make_shared<VBlobWithPtr>("\x01\x02\x03", 3), {0, 0, 0, 3, 1, 2, 3}},
      {"empty blob", std::make_shared<VBlobWithPtr>(), {0, 0, 0, 0}},
      // The forms of these belong to their classes; here they only go through the factory and back.
      {"time", NewTime(), {}},
      {"duration", std::make_shared<VDuration>(-1500), {}},
      {"uuid", NewUUID(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VValueSingle& v = *c.value;
    for (bool bigEndian : {false, true}) {
      VMemoryStream s;
      bigEndian ? s.SetBigEndian() : s.SetLittleEndian();
      s.OpenWriting();
      ASSERT_EQ(v.WriteToStream(&s), VE_OK);
      s.CloseWriting();
      std::vector<uBYTE> bytes(s.GetDataPtr(), s.GetDataPtr() + s.GetDataSize());
      EXPECT_EQ(bytes.size(), v.GetSpace());
      // Both byte orders must round-trip, but the exact bytes are compared only for big-endian
      // streams, and only when the case lists them.
      if (bigEndian && !c.bigEndianBytes.empty()) {
        EXPECT_EQ(bytes, c.bigEndianBytes);
      }

      std::unique_ptr<VValueSingle> back(VValue::NewValueFromKind(v.GetValueKind()));
      // Starting null makes the IsNull check below prove that reading a value clears the null
      // flag.
      back->SetNull(true);
      s.OpenReading();
      ASSERT_EQ(back->ReadFromStream(&s), VE_OK);
      EXPECT_FALSE(back->IsNull());
      EXPECT_EQ(FlatBytes(*back), FlatBytes(v));
      // The reader must consume the whole stream, no more and no less than the writer produced.
      EXPECT_EQ(s.GetPos(), s.GetSize());
    }

    // The flat form is the stream form in machine order, and works at an odd address.
    std::vector<uBYTE> buffer(v.GetSpace() + 1);
    ASSERT_EQ(v.WriteToPtr(buffer.data() + 1), buffer.data() + buffer.size());
    std::unique_ptr<VValueSingle> loaded(VValue::NewValueFromKind(v.GetValueKind()));
    ASSERT_EQ(loaded->LoadFromPtr(buffer.data() + 1), buffer.data() + buffer.size());
    EXPECT_EQ(StringOf(*loaded), StringOf(v));
    EXPECT_EQ(FlatBytes(*loaded), FlatBytes(v));
  }
}

// Three bytes are too few for a 4-byte long, an 8-byte real, or the 4-byte count that starts a
// string or BLOB. Each read must fail with VE_STREAM_EOF and leave the flat bytes as they were.
TEST(ValueSerialForms, TruncatedStreamLeavesTheValueUnchanged) {
  const uBYTE bytes[] = {0x01, 0x02, 0x03};
  std::shared_ptr<VValueSingle> values[] = {std::make_shared<VLong>(5), std::make_shared<VReal>(5),
                                            std::make_shared<VStringValue>("5"), std::make_shared<VBlobWithPtr>("5", 1)};
  for (const auto& v : values) {
    StErrorContextInstaller errors(false);
    std::vector<uBYTE> before = FlatBytes(*v);
    VConstPtrStream s(bytes, sizeof bytes);
    s.OpenReading();
    EXPECT_EQ(v->ReadFromStream(&s), VE_STREAM_EOF) << v->GetValueKind();
    EXPECT_EQ(FlatBytes(*v), before) << v->GetValueKind();
  }
}
