// The engine's query text, read into tokens that both the table query (CStrataQuery::BuildFromString)
// and the collection query (CStrataCollectionQuery) compile. Private to engine/; the grammar is
// documented in strata_query.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/basalt/types.h"

namespace strata_sqlite {

struct TextToken {
  enum Kind : kelp::uBYTE { kCriterion, kOperator, kOpen, kClose } fKind = kCriterion;
  kelp::sLONG fOperator = 0;  // kOperator: EStrataQueryOperator
  // kCriterion: the path (names; "[n]" for an element), the comparator and the value.
  std::vector<std::string> fPath;
  kelp::sLONG fComparator = 0;
  enum ValueKind : kelp::uBYTE { kNull, kBoolean, kNumber, kString, kPlaceholder } fValueKind = kNull;
  bool fBoolean = false;
  double fNumber = 0;
  std::string fString;          // kString: UTF-8
  kelp::sLONG fPlaceholder = 0;  // kPlaceholder: n of ":n", from 1
};

// Reads text into tokens (their order checked as a query's: operands joined by operators, balanced
// parentheses). False with outMessage (a sentence naming the offset) when it does not read.
bool ParseQueryText(std::string_view text, std::vector<TextToken>& outTokens, std::string& outMessage);

}  // namespace strata_sqlite
