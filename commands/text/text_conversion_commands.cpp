// The character-set conversions between texts and BLOBs, regular-expression matching with the
// process's kept pattern, and UUIDs.
#include <string>
#include <vector>

#include "commands/text/text_command_support.h"
#include "commands/text/text_commands.h"
#include "core/text/vendor_domain.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/encoding_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vregex_matcher.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"

using kelp::VString;
using kelp::VTextConverters;

namespace {

constexpr int16_t kUnknownCharSetError = int16_t(55024);  // kept in 16 bits as every language error
constexpr int32_t kUnknownCharSetMessage = 129;         // string group 91

// A character set argument (GetCharsetParameter), VTC_UNKNOWN for a number the converters do not
// know; outName receives the name when one was given.
kelp::sLONG CharSetParam(runtimeq7Link* link, int32_t n, VString& outName) {
  outName.Clear();
  if (IsAlphaKind(GetParamKind(link, n))) GetStringParam(link, n, outName);
  kelp::sLONG set = GetCharsetParameter(link, n);
  return VTextConverters::IsKnownCharSet(set) ? set : kelp::VTC_UNKNOWN;
}

// Whether name is the vendor's private set with suffix (".memory_address", ".vvaluebag").
bool IsPrivateSet(const VString& name, const char* suffix) {
  VString expected{std::u16string_view(kQ7VendorDomainPrefix)};
  expected.AppendUTF8(suffix);
  return name.IsASCII() && name.GetLength() == expected.GetLength() &&
         name.CompareTo(expected, kelp::CompareOptions::Strict) == 0;
}

// The XML of the value bag whose stream form blob holds, under the root element "bag"; false when the
// bytes are no bag.
bool ReadBagXML(const kelp::VMemoryBuffer& blob, VString& out) {
  // The bag's own errors are dropped: the caller reports the unknown set.
  kelp::StErrorContextInstaller errors(false);
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  kelp::VConstPtrStream stream(blob.GetDataPtr(), blob.GetDataSize());
  if (stream.OpenReading() != kelp::VE_OK) return false;
  bool read = bag->ReadFromStream(&stream) == kelp::VE_OK;
  stream.CloseReading();
  if (read) bag->DumpXML(out, VString("bag"), true);
  return read;
}

void ReportUnknownCharSet(runtimeq7Link* link) {
  procerr7(link->fBlock, kUnknownCharSetMessage, kUnknownCharSetError);
}

// Writes the starts (or lengths) of the groups of the last match into target parameter n: every
// group into an array, the whole match into a scalar; all cleared without a match.
void FillTarget(runtimeq7Link* link, int32_t n, const kelp::VRegexMatcher* matcher, bool matched, bool starts) {
  if (n == 0) return;
  uint8_t kind = GetParamKind(link, n);
  bool isArray = kind == kCV_LongintArray || kind == kCV_RealArray || kind == kCV_IntegerArray ||
                 kind == kCV_Long8Array || kind == kCV_TextArray || kind == kCV_UnicodeArray ||
                 kind == kCV_StringArray || kind == kCV_BooleanArray || kind == kCV_DateArray ||
                 kind == kCV_TimeArray;
  auto value = [&](kelp::VIndex group) {
    return int32_t(starts ? matcher->GetGroupStart(group) : matcher->GetGroupLength(group));
  };
  if (isArray) {
    // Element i, from 0 (the whole match) to the number of groups, describes group i.
    std::vector<int32_t> values;
    if (matched)
      for (kelp::VIndex i = 0; i <= matcher->GetGroupCount(); ++i) values.push_back(value(i));
    VDataSource_array_link array(link, n);
    EDataSourceError code = array.ResizeForKind(int32_t(values.size()), kCV_LongintArray, 0, true);
    for (size_t i = 0; code == kDS_OK && i < values.size(); ++i) code = array.SetLong(int32_t(i), values[i]);
    if (code == kDS_OK) code = array.Flush();
    ReportDataSourceError(link->fBlock, code, kCV_LongintArray, false, 62);
  } else {
    SetLongParam(link, n, matched ? value(0) : 0);
  }
}

}  // namespace

