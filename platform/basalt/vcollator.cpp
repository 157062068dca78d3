// VCollator over ICU collation: ordinary comparison through ICU, and the '@' wildcard comparison
// written here on ICU's collation elements (ICU has no wildcard matching of its own).
#include "platform/basalt/vcollator.h"

#include "platform/basalt/vtask.h"

#include <unicode/ucol.h>
#include <unicode/ucoleitr.h>
#include <unicode/usearch.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vword_breaker.h"

namespace kelp {

namespace {

struct CollatorDeleter {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorDeleter>;

struct ElementsDeleter {
  void operator()(UCollationElements* e) const { ucol_closeElements(e); }
};

// ICU marks the second half of a collation element that did not fit 32 bits with these bits.
constexpr uint32_t kContinuationMarker = 0xC0;

// A text as collation elements, masked to the strength, ignorables dropped. fStarts[i] says whether
// element i begins a character: it has a primary weight and is neither the second half of a long
// element nor a later element of one character's expansion. Accents and those later elements belong
// to the character before them, so a match may begin or end only where a character begins.
struct ElementText {
  std::vector<uint32_t> fElements;
  std::vector<bool> fStarts;
  uint32_t fMask = 0;  // the strength's mask the elements were read with

  size_t Size() const { return fElements.size(); }
  bool IsBoundary(size_t pos) const { return pos == 0 || pos >= fElements.size() || fStarts[pos]; }
};

// Reads the collation elements of the iterator's text into out; false when ICU fails (memory).
bool ReadElements(UCollationElements* it, ElementText& out) {
  out.fElements.clear();
  out.fStarts.clear();
  UErrorCode status = U_ZERO_ERROR;
  int32_t previousOffset = -1;
  for (;;) {
    int32_t ce = ucol_next(it, &status);
    if (U_FAILURE(status)) return false;
    if (ce == UCOL_NULLORDER) break;
    // The elements of one character's expansion ("ß" gives those of "ss") leave the iterator at the
    // same place in the text: only the first of them begins a character.
    int32_t offset = ucol_getOffset(it);
    bool sameCharacter = offset == previousOffset;
    previousOffset = offset;
    uint32_t element = uint32_t(ce);
    uint32_t masked = element & out.fMask;
    if (masked == 0) continue;  // ignorable at this strength
    bool continuation = (element & kContinuationMarker) == kContinuationMarker;
    out.fElements.push_back(masked);
    out.fStarts.push_back(!continuation && !sameCharacter && (masked & 0xFFFF0000u) != 0);
  }
  return true;
}

// The collation elements of text; false when ICU fails (memory).
bool GetElements(const UCollator* collator, const UniChar* text, VIndex size, uint32_t mask,
                 ElementText& out) {
  out.fElements.clear();
  out.fStarts.clear();
  out.fMask = mask;
  if (size <= 0) return true;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCollationElements, ElementsDeleter> it(
      ucol_openElements(collator, reinterpret_cast<const UChar*>(text), size, &status));
  if (U_FAILURE(status)) return false;
  return ReadElements(it.get(), out);
}

// True when the segment's elements sit in the text at pos, beginning and ending on character
// boundaries.
bool SegmentAt(const ElementText& text, const ElementText& segment, size_t pos) {
  size_t n = segment.Size();
  if (pos + n > text.Size()) return false;
  if (!text.IsBoundary(pos) || !text.IsBoundary(pos + n)) return false;
  for (size_t i = 0; i < n; ++i)
    if (text.fElements[pos + i] != segment.fElements[i]) return false;
  return true;
}

// The segments of a pattern between its wildcards, as collation elements; false when ICU fails.
bool GetSegments(const UCollator* collator, uint32_t mask, const UniChar* pattern, VIndex patternSize,
                 std::vector<ElementText>& segments) {
  segments.clear();
  VIndex start = 0;
  for (VIndex i = 0; i <= patternSize; ++i) {
    if (i < patternSize && pattern[i] != VCollator::kWildChar) continue;
    segments.emplace_back();
    if (!GetElements(collator, pattern + start, i - start, mask, segments.back())) return false;
    start = i + 1;
  }
  return true;
}

// Whether the elements of a text match the segments of a pattern that holds at least one wildcard. The
// wildcard only stands for runs of characters, so placing each middle segment at its leftmost
// occurrence never loses a match.
bool SegmentsMatch(const ElementText& elements, const std::vector<ElementText>& segments) {
  size_t pos = 0;
  const ElementText& first = segments.front();
  if (first.Size() > 0) {
    if (!SegmentAt(elements, first, 0)) return false;
    pos = first.Size();
  }
  for (size_t s = 1; s + 1 < segments.size(); ++s) {
    const ElementText& segment = segments[s];
    if (segment.Size() == 0) continue;
    size_t p = pos;
    while (p + segment.Size() <= elements.Size() && !SegmentAt(elements, segment, p)) ++p;
    if (p + segment.Size() > elements.Size()) return false;
    pos = p + segment.Size();
  }
  const ElementText& last = segments.back();
  if (last.Size() == 0) return true;
  if (last.Size() > elements.Size() - pos) return false;
  return SegmentAt(elements, last, elements.Size() - last.Size());
}

// Whether text matches pattern, whose wildcards split it into segments. Answers -1 when ICU fails.
int MatchPattern(const UCollator* collator, uint32_t mask, const UniChar* text, VIndex textSize,
                 const UniChar* pattern, VIndex patternSize) {
  ElementText elements;
  if (!GetElements(collator, text, textSize, mask, elements)) return -1;
  std::vector<ElementText> segments;
  if (!GetSegments(collator, mask, pattern, patternSize, segments)) return -1;
  return SegmentsMatch(elements, segments) ? 1 : 0;
}

bool HasWildChar(const UniChar* text, VIndex size) {
  for (VIndex i = 0; i < size; ++i)
    if (text[i] == VCollator::kWildChar) return true;
  return false;
}

// A name as a prepared pattern compares it: its collation elements and its sort key.
struct PreparedText {
  ElementText fElements;
  std::string fSortKey;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>()(text); }
};

// Equality of the remembered names by their bytes: the character-by-character comparison of the
// standard library was most of a lookup (every lookup that finds its name compares it whole).
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
  }
};

