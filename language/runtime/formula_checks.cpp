// Questions about formulas: balance check, simple-expression test, text and structural queries.
#include "language/runtime/formula_checks.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/text/localization_manager.h"
#include "core/text/text_compare.h"
#include "core/value/formula_utilities.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vstring.h"

namespace {

// Messages of the formula check (string group 872).
enum : int32_t {
  // Each bracket pair takes two adjacent numbers: too many closings first, too many openings next.
  // BracketCount::Cause relies on this when it answers tooManyClose or tooManyClose + 1.
  kCalcTooManyCloseBraces = 1,
  kCalcTooManyOpenBraces = 2,
  kCalcTooManyCloseParens = 3,
  kCalcTooManyOpenParens = 4,
  kCalcTooManyCloseStrings = 5,
  kCalcTooManyOpenStrings = 6,
  kCalcComment = 7,
  kCalcUnreadable = 8,
  kCalcAssignment = 9,
  kCalcControlFlow = 10,
};

// An opening count that no later opening can bring back to balance: a closing met before its
// opening marks the pair as broken for the rest of the formula.
constexpr int32_t kBrokenPair = -100000;

// Tests ranges of kinds, so it stays correct only while the control-flow kinds are numbered
// without gaps from kToken_While to kToken_EndCase and from kToken_For to kToken_Until. Use and
// EndUse are tested one by one.
bool IsControlFlowKind(uint8_t kind) {
  return (kind >= kToken_While && kind <= kToken_EndCase) || (kind >= kToken_For && kind <= kToken_Until) ||
         kind == kToken_Use || kind == kToken_EndUse;
}

// One pair of brackets being counted.
struct BracketCount {
  int32_t open = 0;
  int32_t close = 0;
  void Open() { ++open; }
  void Close() {
    // Trace of ")(": Close with open 0 and close 0 sets open to kBrokenPair and close to 1. The
    // later Open brings open to -99999, still below close, so Cause reports too many closings
    // although the counts are equal.
    if (close >= open) open = kBrokenPair;
    ++close;
  }
  // The message for this pair (tooManyClose, tooManyClose + 1) or 0 when balanced.
  int32_t Cause(int32_t tooManyClose) const {
    // With open 3 and close 1 the answer is tooManyClose + 1, the too-many-openings message. Equal
    // counts give 0, which wCheckCalc reads as this pair being fine.
    if (open < close) return tooManyClose;
    if (open > close) return tooManyClose + 1;
    return 0;
  }
};

// The commands that change nothing, which a simple expression may call.
const std::bitset<2048>& SimpleCommands() {
  // Built by a lambda in a function-local static, so it runs once, on the first call, and C++
  // makes that first initialization thread-safe.
  static const std::bitset<2048> commands = [] {
    std::bitset<2048> set;
    const std::pair<int, int> ranges[] = {
        {7, 25},    {29, 37},   {76, 76},   {82, 83},   {90, 91},   {94, 95},   {98, 102},  {112, 114},
        {147, 147}, {152, 152}, {178, 180}, {182, 182}, {187, 188}, {191, 191}, {195, 195}, {198, 199},
        {214, 215}, {230, 230}, {243, 244}, {246, 246}, {252, 257}, {259, 259}, {273, 276}, {278, 278},
        {294, 295}, {304, 304}, {308, 308}, {314, 315}, {322, 322}, {327, 328}, {330, 330}, {335, 335},
        {338, 338}, {342, 343}, {346, 347}, {356, 356}, {360, 360}, {362, 363}, {369, 369}, {372, 372},
        {379, 380}, {388, 388}, {390, 390}, {393, 393}, {397, 398}, {400, 400}, {404, 405}, {422, 422},
        {424, 424}, {426, 426}, {428, 428}, {430, 430}, {437, 437}, {440, 441}, {445, 447}, {449, 450},
        {458, 459}, {461, 464}, {470, 470}, {476, 476}, {479, 479}, {481, 481}, {483, 486}, {488, 495},
        {538, 539}, {543, 547}, {562, 563}, {605, 605}, {608, 608}, {616, 616}, {621, 621}, {627, 627},
        {629, 629}, {633, 633}, {1466, 1466}};
    // Both ends of each range are included, so {7, 25} marks 19 command numbers and {76, 76} marks
    // one.
    for (const auto& [first, last] : ranges)
      for (int n = first; n <= last; ++n) set.set(size_t(n));
    return set;
  }();
  return commands;
}

bool IsSimpleKind(uint8_t kind) {
  switch (kind) {
    case kToken_Operation:
    case kToken_Constant:
    case kToken_Field:
    case kToken_OpenParen:
    case kToken_CloseParen:
    case kToken_Separator:
    case kToken_End:
    case kToken_ProcessVariable:
    case kToken_Spec1:
    case kToken_Parameter:
      return true;
    default:
      // Any kind that falls inside these two ranges also counts as simple.
      return (kind >= kToken_Comment && kind <= kToken_Pointer) ||
             (kind >= kToken_LeftString && kind <= kToken_NamedConstant);
  }
}

int16_t CommandNumber(const champoper& token) { return TokenGet<int16_t>(token, kTokenOff_Payload); }

}  // namespace

