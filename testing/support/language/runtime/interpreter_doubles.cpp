// The doubles of interpreter_doubles.h.
#include "testing/support/language/runtime/interpreter_doubles.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "structure/q7_database.h"
#include "app/shell/language_services.h"
#include "core/text/legacy_handles.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/calls.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/expression_evaluator.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/operators.h"
#include "language/runtime/variables.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"
#include "structure/method_list.h"

// What the language asks of the floors above, installed as the program does at start-up: these
// tests make language roots without the language harness.
namespace {
// Runs InstallLanguageServices while this file's statics are initialised, so it happens before any
// test body; the comma expression only gives the bool a value.
const bool sLanguageServicesInstalled = (InstallLanguageServices(), true);
}  // namespace

// ------------------------------------------------------------------------------------------------
// Calls

std::vector<RecordedCall>& RecordedCalls() {
  // A function-local static is created on first use. This avoids any dependence on static
  // initialisation order, and every caller shares the one list.
  static std::vector<RecordedCall> calls;
  return calls;
}

std::function<void(calculLink*)>& PassHook() {
  static std::function<void(calculLink*)> hook;
  return hook;
}

// Stands in for the command caller. It reads the call's arguments from link and records the
// command number with each argument described as text. It then acts only for the header's four
// numbers. For example, command 16 with "abc" leaves a longint 3 in result. Any other number
// leaves result untouched.
void calcul_subanalyse(int32_t commandNumber, ChampVar* result, calcblock*, calculLink* link, VQ7MemberFunction*,
                       kelp::VJSONObject*, kelp::VJSONArray*) {
  std::vector<ChampVar> arguments = ReadCallArguments(link);
  RecordedCall call{commandNumber, {}};
  for (ChampVar& value : arguments) call.arguments.push_back(DescribeValue(value));
  RecordedCalls().push_back(call);
  // The code is the first argument converted to a longint and narrowed to int16_t. A Raise call
  // with no arguments is only recorded.
  if (commandNumber == kCommandRaise && !arguments.empty()) {
    int32_t code = 0;
    CVToLong(arguments[0], &code, false);
    syntax(int16_t(code), link);
  } else if (commandNumber == kCommandLength && !arguments.empty()) {
    kelp::VString text;
    CVToString(arguments[0], text);
    BuildEmptyCV(kCV_Longint, 0, *result);
    CVSet<int32_t>(*result, kCVOff_Payload, int32_t(text.GetLength()));
  } else if (commandNumber == kCommandPass && PassHook()) {
    PassHook()(link);
  } else if (commandNumber == kCommandShared) {
    // The new object gets its own storage locker, which is what makes it shared, and result holds
    // the object's pointer.
    auto* object = new kelp::VJSONObject();
    auto locker = kelp::VRefPtr<kelp::VStorageLocker>::Adopt(new kelp::VStorageLocker());
    object->SetStorageLocker(locker.Get());
    BuildEmptyCV(kCV_Object, 0, *result);
    CVSet<kelp::VJSONObject*>(*result, kCVOff_Payload, object);
  }
  // The arguments are freed after whichever branch ran, including after a raised error.
  for (ChampVar& value : arguments) effcv(value);
}