// The names prepared patterns were compared with, per strength. The texts a pattern is compared with
// are names (the language's commands and keywords, a structure's tables, fields and methods) that every
// lookup goes over again: reading their elements through ICU each time (an iterator set on the text, an
// allocation inside ICU) was most of a lookup's work. Names longer than kLongestKept are read each
// time; past kMostKept names the cache starts again.
class PreparedTexts {
 public:
  static constexpr VIndex kLongestKept = 255;
  static constexpr size_t kMostKept = 16384;

  // The prepared text of text, read on first use; null when ICU fails. The lock must be held while
  // the answer is used.
  const PreparedText* Find(const VCollator& collator, const UCollator* ucollator, uint32_t mask,
                           bool withDiacritics, const UniChar* text, VIndex size) {
    std::u16string_view key(text, size_t(size));
    auto found = fTexts.find(key);
    if (found != fTexts.end()) return &found->second;
    PreparedText prepared;
    if (!GetElements(ucollator, text, size, mask, prepared.fElements)) return nullptr;
    collator.GetSortKey(text, size, withDiacritics, prepared.fSortKey);
    if (prepared.fSortKey.empty()) return nullptr;  // ICU failed
    if (fTexts.size() >= kMostKept) fTexts.clear();
    return &fTexts.emplace(std::u16string(key), std::move(prepared)).first->second;
  }

  std::mutex fMutex;

 private:
  std::unordered_map<std::u16string, PreparedText, TextHash, TextEqual> fTexts;
};

// The collation locale of the process environment, as POSIX looks it up; "" for C and POSIX.
std::string EnvironmentCollationLocale() {
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// The task's collator, retained by the task's data.
VTaskDataKey CollatorKey() {
  static const VTaskDataKey key =
      VTask::CreateDataKey([](void* collator) { static_cast<VCollator*>(collator)->Release(); });
  return key;
}

}  // namespace

struct VCollator::Impl {
  CollatorPtr fWithoutDiacritics;  // primary strength: base letters only
  CollatorPtr fWithDiacritics;     // secondary strength: accents count, case does not

