// Method parameter lists: the typed accessors, every stream form in both byte orders, pointers to
// variables sent to a server and their values given back, and the refusal of streams whose counts,
// lengths or records lie.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/buffer_temp.h"
#include "core/value/conversions.h"
#include "core/value/champvar.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "language/runtime/parameter_list.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"

namespace {

using kelp::VString;
using Bytes = std::vector<uint8_t>;

// Every element described, separated by ", ".
std::string Describe(const VLanguageParameterList& list) {
  std::string text;
  for (int32_t i = 0; i < list.GetCount(); ++i) text += (i ? ", " : "") + DescribeValue(*list.GetElement(i));
  return text;
}

// A 32-bit integer in the byte order of swap.
void PutInt(Bytes& bytes, int32_t value, bool swap) {
  for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(uint32_t(value) >> (swap ? 24 - 8 * i : 8 * i)));
}

// What a write of the list into a stream of that byte order produced.
template <class Write>
Bytes Written(bool swap, Write write) {
  kelp::VMemoryStream stream;
  stream.SetNeedSwap(swap);
  stream.OpenWriting();
  EXPECT_EQ(write(stream), kelp::VE_OK);
  stream.CloseWriting();
  return Bytes(stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize());
}

// A reading stream over a copy of bytes, in the byte order of swap.
struct Reader {
  Reader(const Bytes& bytes, bool swap) : data(bytes), stream(data.data(), data.size()) {
    stream.SetNeedSwap(swap);
    stream.OpenReading();
  }
  Bytes data;
  kelp::VConstPtrStream stream;
};

// A cell holding a pointer to a process variable.
ChampVar PointerCell(VDBLanguageContext* context, const char* name) {
  ChampVar cell;
  BuildEmptyCV(kCV_Pointer, 0, cell);
  CVSet<kelp::IRefCountable*>(cell, kCVOff_Payload, VQ7Pointer::CreateVariablePointer(context, 1, VString(name), -1, -1));
  return cell;
}

ChampVar LongCell(int32_t value) {
  ChampVar cell;
  BuildEmptyCV(kCV_Longint, 0, cell);
  CVSet<int32_t>(cell, kCVOff_Payload, value);
  return cell;
}

class ParameterList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fHarness.Problems().empty()) << fHarness.Problems().front(); }
  VDBLanguageContext* Context() { return fHarness.GetContext(); }

  VLanguageHarness fHarness;
  kelp::StErrorContextInstaller fErrors{false};
};

TEST_F(ParameterList, MadeWithAResultKindAndAccessedByElement) {
  VLanguageParameterList list(3, kCV_Longint);
  EXPECT_EQ(list.GetParameterCount(), 2);
  EXPECT_EQ(Describe(list), "0, undefined, undefined");
  list.SetText(1, VString("12"));
  list.SetLong(2, 7);
  list.SetVValue(0, kelp::VReal(40.6));  // converted into the result's kind
  EXPECT_EQ(Describe(list), "41, '12', 7");
  EXPECT_EQ(list.GetLong(1), 0);  // a text is not read as a number
  list.SetBool(2, true);          // converted into the longint
  EXPECT_EQ(list.GetLong(2), 1);
  EXPECT_TRUE(list.GetBool(2));

  // Outside the list: setters do nothing, getters answer the empty value.
  list.SetLong(5, 1);
  list.SetLong(-1, 1);
  EXPECT_EQ(list.GetLong(5), 0);
  EXPECT_FALSE(list.GetBool(3));
  EXPECT_EQ(list.SetVValue(3, kelp::VLong(1)), kVE_ParameterListBadValue);
  EXPECT_EQ(Describe(list), "41, '12', 1");

  EXPECT_EQ(list.SetVValue(0, kelp::VLong(9)), kelp::VE_OK);
  EXPECT_EQ(list.GetLong(0), 9);
  kelp::VJSONValue json;
  list.GetJSONValue(0, json, 0);
  EXPECT_TRUE(json.IsNumber());
  list.SetJSONValue(1, kelp::VJSONValue(VString("json")), 0);
  EXPECT_EQ(DescribeValue(*list.GetElement(1)), "'json'");
  list.GetJSONValue(7, json, 0);
  EXPECT_TRUE(json.IsUndefined());

  ChampVar cell = LongCell(3);
  list.SetValue(1, cell);  // the list takes the cell
  EXPECT_EQ(list.GetLong(1), 3);

  VLanguageParameterList empty(-2, kCV_Longint);
  EXPECT_EQ(empty.GetCount(), 0);
  EXPECT_EQ(empty.GetCells(), nullptr);
  list.swap(empty);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(Describe(empty), "9, 3, 1");
}

