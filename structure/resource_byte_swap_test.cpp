// The resource byte swap by type: the table's layouts (cut at the data's end), the variable layouts
// in both directions, the rows handed on to other swappers, the round trip of every type and the
// flipper registered with the platform.
#include "structure/resource_byte_swap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "core/binary/method_stream_swap.h"
#include "platform/basalt/types.h"
#include "platform/os/byte_order_flippers.h"
#include "structure/pseudo_resources.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kelp::MakeOsType;

// size bytes counting up from 1, then the given bytes placed at their offsets.
Bytes Pattern(size_t size, std::vector<std::pair<size_t, Bytes>> placed = {}) {
  // Every byte starts as its offset plus one, modulo 256, so each unit that is reversed shows up
  // as a change in the expected data.
  Bytes b(size);
  // Each byte differs from its neighbour, so reversing any span of two or more bytes changes the
  // data.
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i + 1);
  // Placed bytes overwrite the counting pattern, so counts and string lengths that the layouts
  // read can be set at known offsets.
  for (auto& [offset, bytes] : placed) std::copy(bytes.begin(), bytes.end(), b.begin() + long(offset));
  return b;
}

// in with each (offset, width) span reversed.
Bytes Reversed(Bytes in, const std::vector<std::pair<size_t, size_t>>& spans) {
  // Reversing a span of 2, 4 or 8 bytes in place is what swapping one 16-, 32- or 64-bit value
  // does, so the expected output is built independently of the swap code.
  for (auto [offset, width] : spans) std::reverse(in.begin() + long(offset), in.begin() + long(offset + width));
  return in;
}

// Makes count spans of width bytes, one after another from offset; for example, Units(2, 6, 4)
// gives the spans at 2, 6, 10, 14, 18 and 22.
std::vector<std::pair<size_t, size_t>> Units(size_t offset, size_t count, size_t width) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < count; ++i) spans.push_back({offset + i * width, width});
  return spans;
}

// Concatenates span lists in the order given. The order does not matter to Reversed, because the
// spans never overlap.
std::vector<std::pair<size_t, size_t>> Join(std::vector<std::vector<std::pair<size_t, size_t>>> parts) {
  std::vector<std::pair<size_t, size_t>> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Builds the four-character code with its first character as the high byte. The non-text type
// 0x8B5896BF cannot be written this way, so it is checked by value.
uint32_t TypeOf(const char* code) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
         uint8_t(code[3]);
}

// One table row: a type code, a direction, the input, and the spans the swap must reverse. Every
// byte outside those spans must come out unchanged.
struct Case {
  const char* what;
  const char* type;
  bool fromForeign;
  Bytes in;
  std::vector<std::pair<size_t, size_t>> spans;  // what must come out reversed
};

