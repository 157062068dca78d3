// Language errors: the codes of syntax errors and the language error number of an error list.
#include "language/runtime/language_errors.h"

#include <gtest/gtest.h>

#include <vector>

#include "language/runtime/runtime_link.h"

using namespace kelp;

namespace {

TEST(LanguageErrors, SyntaxErrorsCarryTheSignExtendedNumber) {
  StErrorContextInstaller scope(false);
  runtimeq7Link link;
  EXPECT_EQ(zsyntax(-43, &link), MakeVError(kCOMPONENT_Q7RT, 0xFFFFFFD5u));
  EXPECT_EQ(SyntaxError(nullptr, 33, 3), MakeVError(kCOMPONENT_Q7RT, 33));
  ASSERT_EQ(scope.GetContext().GetCount(), 2u);
  auto* error = dynamic_cast<VSyntaxErrorQ7*>(scope.GetContext().GetLast());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetTableNumber(), 3);
  EXPECT_EQ(ErrorQ7Number(error->GetError()), 33);
  EXPECT_EQ(ErrorQ7Number(scope.GetContext().GetErrors()[0]->GetError()), -43);
}

TEST(LanguageErrors, NumberOfAnErrorList) {
  const VError language = MakeErrorQ7(-43), other = VE_FILE_NOT_FOUND, another = MakeErrorQ7(12);
  struct Case {
    std::vector<VError> errors;  // oldest first
    int16_t number;
  } cases[] = {
      {{}, 0},
      {{language}, -43},
      {{other, language}, -43},   // the newest, when it is the language's
      {{language, other}, -43},   // else the oldest, when that one is
      {{another, other, language}, -43},
      {{another, language, other}, 12},
      {{other, other}, -1},
  };
  for (const Case& c : cases) {
    VErrorContext context;
    for (VError code : c.errors) {
      auto error = VRefPtr<VErrorBase>::Adopt(new VErrorBase(code));
      context.Push(error.Get());
    }
    EXPECT_EQ(GetErrorQ7FromErrorContext(&context), c.number);
  }
  EXPECT_EQ(GetErrorQ7FromErrorContext(nullptr), 0);
}

}  // namespace
