// CParser: turns one line of method or formula text into tokens. Every token goes into the formula
// builder (the stored token line) and into the token array with its place in a rebuilt copy of the
// line, which the code editor reads for colouring, tips, indentation and error messages. The parser
// also answers questions about the parsed line: its first token kind, its effect on indentation,
// balance errors, the token at a position, and the assignment swapped. CSQLParser reads the lines of
// a SQL block.
#pragma once

#include <cstdint>
#include <vector>

#include "language/syntax/parser/bg_string.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VString;
}
class ACommandEnabler;
class CLex;
class VLegacyLanguage;
class VQ7Database;
class VStrataTableProxy;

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

// One token of a parsed line: where its text lies in the rebuilt text (start, end, and the end
// without the token's trailing spaces, at least one character kept) and a copy of the token.
class CToken : public kelp::VObject {
 public:
  CToken(int32_t start, int32_t end, const champoper& token, const BGString& text);
  int32_t GetStart() const { return fStart; }
  int32_t GetEnd() const { return fEnd; }
  int32_t GetTrimmedEnd() const { return fTrimmedEnd; }
  const champoper& GetToken() const { return fToken; }
  champoper& GetToken() { return fToken; }

 private:
  int32_t fStart;
  int32_t fEnd;
  int32_t fTrimmedEnd;
  champoper fToken;
};

// The tokens of a parsed line, in order; owns them.
class CTokenArray : public kelp::VObject {
 public:
  CTokenArray() = default;
  CTokenArray(const CTokenArray&) = delete;
  CTokenArray& operator=(const CTokenArray&) = delete;
  ~CTokenArray() override;
  void AddToken(CToken* token) { fTokens.push_back(token); }
  void Clear();
  int32_t GetCount() const { return int32_t(fTokens.size()); }
  // The token at i; null outside 0..count-1.
  CToken* GetAt(int32_t i) const { return i >= 0 && i < GetCount() ? fTokens[size_t(i)] : nullptr; }

 private:
  std::vector<CToken*> fTokens;
};

// Messages of CheckLineError: numbered strings of this group.
constexpr int32_t kParserMessageGroup = 872;

class CTipInfoArray;  // tip_info.h

class CParser : public kelp::VObject {
 public:
  // overrideObjectSyntax: 0 = object notation as the database says, 1 = on, 2 = off. A null
  // language means the program's definition (VLegacyLanguage::sInstance).
  CParser(bool includeInvisibleMethods, VQ7Database* database, bool virtualStructure,
          VLegacyLanguage* language, int32_t overrideObjectSyntax);
  ~CParser() override;

  // Field references without a table name get the current table's number instead of 0.
  virtual void ForceFullyQualified() { fForceFullyQualified = true; }
  // Without asTokens, out gets the rebuilt text (the user's spellings and spacing); with it, the
  // text of the stored tokens, each token's source text with one space between words.
  virtual void Retokenise(BGString& out, bool unused1, bool asTokens, bool unused2, bool storedForm);
  // Parses one line for table (field names without a table name are looked up in it; may be null)
  // under enabler (null: every command and method allowed) and answers the error code: 0, or the last
  // of 2 (a malformed bracketed name) and 3 (a name too long or refused) met. Bad text never stops
  // the line: it becomes error tokens. flag is kept and does not change parsing.
  virtual int32_t Parse(VStrataTableProxy* table, const kelp::VString& text, int32_t flag, ACommandEnabler* enabler);
  virtual int32_t Parse(VStrataTableProxy* table, const BGString& text, int32_t flag, ACommandEnabler* enabler);
  // The line's effect on indentation, by its first token kind: which = 1, on the line itself (-1 or
  // -2 for closing keywords); otherwise on the following lines (+1 or +2 for opening keywords).
  virtual int32_t LevelChange(int32_t which);
  // Checks the balance of the line's brackets and keywords. message gets the localized message of
  // the first problem (group 872), or with wantPrototype the prototype help of the command call open
  // at pos (pos > 0); isPrototype says which. True when message is not empty.
  virtual bool CheckLineError(kelp::VString& message, int32_t pos, bool& isPrototype, bool wantPrototype);
  // The kind of the first token; 8 (end) when the line has none.
  virtual uint8_t FirstOperKind();
  // True when the first token opens a block after which the editor may insert the closing keyword.
  virtual bool CanExpand();
  virtual int16_t CountTokens() { return int16_t(fTokens.GetCount() > 32767 ? 32767 : fTokens.GetCount()); }
  // The index of the last token that starts before pos (atOrBefore: at or before pos); -1 when none.
  virtual int32_t GetTokenByPos(int32_t pos, bool atOrBefore);
  virtual CTokenArray* GetTokenArray() { return &fTokens; }
  // The line with its first assignment swapped: the tokens after the ":=" up to the first comment,
  // ":=", the tokens before it, then the comment. out is unchanged when the line has no assignment
  // or starts with it.
  virtual void SwapAssignment(kelp::VString& out);
  virtual void SetVirtualStructMode(bool on) { fVirtualStructure = on; }
  // Whether text could be a name: it does not start with an operator, white space or punctuation and
  // holds no name separator. An empty text is not.
  virtual bool ValidIdentifier(const kelp::VString& text);