// Checks each layout on data sized to cut it. A fixed layout or a count that reaches past size
// must stop at the last whole unit inside the data.
TEST(ResourceByteSwap, LayoutsByType) {
  // Counts of 2 and 1 written high byte first. This is the foreign order in these tests, so such a
  // count can only be read correctly after it has been swapped.
  const Bytes be2 = {0, 2}, be1 = {0, 1};
  // Worked cuts: 'vers' with 5 bytes swaps only two words. 'RegS' of 326 bytes with a count of 2
  // swaps the record at 48, then only two longs of the record at 316. 'ExtW' of 100 bytes swaps
  // the longs at 60 and 20 and leaves bytes 0 to 19. In 'MITM', the strings of length 2 and 1 end
  // at 4 and 6, so the words sit at 14 and 16, the count at 18 and the values at 20.
  const Case cases[] = {
      {"unknown type", "zzzz", true, Pattern(8), {}},
      {"16-bit run, odd last byte left", "KEYS", true, Pattern(5), Units(0, 2, 2)},
      {"32-bit run, trailing bytes left", "Q7Q7", true, Pattern(6), Units(0, 1, 4)},
      {"64-bit values", "euro", true, Pattern(20), Units(0, 2, 8)},
      {"one 32-bit value", "fnum", true, Pattern(8), Units(0, 1, 4)},
      {"one 16-bit value", "FLTX", true, Pattern(4), Units(0, 1, 2)},
      {"two 16-bit values", "VEQ7", true, Pattern(6), Units(0, 2, 2)},
      {"three 16-bit values, cut", "vers", true, Pattern(5), Units(0, 2, 2)},
      {"six 16-bit values", "MSTL", true, Pattern(14), Units(0, 6, 2)},
      {"eight 16-bit values", "Eti4", true, Pattern(16), Units(0, 8, 2)},
      {"16-bit value at 32", "STyl", true, Pattern(36), Units(32, 1, 2)},
      {"two 16-bit values at 32, short data", "Styl", true, Pattern(35), Units(32, 1, 2)},
      {"tool bar", "TOOL", true, Pattern(26), Join({Units(0, 1, 2), Units(2, 6, 4)})},
      {"tool bar cut", "TOOL", true, Pattern(12), Join({Units(0, 1, 2), Units(2, 2, 4)})},
      {"cdQ7", "cdQ7", true, Pattern(14), Join({Units(0, 2, 4), Units(8, 1, 2), Units(10, 1, 4)})},
      {"string of 5 then a 16-bit value at 6", "Q7ID", true, Pattern(8, {{0, {5}}}), Units(6, 1, 2)},
      {"CUST of exactly 48 bytes", "CUST", true, Pattern(48), Join({Units(0, 20, 2), Units(40, 2, 4)})},
      {"CUST with words after 48", "CUST", true, Pattern(53), Join({Units(0, 20, 2), Units(40, 2, 4), Units(48, 2, 2)})},
      {"W4CA from 288", "W4CA", true, Pattern(292), Units(288, 2, 2)},
      {"ExtW of 120 bytes", "ExtW", true, Pattern(120), {{80, 4}, {40, 4}, {0, 4}}},
      {"ExtW of 100 bytes", "ExtW", true, Pattern(100), {{60, 4}, {20, 4}}},
      {"RegS of 48 bytes, whatever its count", "RegS", true, Pattern(48, {{40, {0, 0, 0, 9}}}), Units(0, 12, 4)},
      {"RegS with two records, the second cut", "RegS", true, Pattern(326, {{40, {0, 0, 0, 2}}}),
       Join({Units(0, 12, 4), Units(48, 3, 4), Units(316, 2, 4)})},
      {"RegS with a count of 1", "RegS", true, Pattern(600, {{40, {0, 0, 0, 1}}}), Join({Units(0, 12, 4), Units(48, 3, 4)})},
      {"W4TA with two records", "W4TA", true, Pattern(476, {{358, be2}}),
       Join({Units(354, 3, 2), Units(392, 4, 2), Units(434, 4, 2)})},
      {"bundle from the other order", "4BND", true, Pattern(18, {{0, be2}}),
       Join({Units(0, 1, 2), Units(2, 1, 4), Units(6, 2, 2), Units(10, 1, 4), Units(14, 2, 2)})},
      {"bundle to the other order, cut", "4BNX", false, Pattern(14, {{0, {2, 0}}}),
       Join({Units(0, 1, 2), Units(2, 1, 4), Units(6, 2, 2), Units(10, 1, 4)})},
      {"menu item", "MITM", true, Pattern(24, {{0, {2, 'a', 'b'}}, {4, {1, 'c'}}, {18, be2}}),
       Join({Units(14, 2, 2), Units(18, 1, 2), Units(20, 2, 2)})},
      {"menu item to the other order", "MITM", false, Pattern(24, {{0, {2, 'a', 'b'}}, {4, {1, 'c'}}, {18, {2, 0}}}),
       Join({Units(14, 2, 2), Units(18, 1, 2), Units(20, 2, 2)})},
      {"menu bar", "MMBR", true, Pattern(16, {{2, be1}, {6, {2, 'a', 'b'}}, {10, be2}}),
       Join({Units(0, 1, 2), Units(2, 1, 2), Units(4, 1, 2), Units(10, 1, 2), Units(12, 2, 2)})},
      {"menu bar whose items run past the end", "MMBR", true, Pattern(14, {{2, be1}, {6, {2, 'a', 'b'}}, {10, {0, 9}}}),
       Join({Units(0, 1, 2), Units(2, 1, 2), Units(4, 1, 2), Units(10, 1, 2), Units(12, 1, 2)})},
      {"form documents in the chunked layout stay", "FOQ7", true, Pattern(8, {{0, {'F', 'O', 'R', 'M'}}}), {}},
      {"style sheets: the header only, when no entry layout fits", "Stlx", true, Pattern(8), Units(0, 2, 2)},
      {"no picture flipper on this platform", "MASK", true, Pattern(8), {}},
  };
  // Each case works on a copy, so c.in stays available to build the expected bytes.
  for (const Case& c : cases) {
    Bytes data = c.in;
    // The id 128 is passed but plays no part in these layouts. The answer is 1 for every type,
    // including unknown ones.
    EXPECT_EQ(myAppByteSwapByResType(c.fromForeign, TypeOf(c.type), 128,
                                     int32_t(data.size()), data.data()),
              1)
        << c.what;
    EXPECT_EQ(data, Reversed(c.in, c.spans)) << c.what;
  }
}