bool wCheckCalc(calcrec** tokens, bool noAssignment, kelp::VString& message) {
  message.Clear();
  BracketCount parens, braces, strings;
  bool assignment = false, comment = false, unreadable = false, controlFlow = false;
  // One pass only records what the formula holds. The reported cause is chosen afterwards, so the
  // order of the tokens never changes the message.
  for (VQ7TokenIterator it(tokens); it.IsValid(); ++it) {
    uint8_t kind = it->kind;
    switch (kind) {
      case kToken_OpenParen: parens.Open(); break;
      case kToken_CloseParen: parens.Close(); break;
      case kToken_LeftBracket: braces.Open(); break;
      case kToken_RightBracket: braces.Close(); break;
      case kToken_LeftString: strings.Open(); break;
      case kToken_RightString: strings.Close(); break;
      case kToken_Assign: assignment = true; break;
      case kToken_Comment: comment = true; break;
      case kToken_ErrorChars: unreadable = true; break;
      default: controlFlow = controlFlow || IsControlFlowKind(kind); break;
    }
  }
  int32_t cause = 0;
  // Only the first matching cause is reported, in this priority. Unreadable characters hide every
  // other problem, a comment is reported only when nothing else fails, and an assignment matters
  // only when noAssignment is set.
  if (unreadable) cause = kCalcUnreadable;
  else if (assignment && noAssignment) cause = kCalcAssignment;
  else if (controlFlow) cause = kCalcControlFlow;
  else if (int32_t c = parens.Cause(kCalcTooManyCloseParens)) cause = c;
  else if (int32_t c = braces.Cause(kCalcTooManyCloseBraces)) cause = c;
  else if (int32_t c = strings.Cause(kCalcTooManyCloseStrings)) cause = c;
  else if (comment) cause = kCalcComment;
  if (cause == 0) return true;
  LocalizeQ7String(kParserMessageGroup, cause, message);
  return false;
}

bool wIsCalcSimpleExpression(calcrec** tokens) {
  if (!tokens) return false;
  for (VQ7TokenIterator it(tokens); it.IsValid(); ++it) {
    uint8_t kind = it->kind;
    if (kind == kToken_Command) {
      int16_t command = CommandNumber(*it);
      // A negative number would wrap to a huge size_t, and std::bitset::test throws
      // std::out_of_range at or past the set's size, so both cases are rejected before test is
      // called.
      if (command < 0 || size_t(command) >= SimpleCommands().size() || !SimpleCommands().test(size_t(command)))
        return false;
    } else if (!IsSimpleKind(kind)) {
      return false;
    }
  }
  return true;
}

int32_t wDetokenize(VStrataTableProxy* table, calcrec** tokens, kelp::VString& text, bool virtualStructure) {
  text.Clear();
  if (!tokens) return 0;
  CTokens2Text converter(tokens, table, false, false, false);
  converter.SetVirtualStructMode(virtualStructure);
  converter.GetText(text);
  // The answer is 0 whatever the converter produced.
  return 0;
}

uint8_t GetSingleTokenType(VQ7Database* database, const kelp::VString& text, unsigned char* name, int32_t capacity) {
  // Tokenized with no table. The line is owned here and disposed before returning.
  calcrec** line = wTokenize(nullptr, text, database, false, false);
  if (!line) return kToken_End;
  uint8_t kind = kToken_End;
  VQ7TokenIterator it(line);
  if (it.IsValid()) {
    // The token is copied before advancing, because its kind and name are used only once the
    // iterator shows there is no second token.
    champoper token = *it;
    ++it;
    if (!it.IsValid()) {
      kind = token.kind;
      if ((kind == kToken_ProcessVariable || kind == kToken_InterprocessVariable) && name && capacity > 0) {
        const uint8_t* field = reinterpret_cast<const uint8_t*>(&token) + kTokenOff_Name;
        // field[0] is the name's byte count. With a 10-byte name and capacity 6, length starts at
        // 5. If field[6], the first byte left out, is a UTF-8 continuation byte (10xxxxxx), length
        // steps back until the cut falls before a lead byte.
        int32_t length = std::min<int32_t>(field[0], capacity - 1);
        // Never end inside a UTF-8 sequence.
        if (length < field[0])
          while (length > 0 && (field[1 + length] & 0xC0) == 0x80) --length;
        // Same layout as the token: the length byte, then length bytes, at most capacity bytes in
        // all.
        name[0] = uint8_t(length);
        std::memcpy(name + 1, field + 1, size_t(length));
      }
    }
  }
  DisposeFormula(line);
  return kind;
}

