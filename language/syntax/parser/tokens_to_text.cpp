// Tokens to text: the canonical text of a token line, the text of constants and the colour classes.
#include "language/syntax/parser/tokens_to_text.h"

#include <cstdio>
#include <cstring>

#include "structure/q7_database.h"
#include "core/text/dates.h"
#include "core/text/datum.h"
#include "core/text/number_formats.h"
#include "core/value/value_text_forms.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/syntax_check.h"
#include "language/syntax/tokens/language_constants.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vduration.h"
#include "structure/decorated_names.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

using kelp::VString;

namespace {

// The commands whose names the Begin SQL and End SQL tokens write.
constexpr int32_t kBeginSQLCommand = 948;
constexpr int32_t kEndSQLCommand = 949;
// FormatConstantString stops taking characters past this many code units.
constexpr kelp::VIndex kMaxConstantStringUnits = 294;
// The largest text of a name field.
constexpr int kMaxTokenStringBytes = 255;

// The one language instance that supplies command names, keywords and the English-mode flag.
const VLegacyLanguage& Language() { return VLegacyLanguage::sInstance; }

// The operator strings by operator code (0 to 24).
const VString* OperatorString(uint8_t code) {
  static const VString* const kOperators[] = {
      &VLegacyLanguage::stplus,       &VLegacyLanguage::stmoins,      &VLegacyLanguage::stdivise,
      &VLegacyLanguage::stmultiplie,  &VLegacyLanguage::stinf,        &VLegacyLanguage::stsup,
      &VLegacyLanguage::stegal,       &VLegacyLanguage::stdif,        &VLegacyLanguage::stet,
      &VLegacyLanguage::stou,         &VLegacyLanguage::stpower,      &VLegacyLanguage::stinfegal,
      &VLegacyLanguage::stsupegal,    &VLegacyLanguage::stfourche,    &VLegacyLanguage::sthomothoriz,
      &VLegacyLanguage::sthomotverti, &VLegacyLanguage::stdivent,     &VLegacyLanguage::stmodulo,
      &VLegacyLanguage::stxor,        &VLegacyLanguage::stnot,        &VLegacyLanguage::stshiftright,
      &VLegacyLanguage::stshiftleft,  &VLegacyLanguage::stbitset,     &VLegacyLanguage::stbitclear,
      &VLegacyLanguage::stbittest};
  return code < std::size(kOperators) ? kOperators[code] : nullptr;
}

// Operators written with a space on each side: "&", "|", "^|", ">>", "<<", "?+", "?-", "??".
bool IsSpacedOperator(uint8_t code) { return code == 8 || code == 9 || code == 18 || (code >= 20 && code <= 24); }

// Keyword kinds are the two ranges While..EndCase and For..Until, plus Use and EndUse.
// ChampOperToString and Oper2Style both use this test for kinds they have no case of their own
// for.
bool IsKeywordKind(uint8_t kind) {
  return (kind >= kToken_While && kind <= kToken_EndCase) || (kind >= kToken_For && kind <= kToken_Until) ||
         kind == kToken_Use || kind == kToken_EndUse;
}

// Token strings lie inside the champoper itself, at a byte offset from its start.
const unsigned char* TokenString(const champoper& token, int offset) {
  return reinterpret_cast<const unsigned char*>(&token) + offset;
}

VString TokenText(const champoper& token, int offset) {
  VString text;
  TokenStringToVString(TokenString(token, offset), text);
  return text;
}

// Pads values up to 9 with a leading zero: 7 gives "07", 12 gives "12".
void AppendTwoDigits(VString& out, int64_t value) {
  if (value <= 9) out.AppendUniChar(u'0');
  out.AppendLong(value);
}

// The ":P" or ":K" suffix of a 5-byte reference: the group (or plug-in) number and the index.
void AppendReferenceSuffix(const champoper& token, const char* mark, VString& out) {
  // Reads the two 16-bit values at byte offsets 4 and 6 of the token. Example: mark ":P" with
  // 10001 and 3 gives ":P10001:3".
  out.AppendUTF8(mark);
  out.AppendLong(TokenGet<int16_t>(token, 4));
  out.AppendUniChar(u':');
  out.AppendLong(TokenGet<int16_t>(token, 6));
}

// Comment text: written as it stands for continued lines; otherwise a text starting with "/" gets a
// space in front (it would read as more of the "//") and one ending in a backslash a space after it,
// so that a comment never ends its line with a continuation mark.
void AppendCommentText(const champoper& token, uint32_t options, VString& out) {
  VString text = TokenText(token, kTokenOff_Text);
  if (options & kT2T_LineBreaks) {
    out.AppendString(text);
    return;
  }
  if (text.GetUniChar(0) == u'/') out.AppendUniChar(u' ');
  // The first byte of a token string is its length. At 255 bytes there is no room for another
  // character, so the final backslash is replaced by a space instead of having one appended.
  if (!text.IsEmpty() && text.GetUniChar(text.GetLength() - 1) == u'\\') {
    if (TokenString(token, kTokenOff_Text)[0] >= kMaxTokenStringBytes)
      text.Replace(VString(" "), text.GetLength() - 1, 1);
    else
      text.AppendUniChar(u' ');
  }
  out.AppendString(text);
}

// The table a field token names: its own, or the current table for table number 0. False when the
// number is outside the structure's tables or its table is gone (nothing is written for it).
bool FieldTokenTable(VStrataTableProxy* current, const champoper& token, VStrataTableProxy*& outTable) {
  // Uses the global table lookup, not a database's.
  int16_t number = TokenGet<int16_t>(token, kTokenOff_FieldTable);
  if (number == 0) {
    outTable = current;
    return true;
  }
  // Negative numbers and numbers past the last table fail, and the caller then writes nothing.
  if (number < 1 || number > GetLastTableNo()) return false;
  outTable = GetCritHandle(kelp::sWORD(number));
  return outTable != nullptr;
}

// The path entries of a field token (its subtable levels) copied to path, and their count (-1 for a
// negative count); as many as the token can hold.
int32_t ReadFieldPath(const champoper& token, int16_t* path) {
  // The count is clamped to kMaxFieldPathCount, so path arrays of that size never receive more
  // entries than they hold.
  int16_t count = TokenGet<int16_t>(token, kTokenOff_FieldPathCount);
  if (count < 0) return -1;
  int32_t levels = count > kMaxFieldPathCount ? kMaxFieldPathCount : count;
  std::memcpy(path, reinterpret_cast<const char*>(&token) + kTokenOff_FieldPath, size_t(levels) * 2);
  return levels;
}

// The field of the token exists in table (with its subtable levels).
bool FieldExists(VStrataTableProxy* table, const champoper& token) {
  // Only the success of the name lookup matters; the name itself is discarded.
  int16_t path[kMaxFieldPathCount];
  int32_t levels = ReadFieldPath(token, path);
  VString ignored;
  return levels >= 0 && GetFieldPathName(table, TokenGet<int16_t>(token, kTokenOff_FieldNumber), path, levels,
                                         ignored, false);
}

// A field: «[Table]Field» (the plain name for a field of the current table written without table),
// or «[Table]» when the field does not exist; in the stored form the numbers follow the names.
void AppendField(VStrataTableProxy* current, const champoper& token, VString& out, uint32_t options) {
  VStrataTableProxy* table = nullptr;
  // A table that cannot be resolved writes nothing for the whole token.
  if (!FieldTokenTable(current, token, table)) return;
  const int16_t number = TokenGet<int16_t>(token, kTokenOff_FieldTable);
  const int16_t field = TokenGet<int16_t>(token, kTokenOff_FieldNumber);
  int16_t path[kMaxFieldPathCount];
  const int32_t levels = ReadFieldPath(token, path);
  const bool virtualNames = (options & kT2T_VirtualNames) != 0;
  VString text, fieldName;
  if (GetFieldPathName(table, field, path, levels, fieldName, virtualNames)) {
    // With table number 0 the table is the current one, so only an explicit table number puts the
    // table name in front of the field name.
    if (number != 0 || table != current) GetDecoratedTableName(table, text, virtualNames);
    text.AppendString(fieldName);
  } else {
    GetDecoratedTableName(table, text, virtualNames);
  }
  // In the stored form, and only for fields without a path, ":number" goes before the first "]"
  // and ":field" goes at the end. Example: table 3 "[Clients]" with field 2 "Name" gives
  // "[Clients:3]Name:2". A current-table field with no bracket in its text gives just "Name:2".
  if ((options & kT2T_StoredForm) && levels == 0) {
    kelp::VIndex bracket = text.FindUniChar(u']');
    if (bracket >= 0) {
      VString mark(":");
      mark.AppendLong(number);
      text.Insert(mark, bracket);
    }
    if (field != 0) text.AppendUniChar(u':').AppendLong(field);
  }
  out.AppendString(text);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// One token

void CTokens2Text::ChampOperToString(VStrataTableProxy* table, const champoper& token, VString& out,
                                     uint32_t& options, const champoper* previous) {
  // options is passed by reference because a comment token sets kT2T_CommentWritten in it for the
  // rest of the line.
  const bool stored = (options & kT2T_StoredForm) != 0;
  switch (token.kind) {
    case kToken_Operation: {
      const VString* op = OperatorString(token.payload[0]);
      if (!op) break;
      if (IsSpacedOperator(token.payload[0])) {
        out.AppendUniChar(u' ').AppendString(*op).AppendUniChar(u' ');
      } else {
        out.AppendString(*op);
      }
      break;
    }
    case kToken_Command: {
      int16_t number = TokenGet<int16_t>(token, kTokenOff_Payload);
      // Command numbers below 1 write nothing.
      if (number < 1) break;
      VString name;
      Language().GetCommandName(number, name);
      out.AppendString(name);
      // Example: command 12 in the stored form gives its name followed by ":C12". A command with
      // no name gets the suffix in every form, so it can still be read back.
      if (name.IsEmpty() || stored) out.AppendUTF8(":C").AppendLong(number);
      break;
    }
    case kToken_Constant:
      FormatConstantData(token, out);
      break;
    case kToken_Field:
      AppendField(table, token, out, options);
      break;
    case kToken_OpenParen: out.AppendString(VLegacyLanguage::stleftpar); break;
    case kToken_CloseParen: out.AppendString(VLegacyLanguage::strightpar); break;
    case kToken_Separator: out.AppendString(VLegacyLanguage::stseparateur); break;
    case kToken_Assign: out.AppendString(VLegacyLanguage::stassigne); break;
    case kToken_ProcessVariable:
      out.AppendString(TokenText(token, kTokenOff_Name));
      break;
    case kToken_ProjectMethod:
      out.AppendString(TokenText(token, kTokenOff_Name)).AppendUniChar(u' ');
      break;
    case kToken_Spec1: out.AppendString(VLegacyLanguage::starray); break;
    case kToken_Parameter: {
      out.AppendString(VLegacyLanguage::stlocalvar);
      int16_t number = TokenGet<int16_t>(token, kTokenOff_Payload);
      // -1 writes the parameter mark alone; any other number follows the mark.
      if (number != -1) out.AppendLong(number);
      break;
    }
    case kToken_PluginCommand:
      {
        VString name;
        VQ7Database* database = VQ7Database::GetApplicationDatabase();
        // Without a list of its own, the name comes from the application's list.
        calcexternname(name, TokenString(token, kTokenOff_Name), database ? database->GetOwnPluginList() : nullptr);
        out.AppendString(name);
      }
      // The ":P" numbers follow the name only in the stored form and only for 5-byte references;
      // the space after the name is written in every case.
      if (stored && IsTokenReference(token)) AppendReferenceSuffix(token, ":P", out);
      out.AppendUniChar(u' ');
      break;
    case kToken_Comment:
      // Only the first comment token of a line gets two spaces and the comment mark; later comment
      // tokens continue its text. Compute clears the flag before each line.
      if (!(options & kT2T_CommentWritten)) out.AppendUTF8("  ").AppendString(VLegacyLanguage::stcomment);
      AppendCommentText(token, options, out);
      options |= kT2T_CommentWritten;
      break;
    case kToken_LeftBracket: out.AppendString(VLegacyLanguage::starrayleft); break;
    case kToken_RightBracket: out.AppendString(VLegacyLanguage::starrayright); break;
    case kToken_LocalVariable:
      out.AppendString(VLegacyLanguage::stlocalvar).AppendString(TokenText(token, kTokenOff_Name));
      break;
    case kToken_ErrorChars:
    case kToken_SQLCode:
      out.AppendString(TokenText(token, kTokenOff_Text));
      break;
    case kToken_Pointer: out.AppendString(VLegacyLanguage::stpointeur); break;
    case kToken_LeftString: out.AppendString(VLegacyLanguage::ststringleft); break;
    case kToken_RightString: out.AppendString(VLegacyLanguage::ststringright); break;
    case kToken_InterprocessVariable:
      out.AppendString(VLegacyLanguage::stglobglob).AppendString(TokenText(token, kTokenOff_Name));
      break;
    case kToken_NamedConstant: {
      VString name;
      VQ7ConstantsManager::Get()->GetName(token, name);
      out.AppendString(name);
      // Like plug-in commands, constants stored as references get their numbers only in the stored
      // form.
      if (stored && IsTokenReference(token)) AppendReferenceSuffix(token, ":K", out);
      break;
    }
    case kToken_BeginSQL:
    case kToken_EndSQL: {
      VString name;
      // These two tokens carry no command number of their own, so the fixed numbers above supply
      // their names.
      Language().GetCommandName(token.kind == kToken_BeginSQL ? kBeginSQLCommand : kEndSQLCommand, name);
      out.AppendString(name);
      break;
    }
    case kToken_Member:
      // A member right after a pointer token gets no dot, so the pointer mark itself joins the
      // two.
      if (!previous || previous->kind != kToken_Pointer) out.AppendUniChar(u'.');
      out.AppendString(TokenText(token, kTokenOff_Name));
      break;
    case kToken_LeftSubscript: out.AppendString(VLegacyLanguage::stfileleft); break;
    case kToken_RightSubscript: out.AppendString(VLegacyLanguage::stfileright); break;
    default:
      if (IsKeywordKind(token.kind)) {
        // While and Until right after ")" get a leading space, so the keyword does not touch the
        // parenthesis. Every keyword is followed by a space.
        if ((token.kind == kToken_While || token.kind == kToken_Until) && previous &&
            previous->kind == kToken_CloseParen)
          out.AppendUniChar(u' ');
        VString keyword;
        Language().GetKeyword(token.kind, keyword);
        out.AppendString(keyword).AppendUniChar(u' ');
      }
      break;
  }
}

// ------------------------------------------------------------------------------------------------
// A line

CTokens2Text::CTokens2Text(calcrec** tokens, VStrataTableProxy* table, bool, bool storedForm, bool lineBreaks)
    : fTokens(tokens),
      fTable(table),
      fOptions((storedForm ? uint32_t(kT2T_StoredForm) : 0u) | (lineBreaks ? uint32_t(kT2T_LineBreaks) : 0u)) {
  // Reads only the first token, to record its kind. The local position means Compute later starts
  // again from the beginning of the line. The unnamed bool parameter is never read.
  champoper first;
  int32_t position = 0;
  getchamp(tokens, first, position);
  fFirstKind = first.kind;
}

// The flag changes the names that AppendField writes on the next Compute.
void CTokens2Text::SetVirtualStructMode(bool on) {
  if (on) fOptions |= kT2T_VirtualNames;
  else fOptions &= ~uint32_t(kT2T_VirtualNames);
}

// The text is computed on the first call only; each call returns the indentation followed by that
// text.
void CTokens2Text::GetText(VString& out) {
  if (!fComputed) Compute();
  out = fIndentation;
  out.AppendString(fText);
}

// Example: if a field text ending in "F" is followed by a process variable "x", the result is "F
// x" rather than "Fx". start is where the new token's text begins.
void CTokens2Text::KeepNamesApart(VString& text, kelp::VIndex start) {
  // Two names one after the other would read back as one: a space keeps them apart.
  if (start > 0 && text.GetLength() > start && IsWordChar(text[start - 1]) && IsWordChar(text[start]))
    text.Insert(VString(" "), start);
}

void CTokens2Text::Compute() {
  // Cleared so that the first comment of this line gets its mark again.
  fOptions &= ~uint32_t(kT2T_CommentWritten);
  fText.Clear();
  champoper previous{};
  // kToken_LastConst stands for "no previous token", so the first token is written with previous
  // null.
  previous.kind = kToken_LastConst;  // none yet
  champoper token;
  int32_t position = 0;
  for (;;) {
    getchamp(fTokens, token, position);
    if (token.kind == kToken_End) break;
    const kelp::VIndex start = fText.GetLength();
    ChampOperToString(fTable, token, fText, fOptions, previous.kind == kToken_LastConst ? nullptr : &previous);
    KeepNamesApart(fText, start);
    // A token flagged as continuing the line is followed by a backslash, a carriage return and the
    // indentation. One more copy of the indentation's first character then sets continued lines
    // one step deeper.
    if ((fOptions & kT2T_LineBreaks) && (token.flag & kTokenFlag_LineContinues)) {
      fText.AppendUniChar(u'\\').AppendUniChar(u'\r');
      fText.AppendString(fIndentation);
      if (!fIndentation.IsEmpty()) fText.AppendUniChar(fIndentation.GetUniChar(0));
    }
    // The whole token is copied, because ChampOperToString looks at the previous token's kind.
    previous = token;
  }
  fComputed = true;
}

// ------------------------------------------------------------------------------------------------
// Constants

void FormatConstantString(const unsigned char* tokenString, VString& out) {
  VString text;
  TokenStringToVString(tokenString, text);
  const kelp::VIndex start = out.GetLength();
  out.AppendUniChar(u'"');
  // The length is tested before each character and counts the opening quote, so the text stops
  // once more than 294 units have been written. The last escape may run a few units past that
  // limit, and the closing quote is always added.
  for (kelp::VIndex i = 0; i < text.GetLength() && out.GetLength() - start <= kMaxConstantStringUnits; ++i) {
    kelp::UniChar c = text.GetUniChar(i);
    switch (c) {
      case u'\t': out.AppendUTF8("\\t"); break;
      case u'\n': out.AppendUTF8("\\n"); break;
      case u'\r': out.AppendUTF8("\\r"); break;
      case u'"': out.AppendUTF8("\\\""); break;
      case u'\\': out.AppendUTF8("\\\\"); break;
      default:
        // Any other control character is written as \x and two hex digits: character 1 gives
        // "\x01".
        if (c < 32) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(c));
          out.AppendUTF8(escape);
        } else {
          out.AppendUniChar(c);
        }
        break;
    }
  }
  out.AppendUniChar(u'"');
}

