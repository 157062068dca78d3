/*
 * Exercises VQ7Pointer, the runtime's pointer to a variable or to a table and field, through each
 * of its external forms. Pointers made by CreateVariablePointer or CreateFieldPointer are
 * converted to the legacy record and the binary form, read back, and compared with Equal.
 * VDBLanguageContext's flattening of scoped variable names is checked in both directions,
 * including cut, refused and partly read input. Display text is checked both by a direct ToString
 * call and through the value-model services. The services are only reachable after
 * InstallValueServices has run.
 */
#include "language/runtime/q7_pointer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/value/pointer_services.h"
#include "language/runtime/language_context.h"

using kelp::VRefPtr;

TEST(Q7Pointer, LegacyRecordRoundTripAndEquality) {
  auto variable = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, "Total", 2, -1));
  auto field = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(3, 4));
  // Both pointer kinds go through the same round trip, so the legacy record must carry enough to
  // rebuild either kind.
  for (VQ7Pointer* p : {variable.Get(), field.Get()}) {
    pointeurrec record;
    p->GetLegacyPointer(record);
    EXPECT_FALSE(IsPointerNull(record));
    // CreateFromLegacy returns a new reference, which Adopt takes over; a null result would stop
    // the test before Equal runs.
    auto back = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFromLegacy(record));
    ASSERT_TRUE(back);
    EXPECT_TRUE(VQ7Pointer::Equal(nullptr, p, back.Get()));
  }
  EXPECT_FALSE(VQ7Pointer::Equal(nullptr, variable.Get(), field.Get()));
  // With one side null, Equal is false; with both sides null, it is true.
  EXPECT_FALSE(VQ7Pointer::Equal(nullptr, variable.Get(), nullptr));
  EXPECT_TRUE(VQ7Pointer::Equal(nullptr, nullptr, nullptr));
  auto other = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, "TOTAL", 2, -1));
  EXPECT_TRUE(VQ7Pointer::Equal(nullptr, variable.Get(), other.Get()));  // names ignore case

  // A name of 32 bytes or more has no legacy form: the nil record.
  auto longName = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, kelp::VString(std::string(40, 'x')), 0, -1));
  pointeurrec record;
  // The 40-byte name is over the limit, so GetLegacyPointer writes the nil record rather than a
  // cut name.
  longName->GetLegacyPointer(record);
  EXPECT_TRUE(IsPointerNull(record));

  VQ7Pointer::InstallValueServices();
  // The services' equal reaches the same comparison, so the two names that differ only in case
  // still match.
  EXPECT_TRUE(GetQ7PointerServices().equal(nullptr, variable.Get(), other.Get()));
}

TEST(Q7Pointer, VariableNamesFlattenThroughTheContext) {
  auto context = VRefPtr<VDBLanguageContext>::Adopt(new VDBLanguageContext);
  // The first byte is the name's length, followed by the name's characters.
  unsigned char name[256] = "\012abcdefghij";  // 10 bytes
  unsigned char out[300];
  int32_t length = -1;
  // With the flag false and room for 11 bytes, the call returns 0 and reports no length. With the
  // flag true and room for 12, it writes the scope byte and then the length-prefixed name: 1 + 1 +
  // 10 = 12 bytes.
  EXPECT_EQ(context->FlattenVariableName(1, name, false, out, 11, length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(context->FlattenVariableName(1, name, true, out, 12, length), 1);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 12), std::string("\001\012abcdefghij"));
  unsigned char longName[256];
  longName[0] = 254;
  std::memset(longName + 1, 'n', 254);
  EXPECT_EQ(context->FlattenVariableName(2, longName, false, out, sizeof out, length), 257);

  // Each case gives the input bytes, the room in the output buffer, and the expected result,
  // scope, name and number of bytes read. In the first case the trailing '+' is not read, so 12 of
  // the 13 bytes are used. Every failing case expects scope 1, an empty name and 0 bytes used.
  struct Case {
    std::string in;
    int32_t capacity;
    bool ok;
    uint8_t scope;
    std::string name;
    int32_t used;
  } cases[] = {
      {"\001\012abcdefghij+", 256, true, 1, "abcdefghij", 12},
      {"\003\002ab", 2, true, 3, "a", 4},  // cut to the capacity, all of it used
      {"\004\001a", 256, false, 1, "", 0},  // no such scope
      {"\000\003ab", 256, false, 1, "", 0},  // the name runs past the input
      {"\000\000", 256, false, 1, "", 0},  // too short
  };
  for (const Case& c : cases) {
    unsigned char back[256];
    // Scope and used start at values the call never produces, which proves that
    // UnflattenVariableName writes both even when it fails.
    uint8_t scope = 9;
    int32_t used = -1;
    bool ok = context->UnflattenVariableName(reinterpret_cast<const unsigned char*>(c.in.data()),
                                             int32_t(c.in.size()), used, scope, back, c.capacity, false);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(scope, c.scope);
    // The output is length-prefixed, so a failed call must still leave a valid length byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back + 1), back[0]), c.name);
    EXPECT_EQ(used, c.used);
  }
}