TEST_F(ParameterList, WholeListRoundTripsInBothByteOrders) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swapped" : "native");
    VLanguageParameterList list(3, kCV_Longint);
    Bytes bytes = Written(swap, [&](kelp::VStream& s) { return list.WriteToStream(&s, Context()); });
    Bytes head;
    PutInt(head, 3, swap);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), head);

    VLanguageParameterList back(1, kCV_Text);
    Reader reader(bytes, swap);
    EXPECT_EQ(back.ReadFromStream(&reader.stream), kelp::VE_OK);
    EXPECT_EQ(Describe(back), "0, undefined, undefined");

    VLanguageParameterList values(4, kCV_Undefined);
    values.SetText(0, VString("r\u00e9sultat"));
    values.SetLong(1, -5);
    values.SetVValue(2, kelp::VReal(2.5));
    values.SetBool(3, true);
    bytes = Written(swap, [&](kelp::VStream& s) { return values.WriteToStream(&s, Context()); });
    Reader again(bytes, swap);
    EXPECT_EQ(back.ReadFromStream(&again.stream), kelp::VE_OK);
    EXPECT_EQ(Describe(back), Describe(values));
  }
  // An empty list is two zero integers, and reads back empty.
  VLanguageParameterList empty(0, kCV_Longint);
  Bytes bytes = Written(false, [&](kelp::VStream& s) { return empty.WriteToStream(&s, Context()); });
  EXPECT_EQ(bytes, Bytes(8, 0));
  VLanguageParameterList back(2, kCV_Longint);
  Reader reader(bytes, false);
  EXPECT_EQ(back.ReadFromStream(&reader.stream), kelp::VE_OK);
  EXPECT_EQ(back.GetCount(), 0);
}

