// What the harness stands in for until the calls from expressions run commands here: a command call
// evaluates its arguments and hands them to the harness, which records the call and runs the body a
// test gave the command.
#include <vector>

#include "language/harness/language_harness.h"
#include "language/runtime/calls.h"

void calcul_subanalyse(int32_t commandNumber, ChampVar* result, calcblock*, calculLink* link, VQ7MemberFunction*,
                       kelp::VJSONObject*, kelp::VJSONArray*) {
  std::vector<ChampVar> arguments = ReadCallArguments(link);
  if (VLanguageHarness* harness = VLanguageHarness::GetCurrent())
    harness->RecordCall(commandNumber, arguments, result, link);
  for (ChampVar& value : arguments) effcv(value);
}
