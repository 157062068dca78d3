// Formulas: single token lines used outside methods (an expression typed in a dialog, a sort or query
// formula, a column formula, a generated call). Creating and disposing them, the builder that writes
// tokens one by one (the tokenizer and the tree-to-tokens emitter write through it too), and the
// conversion of formulas stored in the token format of version 5.5.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VStream;
class VString;
}
struct calcrec;
struct champoper;
struct vardef;
struct champvar_template;
using ChampVar = champvar_template;

// A new empty formula: a 32-byte handle, zero but for the markers and the version. Null when memory
// runs out.
calcrec** CreateFormula();
// Disposes the formula, if any, and sets the reference to null.
void DisposeFormula(calcrec**& formula);

// Writes packed tokens into a growing buffer, then makes formulas of them. Every Put answers true on
// success and false, writing nothing, when memory runs out or the argument is refused. A builder may
// Create any number of formulas and be cleared between lines.
class VQ7FormulaBuilder : public kelp::VObject {
 public:
  // The token in its packed form (GetTokenSize bytes of it; a real constant's double becomes the
  // 10-byte form). An invalid kind or constant type is refused.
  bool Put(const champoper& token);
  // A token of a keyword kind (4 to 7, 12, 14 to 21, 24, 25, 28 to 34, 37, 38, 43, 44, 49, 50); any
  // other kind is refused.
  bool PutKeyword(uint8_t kind);
  bool PutOperation(uint8_t code);
  bool PutCommand(int16_t number);
  bool PutParameter(int16_t number);
  // A field token without a subtable path.
  bool PutField(int16_t table, int16_t field);
  // The variable by its scope (0 local, 1 process, 2 interprocess; any other is refused), then its
  // element index, and its second index when both are given, each between brackets as a real.
  bool PutVariable(const vardef& variable);
  // A real constant.
  bool PutConstant(double value);
  // A text constant: the UTF-8 form, cut to 255 bytes.
  bool PutConstant(const kelp::VString& text);
  // A text constant for a text value (cut to 255 bytes), a real for a number, a date or a time
  // constant for a date or a time; any other kind is refused.
  bool PutConstant(const ChampVar& value);
  // A member token: the UTF-8 name cut to 255 bytes.
  bool PutMember(const kelp::VString& name);
  // A comment token: the UTF-8 text cut to 255 bytes.
  bool PutComment(const kelp::VString& text);
  // The tokens of another formula (nothing for null).
  bool PutFormula(calcrec** formula);

  // A new formula with the tokens written so far: max(16 + length, 32) bytes. Null when memory runs
  // out or the tokens pass the largest length of a line. The builder keeps its tokens.
  calcrec** Create() const;
  // Forgets the tokens, keeping the buffer's memory.
  void Clear() { fBytes.clear(); }

 private:
  bool Append(const void* bytes, size_t size);
  bool PutTextToken(uint8_t kind, int32_t textOffset, const kelp::VString& text);

  std::vector<uint8_t> fBytes;  // the packed tokens written since the last Clear
};

// A new current formula made from a formula of version 5.5, whose tokens had other sizes and whose
// names are in the application's script. The source is not changed. Reading stops at a kind that
// ends a 5.5 formula or at a token that runs past the source; constants of value types that have no
// current form are dropped. Null when memory runs out.
calcrec** ConvertFormulaFrom55(calcrec** formula);

// ------------------------------------------------------------------------------------------------
// The formula record in a stream: an int32 size S (0: no formula, nothing follows), then the S bytes
// of the line (header and tokens), all in the stream's byte order.

// The largest record a reader accepts: a line's tokens fit in 32 KiB, so a bigger one is damaged.
constexpr int32_t kMaxFormulaStreamSize = 64 * 1024;

// Writes the formula record of tokens (null: the size 0 alone). A line going to a stream of the other
// byte order is converted for the write and converted back, so tokens is unchanged. Answers the
// stream's error.
kelp::VError wWriteCalcToStream(kelp::VStream* stream, calcrec** tokens);
// Reads a formula record into *tokens (a new line the caller owns; an empty handle for size 0; null
// on error). Sizes are checked before anything is allocated: a negative size, one above
// kMaxFormulaStreamSize or beyond the bytes the stream still holds, or a record too short for its
// header, is refused with VE_STREAM_BAD_DATA; memory exhaustion gives ('kelp', 100). A record from
// the other byte order is converted to the native one. ignored is not read.
kelp::VError wReadCalcFromStream(kelp::VStream* stream, int32_t ignored, calcrec*** tokens);
