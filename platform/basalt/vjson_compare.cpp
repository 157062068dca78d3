// The comparison of JSON values: by kind first, then by value.
#include "platform/basalt/vjson_compare.h"

#include <cmath>

#include "platform/basalt/vcollator.h"
#include "platform/basalt/vjson_value.h"

namespace kelp {

// Compares the UTF-16 views of both strings. With a collator, the code units go to CompareString.
// Without one, the comparison is code unit by code unit and the result is clamped to -1, 0 or 1.
sLONG CompareJSONTexts(const VJSONValue& a, const VJSONValue& b, const VCollator* collator, bool withDiacritics) {
  std::u16string_view x = a.GetStringView(), y = b.GetStringView();
  if (collator) {
    return collator->CompareString(reinterpret_cast<const UniChar*>(x.data()), VIndex(x.size()),
                                   reinterpret_cast<const UniChar*>(y.data()), VIndex(y.size()), withDiacritics);
  }
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

EJSONCompare CompareJSONValues(const VJSONValue& a, const VJSONValue& b, const VCompareOptions& options) {
  auto sign = [](auto difference) {
    return difference < 0 ? EJSONCompare::kSmaller : difference > 0 ? EJSONCompare::kBigger : EJSONCompare::kEqual;
  };
  // Different kinds are ordered by their JSONType numbers: a string (3) against a number (4) gives
  // -1, so kSmaller.
  if (a.GetType() != b.GetType()) return sign(sLONG(a.GetType()) - sLONG(b.GetType()));
  switch (a.GetType()) {
    case JSON_string:
      return sign(CompareJSONTexts(a, b, options.fCollator, options.fWithDiacritics));
    case JSON_number: {
      Real x = a.GetNumber(), y = b.GetNumber();
      // Two NaNs compare equal, and a NaN against any number is kUnordered.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y) ? EJSONCompare::kEqual : EJSONCompare::kUnordered;
      // x == y covers equal infinities, where inf - inf is NaN and fails the epsilon test. The
      // default epsilon 1e-6 makes 1.0 and 1.0000001 equal.
      if (std::fabs(x - y) < options.fEpsilon || x == y) return EJSONCompare::kEqual;
      return x < y ? EJSONCompare::kSmaller : EJSONCompare::kBigger;
    }
    case JSON_date: {
      sLONG y1, m1, d1, y2, m2, d2;
      a.GetDate(y1, m1, d1);
      b.GetDate(y2, m2, d2);
      // Dates are ordered by year, then month, then day.
      return sign(y1 != y2 ? y1 - y2 : m1 != m2 ? m1 - m2 : d1 - d2);
    }
    case JSON_object:
      // The same object is always equal to itself. Otherwise deep equality counts, unless
      // fByReference asks for identity only.
      if (a.GetObject() == b.GetObject()) return EJSONCompare::kEqual;
      return !options.fByReference && a == b ? EJSONCompare::kEqual : EJSONCompare::kUnordered;
    case JSON_array:
      if (a.GetArray() == b.GetArray()) return EJSONCompare::kEqual;
      return !options.fByReference && a == b ? EJSONCompare::kEqual : EJSONCompare::kUnordered;
    default:  // null, false, true, undefined: the kind is the value
      return EJSONCompare::kEqual;
  }
}

}  // namespace kelp