  const UCollator* For(bool withDiacritics) const {
    return withDiacritics ? fWithDiacritics.get() : fWithoutDiacritics.get();
  }
  static uint32_t MaskFor(bool withDiacritics) { return withDiacritics ? 0xFFFFFF00u : 0xFFFF0000u; }

  PreparedTexts fPreparedWithout, fPreparedWith;  // the names prepared patterns compared, per strength
  PreparedTexts& Prepared(bool withDiacritics) { return withDiacritics ? fPreparedWith : fPreparedWithout; }
};

VCollator::VCollator(std::string localeName, std::unique_ptr<Impl> impl)
    : fLocaleName(std::move(localeName)), fImpl(std::move(impl)) {}

VCollator::~VCollator() = default;

VCollator* VCollator::Create(std::string_view localeName) {
  // POSIX names carry an encoding and a modifier ("de_DE.UTF-8@euro") that ICU does not want.
  std::string name(localeName.substr(0, localeName.find_first_of(".@")));
  if (name == "C" || name == "POSIX") name.clear();

  auto open = [](const std::string& locale, UColAttributeValue strength) -> CollatorPtr {
    UErrorCode status = U_ZERO_ERROR;
    CollatorPtr c(ucol_open(locale.c_str(), &status));
    if (U_FAILURE(status)) return nullptr;
    ucol_setStrength(c.get(), strength);
    return c;
  };
  auto impl = std::unique_ptr<Impl>(new (std::nothrow) Impl);
  if (!impl) {
    _ThrowError(VE_MEMORY_FULL);
    return nullptr;
  }
  impl->fWithoutDiacritics = open(name, UCOL_PRIMARY);
  impl->fWithDiacritics = open(name, UCOL_SECONDARY);
  if (!impl->fWithoutDiacritics || !impl->fWithDiacritics) {
    name.clear();
    impl->fWithoutDiacritics = open(name, UCOL_PRIMARY);
    impl->fWithDiacritics = open(name, UCOL_SECONDARY);
  }
  if (!impl->fWithoutDiacritics || !impl->fWithDiacritics) {
    _ThrowError(VE_UNIMPLEMENTED);
    return nullptr;
  }
  return new (std::nothrow) VCollator(std::move(name), std::move(impl));
}

VCollator* VCollator::GetCurrent() {
  VTask* task = VTask::GetCurrent();
  auto* collator = static_cast<VCollator*>(task->GetData(CollatorKey()));
  if (!collator) {
    collator = Create(EnvironmentCollationLocale());  // the task's reference
    task->SetData(CollatorKey(), collator);
  }
  return collator;
}

void VCollator::SetCurrent(VCollator* collator) {
  VTask* task = VTask::GetCurrent();
  if (collator) collator->Retain();
  auto* previous = static_cast<VCollator*>(task->GetData(CollatorKey()));
  task->SetData(CollatorKey(), collator);
  if (previous) previous->Release();
}

sLONG VCollator::CompareString(const UniChar* text1, VIndex size1, const UniChar* text2, VIndex size2,
                               bool withDiacritics) const {
  switch (ucol_strcoll(fImpl->For(withDiacritics), reinterpret_cast<const UChar*>(text1), size1,
                       reinterpret_cast<const UChar*>(text2), size2)) {
    case UCOL_LESS: return -1;
    case UCOL_GREATER: return 1;
    default: return 0;
  }
}

void VCollator::GetSortKey(const UniChar* text, VIndex size, bool withDiacritics, std::string& out) const {
  const UCollator* collator = fImpl->For(withDiacritics);
  out.resize(std::max<size_t>(out.capacity(), 64));
  for (;;) {
    int32_t needed = ucol_getSortKey(collator, reinterpret_cast<const UChar*>(text), size,
                                     reinterpret_cast<uint8_t*>(out.data()), int32_t(out.size()));
    if (needed <= 0) {
      out.clear();
      return;
    }
    if (size_t(needed) <= out.size()) {
      out.resize(size_t(needed) - 1);  // without ICU's final zero byte
      return;
    }
    out.resize(size_t(needed));
  }
}