// Parameters 1 and 3 point to the same variable: parameter 3 is written as the substitute "p1"
// followed by an undefined byte, and the server's answer for "p1" reaches the variable.
TEST_F(ParameterList, PointersGoToTheServerAsSubstitutesAndTheirValuesComeBack) {
  fHarness.SetVar("x", LongCell(1));
  fHarness.SetVar("y", LongCell(2));
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swapped" : "native");
    VLanguageParameterList list(5, kCV_Undefined);
    list.SetValue(1, PointerCell(Context(), "x"));
    list.SetLong(2, 9);
    list.SetValue(3, PointerCell(Context(), "x"));
    list.SetValue(4, PointerCell(Context(), "y"));
    Bytes bytes = Written(swap, [&](kelp::VStream& s) { return list.WriteParamsToStream(&s, Context()); });

    Reader reader(bytes, swap);
    EXPECT_EQ(reader.stream.GetLong(), 5);
    int32_t length = reader.stream.GetLong();
    ASSERT_EQ(size_t(length), bytes.size() - 8);
    char** handle = nouvhandle(length);
    std::memcpy(*handle, bytes.data() + 8, size_t(length));
    buffertemp buffer;
    InitBufTempForRead(buffer, swap, handle);
    std::vector<std::string> records;
    for (int i = 0; i < 7; ++i) {
      ChampVar cell;
      BuildEmptyCV(kCV_Undefined, 0, cell);
      ASSERT_EQ(GetChampVarFromBuff(buffer, cell, Context()), 0) << i;
      std::string text = DescribeValue(cell);
      if (cell.kind == kCV_Pointer) {
        uint8_t scope = 0, name[64];
        static_cast<VQ7Pointer*>(CVGet<kelp::IRefCountable*>(cell, kCVOff_Payload))
            ->ResolveVariablePointer(&scope, name, sizeof name, nullptr, nullptr, nullptr);
        text = "-> " + std::string(reinterpret_cast<char*>(name + 1), name[0]);
      }
      records.push_back(text);
      effcv(cell);
    }
    EXPECT_EQ(GetBuffPos(buffer), length);
    effhandle(handle);
    EXPECT_EQ(records, (std::vector<std::string>{"-> p1", "1", "9", "-> p1", "undefined", "-> p4", "2"}));

    // The server's answer: p1 and p4 are pointers; p2 is a number and p9 is outside the list (both
    // ignored). An entry for the same variable twice writes it twice, in order.
    buffertemp answer;
    InitBufTempForWrite(answer, swap, true);
    auto entry = [&](const char* name, int32_t value) {
      uint8_t n = uint8_t(std::strlen(name));
      AddToBuff(answer, &n, 1);
      AddToBuff(answer, name, n);
      AddChampVarToBuff(answer, LongCell(value), Context());
    };
    entry("p2", 70);
    entry("p9", 90);
    entry("p1", 42);
    entry("p4", 44);
    Bytes stream;
    PutInt(stream, 4, swap);
    PutInt(stream, GetBuffLen(answer), swap);
    stream.insert(stream.end(), GetBuffPtr(answer), GetBuffPtr(answer) + GetBuffLen(answer));
    KillBuff(answer);
    Reader back(stream, swap);
    EXPECT_EQ(list.ReadPointerValuesFromStream(&back.stream, Context()), kelp::VE_OK);
    EXPECT_EQ(fHarness.Var("x"), "42");
    EXPECT_EQ(fHarness.Var("y"), "44");
    EXPECT_EQ(list.GetLong(2), 9);
    fHarness.SetVar("x", LongCell(1));
    fHarness.SetVar("y", LongCell(2));
  }
  // A list of one element sends its count and no parameter.
  VLanguageParameterList one(1, kCV_Longint);
  Bytes bytes = Written(false, [&](kelp::VStream& s) { return one.WriteParamsToStream(&s, Context()); });
  Bytes expected;
  PutInt(expected, 1, false);
  PutInt(expected, 0, false);
  EXPECT_EQ(bytes, expected);
}

TEST_F(ParameterList, ResultFromTheServerTakesTheResultsKind) {
  auto resultStream = [&](bool swap) {
    buffertemp buffer;
    InitBufTempForWrite(buffer, swap, true);
    ChampVar text;
    VStringToCV(VString("42"), text);
    AddChampVarToBuff(buffer, text, Context());
    effcv(text);
    Bytes bytes;
    PutInt(bytes, GetBuffLen(buffer), swap);
    bytes.insert(bytes.end(), GetBuffPtr(buffer), GetBuffPtr(buffer) + GetBuffLen(buffer));
    KillBuff(buffer);
    return bytes;
  };
  for (bool swap : {false, true}) {
    // The value model converts no text into a number: a longint result stays 0.
    VLanguageParameterList longint(2, kCV_Longint);
    Reader a(resultStream(swap), swap);
    EXPECT_EQ(longint.ReadResultFromStream(&a.stream), kelp::VE_OK);
    EXPECT_EQ(DescribeValue(*longint.GetElement(0)), "0");
    VLanguageParameterList text(1, kCV_Unicode);
    Reader c(resultStream(swap), swap);
    EXPECT_EQ(text.ReadResultFromStream(&c.stream), kelp::VE_OK);
    EXPECT_EQ(DescribeValue(*text.GetElement(0)), "'42'");
    VLanguageParameterList undefined(1, kCV_Undefined);
    Reader b(resultStream(swap), swap);
    EXPECT_EQ(undefined.ReadResultFromStream(&b.stream), kelp::VE_OK);
    EXPECT_EQ(DescribeValue(*undefined.GetElement(0)), "'42'");
  }
  // No result: nothing changes.
  VLanguageParameterList list(1, kCV_Longint);
  list.SetLong(0, 5);
  Reader none(Bytes(4, 0), false);
  EXPECT_EQ(list.ReadResultFromStream(&none.stream), kelp::VE_OK);
  EXPECT_EQ(list.GetLong(0), 5);
}