  // The token at i; null outside 0..count-1.
  CToken* GetTokenByID(int32_t i) const { return fTokens.GetAt(i); }
  // Marks the tokens at the indices of breaks (as GetTokenByID counts them) as followed by a line
  // break in the source (flag bit 2) and rebuilds the token line. Indices outside the array are ignored; answers the count of
  // indices equal to the previous valid one.
  int32_t SetLineBreaks(const std::vector<int16_t>& breaks);
  // Only project methods published to the web may be called (the formula readers of web requests).
  void SetWebPublishedOnly(bool on) { fWebPublishedOnly = on; }
  // The flag given to the last Parse.
  int32_t GetFlag() const { return fFlag; }

  // The localized description of command number (the key "desc" followed by the number).
  static void GetCommandDescription(int32_t number, kelp::VString& out);
  // The command's prototype help; with withNumber, "(" number ") " before it.
  static void GetCommandProto(const VLegacyLanguage* language, int32_t number, kelp::VString& out, bool withNumber);

  // Parses text with no table and no enabler (kept for the scanners' callers).
  int32_t ScanLine(const BGString& text) { return Parse(nullptr, text, 0, nullptr); }
  // The builder holding the tokens of the last line.
  const VQ7FormulaBuilder& GetBuilder() const { return fBuilder; }

  // The operator code of the folded character c, consuming the next visible character when the two
  // form a pair: 1 ":=", 2 "*+", 3 "*/", 4 "->", 5 "<=", 6 ">=", 7 "^|", 8 ">>", 11 "<<" and "\\",
  // 12 "?+", 14 "?-", 15 "??", 16 "\", 17 "//"; any other character answers its own code.
  int32_t GetOperFromString(kelp::UniChar c);

  // --- completion tips (parser_tips.cpp)
  // The tips for word typed at the end of line (field names without a table name are those of
  // table): the constant choices of the parameter being typed, else the names that match the word.
  // isSmartConstant says whether the cursor stands at the start of a value. A new array (the caller
  // owns it), or null when nothing is to be looked up.
  static CTipInfoArray* FindAllTips(VLegacyLanguage* language, const BGString& word, const BGString& line,
                                    VStrataTableProxy* table, bool& isSmartConstant, bool commandsOnly, bool all);
  // The names that match pattern ("@" any run of characters, case ignored): tables and fields, then
  // commands, project methods, plug-in commands, keywords and named constants; with commandsOnly the
  // commands only; each search stops after three matches unless all. A new array (the caller owns it).
  CTipInfoArray* FindAllIdentifiers(const BGString& pattern, VStrataTableProxy* table, bool commandsOnly, bool all);
  // Adds the tables and fields that match pattern to the array FindAllIdentifiers fills.
  void FindAllTableAndFields(const BGString& pattern, bool all);
  // The "|"-separated constant choices of the parameter being typed at the end of line (empty when
  // none); atValueStart says whether the cursor stands at the start of a value.
  static kelp::VString FindSmartConstants(VLegacyLanguage* language, const BGString& line, VStrataTableProxy* table,
                                          bool& atValueStart);

 private:
  CTipInfoArray* fTips = nullptr;  // the array FindAllIdentifiers fills; null between its calls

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
  // Resets the line state (tokens, builder, rebuilt text, error code) and reads source to its end.
  void ParseSource(VStrataTableProxy* table, const BGString& source, int32_t flag, ACommandEnabler* enabler);

