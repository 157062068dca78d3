// Tests of the byte-swap engine: parsing descriptions, the two walkers, limits and the shipped layouts.
#include "core/binary/byte_swap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text/resources_folder.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "testing/support/core/binary/swap_tables.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A manager loaded from text; the parse result in result.
struct Loaded {
  VSwapMgr mgr;
  int16_t result = 0;
  explicit Loaded(const std::string& text) {
    result = mgr.ParseDescription(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
};

// Two words, a counted array of pairs of words and a long: the count field drives the walk.
const char* kCounted =
    "Pair 3\n WORD a\n WORD b\n.\n"
    "Counted 5\n WORD count\n TABVAR count Pair\n LONG tail\n.\n"
    "End\n";

TEST(ByteSwapTest, CountIsReadNativeInBothDirections) {
  Loaded l(kCounted);
  ASSERT_EQ(l.result, 0);
  // Big-endian record: count 2, pairs (1,2) (3,4), tail 0x01020304; then a byte that must stay.
  Bytes foreign = {0, 2, 0, 1, 0, 2, 0, 3, 0, 4, 1, 2, 3, 4, 0xEE};
  Bytes native = {2, 0, 1, 0, 2, 0, 3, 0, 4, 0, 4, 3, 2, 1, 0xEE};
  Bytes r = foreign;
  int32_t processed = -1;
  EXPECT_EQ(l.mgr.Swap(5, r.data(), 0, &processed, -1, true), 0);
  EXPECT_EQ(r, native);
  EXPECT_EQ(processed, 14);
  EXPECT_EQ(l.mgr.Swap(5, r.data(), 0, &processed, int64_t(r.size()), false), 0);
  EXPECT_EQ(r, foreign);
  EXPECT_EQ(processed, 14);
}

TEST(ByteSwapTest, SwitchAndPadding) {
  Loaded l(
      "Sel 7\n WORD kind\n SWITCH kind\n  CASE 1\n   LONG\n  ENDCASE\n  CASE 2\n   WORD[2]\n  ENDCASE\n ENDSWITCH\n"
      " WORD after\n.\n"
      "Pads 8\n CHAR\n PADLONG\n WORD\n.\nE\n");
  ASSERT_EQ(l.result, 0);
  struct Case {
    Bytes in, out;
    int32_t processed;
  };
  const Case cases[] = {
      {{0, 1, 1, 2, 3, 4, 0, 9}, {1, 0, 4, 3, 2, 1, 9, 0}, 8},
      {{0, 2, 1, 2, 3, 4, 0, 9}, {2, 0, 2, 1, 4, 3, 9, 0}, 8},
      // No case matches: the switch covers nothing and the walk goes on.
      {{0, 3, 1, 2}, {3, 0, 2, 1}, 4},
  };
  for (const Case& c : cases) {
    Bytes r = c.in;
    int32_t processed = 0;
    EXPECT_EQ(l.mgr.Swap(7, r.data(), 0, &processed, int64_t(r.size()), true), 0);
    EXPECT_EQ(r, c.out);
    EXPECT_EQ(processed, c.processed);
  }
  // PADLONG skips the address's remainder modulo 4 (1 -> 1, 2 -> 2, 3 -> 3).
  alignas(8) unsigned char buffer[16] = {};
  for (int offset = 0; offset < 4; ++offset) {
    int32_t processed = 0;
    EXPECT_EQ(l.mgr.Swap(8, buffer + offset, 0, &processed, -1, true), 0);
    int rem = (offset + 1) % 4;
    EXPECT_EQ(processed, 1 + rem + 2) << offset;
  }
}

TEST(ByteSwapTest, LimitsAndNoOps) {
  Loaded l("Three 9\n LONG[3]\n.\nStr 10\n WORD\n STRVAR\n WORD\n.\n.\nEnd\n");
  ASSERT_EQ(l.result, kSwapBadDescription);  // a top-level "." is refused; what came before stays
  ASSERT_NE(l.mgr.GetDescription(9), nullptr);
  Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Bytes r = in;
  int32_t processed = 0;
  EXPECT_EQ(l.mgr.Swap(9, r.data(), 0, &processed, 10, true), kSwapRecordOverrun);
  EXPECT_EQ(errSwap, 1);
  EXPECT_EQ(r, (Bytes{4, 3, 2, 1, 8, 7, 6, 5, 9, 10, 11, 12}));  // the unit across the limit stays
  r = in;
  EXPECT_EQ(l.mgr.Swap(9, r.data(), 0, &processed, -1, true), 0);
  EXPECT_EQ(errSwap, 0);
  EXPECT_EQ(processed, 12);
  // Number 0, skip -1 and unregistered numbers convert nothing.
  r = in;
  for (int32_t number : {0, 3, 100000}) EXPECT_EQ(l.mgr.Swap(number, r.data(), 0, &processed, 12, true), 0);
  EXPECT_EQ(l.mgr.Swap(9, r.data(), -1, &processed, 12, true), 0);
  EXPECT_EQ(r, in);
  EXPECT_EQ(processed, 0);
  // A length byte past the limit is never read.
  Bytes shortRecord = {0, 1};
  EXPECT_EQ(l.mgr.Swap(10, shortRecord.data(), 0, &processed, 2, true), kSwapRecordOverrun);
  EXPECT_EQ(shortRecord, (Bytes{1, 0}));
  Bytes strRecord = {0, 1, 200, 0, 0};
  EXPECT_EQ(l.mgr.Swap(10, strRecord.data(), 0, &processed, 5, true), kSwapRecordOverrun);
}

// A record cut where a field of its layout begins is as short as one cut inside a field: what lies
// within the limit is converted, and the call says the record was short.
TEST(ByteSwapTest, RecordCutAtAFieldBoundaryIsShort) {
  Loaded l(
      "Words 1\n WORD[6]\n.\n"
      "Mixed 2\n LONG\n WORD[2]\n LONG\n.\n"
      "Skips 3\n WORD[5]\n CHAR[2]\n.\n"
      "Pair 4\n WORD a\n WORD b\n.\n"
      "Pairs 5\n TABFIX 3 Pair\n.\n"
      "Counted 6\n WORD count\n WORD[4]\n TABVAR count Pair\n.\n"
      "End\n");
  ASSERT_EQ(l.result, 0);
  const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  struct Case {
    int32_t number;
    int64_t limit;
    int16_t result;
    Bytes out;  // the first limit bytes after the call; the rest must stay
  } cases[] = {
      {1, 10, kSwapRecordOverrun, {2, 1, 4, 3, 6, 5, 8, 7, 10, 9}},
      {1, 12, 0, {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11}},
      {2, 8, kSwapRecordOverrun, {4, 3, 2, 1, 6, 5, 8, 7}},
      {2, 4, kSwapRecordOverrun, {4, 3, 2, 1}},
      {2, 12, 0, {4, 3, 2, 1, 6, 5, 8, 7, 12, 11, 10, 9}},
      {2, 14, 0, {4, 3, 2, 1, 6, 5, 8, 7, 12, 11, 10, 9, 13, 14}},  // a longer record is fine
      {3, 10, kSwapRecordOverrun, {2, 1, 4, 3, 6, 5, 8, 7, 10, 9}},
      {5, 8, kSwapRecordOverrun, {2, 1, 4, 3, 6, 5, 8, 7}},
      {5, 0, kSwapRecordOverrun, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "layout " << c.number << ", limit " << c.limit);
    for (bool toNative : {true, false}) {
      Bytes r = in;
      EXPECT_EQ(l.mgr.Swap(c.number, r.data(), 0, nullptr, c.limit, toNative), c.result);
      EXPECT_EQ(errSwap, c.result != 0 ? 1 : 0);
      EXPECT_EQ(Bytes(r.begin(), r.begin() + c.limit), c.out);
      EXPECT_EQ(Bytes(r.begin() + c.limit, r.end()), Bytes(in.begin() + c.limit, in.end()));
    }
  }
  // A layout whose last part covers no byte ends exactly at the limit: an empty counted array.
  Bytes counted = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  int32_t processed = 0;
  EXPECT_EQ(l.mgr.Swap(6, counted.data(), 0, &processed, 10, true), 0);
  EXPECT_EQ(processed, 10);
}

TEST(ByteSwapTest, KeywordSelection) {
  struct Case {
    const char* word;
    int32_t index;
  };
  const Case cases[] = {{"E", 10}, {"End", 10}, {"END", 14}, {"ENDCASE", 15}, {"STR", 4}, {"STRV", 4},
                        {"STRF", 5}, {".", 8}, {"Customer", 0}, {"CHARS", 0}, {"PADL", 17}, {"Title", 9}};
  for (const Case& c : cases)
    EXPECT_EQ(VSwapMgr::AnalyseToken(reinterpret_cast<const unsigned char*>(c.word), std::strlen(c.word)),
              c.index)
        << c.word;
}

TEST(ByteSwapTest, LinesAndUnitForms) {
  // CR, CR LF and LF CR line ends; a bracketed count, a name, a bare keyword; a negative-counting
  // number ("-" flips the sign twice); the end line with no byte after it still ends the text.
  Loaded l("Units --12\r\r\nWORD[2]\n\rLONG size\r\nCHAR\t[3]\rREAL\n.\nEnd");
  ASSERT_EQ(l.result, 0);
  const TokenInv* s = l.mgr.GetDescription(12);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->memberCount, 4);
  EXPECT_EQ(s->members[0]->value, 2);
  EXPECT_EQ(s->members[1]->name, "size");
  EXPECT_EQ(s->members[1]->value, 1);
  EXPECT_EQ(s->members[2]->value, 3);
  EXPECT_EQ(s->members[3]->kind, kSwapReal);
  Bytes r(4 + 4 + 3 + 10, 0);
  int32_t processed = 0;
  EXPECT_EQ(l.mgr.Swap(12, r.data(), 0, &processed, int64_t(r.size()), true), 0);
  EXPECT_EQ(processed, 21);
  // A later structure with the same number replaces the earlier one; an unclosed one is kept.
  Loaded again("A 2\nWORD\n.\nB 2\nLONG\n.\nLast 3\nWORD\nWORD\n");
  EXPECT_EQ(again.result, 0);
  EXPECT_EQ(again.mgr.GetDescription(2)->name, "B");
  EXPECT_EQ(again.mgr.GetDescription(3)->memberCount, 1);  // the last line has no byte after it
}

TEST(ByteSwapTest, MalformedDescriptionsAreRefused) {
  std::string longLine = "A 1\nCHAR " + std::string(300, 'x') + "\n.\nEnd\n";
  std::string many = "A 1\n";
  for (int i = 0; i < 61; ++i) many += "WORD\n";
  many += ".\nEnd\n";
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "S" + std::to_string(i) + " 1\n";
  deep += "End\n";
  const std::string cases[] = {
      "A 1\nTABVAR missing Nothing\n.\nEnd\n",                                   // unknown member
      "Pt 1\nWORD\n.\nA 2\nWORD n\nTABVAR n Q\n.\nEnd\n",                         // unknown structure
      "A 1\nWORD n\nSWITCH n\nCASE 1\nSWITCH n\nENDCASE\nENDSWITCH\n.\nEnd\n",  // reference in a case
      "A 1\nCHAR[-4]\n.\nEnd\n",                                                // negative count
      "A 0\nWORD\n.\nEnd\n",                                                    // number below 1
      "A 40000\nWORD\n.\nEnd\n",                                                // number too high
      "WORD\nEnd\n",                                                            // top-level member
      "A 1\nWORD n\nSWITCH n\nWORD\nENDSWITCH\n.\nEnd\n",                       // no CASE in a switch
      "A 1\nENDCASE\n.\nEnd\n",                                                 // stray closing line
      longLine, many, deep,
  };
  for (const std::string& text : cases) {
    Loaded l(text);
    EXPECT_EQ(l.result, kSwapBadDescription) << text;
  }
}

TEST(ByteSwapTest, ZeroSizedArraysEndQuickly) {
  // Nested arrays of an empty structure would take 10^18 passes if each were walked.
  Loaded l("E0 1\nCHAR[0]\n.\nE1 2\nTABFIX 1000000 E0\n.\nE2 3\nTABFIX 1000000 E1\n.\n"
           "E3 4\nTABFIX 1000000 E2\nWORD\n.\nEnd\n");
  ASSERT_EQ(l.result, 0);
  Bytes r = {1, 2};
  EXPECT_EQ(l.mgr.Swap(4, r.data(), 0, nullptr, -1, true), 0);
  EXPECT_EQ(r, (Bytes{2, 1}));
}

TEST(ByteSwapTest, ErrorFlagIsPerThread) {
  Loaded l("Lg 1\nLONG\n.\nEnd\n");
  Bytes r = {1, 2};
  EXPECT_EQ(l.mgr.Swap(1, r.data(), 0, nullptr, 2, true), kSwapRecordOverrun);
  EXPECT_EQ(errSwap, 1);
  std::thread([] { EXPECT_EQ(errSwap, 0); }).join();
  EXPECT_EQ(errSwap, 1);
}

TEST(ByteSwapTest, ErrorFlagFollowsFibers) {
  // A fiber's failed walk leaves the flag set for that fiber only, across switches.
  static Loaded* loaded = nullptr;
  Loaded l("Lg 1\nLONG\n.\nEnd\n");
  loaded = &l;
  static int seen = -1;
  errSwap = 0;
  auto entry = [](kelp::VTask*) -> kelp::sLONG {
    Bytes r = {1, 2};
    loaded->mgr.Swap(1, r.data(), 0, nullptr, 2, true);
    kelp::VTaskMgr::YieldNow();
    seen = errSwap;
    return 0;
  };
  auto fiber = kelp::VRefPtr<kelp::VTask>::Adopt(new kelp::VTask(nullptr, 65536, kelp::eTaskStyleFiber, entry));
  ASSERT_TRUE(fiber->Run());
  while (!fiber->IsDead()) kelp::VTaskMgr::YieldNow();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(errSwap, 0);
}

TEST(ByteSwapTest, FixedSwaps) {
  Bytes b = {1, 2, 3, 4, 5};
  ASI_ByteSwapWORDS(b.data(), 5);
  EXPECT_EQ(b, (Bytes{2, 1, 4, 3, 5}));
  Bytes l = {1, 2, 3, 4, 5, 6, 7};
  ASI_ByteSwapLONGS(l.data(), 7);
  EXPECT_EQ(l, (Bytes{4, 3, 2, 1, 5, 6, 7}));
  Bytes d = {1, 2, 3, 4, 5, 6, 7, 8};
  ASI_ByteSwapDOUBLE(d.data());
  EXPECT_EQ(d, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  ASI_ByteSwapLONG(d.data());
  ASI_ByteSwapWORD(d.data() + 4);
  EXPECT_EQ(d, (Bytes{5, 6, 7, 8, 3, 4, 2, 1}));
}

// Without a description file among the resources, the one of the extensions folder is loaded.
TEST(ByteSwapTest, DescriptionsFromTheExtensionsFolder) {
  namespace fs = std::filesystem;
  fs::path resources = fs::temp_directory_path() / ("q7-no-descriptions-" + std::to_string(getpid()));
  fs::path extensions = GetExtensionsFolder().GetPath().ToUTF8();
  ASSERT_FALSE(extensions.empty());
  fs::create_directories(resources);
  fs::create_directories(extensions);
  std::ofstream(extensions / "ByteSwap.TXT") << "Extended 77\n WORD[2]\n.\nEnd\n";
  // The descriptions load once per process: a fresh one loads them here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("Q7_RESOURCES", resources.c_str(), 1);
        bool loaded = InitTokens() == 0 && gSwapper && gSwapper->GetDescription(77);
        std::exit(loaded ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  fs::remove(extensions / "ByteSwap.TXT");
  fs::remove_all(resources);
}

TEST(ByteSwapTest, ShippedLayoutsHaveTheirSizes) {
  // Before the descriptions are loaded, a conversion is refused rather than skipped.
  Bytes early = {0, 1, 0, 2};
  EXPECT_EQ(SwapBytes2(16, early.data(), 0, nullptr, 4), kSwapFileNotFound);
  EXPECT_EQ(errSwap, 1);
  EXPECT_EQ(early, (Bytes{0, 1, 0, 2}));
  EXPECT_EQ(SwapBytes2(0, early.data(), 0, nullptr, 4), 0);
  ASSERT_EQ(swap_test::LoadSwapTables(), 0);
  ASSERT_NE(gSwapper, nullptr);
  const int32_t numbers[] = {1,   2,   4,   11,  13,  15,  16,  19,  21,  23,  24,  25,  27,  28,  29,  30,
                             31,  32,  33,  35,  37,  38,  39,  40,  43,  44,  45,  46,  48,  50,  51,  53,  55,
                             56,  57,  107, 110, 111, 112, 116, 118, 120, 123, 125, 126, 127, 128, 129, 134,
                             135, 137, 146};
  for (int32_t n : numbers) EXPECT_NE(gSwapper->GetDescription(n), nullptr) << n;
  EXPECT_EQ(SwapBytes2(999, early.data(), 0, nullptr, 4), 0);  // loaded: an unknown layout converts nothing
  const std::pair<int32_t, int32_t> sizes[] = {{16, 44}, {24, 38}, {25, 42}, {27, 68}, {28, 28}, {29, 28},
                                               {30, 48}, {31, 16}, {32, 34}, {33, 48}, {135, 120},
                                               {38, 112}, {107, 96}};
  for (auto [n, size] : sizes) {
    Bytes r(200, 0);
    int32_t processed = 0;
    EXPECT_EQ(SwapBytes2(n, r.data(), 0, &processed, -1), 0);
    EXPECT_EQ(processed, size) << n;
  }
  Bytes r(200, 0);
  int32_t processed = 0;
  EXPECT_EQ(SwapBytes2(146, r.data(), 0, &processed, -1), 0);
  EXPECT_GE(processed, 10);
  // The token line header: its 16-bit length at offset 2.
  Bytes header = {0, 1, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(SwapBytes2(31, header.data(), 0, nullptr, 16), 0);
  EXPECT_EQ(header[2], 0x34);
  // The print record goes and comes back.
  Bytes print(kTPrintSize);
  for (size_t i = 0; i < print.size(); ++i) print[i] = static_cast<unsigned char>(i * 7);
  Bytes copy = print;
  EXPECT_EQ(SwapTPrint(true, copy.data()), 0);
  EXPECT_NE(copy, print);
  EXPECT_EQ(SwapTPrint(false, copy.data()), 0);
  EXPECT_EQ(copy, print);
}

}  // namespace