// Streams from another machine: every count and length is checked before anything is allocated,
// and what does not fit is refused with the toolbox error 100, leaving the list empty.
TEST_F(ParameterList, StreamsThatLieAreRefused) {
  auto list = [](std::vector<int32_t> head, Bytes body) {
    Bytes bytes;
    for (int32_t value : head) PutInt(bytes, value, false);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    kelp::VError expected;
  };
  const std::vector<Case> cases = {
      {"a header cut short", Bytes{3, 0}, kelp::VE_STREAM_EOF},
      {"more records than bytes", list({1000, 4}, Bytes(4, kCV_Undefined)), kVE_ParameterListBadData},
      {"a length beyond the stream", list({2, 1 << 30}, Bytes(2, kCV_Undefined)), kVE_ParameterListBadData},
      {"a negative count", list({-1, 2}, Bytes(2, kCV_Undefined)), kVE_ParameterListBadData},
      {"a negative length", list({2, -2}, Bytes(2, kCV_Undefined)), kVE_ParameterListBadData},
      {"a record of an unknown kind", list({2, 2}, Bytes{kCV_Undefined, 200}), kVE_ParameterListBadData},
      {"a record cut short", list({2, 3}, Bytes{kCV_Undefined, kCV_Longint, 1}), kVE_ParameterListBadData},
      {"fewer records than counted", list({3, 2}, Bytes(2, kCV_Undefined)), kVE_ParameterListBadData},
      {"more than the configured count", list({40000, 40000}, Bytes(40000, kCV_Undefined)),
       kVE_ParameterListBadData},
  };
  for (const Case& c : cases) {
    VLanguageParameterList target(2, kCV_Longint);
    Reader reader(c.bytes, false);
    EXPECT_EQ(target.ReadFromStream(&reader.stream), c.expected) << c.what;
    EXPECT_EQ(target.GetCount(), 0) << c.what;
  }
  // The configured maximum of bytes.
  VLanguageParameterList::SetStreamLimits(VLanguageParameterList::kDefaultMaxCount, 16);
  VLanguageParameterList target(1, kCV_Longint);
  Reader big(list({17, 17}, Bytes(17, kCV_Undefined)), false);
  EXPECT_EQ(target.ReadFromStream(&big.stream), kVE_ParameterListBadData);
  VLanguageParameterList::SetStreamLimits(0, 0);
  EXPECT_EQ(VLanguageParameterList::GetMaxBytes(), VLanguageParameterList::kDefaultMaxBytes);

  // The result and the pointed values: a length that lies is refused, a malformed record changes
  // nothing.
  VLanguageParameterList result(1, kCV_Longint);
  result.SetLong(0, 5);
  Reader lying(list({1 << 20}, Bytes{kCV_Undefined}), false);
  EXPECT_EQ(result.ReadResultFromStream(&lying.stream), kVE_ParameterListBadData);
  Reader malformed(list({2}, Bytes{kCV_Longint, 1}), false);
  EXPECT_EQ(result.ReadResultFromStream(&malformed.stream), kVE_ParameterListBadData);
  EXPECT_EQ(result.GetLong(0), 5);
  Reader values(list({3, 1 << 20}, Bytes(4, 0)), false);
  EXPECT_EQ(result.ReadPointerValuesFromStream(&values.stream, Context()), kVE_ParameterListBadData);
  // A count of entries that lies costs nothing: reading stops with the bytes.
  Reader fewer(list({1 << 30, 3}, Bytes{2, 'p', '1'}), false);
  EXPECT_EQ(result.ReadPointerValuesFromStream(&fewer.stream, Context()), kelp::VE_OK);
  EXPECT_EQ(result.GetLong(0), 5);
}

}  // namespace
