// CTokens2Text: one token line back into method text, with the canonical spelling of every command,
// keyword, field, method and constant in the program's language, whatever the user typed; the text
// of constants; and the colour class of a token for the code editor.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VStrataTableProxy;
struct calcrec;
struct champoper;

// Options of a conversion (a set of bits).
enum : uint32_t {
  kT2T_CommentWritten = 2,  // a comment was written on this line: later pieces go on without "//"
  kT2T_StoredForm = 4,      // commands, plug-in commands, constants and fields with their numbers
  kT2T_VirtualNames = 8,    // tables and fields by their virtual names
  kT2T_LineBreaks = 16,     // tokens marked as followed by a line break end a continued line
};

// Colour classes of tokens, shared by the code editor, the tips and the debugger.
enum : int32_t {
  kTokenStyle_Plain = 0,
  kTokenStyle_Field = 1,
  kTokenStyle_Table = 2,
  kTokenStyle_ProcessVariable = 3,
  kTokenStyle_Method = 4,
  kTokenStyle_Command = 5,
  kTokenStyle_Keyword = 6,
  kTokenStyle_PluginCommand = 7,
  kTokenStyle_Error = 8,
  kTokenStyle_Comment = 9,
  kTokenStyle_LocalVariable = 10,
  kTokenStyle_Parameter = 11,
  kTokenStyle_InterprocessVariable = 12,
  kTokenStyle_Constant = 13,
  kTokenStyle_SQLCode = 14,
  kTokenStyle_Member = 15,
  kTokenStyle_MemberCall = 16,
};

// One converter serves one line: built, computed at the first GetText, destroyed. It does not own
// the line, which must outlive it.
class CTokens2Text : public kelp::VObject {
 public:
  // tokens: the line (may be null: an empty text); table: the current table for fields without one
  // (may be null). storedForm: the stored text form (numbers after names); lineBreaks: tokens marked
  // as followed by a line break end the physical line with a backslash. The first flag is not used.
  CTokens2Text(calcrec** tokens, VStrataTableProxy* table, bool ignored, bool storedForm, bool lineBreaks);

  void SetVirtualStructMode(bool on);
  // The text put in front of the line (and, one step further, in front of its continued lines).
  void SetIndentation(const kelp::VString& indentation) { fIndentation = indentation; }
  // The kind of the line's first token (8 for an empty line).
  uint8_t GetFirstKind() const { return fFirstKind; }
  // The indentation followed by the line's text, computed once.
  void GetText(kelp::VString& out);

  // Appends the text of token to out; previous is the token before it (null for the first). options
  // as above; kT2T_CommentWritten is set after a comment.
  static void ChampOperToString(VStrataTableProxy* table, const champoper& token, kelp::VString& out,
                                uint32_t& options, const champoper* previous);
  // Called after a token's text was appended to text at start: where it would join the name before
  // it into one name when read back, a space is put between them.
  static void KeepNamesApart(kelp::VString& text, kelp::VIndex start);
  // The colour class of token, with the tokens around it (either may be null).
  static int32_t Oper2Style(const champoper& token, const champoper* next, const champoper* previous);

 private:
  void Compute();

  kelp::VString fText;         // the line's text once computed
  kelp::VString fIndentation;  // empty unless a caller sets it
  calcrec** fTokens;           // not owned
  VStrataTableProxy* fTable;   // not owned; may be null
  uint8_t fFirstKind;
  uint32_t fOptions;
  bool fComputed = false;
};

// Appends the text of a constant token (kind 2) to out: texts quoted with escapes, reals, longints
// (in hexadecimal when the token says so), 64-bit integers, dates between "!" and times between "?"
// (in the language's fixed form in English mode, else in the system's). Other value types append
// nothing.
void FormatConstantData(const champoper& token, kelp::VString& out);
// Appends the UTF-8 length-prefixed text as a quoted constant: tab, line feed and carriage return as
// \t, \n and \r, a quote and a backslash after a backslash, other control characters as \x and two
// lower-case hexadecimal digits. The output stops taking characters once it holds 294 code units.
void FormatConstantString(const unsigned char* tokenString, kelp::VString& out);
