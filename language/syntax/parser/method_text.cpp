// Method text and token lines: a method's text into the token lines of a VQ7Tokens, and back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "structure/q7_database.h"
#include "components/sqls/sql_server.h"
#include "core/text/legacy_handles.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vstring.h"

namespace {

// Text versions above this one mark continued lines in their tokens.
constexpr int16_t kLastVersionWithoutLineBreaks = 11;

constexpr int32_t kSlotSize = 8;
// Ends a piece of a continued comment line for the comment scanner.
constexpr kelp::UniChar kCommentPieceEnd = 0x001B;

calcrec** SlotLine(char** lines, int32_t index) {
  calcrec** line;
  std::memcpy(&line, *lines + int64_t(index) * kSlotSize, sizeof line);
  return line;
}

bool IsBlank(kelp::UniChar c) { return c == u' ' || c == u'\t'; }

kelp::VIndex LeadingBlanks(const kelp::VString& text) {
  kelp::VIndex i = 0;
  while (i < text.GetLength() && IsBlank(text[i])) ++i;
  return i;
}

// Turns the lines of method text into token lines, one physical line at a time: a line ending in a
// backslash is continued on the next one, and the lines of a SQL block go to the SQL tokenizer.
class VMethodTextReader {
 public:
  VMethodTextReader(VQ7Database* database, VLegacyLanguage* language, bool webOnly, VStrataTableProxy* table)
      : fNormal(true, database, false, language, 0), fSQL(true, database, false, language, 0), fTable(table) {
    fNormal.SetWebPublishedOnly(webOnly);
    fSQL.SetWebPublishedOnly(webOnly);
  }
  ~VMethodTextReader() { effcalc(&fSlots, &fCount); }

  // The slot handle of the text's lines (the caller owns it and the lines) and their count; null when
  // memory runs out.
  char** Read(const kelp::VString& text, int32_t& count);

 private:
  void ReadPhysicalLine(kelp::VString line, bool last);
  // Emits the last line tokenizer built; false when the method is full or memory ran out.
  bool Emit(CParser& tokenizer);
  // Marks the first SQL code token of line with the statement mark and follows the SQL block.
  void MarkSQLStatement(calcrec** line);