// Rows that are not swapped in this file must reach the right swapper, with their direction and id
// passed through.
TEST(ResourceByteSwap, RowsHandedOn) {
  // Method token streams go to their own swapper.
  Bytes stream = Pattern(10), direct = stream;
  // The same bytes go once through the type dispatcher and once directly to SwapProcQ7; the two
  // results must match.
  myAppByteSwapByResType(true, MakeOsType("CCQ7"), 1, int32_t(stream.size()), stream.data());
  SwapProcQ7(true, int32_t(direct.size()), direct.data());
  EXPECT_EQ(stream, direct);
  // Guards against the match being two calls that changed nothing.
  EXPECT_NE(stream, Pattern(10));

  // Method lists go to the design-resource dispatcher, direction kept.
  static bool sawToHost = false;
  static int calls = 0;
  // The lambda captures nothing, so it reports through static variables: the direction it was
  // given and the number of calls.
  RegisterResourceSwapper(MakeOsType("TPQ7"), [](bool toHost, uint32_t, int32_t, void*) {
    sawToHost = toHost;
    ++calls;
    return true;
  });
  Bytes list = Pattern(4);
  // fromForeign true must reach the dispatcher as toHost true.
  myAppByteSwapByResType(true, MakeOsType("TPQ7"), 1, 4, list.data());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sawToHost);
  myAppByteSwapByResType(false, MakeOsType("TPQ7"), 1, 4, list.data());
  // fromForeign false must arrive as toHost false; calls is not checked again here.
  EXPECT_FALSE(sawToHost);
  // Registering null for 'TPQ7' undoes the registration above, so the other tests meet the type as
  // it was before.
  RegisterResourceSwapper(MakeOsType("TPQ7"), nullptr);

  // Masks go to the platform's picture flipper, told whether the data are native.
  static bool sawNative = false;
  // A flipper for 'PICT' that records the native flag and writes the id into the first byte. This
  // shows that 'MASK' data reach the picture flipper together with their id.
  ASSERT_EQ(os::InstallByteOrderFlipper(os::kFlipDomainResources, MakeOsType("PICT"),
                                        [](uint32_t, uint32_t, int16_t id, void* data, int32_t, bool native, void*) {
                                          sawNative = native;
                                          static_cast<uint8_t*>(data)[0] = uint8_t(id);
                                          return os::OSErr(0);
                                        },
                                        nullptr),
            0);
  Bytes mask = Pattern(4);
  // fromForeign false is passed on as currentlyNative true, because the dispatcher passes
  // !fromForeign.
  myAppByteSwapByResType(false, MakeOsType("MASK"), 77, 4, mask.data());
  EXPECT_TRUE(sawNative);
  // The id 77 fits in one byte, so the first byte of the mask shows that the id was passed through
  // unchanged.
  EXPECT_EQ(mask[0], 77);
  // Removes the flipper so that no later test inherits it.
  os::RemoveByteOrderFlipper(os::kFlipDomainResources, MakeOsType("PICT"));
}