sLONG VCollator::CompareString_Like(const UniChar* text1, VIndex size1, const UniChar* text2,
                                    VIndex size2, bool withDiacritics) const {
  int matched = -1;
  const UCollator* collator = fImpl->For(withDiacritics);
  uint32_t mask = Impl::MaskFor(withDiacritics);
  if (HasWildChar(text2, size2))
    matched = MatchPattern(collator, mask, text1, size1, text2, size2);
  else if (HasWildChar(text1, size1))
    matched = MatchPattern(collator, mask, text2, size2, text1, size1);
  if (matched == 1) return 0;
  return CompareString(text1, size1, text2, size2, withDiacritics);
}

// The first primary weight of a text's elements (its first base letter); 0 when it has none.
uint32_t FirstPrimary(const std::vector<uint32_t>& elements) {
  for (uint32_t element : elements)
    if (element & 0xFFFF0000u) return element & 0xFFFF0000u;
  return 0;
}

struct VCollator::NameIndex::Data {
  const VCollator* fCollator;  // retained
  bool fWithDiacritics;
  std::vector<VString> fNames;
  std::vector<PreparedText> fPrepared;
  std::vector<bool> fReady;  // prepared, and free of wildcards (so that the prepared answer holds)
  std::unordered_map<uint32_t, std::vector<size_t>> fByFirst;  // positions by first primary weight
  std::vector<size_t> fUnfiled;  // the others: candidates of every pattern
};

VCollator::NameIndex::NameIndex(const VCollator& collator, const std::vector<VString>& names, bool withDiacritics)
    : fData(new Data{&collator, withDiacritics, names, {}, {}, {}, {}}) {
  collator.Retain();
  const UCollator* ucollator = collator.fImpl->For(withDiacritics);
  const uint32_t mask = Impl::MaskFor(withDiacritics);
  fData->fPrepared.resize(names.size());
  fData->fReady.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const VString& name = names[i];
    PreparedText& prepared = fData->fPrepared[i];
    bool ready = !HasWildChar(name.GetCPointer(), name.GetLength()) &&
                 GetElements(ucollator, name.GetCPointer(), name.GetLength(), mask, prepared.fElements);
    if (ready) {
      collator.GetSortKey(name.GetCPointer(), name.GetLength(), withDiacritics, prepared.fSortKey);
      ready = !prepared.fSortKey.empty();
    }
    fData->fReady[i] = ready;
    uint32_t first = ready ? FirstPrimary(prepared.fElements.fElements) : 0;
    if (first != 0)
      fData->fByFirst[first].push_back(i);
    else
      fData->fUnfiled.push_back(i);
  }
}

VCollator::NameIndex::~NameIndex() { fData->fCollator->Release(); }

const VCollator& VCollator::NameIndex::GetCollator() const { return *fData->fCollator; }

size_t VCollator::NameIndex::GetCount() const { return fData->fNames.size(); }

struct VCollator::LikePattern::State {
  VString fPattern;
  bool fHasWildChar = false;
  bool fFirstPrimaryRead = false;
  uint32_t fFirstPrimary = 0;  // what every text the pattern matches begins with; 0: unknown
  std::string fSortKey;                // the pattern's; empty when ICU failed (the long way then)
  std::vector<ElementText> fSegments;  // empty when the pattern holds no wildcard
  ElementText fText;                   // the elements of the text being matched, reused
  std::unique_ptr<UCollationElements, ElementsDeleter> fIterator;  // reused through ucol_setText
};

VCollator::LikePattern::LikePattern(const VCollator& collator, const VString& pattern, bool withDiacritics)
    : fCollator(&collator), fWithDiacritics(withDiacritics), fState(new State) {
  fState->fPattern = pattern;
  const UCollator* ucollator = collator.fImpl->For(withDiacritics);
  uint32_t mask = Impl::MaskFor(withDiacritics);
  fState->fText.fMask = mask;
  collator.GetSortKey(pattern.GetCPointer(), pattern.GetLength(), withDiacritics, fState->fSortKey);
  fState->fHasWildChar = HasWildChar(pattern.GetCPointer(), pattern.GetLength());
  if (!fState->fHasWildChar) return;
  UErrorCode status = U_ZERO_ERROR;
  static const UChar kNothing = 0;
  fState->fIterator.reset(ucol_openElements(ucollator, &kNothing, 0, &status));
  if (U_FAILURE(status) ||
      !GetSegments(ucollator, mask, pattern.GetCPointer(), pattern.GetLength(), fState->fSegments)) {
    fState->fSegments.clear();  // every match then goes the long way
  }
}