bool GetNumericConstant(const champoper& token, double& value) {
  if (token.kind != kToken_Constant) return false;
  // The type byte decides how wide the stored value is. Any other constant type answers false and
  // leaves value untouched.
  switch (TokenGet<uint8_t>(token, kTokenOff_ConstType)) {
    case kTokenConst_Real: value = TokenGet<double>(token, kTokenOff_ConstValue); return true;
    case kTokenConst_Longint: value = TokenGet<int32_t>(token, kTokenOff_ConstValue); return true;
    // A 64-bit integer beyond 2^53 in magnitude becomes the nearest double.
    case kTokenConst_Long8: value = double(TokenGet<int64_t>(token, kTokenOff_ConstValue)); return true;
    default: return false;
  }
}

bool SameVariableToken(const champoper& a, const champoper& b) {
  // Kinds must match, so a local and a process variable with the same name are different
  // variables.
  if (a.kind != b.kind) return false;
  if (a.kind != kToken_ProcessVariable && a.kind != kToken_LocalVariable && a.kind != kToken_InterprocessVariable)
    return false;
  const char* nameA = reinterpret_cast<const char*>(&a) + kTokenOff_Name;
  const char* nameB = reinterpret_cast<const char*>(&b) + kTokenOff_Name;
  return CompareStringQ7(nameA + 1, nameB + 1, uint8_t(nameA[0]), uint8_t(nameB[0]), true) == kCompareEqual;
}

namespace {

// An index that does not fit a 32-bit element number cannot designate an element.
bool TruncatedIndex(double value, int32_t& index) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // too. Inside the range the cast truncates toward zero: 3.9 gives 3 and -2.5 gives -2.
  if (!(value > -2147483648.0 && value < 2147483648.0)) return false;
  index = int32_t(value);
  return true;
}

}  // namespace

bool GetArrayIndicesFromCalc(calcrec** tokens, int32_t& position, int32_t* first, int32_t* second,
                             const champoper* variable) {
  // -1 means no subscript at that level. These reach the outputs only after the whole shape has
  // been read.
  int32_t one = -1, two = -1;
  champoper token;
  // Each call reads the token at position into token and moves position past it, so the order of
  // the next() calls is the order of the tokens.
  auto next = [&]() -> uint8_t {
    getchamp(tokens, token, position);
    return token.kind;
  };
  auto fail = [&] {
    if (first) *first = -1;
    if (second) *second = -1;
    return false;
  };
  // Reset first so that every early return leaves both outputs at -1.
  if (first) *first = -1;
  if (second) *second = -1;
  if (!tokens) return false;
  uint8_t kind = next();
  // No subscripts at all is a success with both indexes -1.
  if (kind == kToken_End) return true;
  if (kind != kToken_LeftBracket) return fail();
  double value = 0;
  next();
  if (GetNumericConstant(token, value)) {
    if (!TruncatedIndex(value, one)) return fail();
  } else if (variable && SameVariableToken(*variable, token)) {
    one = -2;
  } else {
    return fail();
  }
  if (next() != kToken_RightBracket) return fail();
  // The second subscript is optional. When present it must be a numeric constant and be followed
  // by the end, so a third subscript fails.
  kind = next();
  if (kind != kToken_End) {
    if (kind != kToken_LeftBracket) return fail();
    next();
    if (!GetNumericConstant(token, value) || !TruncatedIndex(value, two)) return fail();
    if (next() != kToken_RightBracket || next() != kToken_End) return fail();
  }
  // "{3}{2}" then the end gives 3 and 2; "{3}" alone gives 3 and -1.
  if (first) *first = one;
  if (second) *second = two;
  return true;
}

bool IsAssignmentFormula(calcrec** tokens) {
  for (VQ7TokenIterator it(tokens); it.IsValid(); ++it)
    if (it->kind == kToken_Assign) return true;
  return false;
}

bool wFindCommandInCalc(calcrec** tokens, int16_t command, bool* noCommand) {
  // Cleared at the first command token met. It stays true only when the formula has no command at
  // all.
  if (noCommand) *noCommand = true;
  for (VQ7TokenIterator it(tokens); it.IsValid(); ++it) {
    if (it->kind != kToken_Command) continue;
    if (noCommand) *noCommand = false;
    if (CommandNumber(*it) == command) return true;
  }
  return false;
}