  CParser fNormal;
  CSQLParser fSQL;
  VStrataTableProxy* fTable;
  char** fSlots = nullptr;
  int32_t fCount = 0;
  int32_t fCapacity = 0;  // lines the slots have room for
  bool fFailed = false;
  std::vector<int16_t> fBreaks;  // indexes of the tokens followed by a line break
  bool fSQLMode = false;
  bool fContinuing = false;
  bool fCommentContinuing = false;
  kelp::VString fStatement;  // the text of the statement read so far
  kelp::VString fSQLText;    // the SQL of the block since its beginning
  uint8_t fSQLMark = 0;      // the mark of the next SQL code line: 1 = a new statement
};

char** VMethodTextReader::Read(const kelp::VString& text, int32_t& count) {
  count = 0;
  // The slots grow with the method (doubling), so a short method does not pay for the longest one.
  fCapacity = 16;
  fSlots = nouvhandle(int64_t(fCapacity) * kSlotSize, 0);
  if (!fSlots) return nullptr;
  kelp::VIndex start = 0;
  for (;;) {
    kelp::VIndex end = text.FindUniChar(u'\r', start);
    bool last = end < 0;
    ReadPhysicalLine(text.SubString(start, (last ? text.GetLength() : end) - start), last);
    if (last || fFailed || fCount >= kMaxMethodLines) break;
    start = end + 1;
  }
  if (fFailed) return nullptr;
  sethsize(fSlots, int64_t(fCount) * kSlotSize);
  count = fCount;
  fCount = 0;
  return std::exchange(fSlots, nullptr);
}

void VMethodTextReader::ReadPhysicalLine(kelp::VString line, bool last) {
  if (fSQLMode && !fContinuing) line.Remove(0, LeadingBlanks(line));
  if (!line.IsEmpty() && line[line.GetLength() - 1] == u'\\') {
    line.Truncate(line.GetLength() - 1);
    kelp::VIndex blanks = LeadingBlanks(line);
    if (line.GetLength() - blanks >= 3 && line[blanks] == u'/' && line[blanks + 1] == u'/') fCommentContinuing = true;
    if (fCommentContinuing) line.AppendUniChar(kCommentPieceEnd);
    if (fContinuing) fStatement.AppendString(line);
    else fStatement = line;
    fContinuing = true;
  } else {
    if (fContinuing) fStatement.AppendString(line);
    else fStatement = line;
    fContinuing = false;
    fCommentContinuing = false;
  }

  CParser& tokenizer = fSQLMode ? static_cast<CParser&>(fSQL) : fNormal;
  tokenizer.Parse(fTable, fStatement, 0, nullptr);
  if (!fSQLMode && tokenizer.FirstOperKind() == kToken_BeginSQL) fSQLMode = true;
  else if (fSQLMode && tokenizer.FirstOperKind() == kToken_EndSQL) fSQLMode = false;

  if (fContinuing && !last) {
    int32_t tokens = tokenizer.GetTokenArray()->GetCount();
    if (tokens > 0) {
      fBreaks.push_back(int16_t(tokens - 1 > 32767 ? 32767 : tokens - 1));
    } else {
      // A continuation line that adds no token to a statement that has none yet.
      tokenizer.Parse(fTable, kelp::VString(), 0, nullptr);
      Emit(tokenizer);
    }
    return;
  }
  int32_t repeated = 0;
  if (!fBreaks.empty()) repeated = tokenizer.SetLineBreaks(fBreaks);
  bool emitted = Emit(tokenizer);
  fBreaks.clear();
  // A break repeated at the same token came from a continuation line without tokens: it keeps its
  // place as an empty line after the statement.
  if (emitted && repeated > 0) {
    tokenizer.Parse(fTable, kelp::VString(), 0, nullptr);
    for (int32_t i = 0; i < repeated && Emit(tokenizer); ++i) {
    }
  }
}

bool VMethodTextReader::Emit(CParser& tokenizer) {
  if (fFailed || fCount >= kMaxMethodLines) return false;
  if (fCount == fCapacity) {
    int32_t capacity = std::min(fCapacity * 2, kMaxMethodLines);
    if (sethsize(fSlots, int64_t(capacity) * kSlotSize) != 0) {
      fFailed = true;
      return false;
    }
    fCapacity = capacity;
  }
  calcrec** line = tokenizer.GetBuilder().Create();
  if (!line) {
    fFailed = true;
    return false;
  }
  std::memcpy(*fSlots + int64_t(fCount) * kSlotSize, &line, sizeof line);
  ++fCount;
  MarkSQLStatement(line);
  return true;
}

void VMethodTextReader::MarkSQLStatement(calcrec** line) {
  if (GetTokenLineLength(line) < 2) return;
  uint8_t* first = GetTokenBytes(line);
  switch (first[0]) {
    case kToken_SQLCode: {
      first[1] = fSQLMark;
      fSQLText.AppendString(fStatement);
      CSQLServer* server = GetSQLServerComponent();
      fSQLMark = server && server->IsCompleteStatement(fSQLText) ? 1 : 0;
      break;
    }
    case kToken_EndSQL:
      fSQLText.Clear();
      break;
    case kToken_BeginSQL:
      fSQLText.Clear();
      fSQLMark = 1;
      break;
    default:
      break;
  }
}

}  // namespace

void VQ7Tokens::tabcalchandleToText(char** lines, int32_t count, VStrataTableProxy* table, int16_t version,
                                    kelp::VString& out) {
  if (!lines) return;
  int64_t n = count < 0 ? -int64_t(count) : count;
  if (n > gethsize(lines) / 8) n = gethsize(lines) / 8;
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out.AppendUniChar(u'\r');
    CTokens2Text converter(SlotLine(lines, int32_t(i)), table, false, false, version > kLastVersionWithoutLineBreaks);
    kelp::VString text;
    converter.GetText(text);
    out.AppendString(text);
  }
}

char** VQ7Tokens::textToTabcalchandle(VQ7Database* database, VLegacyLanguage* language, bool webOnly,
                                      VStrataTableProxy* table, const kelp::VString& text, int32_t& count) {
  VMethodTextReader reader(database, language, webOnly, table);
  return reader.Read(text, count);
}

VQ7Tokens* VQ7Tokens::CreateTokens(VQ7Database* database, VLegacyLanguage* language, bool webOnly,
                                   VStrataTableProxy* table, const kelp::VString& text) {
  int32_t count = 0;
  char** lines = textToTabcalchandle(database, language, webOnly, table, text, count);
  if (!lines) return nullptr;
  auto* tokens = new (std::nothrow) VQ7Tokens(lines, count, kCalcVersion);
  if (!tokens) effcalc(&lines, &count);
  return tokens;
}

VQ7Tokens* VQ7Tokens::CreateTokens(VStrataTableProxy* table, const kelp::VString& text) {
  return CreateTokens(VQ7Database::GetApplicationDatabase(), &VLegacyLanguage::sInstance, false, table, text);
}