  // --- name resolution
  // The number of the table named name (or virtually named, with the virtual-structure option);
  // 0 when there is none or the text is empty.
  virtual int32_t FindName(const kelp::VString& name);
  // The field named name of table number table (0: the current table); 0 when none.
  int32_t FindCrit(const kelp::VString& name, int32_t table);
  // Resolves a «[Table]Field» reference (or a plain field of the current table); false when no field
  // is found. A "[" that is not first, or no "]", sets error code 2.
  bool GetFieldReference(const kelp::VString& text, int16_t& outTable, int16_t& outField);
  // Reads a token written in its stored text form («name:C12», «name:P1:2», «name:K3:4»).
  bool ParseTokenInIdentifier(const kelp::VString& text, champoper& token);
  // Decides what the name text (without "$" or "<>" prefix, trimmed, not empty) names and fills
  // token: a subfield path, a bracketed field reference, a field of the current table, a SQL block
  // keyword, a stored token form, a command, a project method, a plug-in command, a keyword, a named
  // constant, a number or a process variable, the first that fits.
  virtual void GuessIdentifier(const kelp::VString& text, champoper& token);
  // Whether text starts (after white space) with the name of the command that begins (kind 37) or
  // ends (kind 38) a SQL block, case ignored; the name's length goes to outLength.
  bool IsSQLIdentifier(const kelp::VString& text, uint8_t& outKind, int32_t* outLength);

  // The language's decimal separator: "." in English mode, else the system's.
  kelp::UniChar GetLanguageDecimalSeparator() const;
  bool IsEnglishMode() const;

  // An error token holding text in a field of size bytes (81 for refused names, 256 otherwise).
  static void MakeErrorToken(const kelp::VString& text, int32_t size, champoper& token);

  ACommandEnabler* fEnabler = nullptr;  // set by each Parse; null: everything allowed
  BGString fSource;                  // the line being read
  BGString fRebuilt;                 // the source texts of the stored tokens and the spaces between
  VStrataTableProxy* fTable = nullptr;  // the current table; borrowed, may be null
  VQ7FormulaBuilder fBuilder;        // the tokens of the line
  CLex* fLex = nullptr;              // alive while a line is read
  int32_t fErrorCode = kParseErrorNone;
  CTokenArray fTokens;
  int32_t fTokenStart = 0;           // where the current token starts in fSource
  VLegacyLanguage* fLanguage;        // never null
  bool fDotSyntax;                   // object notation on
  int32_t fOverrideObjectSyntax;     // as given at construction
  VQ7Database* fDatabase;            // borrowed; may be null
  bool fVirtualStructure;
  bool fIncludeInvisibleMethods;
  bool fForceFullyQualified = false;
  bool fWebPublishedOnly = false;
  int32_t fFlag = 0;
};

// The parser of the lines inside a SQL block: a line that is the End-SQL keyword gives an end token
// (kind 38); any other line is stored whole as SQL code (kind 39), in pieces of at most 251 bytes.
class CSQLParser : public CParser {
 public:
  using CParser::CParser;
  int32_t Parse(VStrataTableProxy* table, const kelp::VString& text, int32_t flag, ACommandEnabler* enabler) override;
  int32_t Parse(VStrataTableProxy* table, const BGString& text, int32_t flag, ACommandEnabler* enabler) override;
};

// Whether c belongs to a word: two words written one after the other need a space between them.
bool IsWordChar(kelp::UniChar c);

// ValidIdentifier of a parser on the application database (invisible methods included, no virtual
// names, the program's language, object notation as the database says).
bool ValidIdentifier(const kelp::VString& text);

// The tokenizer of formulas (wTokenize): text parsed for table in database (invisible methods
// included, the program's language, object notation as the database says); with webMethodsOnly only
// project methods published to the web may be called. The new token line, owned by the caller (bad
// names in it are error tokens); null when memory runs out.
calcrec** ParserTokenize(VStrataTableProxy* table, const kelp::VString& text, VQ7Database* database,
                         bool webMethodsOnly, bool virtualStructure);
// Installs ParserTokenize as the formula tokenizer (start-up).
void InstallParserAsFormulaTokenizer();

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
