// The comparison of JSON values that collections use to find, count and deduplicate values, and to
// find their smallest and largest ones.
#pragma once

#include "platform/basalt/types.h"

namespace kelp {

class VCollator;
class VJSONValue;

// How two JSON values compare.
struct VCompareOptions {
  const VCollator* fCollator = nullptr;  // texts; null: code unit by code unit
  Real fEpsilon = 1e-6;                  // numbers closer than this are equal
  // Objects and collections are equal only when they are the same one; otherwise they are equal when
  // deeply equal (VJSONValue::operator==).
  bool fByReference = false;
  // Texts that differ only by accents are different (letter case never counts).
  bool fWithDiacritics = false;
};

// The answer of a comparison. Values of one kind that have no order between them (two different
// objects, two different collections) are kUnordered: neither smaller nor larger, and not equal.
enum class EJSONCompare { kSmaller = -1, kEqual = 0, kBigger = 1, kUnordered = 2 };

// The rank of a kind in the order across kinds: null < false < true < text < number < object <
// collection < undefined < date (the JSONType numbers).
EJSONCompare CompareJSONValues(const VJSONValue& a, const VJSONValue& b, const VCompareOptions& options);

// Texts a and b by the collator (withDiacritics as the collator takes it), or code unit by code unit
// without one: -1, 0 or 1.
sLONG CompareJSONTexts(const VJSONValue& a, const VJSONValue& b, const VCollator* collator, bool withDiacritics);

}  // namespace kelp