void FormatConstantData(const champoper& token, VString& out) {
  // English mode writes dates and times in a fixed numeric form; otherwise the localized
  // formatters are used.
  const bool english = Language().IsEnglishMode();
  switch (token.payload[0]) {
    case kTokenConst_Text:
      FormatConstantString(TokenString(token, kTokenOff_ConstValue), out);
      break;
    // This type keeps its text at byte offset 6 instead of kTokenOff_ConstValue.
    case 24:  // a text of declared length
      FormatConstantString(TokenString(token, 6), out);
      break;
    case kTokenConst_Real: {
      VString text;
      strreel(nullptr, TokenGet<double>(token, kTokenOff_ConstValue), text, english);
      out.AppendString(text);
      break;
    }
    case kTokenConst_Longint: {
      int32_t value = TokenGet<int32_t>(token, kTokenOff_ConstValue);
      // A second payload byte of 1 writes the value in hexadecimal.
      if (token.payload[1] == 1) out.AppendString(HexLong(uint32_t(value)));
      else out.AppendLong(value);
      break;
    }
    case kTokenConst_Long8:
      out.AppendLong(TokenGet<int64_t>(token, kTokenOff_ConstValue));
      break;
    case kTokenConst_Date: {
      datum date = TokenGet<datum>(token, kTokenOff_ConstValue);
      out.AppendString(VLegacyLanguage::stdate);
      if (english) {
        // Year, month and day are each written with at least two digits, joined by "-".
        AppendTwoDigits(out, date.year);
        out.AppendUniChar(u'-');
        AppendTwoDigits(out, date.month);
        out.AppendUniChar(u'-');
        AppendTwoDigits(out, date.day);
      } else {
        VString text;
        FormatQ7Date(date, 0, 7, text);
        out.AppendString(text);
      }
      out.AppendString(VLegacyLanguage::stdate);
      break;
    }
    case kTokenConst_Time: {
      // The 32-bit seconds are widened to 64 bits, so neither the negation nor the multiplication
      // by 1000 can overflow.
      int64_t seconds = TokenGet<int32_t>(token, kTokenOff_ConstValue);
      out.AppendString(VLegacyLanguage::sttime);
      if (english) {
        if (seconds < 0) {
          out.AppendUniChar(u'-');
          seconds = -seconds;
        }
        // Hours under 10 (up to 35999 seconds) get a leading zero. Example: 3725 seconds gives
        // "01:02:05", and 36000 gives "10:00:00".
        if (seconds <= 35999) out.AppendUniChar(u'0');
        out.AppendLong(seconds / 3600);
        out.AppendUniChar(u':');
        AppendTwoDigits(out, seconds / 60 % 60);
        out.AppendUniChar(u':');
        AppendTwoDigits(out, seconds % 60);
      } else {
        VString text;
        // VDuration takes milliseconds, hence the factor 1000.
        FormatVDuration(kelp::VDuration(seconds * 1000), 1, text);
        out.AppendString(text);
      }
      out.AppendString(VLegacyLanguage::sttime);
      break;
    }
    // Other constant types write nothing.
    default:
      break;
  }
}