// For every table type and many sizes, swapping one way and then back must restore the input. This
// holds because counts are read in host order in both directions.
TEST(ResourceByteSwap, EveryTypeComesBack) {
  // A fixed seed makes every run use the same data, so a failure can be repeated.
  std::mt19937 random(7);
  const uint32_t methods[] = {MakeOsType("CCQ7"), MakeOsType("ccq7"), MakeOsType("FOQ7")};
  for (uint32_t type : GetApplicationResourceTypes()) {
    // The method stream swapper stops where a stream is malformed, and an older form record's pages
    // are converted toward host order whatever the direction; their own tests cover them.
    if (std::find(std::begin(methods), std::end(methods), type) != std::end(methods)) continue;
    // The sizes straddle the offsets the layouts use. For example, 48 and 49 sit around the first
    // 'RegS' record and the trailing 'CUST' words; 33 cuts the word at 32; 359 cuts the 'W4TA'
    // count at 358; 393 reaches one byte into its records at 392.
    for (size_t size : {0, 1, 2, 3, 5, 33, 47, 48, 49, 100, 359, 393, 700}) {
      // Exact-size buffers: a byte read or written past the data is caught by the sanitizer.
      std::vector<uint8_t> original(size);
      // About one byte in eight is zero, so zero and small counts and string lengths occur often,
      // next to large ones that run past the data.
      for (auto& b : original) b = uint8_t(random() % 8 == 0 ? 0 : random());
      for (bool fromForeign : {true, false}) {
        std::vector<uint8_t> data = original;
        // The first call converts the data in one direction.
        myAppByteSwapByResType(fromForeign, type, 1, int32_t(size), data.data());
        // The opposite direction must undo the first call exactly.
        myAppByteSwapByResType(!fromForeign, type, 1, int32_t(size), data.data());
        // The type is printed in hex because some codes are not text.
        EXPECT_EQ(data, original) << std::hex << type << " size " << std::dec << size;
      }
    }
  }
}

// Installing must succeed; afterwards, every table type has a flipper in both the resource and the
// event domain.
TEST(ResourceByteSwap, FlipperRegisteredForEveryType) {
  ASSERT_EQ(MyCoreEndianFlipProcInit(), 0);
  // Guards against the table being read as nearly empty.
  EXPECT_GT(GetApplicationResourceTypes().size(), 100u);
  for (uint32_t type : GetApplicationResourceTypes()) {
    EXPECT_TRUE(os::HasByteOrderFlipper(os::kFlipDomainResources, type));
    EXPECT_TRUE(os::HasByteOrderFlipper(os::kFlipDomainEvents, type));
  }
  // The type without a text code is added apart from the table rows, so it is checked on its own.
  EXPECT_TRUE(os::HasByteOrderFlipper(os::kFlipDomainResources, 0x8B5896BF));
  // Data arriving in the other order are not native.
  Bytes keys = {1, 2, 3, 4};
  // Data marked not native arrive in the other order. 'KEYS' swaps every 16-bit value, so {1, 2,
  // 3, 4} becomes {2, 1, 4, 3}.
  EXPECT_EQ(os::FlipData(os::kFlipDomainResources, MakeOsType("KEYS"), 0, keys.data(), 4, false), 0);
  EXPECT_EQ(keys, (Bytes{2, 1, 4, 3}));
  Bytes pref = {1, 2};
  // 'zzzz' is not in the table, and the test expects its data to stay as they are while FlipData
  // still answers 0.
  EXPECT_EQ(os::FlipData(os::kFlipDomainEvents, MakeOsType("zzzz"), 0, pref.data(), 2, false), 0);
  EXPECT_EQ(pref, (Bytes{1, 2}));
}

}  // namespace
