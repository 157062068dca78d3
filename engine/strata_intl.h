// The international settings of a base: what its text comparisons, the '@' wildcard and keyword
// splitting follow. The program hands them over at CreateBase and SetIntlMgr; sorts, statistics and
// distinct values compare texts through the platform's collator made from the collation locale
// (platform/basalt/vcollator.h), and so do queries; indexes of texts hold its sort keys and are
// built again when it changes.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

// Option bits of the base's collation (the language's option byte).
constexpr kelp::uBYTE kStrataCollation_Default = 0x01;
constexpr kelp::uBYTE kStrataCollation_IgnoreMiddleWildChar = 0x02;  // '@' counts only at the ends
constexpr kelp::uBYTE kStrataCollation_DeadCharsForKeywords = 0x20;

struct StrataIntlSettings {
  kelp::sLONG fDialect = 0;               // the language's dialect code (1033...), 0 when unknown
  kelp::VString fCollationLocale;   // RFC 3066 language code of the collation; empty = the default
  kelp::uBYTE fOptions = kStrataCollation_Default;

  bool operator==(const StrataIntlSettings& other) const {
    return fDialect == other.fDialect && fCollationLocale == other.fCollationLocale && fOptions == other.fOptions;
  }
};
