// VCollator: the language-dependent text comparison of the program, ordinary and with the '@'
// wildcard, and the collator of the calling task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {

class VString;

// Compares texts by the ordering rules of one locale. Letter case is never significant; accents are
// significant only when the comparison's withDiacritics argument is true. Comparisons answer −1
// (first before second), 0 (equal) or 1 (first after second).
//
// The pattern comparisons (the _Like operations) give the wildcard character '@' its meaning of "any
// run of characters, including none", anywhere in the pattern. The second operand is the pattern when
// it holds a wildcard; otherwise the first one is when it holds one; otherwise the comparison is the
// ordinary one. Matching works on collation elements, so that without diacritics "straße" matches
// "strasse" and "stra@e", and "élan" matches "el@"; a wildcard never matches part of a character (an
// accent without its letter, one "s" of "ß"). When the pattern does not match, the answer is the ordinary order of the two texts.
//
// A collator does not change once created, so one collator may serve several tasks at once.
class VCollator : public IRefCountable {
 public:
  static constexpr UniChar kWildChar = u'@';

  // A collator for the rules of a locale ("fr", "ja_JP", "de_DE.UTF-8"; "", "C" and "POSIX" give the
  // root order, which is language-neutral). Returns a new reference, or null with VE_UNIMPLEMENTED pushed when no collation data is available.
  static VCollator* Create(std::string_view localeName);

  // The calling task's collator: the one installed with SetCurrent, else one for the collation locale
  // of the process environment (LC_ALL, LC_COLLATE, LANG), made on first use. No reference is added;
  // it stays valid while the task keeps it. Null only when no collation data is available.
  static VCollator* GetCurrent();
  // Installs a collator (retained) for the calling task; null goes back to the default.
  static void SetCurrent(VCollator* collator);

  // The locale asked for, without encoding and modifier ("" for the root order). ICU quietly uses the
  // root order for a locale it has no rules of.
  const std::string& GetLocaleName() const { return fLocaleName; }

  sLONG CompareString(const UniChar* text1, VIndex size1, const UniChar* text2, VIndex size2,
                      bool withDiacritics) const;
  bool EqualString(const UniChar* text1, VIndex size1, const UniChar* text2, VIndex size2,
                   bool withDiacritics) const {
    return CompareString(text1, size1, text2, size2, withDiacritics) == 0;
  }
  sLONG CompareString_Like(const UniChar* text1, VIndex size1, const UniChar* text2, VIndex size2,
                           bool withDiacritics) const;
  bool EqualString_Like(const UniChar* text1, VIndex size1, const UniChar* text2, VIndex size2,
                        bool withDiacritics) const {
    return CompareString_Like(text1, size1, text2, size2, withDiacritics) == 0;
  }

  // A pattern prepared once to be compared with many texts (a lookup over every name of a list): Matches
  // answers what EqualString_Like(text, pattern, withDiacritics) answers, without reading the pattern
  // again for each text. The collator must outlive it; one task at a time uses it.
  class NameIndex;
  class LikePattern {
   public:
    LikePattern(const VCollator& collator, const VString& pattern, bool withDiacritics);
    ~LikePattern();
    LikePattern(const LikePattern&) = delete;
    LikePattern& operator=(const LikePattern&) = delete;

    bool Matches(const UniChar* text, VIndex size) const;
    bool Matches(const VString& text) const;

    // The positions (ascending) of the names of index that Matches may accept: every name it accepts is
    // among them. Every position when the index was made for another collator or strength.
    void Candidates(const NameIndex& index, std::vector<size_t>& out) const;
    // What Matches answers for the name at position of index, from the name's prepared form.
    bool MatchesAt(const NameIndex& index, size_t position) const;

   private:
    // The first primary weight of every text the pattern matches, read on first use; 0 when unknown.
    uint32_t GetFirstPrimary() const;

    struct State;
    const VCollator* fCollator;
    bool fWithDiacritics;
    std::unique_ptr<State> fState;
  };

  // Names prepared once for the lookups of many prepared patterns (a language's command names): each
  // name's collation elements and sort key are read once, and the names are filed by their first primary
  // weight, so that a lookup goes over only the names that can begin as its pattern begins (equal texts
  // and texts a pattern matches begin with the same base letter). Made for one collator, which it keeps,
  // and one strength; it does not change once made, so tasks may share it.
  class NameIndex {
   public:
    NameIndex(const VCollator& collator, const std::vector<VString>& names, bool withDiacritics);
    ~NameIndex();
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;

    const VCollator& GetCollator() const;
    size_t GetCount() const;

   private:
    friend class LikePattern;
    struct Data;
    std::unique_ptr<Data> fData;
  };

  // The sort key of a text: bytes that compare (as unsigned bytes, shorter first on a common
  // prefix) exactly as CompareString compares the texts; equal keys for equal texts.
  void GetSortKey(const UniChar* text, VIndex size, bool withDiacritics, std::string& out) const;

  sLONG CompareString(const VString& text1, const VString& text2, bool withDiacritics) const;
  bool EqualString(const VString& text1, const VString& text2, bool withDiacritics) const {
    return CompareString(text1, text2, withDiacritics) == 0;
  }
  sLONG CompareString_Like(const VString& text1, const VString& text2, bool withDiacritics) const;
  bool EqualString_Like(const VString& text1, const VString& text2, bool withDiacritics) const {
    return CompareString_Like(text1, text2, withDiacritics) == 0;
  }

  // True when word (one word or several, with the wildcard) equals a run of text that begins and ends
  // at word boundaries of the locale's rules ("red" is in "a red car", not in "bored"). An empty word
  // is never found.
  bool FindWord(const VString& text, const VString& word, bool withDiacritics) const;

  // Finds the first run of text, from position from (0-based) on, that compares equal to pattern
  // under these rules (with withDiacritics as above); the run may be longer or shorter than the
  // pattern ("strasse" matches "straße"). Answers the run's position, or -1 with outLength 0 when
  // there is none or the pattern is empty. A match never begins or ends inside a character.
  VIndex Find(const VString& text, VIndex from, const VString& pattern, bool withDiacritics,
              VIndex& outLength) const;
  // Replaces at most count runs of text that Find matches, from the first on, by replacement.
  // Answers the number replaced.
  VIndex Exchange(VString& text, const VString& pattern, const VString& replacement, VIndex count,
                  bool withDiacritics) const;

 protected:
  ~VCollator() override;

 private:
  struct Impl;
  VCollator(std::string localeName, std::unique_ptr<Impl> impl);

  std::string fLocaleName;      // the locale asked for; "" for the root order
  std::unique_ptr<Impl> fImpl;  // the ICU collators, one per strength; never null
};

}  // namespace kelp
