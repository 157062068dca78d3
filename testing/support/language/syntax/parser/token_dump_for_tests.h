// The tokens of the parser's tests as short texts, shared by the parser's tests.
#pragma once

#include <cstdio>
#include <string>

#include "language/syntax/tokens/token_line.h"

// Reads a length-prefixed string: the first byte is the count and the bytes follow. For example,
// {3,'a','b','c'} gives "abc".
inline std::string Utf8Of(const unsigned char* pstr) {
  return std::string(reinterpret_cast<const char*>(pstr + 1), pstr[0]);
}

// One token as a short text: "var:a", "op:4", "str:abc", "date:31/2/2024", "err:!x", ... with
// "/f2" appended for a non-zero flag byte.
inline std::string DescribeToken(const champoper& t) {
  // The payload is read by byte offset from the token's start. Byte 2 holds the operation number
  // or constant subtype, byte 3 the constant's flags, and values start at offset 4.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
  std::string s;
  char buffer[64];
  switch (t.kind) {
    case kToken_Operation: s = "op:" + std::to_string(p[2]); break;
    case kToken_Constant:
      switch (p[2]) {
        case kTokenConst_Text: s = "str:" + Utf8Of(p + 4); break;
        case kTokenConst_Real:
          std::snprintf(buffer, sizeof buffer, "real:%g", TokenGet<double>(t, 4));
          s = buffer;
          break;
        case kTokenConst_Longint:
          // Bit 0 of byte 3 chooses hexadecimal. A value of 255 prints "hex:ff" instead of
          // "long:255".
          std::snprintf(buffer, sizeof buffer, p[3] & 1 ? "hex:%x" : "long:%d", TokenGet<int32_t>(t, 4));
          s = buffer;
          break;
        case kTokenConst_Date:
          // Prints the three int16 values at offsets 4, 6 and 8 in that order, separated by
          // slashes.
          s = "date:" + std::to_string(TokenGet<int16_t>(t, 4)) + "/" + std::to_string(TokenGet<int16_t>(t, 6)) +
              "/" + std::to_string(TokenGet<int16_t>(t, 8));
          break;
        case kTokenConst_Time: s = "time:" + std::to_string(TokenGet<int32_t>(t, 4)); break;
        default: s = "const?"; break;
      }
      break;
    case kToken_OpenParen: s = "("; break;
    case kToken_CloseParen: s = ")"; break;
    case kToken_Separator: s = ";"; break;
    case kToken_Assign: s = ":="; break;
    case kToken_ProcessVariable: s = "var:" + Utf8Of(p + 2); break;
    case kToken_Spec1: s = "spec1"; break;
    case kToken_Parameter: s = "param:" + std::to_string(TokenGet<int16_t>(t, 2)); break;
    case kToken_PluginCommand:
    case kToken_NamedConstant:
      s = std::string(t.kind == kToken_NamedConstant ? "xconst:" : "plugin:") + std::to_string(TokenGet<int16_t>(t, 4)) +
          ";" + std::to_string(TokenGet<int16_t>(t, 6));
      // When the token is not a reference, its name at offset 2 replaces the two numbers. For
      // example, "plugin:12000;1" becomes "plugin:Plug Draw".
      if (!IsTokenReference(t)) s = std::string(t.kind == kToken_NamedConstant ? "xconst:" : "plugin:") + Utf8Of(p + 2);
      break;
    case kToken_Comment: s = "comment:" + Utf8Of(p + 4); break;
    case kToken_LeftBracket: s = "{"; break;
    case kToken_RightBracket: s = "}"; break;
    case kToken_LocalVariable: s = "local:" + Utf8Of(p + 2); break;
    case kToken_ErrorChars: s = "err:" + Utf8Of(p + 4); break;
    case kToken_Pointer: s = "ptr"; break;
    case kToken_LeftString: s = "[["; break;
    case kToken_RightString: s = "]]"; break;
    case kToken_InterprocessVariable: s = "ip:" + Utf8Of(p + 2); break;
    case kToken_Member: s = "member:" + Utf8Of(p + 2); break;
    case kToken_LeftSubscript: s = "lsub"; break;
    case kToken_RightSubscript: s = "rsub"; break;
    case kToken_Command: s = "cmd:" + std::to_string(TokenGet<int16_t>(t, 2)); break;
    case kToken_Field: {
      // Prints the int16 at offset 4, then the one at offset 2. Values 1 and 2 give "field:1.2".
      s = "field:" + std::to_string(TokenGet<int16_t>(t, 4)) + "." + std::to_string(TokenGet<int16_t>(t, 2));
      int16_t levels = TokenGet<int16_t>(t, 6);
      // Subscript i is read at offset 8+2i, so only subscripts that fit inside champoper are
      // printed, however large the count at offset 6 is.
      for (int16_t i = 0; i < levels && 8 + 2 * i + 2 <= int(sizeof(champoper)); ++i)
        s += "'" + std::to_string(TokenGet<int16_t>(t, 8 + 2 * i));
      break;
    }
    case kToken_ProjectMethod: s = "method:" + Utf8Of(p + 2); break;
    case kToken_SQLCode: s = "sql:" + Utf8Of(p + 4); break;
    // Kinds not listed use tokenTypeName, falling back to "kind" plus the number when that name is
    // empty.
    default: s = tokenTypeName(t.kind); if (s.empty()) s = "kind" + std::to_string(t.kind); break;
  }
  // The flag is appended after any kind, e.g. "op:4/f2".
  if (t.flag) s += "/f" + std::to_string(t.flag);
  return s;
}

