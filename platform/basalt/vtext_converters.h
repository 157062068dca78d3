// VTextConverters: the character sets texts are converted to and from, known by code, by IANA MIB
// number and by name, with the byte-order mark rules of the Unicode sets.
#pragma once

#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// Character set codes. 0 is the unknown set; 1 to 4 and 7 are the Unicode sets, the others the byte
// sets of the table in vtext_converters.cpp. Codes are stored by callers and never change.
enum ECharSetCode : sLONG {
  VTC_UNKNOWN = 0,
  VTC_UTF_16_BIGENDIAN = 1,
  VTC_UTF_16_SMALLENDIAN = 2,
  VTC_UTF_32_BIGENDIAN = 3,
  VTC_UTF_32_SMALLENDIAN = 4,
  VTC_UTF_8 = 7,
  VTC_US_ASCII = 20,
  VTC_ISO_8859_1 = 21,
  VTC_WIN_CP1252 = 33,
  VTC_MAC_ROMAN = 40,
  VTC_SHIFT_JIS = 41,
};

class VTextConverters {
 public:
  // The set of an IANA MIB number (106 UTF-8, 4 ISO-8859-1, 1015 UTF-16 ...); VTC_UNKNOWN when the
  // number names no set the table knows.
  static sLONG GetCharSetFromMIBEnum(sLONG mib);
  static sLONG GetMIBEnumFromCharSet(sLONG charSet);
  // The set of a name or alias ("utf-8", "Latin1", "Shift_JIS", "windows-1252"), letter case
  // ignored; VTC_UNKNOWN for an unknown name.
  static sLONG GetCharSetFromName(const VString& name);
  // The IANA name of a set; empty for an unknown code.
  static VString GetNameFromCharSet(sLONG charSet);
  // Whether code is one of the codes above.
  static bool IsKnownCharSet(sLONG charSet);
  static bool IsUnicodeCharSet(sLONG charSet);

  // Recognises a byte-order mark at the start of bytes (UTF-8, UTF-32 before UTF-16 in either byte
  // order). Answers true with the mark's size and the set it announces, false when there is none.
  static bool ParseBOM(const void* bytes, VSize size, VSize& outBOMSize, sLONG& outCharSet);

  // Decodes bytes of charSet into out. Bytes that are not valid in the set become U+FFFD and the
  // answer is false; an unknown set gives an empty text and false.
  static bool ConvertToVString(sLONG charSet, const void* bytes, VSize size, VString& out);
  // Encodes text into charSet, appended to out. Characters the set cannot hold become the set's
  // substitute and the answer is false; an unknown set appends nothing and answers false.
  static bool ConvertFromVString(sLONG charSet, const VString& text, std::string& out);
};

}  // namespace kelp