uint32_t VCollator::LikePattern::GetFirstPrimary() const {
  State& state = *fState;
  if (state.fFirstPrimaryRead) return state.fFirstPrimary;
  state.fFirstPrimaryRead = true;
  if (state.fSortKey.empty()) return 0;
  if (state.fHasWildChar) {
    // A text the pattern matches begins with the elements of its first segment; one equal to the
    // pattern itself has the pattern's primary weights, which begin with that segment's too.
    if (!state.fSegments.empty()) state.fFirstPrimary = FirstPrimary(state.fSegments.front().fElements);
  } else {
    // A text equal to the pattern has its sort key, so the same primary weights.
    ElementText elements;
    if (GetElements(fCollator->fImpl->For(fWithDiacritics), state.fPattern.GetCPointer(), state.fPattern.GetLength(),
                    Impl::MaskFor(fWithDiacritics), elements))
      state.fFirstPrimary = FirstPrimary(elements.fElements);
  }
  return state.fFirstPrimary;
}

void VCollator::LikePattern::Candidates(const NameIndex& index, std::vector<size_t>& out) const {
  out.clear();
  const NameIndex::Data& data = *index.fData;
  const bool same = data.fCollator == fCollator && data.fWithDiacritics == fWithDiacritics;
  const uint32_t first = same ? GetFirstPrimary() : 0;
  if (first == 0) {
    out.resize(data.fNames.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = i;
    return;
  }
  auto filed = data.fByFirst.find(first);
  if (filed == data.fByFirst.end()) {
    out = data.fUnfiled;
    return;
  }
  out.resize(filed->second.size() + data.fUnfiled.size());
  std::merge(filed->second.begin(), filed->second.end(), data.fUnfiled.begin(), data.fUnfiled.end(), out.begin());
}

bool VCollator::LikePattern::MatchesAt(const NameIndex& index, size_t position) const {
  const NameIndex::Data& data = *index.fData;
  const State& state = *fState;
  const bool prepared = state.fHasWildChar ? !state.fSegments.empty() : true;
  if (data.fCollator == fCollator && data.fWithDiacritics == fWithDiacritics && data.fReady[position] && prepared &&
      !state.fSortKey.empty()) {
    const PreparedText& name = data.fPrepared[position];
    if (state.fHasWildChar && SegmentsMatch(name.fElements, state.fSegments)) return true;
    return name.fSortKey == state.fSortKey;
  }
  return Matches(data.fNames[position]);
}

VCollator::LikePattern::~LikePattern() = default;

bool VCollator::LikePattern::Matches(const UniChar* text, VIndex size) const {
  State& state = *fState;
  // A name already prepared: its elements and sort key answer as the long way below would (equal sort
  // keys are what an equal ordinary comparison is).
  const bool patternPrepared = state.fHasWildChar ? !state.fSegments.empty() : !HasWildChar(text, size);
  if (patternPrepared && !state.fSortKey.empty() && size >= 0 && size <= PreparedTexts::kLongestKept) {
    PreparedTexts& prepared = fCollator->fImpl->Prepared(fWithDiacritics);
    std::lock_guard lock(prepared.fMutex);
    if (const PreparedText* name = prepared.Find(*fCollator, fCollator->fImpl->For(fWithDiacritics),
                                                 state.fText.fMask, fWithDiacritics, text, size)) {
      if (state.fHasWildChar && SegmentsMatch(name->fElements, state.fSegments)) return true;
      return name->fSortKey == state.fSortKey;
    }
  }
  if (state.fSegments.empty())
    return fCollator->EqualString_Like(text, size, state.fPattern.GetCPointer(), state.fPattern.GetLength(),
                                      fWithDiacritics);
  bool read = true;
  if (size <= 0) {
    state.fText.fElements.clear();
    state.fText.fStarts.clear();
  } else {
    UErrorCode status = U_ZERO_ERROR;
    ucol_setText(state.fIterator.get(), reinterpret_cast<const UChar*>(text), size, &status);
    read = U_SUCCESS(status) && ReadElements(state.fIterator.get(), state.fText);
  }
  if (read && SegmentsMatch(state.fText, state.fSegments)) return true;
  // No match (or ICU failed): the ordinary comparison decides, as for EqualString_Like.
  return fCollator->EqualString(text, size, state.fPattern.GetCPointer(), state.fPattern.GetLength(),
                                fWithDiacritics);
}

bool VCollator::LikePattern::Matches(const VString& text) const {
  return Matches(text.GetCPointer(), text.GetLength());
}

sLONG VCollator::CompareString(const VString& text1, const VString& text2, bool withDiacritics) const {
  return CompareString(text1.GetCPointer(), text1.GetLength(), text2.GetCPointer(), text2.GetLength(),
                       withDiacritics);
}

sLONG VCollator::CompareString_Like(const VString& text1, const VString& text2, bool withDiacritics) const {
  return CompareString_Like(text1.GetCPointer(), text1.GetLength(), text2.GetCPointer(),
                            text2.GetLength(), withDiacritics);
}

bool VCollator::FindWord(const VString& text, const VString& word, bool withDiacritics) const {
  if (word.IsEmpty() || text.IsEmpty()) return false;
  // Every run from the start of a word to the end of the same or a later word.
  std::vector<std::pair<VIndex, VIndex>> words;
  SplitWords(text.View(), fLocaleName, words);
  const UniChar* chars = text.GetCPointer();
  // Without a wildcard a matching run is never much longer than the word (expansions and ignorable
  // characters aside), which keeps the search linear in long texts.
  const bool wild = word.View().find(kWildChar) != std::u16string_view::npos;
  const VIndex longest = wild ? text.GetLength() : 4 * word.GetLength() + 16;
  for (size_t i = 0; i < words.size(); ++i) {
    const VIndex start = words[i].first;
    for (size_t j = i; j < words.size() && words[j].second - start <= longest; ++j) {
      if (EqualString_Like(chars + start, words[j].second - start, word.GetCPointer(), word.GetLength(),
                           withDiacritics))
        return true;
    }
  }
  return false;
}

// Collated search goes through ICU's string search, which matches on collation elements with
// canonical equivalence and answers match lengths in code units of the text.
VIndex VCollator::Find(const VString& text, VIndex from, const VString& pattern, bool withDiacritics,
                       VIndex& outLength) const {
  outLength = 0;
  if (from < 0) from = 0;
  if (pattern.IsEmpty() || from >= text.GetLength()) return -1;
  UErrorCode status = U_ZERO_ERROR;
  UStringSearch* search = usearch_openFromCollator(
      reinterpret_cast<const UChar*>(pattern.GetCPointer()), pattern.GetLength(),
      reinterpret_cast<const UChar*>(text.GetCPointer()), text.GetLength(), fImpl->For(withDiacritics),
      nullptr, &status);
  if (U_FAILURE(status)) return -1;
  usearch_setAttribute(search, USEARCH_ELEMENT_COMPARISON, USEARCH_STANDARD_ELEMENT_COMPARISON, &status);
  int32_t pos = usearch_following(search, from, &status);
  VIndex found = -1;
  if (U_SUCCESS(status) && pos != USEARCH_DONE) {
    found = pos;
    outLength = usearch_getMatchedLength(search);
  }
  usearch_close(search);
  return found;
}

VIndex VCollator::Exchange(VString& text, const VString& pattern, const VString& replacement, VIndex count,
                           bool withDiacritics) const {
  VIndex replaced = 0, from = 0, length = 0;
  VString result;
  VIndex copied = 0;
  while (replaced < count) {
    VIndex pos = Find(text, from, pattern, withDiacritics, length);
    if (pos < 0 || length <= 0) break;
    result.AppendUniChars(text.GetCPointer() + copied, pos - copied);
    result.AppendString(replacement);
    copied = from = pos + length;
    ++replaced;
  }
  if (replaced == 0) return 0;
  result.AppendUniChars(text.GetCPointer() + copied, text.GetLength() - copied);
  text = std::move(result);
  return replaced;
}

}  // namespace kelp
