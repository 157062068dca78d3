// What the text commands share: the context's text services, and the byte mode of databases whose
// language does not run in Unicode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct runtimeq7Link;
class VDBLanguageContext;
namespace kelp {
class VCollator;
class VIntlMgr;
class VString;
}  // namespace kelp

namespace text_commands {

// The collator and international settings of the call's process, or the task's when it has none.
kelp::VCollator* Collator(const runtimeq7Link* link);
kelp::VIntlMgr* IntlMgr(const runtimeq7Link* link);

// Byte mode: in a database whose language does not run in Unicode, the commands take their texts as
// bytes in the application's script, count positions in bytes, and answer text handles.
bool IsByteMode(const runtimeq7Link* link);
// The bytes of text parameter n in the application's script (empty for an empty text; a parameter
// that is no text raises the kind error and gives no bytes).
std::string BytesParam(runtimeq7Link* link, int32_t n);
// The result becomes a text handle holding bytes.
void ReturnBytes(runtimeq7Link* link, std::string_view bytes);
// The result becomes text: a Unicode text, or in byte mode a text handle of its script bytes.
void ReturnText(runtimeq7Link* link, const kelp::VString& text);

// Ranges of positions (from 1) and counts, clamped the same way on characters and on bytes.
struct Range {
  int64_t from = 0;   // 0-based
  int64_t count = 0;  // 0: nothing
};
// A substring of a text of length from start (0 or below: 1), count characters (below 0: none).
Range SubstringRange(int64_t length, int64_t start, int64_t count);
// The characters removed: from position (0 or below: 1; beyond the end: none), count (below 0: 0).
Range DeletedRange(int64_t length, int64_t position, int64_t count);
// The characters overwritten by a text of newLength from position (below 1 or beyond the end: none).
Range OverwrittenRange(int64_t length, int64_t position, int64_t newLength);
// Where an inserted text goes: the end when position is beyond it, else position (0 or below: 1).
int64_t InsertionIndex(int64_t length, int64_t position);

}  // namespace text_commands