// ------------------------------------------------------------------------------------------------
// Colour classes

int32_t CTokens2Text::Oper2Style(const champoper& token, const champoper* next, const champoper*) {
  switch (token.kind) {
    case kToken_Field: {
      // The class of a field of the current table cannot be told here: it is a field.
      if (TokenGet<int16_t>(token, kTokenOff_FieldTable) == 0) return kTokenStyle_Field;
      VStrataTableProxy* table = nullptr;
      // For an explicit table, the answer is the field class only if the table resolves and the
      // field with its path exists. Otherwise it is the table class, matching the «[Table]» text
      // that AppendField writes in that case.
      return FieldTokenTable(nullptr, token, table) && FieldExists(table, token) ? kTokenStyle_Field
                                                                                 : kTokenStyle_Table;
    }
    case kToken_ProcessVariable: return kTokenStyle_ProcessVariable;
    case kToken_ProjectMethod: return kTokenStyle_Method;
    case kToken_Command:
    case kToken_BeginSQL:
    case kToken_EndSQL: return kTokenStyle_Command;
    case kToken_PluginCommand: return kTokenStyle_PluginCommand;
    case kToken_ErrorChars: return kTokenStyle_Error;
    case kToken_Comment: return kTokenStyle_Comment;
    case kToken_LocalVariable: return kTokenStyle_LocalVariable;
    case kToken_Parameter: return kTokenStyle_Parameter;
    case kToken_InterprocessVariable: return kTokenStyle_InterprocessVariable;
    case kToken_NamedConstant: return kTokenStyle_Constant;
    case kToken_SQLCode: return kTokenStyle_SQLCode;
    case kToken_Member:
      // A member followed by "(" is coloured as a member call. The third parameter is never read.
      return next && next->kind == kToken_OpenParen ? kTokenStyle_MemberCall : kTokenStyle_Member;
    default:
      return IsKeywordKind(token.kind) ? kTokenStyle_Keyword : kTokenStyle_Plain;
  }
}
