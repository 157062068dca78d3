// The international settings of a base: what its text comparisons, the '@' wildcard and keyword
// splitting follow.
//
// HOOK(collator): the program hands the engine a kelp::VIntlMgr (CreateBase, GetIntlMgr,
// SetIntlMgr). The platform's collator (platform/basalt/vcollator.h, with its options and the '@'
// Like) is not in the tree yet, so the engine stores and answers these settings and does no
// collated comparison of data of its own. When the collator lands, GetIntlMgr gives a collator
// made from them and the query and index packages compare through it.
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
