// Language errors: raising syntax errors and reading the language error number of an error list.
#include "language/runtime/language_errors.h"

#include "language/runtime/runtime_link.h"

kelp::VError SyntaxError(calcblock* /*block*/, int16_t number, int16_t tableNumber) {
  // The block will give the formula text of the failing line once token lines can be turned back
  // into text; the error is raised the same way without it.
  auto error = kelp::VRefPtr<VSyntaxErrorQ7>::Adopt(new VSyntaxErrorQ7(number, tableNumber));
  return kelp::_ThrowError(error.Get());
}

kelp::VError zsyntax(int16_t number, runtimeq7Link* link) {
  return SyntaxError(link ? link->fBlock : nullptr, number, 0);
}

int16_t GetErrorQ7FromErrorContext(const kelp::VErrorContext* context) {
  if (!context || context->IsEmpty()) return 0;
  const auto& errors = context->GetErrors();
  if (errors.back()->GetComponent() == kCOMPONENT_Q7RT) return ErrorQ7Number(errors.back()->GetError());
  if (errors.front()->GetComponent() == kCOMPONENT_Q7RT) return ErrorQ7Number(errors.front()->GetError());
  return -1;
}