void do_ConvertFromText(runtimeq7Link* link) {
  VString text, name;
  GetStringParam(link, 1, text);
  kelp::sLONG set = CharSetParam(link, 2, name);
  std::string bytes;
  bool ok = false;
  if (text.IsEmpty()) {
    ok = false;
  } else if (set != kelp::VTC_UNKNOWN) {
    ok = VTextConverters::ConvertFromVString(set, text, bytes);
  } else if (IsPrivateSet(name, ".memory_address")) {
    // Copying process memory at an address the caller names is refused: it answers as a failed
    // conversion.
    ok = false;
  } else {
    ReportUnknownCharSet(link);
    ok = false;
  }
  SetBlobParam(link, 3, bytes.data(), int64_t(bytes.size()));
  SetOKVariable(link, ok);
}

void do_ConvertToText(runtimeq7Link* link) {
  kelp::VMemoryBuffer blob;
  if (!GetBlobParam(link, 1, blob)) return;
  VString name;
  kelp::sLONG set = CharSetParam(link, 2, name);
  VString text;
  bool ok = false;
  if (blob.GetDataSize() == 0) {
    ok = false;
  } else if (set != kelp::VTC_UNKNOWN) {
    kelp::VSize bomSize = GetBOMSizeIfUnicodeAndAdjustCharSet(&set, blob.GetDataPtr(), blob.GetDataSize());
    ok = VTextConverters::ConvertToVString(set, blob.GetDataPtr() + bomSize, blob.GetDataSize() - bomSize, text);
  } else if (IsPrivateSet(name, ".vvaluebag") && ReadBagXML(blob, text)) {
    ok = true;
  } else {
    ReportUnknownCharSet(link);
    ok = false;
  }
  SetOKVariable(link, ok);
  text_commands::ReturnText(link, text);
}

void do_MatchRegex(runtimeq7Link* link) {
  VString pattern, text;
  GetStringParam(link, 1, pattern);
  GetStringParam(link, 2, text);
  VDBLanguageContext* context = GetLinkContext(link);
  kelp::VRefPtr<kelp::VRegexMatcher> matcher;
  if (context && context->GetRegexMatcher() && context->GetRegexMatcher()->IsSamePattern(pattern)) {
    matcher = kelp::VRefPtr<kelp::VRegexMatcher>(context->GetRegexMatcher());
  } else {
    matcher = kelp::VRefPtr<kelp::VRegexMatcher>::Adopt(kelp::VRegexMatcher::Create(pattern));
    if (context && matcher) context->SetRegexMatcher(matcher.Get());
  }
  if (link->fParameterCount <= 2) {
    bool matched = matcher && matcher->Find(text, 1, false) && matcher->GetGroupLength(0) == text.GetLength();
    returnBool(link, matched);
    return;
  }
  int32_t start = GetLongParam(link, 3);
  int32_t positions = 0, lengths = 0;
  bool anchored = false;
  if (IsStarParam(link, 4)) {
    anchored = true;
  } else if (link->fParameterCount >= 4) {
    positions = 4;
    if (IsStarParam(link, 5)) anchored = true;
    else if (link->fParameterCount >= 5) {
      lengths = 5;
      anchored = IsStarParam(link, 6);
    }
  }
  bool matched = matcher && matcher->Find(text, start, !anchored);
  FillTarget(link, positions, matcher.Get(), matched, true);
  FillTarget(link, lengths, matcher.Get(), matched, false);
  returnBool(link, matched);
}

void do_NewUUID(runtimeq7Link* link) {
  kelp::VUUID uuid;
  uuid.Regenerate();
  VString text;
  uuid.GetString(text);
  text_commands::ReturnText(link, text);
}
