// VRegexMatcher: a compiled regular expression and the groups of its last match, on ICU's regular
// expressions.
#pragma once

#include <memory>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// One compiled pattern (ICU syntax) and the state of its last search. Positions and lengths are in
// UTF-16 code units and count from 1, as the language counts them. A matcher keeps search state, so
// one task uses it at a time.
class VRegexMatcher final : public IRefCountable {
 public:
  // Compiles pattern. Returns a new matcher (one reference held by the caller), or null when the
  // pattern does not compile.
  static VRegexMatcher* Create(const VString& pattern);

  const VString& GetPattern() const { return fPattern; }
  bool IsSamePattern(const VString& pattern) const { return fPattern == pattern; }

  // Searches text from position start (1-based; below 1 counts as 1). With continueSearch the match
  // may begin anywhere from start on; without it, it must begin at start. Answers whether a match
  // was found; the groups below describe it until the next search.
  bool Find(const VString& text, VIndex start, bool continueSearch);
  // Bounds each search to about steps steps of the match engine (on the order of milliseconds each);
  // a search that runs out answers not found. 0, the default, sets no bound.
  void SetTimeLimit(int32_t steps);

  // The number of capture groups of the pattern (group 0, the whole match, not counted).
  VIndex GetGroupCount() const;
  // The start (1-based) and length of group i (0 the whole match) of the last match; 0 and 0 for a
  // group that took no part in it, or when the last search failed.
  VIndex GetGroupStart(VIndex group) const;
  VIndex GetGroupLength(VIndex group) const;

 private:
  struct Impl;
  VRegexMatcher(const VString& pattern, std::unique_ptr<Impl> impl);
  ~VRegexMatcher() override;

  VString fPattern;             // the pattern as given
  std::unique_ptr<Impl> fImpl;  // the ICU matcher and the text it searches; never null
};

}  // namespace kelp
