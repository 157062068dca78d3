// Fuzzes the operators: two value cells read from a value stream (as stored records give them) meet
// every operator in both orders, with and without the negation of the right operand. Nothing may
// fault, trap or leak, and an answer other than 0 leaves the result undefined. Byte 0 chooses the
// operator, byte 1 the options (bit 0 negate, bit 1 a language that is not Unicode, bit 2 big
// endian); the two cells follow.
#include <cstdint>
#include <cstdlib>

#include <cmath>

#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/value_stream.h"
#include "language/runtime/operators.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace {

bool NotUnicode(VDBLanguageContext*) { return false; }

// A text repeated by a large count asks for gigabytes by design; the fuzzer's memory limit is lower.
bool IsLargeCount(const ChampVar& cv) {
  double value = 0;
  return CVToReal(cv, &value, false) && !(std::fabs(value) <= 65536);
}

void Run(const ChampVar& left, const ChampVar& right, uint8_t op, bool negate) {
  if (op == kOperMultiply && (IsLargeCount(left) || IsLargeCount(right))) return;
  // The operands are copies: negation changes the right one in place.
  ChampVar l, r, result;
  BuildEmptyCV(kCV_Undefined, 0, l);
  BuildEmptyCV(kCV_Undefined, 0, r);
  if (!copycv(left, l) || !copycv(right, r)) {
    effcv(l);
    effcv(r);
    return;
  }
  int16_t answer = do_oper(&l, &r, op, &result, negate, nullptr);
  if (answer != 0 && result.kind != kCV_Undefined) std::abort();
  effcv(result);
  effcv(l);
  effcv(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  kelp::StErrorContextInstaller errors(false);
  const uint8_t op = data[0] % 26;  // 25 is no operator at all
  const bool negate = data[1] & 1;
  SetOperatorRootReaders(nullptr, (data[1] & 2) ? NotUnicode : nullptr);
  kelp::VConstPtrStream input(data + 2, size - 2);
  (data[1] & 4) ? input.SetBigEndian() : input.SetLittleEndian();
  input.OpenReading();
  ChampVar left, right;
  BuildEmptyCV(kCV_Undefined, 0, right);
  if (ReadChampVarFromStream(input, left, nullptr) == kelp::VE_OK)
    ReadChampVarFromStream(input, right, nullptr);
  input.CloseReading();
  Run(left, right, op, negate);
  Run(right, left, op, negate);
  effcv(left);
  effcv(right);
  SetOperatorRootReaders(nullptr, nullptr);
  return 0;
}
