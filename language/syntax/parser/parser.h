// CParser: turns one line of method or formula text into tokens. This file holds the scanners that
// read one token each on top of the lexer (operators, names and numbers, text, date and time
// literals, external references, comments, object members) and the storing of tokens into the
// formula builder; the token array, the rebuilt text and the resolution of names against the
// structure, the commands, the methods, the plug-ins and the keywords build on them.
#pragma once

#include <cstdint>

#include "language/syntax/parser/bg_string.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VString;
}
class CLex;
class VLegacyLanguage;
class VQ7Database;
struct champoper;

// Parser error codes (the last one met is kept).
enum : int32_t {
  kParseErrorNone = 0,
  kParseErrorBracketedName = 2,  // a malformed «[Table]Field» reference
  kParseErrorNameRefused = 3,    // a name too long or not allowed
};

// The largest text of a token piece: a name field holds 255 bytes; a constant text or a comment is
// cut into pieces of at most this many bytes, never inside a character.
constexpr int32_t kTokenTextPieceBytes = 251;
// Local and interprocess names keep at most this many characters; longer process variable names
// are refused.
constexpr int32_t kMaxVariableNameChars = 31;

class CParser : public kelp::VObject {
 public:
  // overrideObjectSyntax: 0 = object notation as the database says, 1 = on, 2 = off. A null
  // language means the program's definition (VLegacyLanguage::sInstance).
  CParser(bool includeInvisibleMethods, VQ7Database* database, bool virtualStructure,
          VLegacyLanguage* language, int32_t overrideObjectSyntax);
  ~CParser() override;

  // Reads every token of text into the builder (cleared first) and answers the error code. Each
  // token is one ReadToken.
  int32_t ScanLine(const BGString& text);
  // The builder holding the tokens of the last line.
  const VQ7FormulaBuilder& GetBuilder() const { return fBuilder; }

  // The operator code of the folded character c, consuming the next visible character when the two
  // form a pair: 1 ":=", 2 "*+", 3 "*/", 4 "->", 5 "<=", 6 ">=", 7 "^|", 8 ">>", 11 "<<" and "\\",
  // 12 "?+", 14 "?-", 15 "??", 16 "\", 17 "//"; any other character answers its own code.
  int32_t GetOperFromString(kelp::UniChar c);

 protected:
  // --- one token: the character classes of the line
  // Reads the token at the lexer's position (white space gives none).
  void ReadToken();

  // --- storing. Every token goes through StoreChampOper.
  // Appends the token to the builder; its text starts at fTokenStart and ends at the lexer's
  // position, which becomes the start of the next token. Records the kind in the lexer's ring unless
  // it is a comment.
  virtual void StoreChampOper(const champoper& token);
  // A token without payload, and an operation (kind 0) with its code: both move the context stack.
  void StoreSingleOper(uint8_t kind);
  void StoreOperation(uint8_t code);
  // An error token (kind 27) with text (cut to 255 bytes).
  void StoreErrorToken(const kelp::VString& text);
  // A text in pieces of at most kTokenTextPieceBytes bytes of UTF-8: kind 2 gives text constants
  // joined by operation 0 ("+") unless withoutPlus; kinds 23 and 39 give comments and SQL code
  // (never joined). The last piece carries lastFlag in its flag byte. An empty text gives one empty
  // token.
  void StoreChampOperVString(uint8_t kind, const kelp::VString& text, bool withoutPlus, uint8_t lastFlag = 0);

  // --- the scanners, each called after the character that selects it
  void StoreStringConstant();
  void StoreDateConstant();
  void StoreTimeConstant();
  void StoreExternal();
  void StoreSQL_Or_Comment(uint8_t kind);
  // Names and numbers starting with c (already consumed and folded).
  void StoreIdentifier(kelp::UniChar c);
  // An object member after "." (or after "->" when a member follows a pointer).
  void StoreObjectMember();
  // The number of the table named name; 0 when there is none (or no structure to look in).
  virtual int32_t FindName(const kelp::VString& name);

  // Decides what the name text (without "$" or "<>" prefix, trimmed, not empty) names and fills
  // token. This part knows named constants, numbers and process variables; the resolution of
  // fields, tables, commands, methods, plug-in commands and keywords comes in front of them.
  virtual void GuessIdentifier(const kelp::VString& text, champoper& token);

  // The language's decimal separator: "." in English mode, else the system's.
  kelp::UniChar GetLanguageDecimalSeparator() const;
  bool IsEnglishMode() const;

  VQ7Database* fDatabase;            // borrowed; may be null
  VLegacyLanguage* fLanguage;        // never null
  bool fDotSyntax;                   // object notation on (the lexer follows the database)
  bool fIncludeInvisibleMethods;
  bool fVirtualStructure;
  BGString fSource;                  // the line being read
  VQ7FormulaBuilder fBuilder;        // the tokens of the line
  CLex* fLex = nullptr;              // alive while a line is read
  int32_t fErrorCode = kParseErrorNone;
  int32_t fTokenStart = 0;           // where the current token starts in fSource
};

// Reads the literal between two U+2018 marks ("12;3", "k7;2") into the binary reference of a
// plug-in command or named constant (length byte 5, mark byte 2, int16 identifier, int16 index) in
// out (at least 6 bytes). Without ";" the whole text is the identifier and the index 0. True when
// the text names a constant (a "k" before the ";").
bool calctoeknextname(unsigned char* out, const kelp::VString& text);

// Validates a number text as the tokenizer reads it and fills token with its constant: hexadecimal
// ("0x" and at least one hexadecimal digit: a longint shown in hexadecimal) or decimal (digits, the
// separator and digits, an exponent with an optional sign and at least one digit: a real). False
// for anything else.
bool ParseNumberConstant(const kelp::VString& text, kelp::UniChar separator, champoper& token);
