// The text services of the calling process, and the byte mode's texts.
#include "commands/text/text_command_support.h"

#include <algorithm>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstring.h"

namespace text_commands {

// When the link has no context, or its context has no collator, the collator of the current task
// is answered instead, so callers get one result for both cases.
kelp::VCollator* Collator(const runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  kelp::VCollator* collator = context ? context->GetCollator() : nullptr;
  return collator ? collator : kelp::VCollator::GetCurrent();
}

kelp::VIntlMgr* IntlMgr(const runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  kelp::VIntlMgr* intl = context ? context->GetIntlMgr() : nullptr;
  return intl ? intl : kelp::VIntlMgr::GetCurrent();
}

// A link without a context or a root counts as Unicode mode, so byte mode holds only when a root
// is found and reports that its language does not run in Unicode.
bool IsByteMode(const runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context && context->GetRoot() && !context->GetRoot()->WithUnicodeLanguage();
}

// Copies exactly gethsize bytes from the handle, so zero bytes inside the text are kept. The
// handle is released after the copy, and the string answered owns its own bytes. A null handle
// gives an empty string.
std::string BytesParam(runtimeq7Link* link, int32_t n) {
  char** handle = GetTextParam(link, n);
  std::string bytes;
  if (handle) bytes.assign(*handle, size_t(gethsize(handle)));
  effhandle(handle);
  return bytes;
}

void ReturnBytes(runtimeq7Link* link, std::string_view bytes) {
  char** handle = nouvhandle(int64_t(bytes.size()));
  // When the handle cannot be made, error 110/-108 is raised and nothing is returned.
  if (!handle) {
    procerr(link->fBlock, 110, -108);
    return;
  }
  std::copy(bytes.begin(), bytes.end(), *handle);
  returnMacTextHandle(link, handle, true);
}

void ReturnText(runtimeq7Link* link, const kelp::VString& text) {
  if (!IsByteMode(link)) {
    returnString(link, text);
    return;
  }
  char** handle = nullptr;
  if (VStringToQ7TextHandle(text, &handle) != kTextHandleErr_None) {
    procerr(link->fBlock, 110, -108);
    return;
  }
  // A successful conversion can still leave no handle. An empty one is made then, so byte mode
  // always answers a text handle.
  if (!handle) handle = nouvhandle(0);
  returnMacTextHandle(link, handle, true);
}

// Start is clamped to 1 before count is cut to what remains from it. Length 6, start 5, count 10
// gives count min(10, 2) = 2, so {4, 2}, "ef". Start 7 leaves count min(10, 0) = 0, so the range
// is empty.
Range SubstringRange(int64_t length, int64_t start, int64_t count) {
  start = std::max<int64_t>(start, 1);
  count = std::min(count, length - start + 1);
  if (start > length || count <= 0) return {};
  return {start - 1, count};
}

// Length 6, position 5, count 10 gives {4, min(10, 2)} = {4, 2}. Count -1 becomes 0, so nothing is
// removed and the text stays whole.
Range DeletedRange(int64_t length, int64_t position, int64_t count) {
  position = std::max<int64_t>(position, 1);
  count = std::max<int64_t>(count, 0);
  if (position > length) return {};
  return {position - 1, std::min(count, length - position + 1)};
}

// The range never passes the end of the text. Length 6, position 5, newLength 3 gives {4, min(3,
// 2)} = {4, 2}, so "abcdef" with "XYZ" overwritten at 5 becomes "abcdXY".
Range OverwrittenRange(int64_t length, int64_t position, int64_t newLength) {
  if (position < 1 || position > length || newLength <= 0) return {};
  return {position - 1, std::min(newLength, length - position + 1)};
}

// Answers a 0-based index. Length 3, position 99 gives 3 (the end), position 0 gives 0, and
// position 2 gives 1.
int64_t InsertionIndex(int64_t length, int64_t position) {
  return position > length ? length : std::max<int64_t>(position, 1) - 1;
}

}  // namespace text_commands
