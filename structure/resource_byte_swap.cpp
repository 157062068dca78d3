// The resource byte swap by type and the flipper the platform's resource readers call.
#include "structure/resource_byte_swap.h"
#include "structure/style_sheets.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/binary/byte_swap.h"
#include "core/binary/method_stream_swap.h"
#include "platform/basalt/types.h"
#include "platform/os/byte_order_flippers.h"
#include "structure/bounded_swap.h"
#include "structure/legacy_record_swap.h"
#include "structure/pseudo_resources.h"

using kelp::MakeOsType;

namespace {

// ---------------------------------------------------------------------------------------------
// Bounded primitives, and the strings of the older records.

struct Data : VBoundedSwap {
  using VBoundedSwap::VBoundedSwap;
  // The offset after the length-prefixed string at offset, padded to an even length when pad; -1
  // when the data do not hold its length byte.
  int64_t AfterString(int64_t offset, bool pad) const {
    if (!Holds(offset, 1)) return -1;
    int64_t end = offset + 1 + bytes[offset];
    return pad ? end + (end & 1) : end;
  }
};

// How a type's data are converted.
enum class Layout {
  kAllWords,
  kAllLongs,
  kAllDoubles,
  kLongAt0,
  kWordAt0,
  kWordsAt0And2,
  kThreeWordsAt0,
  kSixWordsAt0,
  kEightWordsAt0,
  kWordAt32,
  kTwoWordsAt32,
  kTool,
  kCdQ7,
  kQ7ID,
  kCust,
  kW4CA,
  kExtW,
  kRegS,
  kW4TA,
  kBundle,
  kMITM,
  kMMBR,
  kDescribed,   // the byte-swap description of the type
  kForm,        // packed form documents
  kMethod,      // method token streams
  kStyleSheet,  // style sheets
  kMethodList,  // the design-resource dispatcher's method list swap
  kPicture,     // the platform's own flipper of pictures
};

struct Row {
  const char* types;  // four-character codes one after another
  Layout layout;
};

// The table of types. The type 0x8B5896BF, whose code is no text, is added apart.
const Row kRows[] = {
    {"#GMO#GRP#MODQ7SGQ7TR4Rec@FNTAPRMCOL#C_PRC_PmDICSEMapEPRMEnCmINQ7INT4KEYSLANGMBQ7MicnRegASHDTTR2#TRI2WNDD"
     "WNDXZRNTexplnComx001",
     Layout::kAllWords},
    {"Q7Q7Q7TYCachDPrtRTX4RegFRegIRegRSEFLSEGQSEHISEOMTBa2TBarXTV#Xsyndlctmem!offstim!", Layout::kAllLongs},
    {"euro", Layout::kAllDoubles},
    {"Q7SH4STKRFUPfDLVfDSMfnumfsizshpr", Layout::kLongAt0},
    {"Q7K#CHR#PFPGTHM#TXT#FLT2FLTRFLTX", Layout::kWordAt0},
    {"VEQ7", Layout::kWordsAt0And2},
    {"PREFvers", Layout::kThreeWordsAt0},
    {"MSTL", Layout::kSixWordsAt0},
    {"Eti4", Layout::kEightWordsAt0},
    {"MMQ7STyl", Layout::kWordAt32},
    {"Styl", Layout::kTwoWordsAt32},
    {"TOOL", Layout::kTool},
    {"cdQ7", Layout::kCdQ7},
    {"Q7ID", Layout::kQ7ID},
    {"CUST", Layout::kCust},
    {"W4CA", Layout::kW4CA},
    {"ExtW", Layout::kExtW},
    {"RegS", Layout::kRegS},
    {"W4TA", Layout::kW4TA},
    {"4BND4BNX", Layout::kBundle},
    {"MITM", Layout::kMITM},
    {"MMBR", Layout::kMMBR},
    {"CLACENQ7FGS#FGa#FGb#FGdlFGlpFGlsFGppFGpsFOCUItemMEN4SCD#StySSYNTTAB#", Layout::kDescribed},
    {"FOQ7", Layout::kForm},
    {"CCQ7ccq7", Layout::kMethod},
    {"Stl#Stlx", Layout::kStyleSheet},
    {"TPQ7", Layout::kMethodList},
    {"MASK", Layout::kPicture},
};
constexpr uint32_t kUnnamedWordsType = 0x8B5896BF;
constexpr uint32_t kPictureType = MakeOsType("PICT");
constexpr uint32_t kMethodListType = MakeOsType("TPQ7");

uint32_t TypeAt(const char* codes) {
  return uint32_t(uint8_t(codes[0])) << 24 | uint32_t(uint8_t(codes[1])) << 16 | uint32_t(uint8_t(codes[2])) << 8 |
         uint32_t(uint8_t(codes[3]));
}

const std::map<uint32_t, Layout>& Layouts() {
  static const std::map<uint32_t, Layout> layouts = [] {
    std::map<uint32_t, Layout> m;
    for (const Row& row : kRows)
      for (const char* p = row.types; *p; p += 4) m.emplace(TypeAt(p), row.layout);
    m.emplace(kUnnamedWordsType, Layout::kAllWords);
    return m;
  }();
  return layouts;
}

// 'ExtW': 40-byte records counted back from the end; the first 32-bit value of each.
void SwapExtW(const Data& d) {
  for (int64_t start = d.size - 40; start >= 0; start -= 40) d.Long(start);
}

// 'RegS': twelve 32-bit values, the one at 40 counting the 268-byte records that follow from 48; the
// first three 32-bit values of each record.
void SwapRegS(const Data& d) {
  d.Longs(0, 10);
  int32_t count = d.CountLong(40);
  d.Long(44);
  if (count <= 0 || d.size < 49) return;
  for (int64_t i = 0, start = 48; i < count && start < d.size; ++i, start += 268) d.Longs(start, 3);
}

// 'W4TA': 16-bit values at 354 and 356, a count c at 358, then c 42-byte records from 392, the first
// four 16-bit values of each.
void SwapW4TA(const Data& d) {
  d.Words(354, 2);
  int32_t count = d.CountWord(358);
  for (int64_t i = 0, start = 392; i < count && start < d.size; ++i, start += 42) d.Words(start, 4);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void SwapBundle(void* data, int32_t size, uint32_t, bool fromForeign) {
  if (!data || size <= 0) return;
  Data d{static_cast<uint8_t*>(data), size, fromForeign};
  int32_t count = d.CountWord(0);
  for (int64_t i = 0, start = 2; i < count && start < d.size; ++i, start += 8) {
    d.Long(start);
    d.Words(start + 4, 2);
  }
}

void SwapMITM(void* data, int32_t size, bool fromForeign) {
  if (!data || size <= 0) return;
  Data d{static_cast<uint8_t*>(data), size, fromForeign};
  int64_t second = d.AfterString(0, true);
  int64_t base = second < 0 ? -1 : d.AfterString(second, true);
  if (base < 0) return;
  d.Words(base + 8, 2);
  int32_t count = d.CountWord(base + 12);
  d.Words(base + 14, count);
}

void SwapMMBR(void* data, int32_t size, bool fromForeign) {
  if (!data || size <= 0) return;
  Data d{static_cast<uint8_t*>(data), size, fromForeign};
  d.Word(0);
  int32_t count = d.CountWord(2);
  int64_t position = 4;
  for (int32_t i = 0; i < count && position < d.size; ++i) {
    d.Word(position);
    position = d.AfterString(position + 2, true);
    if (position < 0) return;
    int32_t items = d.CountWord(position);
    if (items < 0) return;
    d.Words(position + 2, items);
    position += 2 + 2 * int64_t(items);
  }
}

bool SwapStyleSheets(bool fromForeign, int32_t size, void* data) {
  VStyleSheetManager_resource::SwapStyleSheets(fromForeign, size, data);
  return true;
}

int32_t myAppByteSwapByResType(bool fromForeign, uint32_t type, int16_t id, int32_t size, void* data) {
  errSwap = 0;
  if (!data || size <= 0) return 1;
  auto found = Layouts().find(type);
  if (found == Layouts().end()) {
    // The types of the design resources' own rules.
    SwapResource(fromForeign, type, size, data);
    return 1;
  }
  Data d{static_cast<uint8_t*>(data), size, fromForeign};
  switch (found->second) {
    case Layout::kAllWords: d.WordsFrom(0); break;
    case Layout::kAllLongs: d.LongsFrom(0); break;
    case Layout::kAllDoubles:
      for (int64_t offset = 0; d.Holds(offset, 8); offset += 8) ASI_ByteSwapDOUBLE(d.bytes + offset);
      break;
    case Layout::kLongAt0: d.Long(0); break;
    case Layout::kWordAt0: d.Word(0); break;
    case Layout::kWordsAt0And2: d.Words(0, 2); break;
    case Layout::kThreeWordsAt0: d.Words(0, 3); break;
    case Layout::kSixWordsAt0: d.Words(0, 6); break;
    case Layout::kEightWordsAt0: d.Words(0, 8); break;
    case Layout::kWordAt32: d.Word(32); break;
    case Layout::kTwoWordsAt32: d.Words(32, 2); break;
    case Layout::kTool:
      d.Word(0);
      d.Longs(2, 6);
      break;
    case Layout::kCdQ7:
      d.Longs(0, 2);
      d.Word(8);
      d.Long(10);
      break;
    case Layout::kQ7ID:
      if (int64_t after = d.AfterString(0, false); after >= 0) d.Word(after);
      break;
    case Layout::kCust:
      d.Words(0, 20);
      d.Longs(40, 2);
      d.WordsFrom(48);
      break;
    case Layout::kW4CA: d.WordsFrom(288); break;
    case Layout::kExtW: SwapExtW(d); break;
    case Layout::kRegS: SwapRegS(d); break;
    case Layout::kW4TA: SwapW4TA(d); break;
    case Layout::kBundle: SwapBundle(data, size, type, fromForeign); break;
    case Layout::kMITM: SwapMITM(data, size, fromForeign); break;
    case Layout::kMMBR: SwapMMBR(data, size, fromForeign); break;
    case Layout::kDescribed: StructByteSwap(fromForeign, type, size, data); break;
    case Layout::kForm: SwapFormat(fromForeign, size, data); break;
    case Layout::kMethod: SwapProcQ7(fromForeign, size, data); break;
    case Layout::kStyleSheet: SwapStyleSheets(fromForeign, size, data); break;
    case Layout::kMethodList: SwapResource(fromForeign, kMethodListType, size, data); break;
    case Layout::kPicture:
      os::FlipData(os::kFlipDomainResources, kPictureType, id, data, size, !fromForeign);
      break;
  }
  return 1;
}

const std::vector<uint32_t>& GetApplicationResourceTypes() {
  static const std::vector<uint32_t> types = [] {
    std::vector<uint32_t> all;
    for (const auto& entry : Layouts()) all.push_back(entry.first);
    return all;
  }();
  return types;
}

int16_t MyCoreEndianFlipProc(uint32_t, uint32_t type, int16_t id, void* data, int32_t size, bool currentlyNative,
                             void*) {
  myAppByteSwapByResType(!currentlyNative, type, id, size, data);
  return 0;
}

int16_t MyCoreEndianFlipProcInit() {
  // The application's list, then the types of the table it does not name.
  std::vector<uint32_t> types;
  for (const uint32_t* type = gl_AppResType; *type; ++type) types.push_back(*type);
  for (uint32_t type : GetApplicationResourceTypes())
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  for (uint32_t type : types)
    for (uint32_t domain : {os::kFlipDomainResources, os::kFlipDomainEvents}) {
      int16_t err = os::InstallByteOrderFlipper(domain, type, &MyCoreEndianFlipProc, nullptr);
      if (err != 0) return err;
    }
  return 0;
}
