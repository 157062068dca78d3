// Fuzzes the stream forms the engine hands back to the program from another machine: language
// expressions (VDBLanguageExpression::Creator), arrays of values of both kinds and formula records
// (wReadCalcFromStream). The first byte picks the reader, the second the byte order; the rest is the
// stream. What is read must write again, and what it writes must read again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data/language_expression.h"
#include "data/strata_array_sources.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"

namespace {

using Reader = StrataArrayOfValuesCreator;

// Writes object, then reads what it wrote with read; aborts when either fails.
template <class Object, class Read>
void RoundTrip(const Object& object, bool swapped, Read read) {
  kelp::VMemoryStream out;
  out.SetNeedSwap(swapped);
  if (out.OpenWriting() != kelp::VE_OK) std::abort();
  kelp::VError written = object.PutInto(out);
  out.CloseWriting();
  if (written == kVE_DB_CannotBeStreamed) return;  // a compiled formula is never sent
  if (written != kelp::VE_OK) std::abort();
  kelp::VConstPtrStream in(out.GetDataPtr(), out.GetDataSize());
  in.SetNeedSwap(swapped);
  if (in.OpenReading() != kelp::VE_OK) std::abort();
  if (!read(in)) std::abort();
}

bool ReadArray(Reader creator, kelp::OsType kind, kelp::VStream& in, bool again, bool swapped) {
  kelp::VError error = kelp::VE_OK;
  StrataArrayOfValues* array = creator(kind, &in, error);
  if (!array) return false;
  if (again) {
    const StrataCompareOptions options;
    array->Find(kelp::VLong(1), options);
    array->Find(kelp::VStringValue(kelp::VString("a@")), options);
    RoundTrip(*array, swapped, [&](kelp::VStream& next) { return ReadArray(creator, kind, next, false, swapped); });
  }
  array->Release();
  return true;
}

bool ReadExpression(kelp::VStream& in, bool again, bool swapped) {
  kelp::VError error = kelp::VE_OK;
  StrataLanguageExpression* expression = VDBLanguageExpression::Creator(&in, error);
  if (!expression) return false;
  if (again) RoundTrip(*expression, swapped, [&](kelp::VStream& next) { return ReadExpression(next, false, swapped); });
  expression->Release();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t which = data[0] % 4;
  const bool swapped = data[1] & 1;
  kelp::StErrorContextInstaller quiet(false);
  kelp::VConstPtrStream in(data + 2, size - 2);
  in.SetNeedSwap(swapped);
  if (in.OpenReading() != kelp::VE_OK) return 0;
  switch (which) {
    case 0: ReadExpression(in, true, swapped); break;
    case 1:
      ReadArray(VStrataDataSourceArray_cv::Creator, kStrataArrayOfValues_Native, in, true, swapped);
      break;
    case 2:
      ReadArray(VStrataDataSourceArray_vvalue::Creator, kStrataArrayOfValues_Values, in, true, swapped);
      break;
    default: {
      calcrec** formula = nullptr;
      if (wReadCalcFromStream(&in, 0, &formula) == kelp::VE_OK && !formula) std::abort();
      if (formula) {
        kelp::VMemoryStream out;
        out.SetNeedSwap(swapped);
        if (out.OpenWriting() != kelp::VE_OK || wWriteCalcToStream(&out, formula) != kelp::VE_OK) std::abort();
      }
      DisposeFormula(formula);
      break;
    }
  }
  return 0;
}