TEST(Q7Pointer, BinaryForm) {
  // The name has a prefix and a non-ASCII character, and the call passes a fifth argument; all of
  // these must survive the binary form.
  auto variable = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(2, "<>t\u00e9", 4, -1, 3));
  auto field = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(3, 4));
  std::string bytes;
  for (VQ7Pointer* p : {variable.Get(), field.Get()}) {
    p->GetBinaryForm(bytes);
    VQ7Pointer* back = nullptr;
    ASSERT_TRUE(VQ7Pointer::CreateFromBinaryForm(bytes, back));
    EXPECT_TRUE(VQ7Pointer::Equal(nullptr, p, back));
    // CreateFromBinaryForm hands the caller a reference, which must be released here.
    back->Release();
  }
  field->GetBinaryForm(bytes);
  // This pins the exact bytes of the field pointer's serialized form.
  EXPECT_EQ(bytes, std::string("\002\003\000\004\000\000\000", 7));
  // back starts out non-null so that the empty form is seen to set it to null; no reference is
  // dropped here.
  VQ7Pointer* back = variable.Get();
  EXPECT_TRUE(VQ7Pointer::CreateFromBinaryForm("", back));  // the nil pointer
  EXPECT_EQ(back, nullptr);
  // Truncated, overlong and unknown forms are refused.
  variable->GetBinaryForm(bytes);
  // The bad inputs are the variable's form one byte short, the same form with one byte extra, a
  // lone single byte, and the field form with one byte changed. Each one must leave back null.
  for (const std::string& bad : {bytes.substr(0, bytes.size() - 1), bytes + "x", std::string("\003", 1),
                                 std::string("\002\003\000\004\000\001\000", 7)}) {
    EXPECT_FALSE(VQ7Pointer::CreateFromBinaryForm(bad, back));
    EXPECT_EQ(back, nullptr);
  }
}

TEST(Q7Pointer, DisplayText) {
  // Without a structure, tables and fields show their numbers.
  auto variable = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, "Total", 2, -1));
  // In the expected texts below, scope 1 shows the bare name, scope 0 adds "$", and scope 2 adds
  // "<>". Each index other than -1 adds a braced number. A field pointer shows "[table]" followed
  // by the field number, and nothing inside the brackets when the table is 0.
  auto local = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(0, "row", -1, -1));
  auto shared = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(2, "grid", 3, 4));
  auto table = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(3, 0));
  auto field = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(3, 4));
  auto none = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(int16_t(0), int16_t(0)));
  struct Case {
    const VQ7Pointer* pointer;
    const char* text;
  } cases[] = {{nullptr, "Nil"},          {variable.Get(), "->Total{2}"}, {local.Get(), "->$row"},
               {shared.Get(), "-><>grid{3}{4}"}, {table.Get(), "->[3]"},     {field.Get(), "->[3]4"},
               {none.Get(), "->[]"}};
  VQ7Pointer::InstallValueServices();
  for (const auto& c : cases) {
    // text starts as "old" so that each call must replace it, not append to it.
    kelp::VString text("old");
    VQ7Pointer::ToString(c.pointer, nullptr, text);
    EXPECT_EQ(text.ToUTF8(), c.text);
    // The value model reaches the same text through its services.
    Q7PointerToString(const_cast<VQ7Pointer*>(c.pointer), nullptr, text);
    EXPECT_EQ(text.ToUTF8(), c.text);
  }
}
