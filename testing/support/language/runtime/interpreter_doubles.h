// The double of the command caller for the fixture tests: it records each call with its arguments
// and gives a few of the fixture's commands a behaviour. Project-method calls, the reading of
// arguments and the description of values are the language test harness's (testing/harness).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vtask.h"
#include "testing/harness/language_harness.h"  // DescribeValue, ReadCallArguments, RunInTask

// One recorded command call: its number and its arguments as text (DescribeValue).
struct RecordedCall {
  int32_t command;
  std::vector<std::string> arguments;
};
std::vector<RecordedCall>& RecordedCalls();


// Called by the command "Pass" with the link of the call (set by a test; empty: nothing).
class calculLink;
std::function<void(calculLink*)>& PassHook();

// Command numbers the caller gives a behaviour to.
enum : int32_t {
  kCommandRaise = 41,     // "Raise alert(n)": raises language error n
  kCommandLength = 16,    // "Letter count(text)": the number of characters, as a longint
  kCommandShared = 100,   // "Random": a new shared object (one with a storage lock)
  kCommandPass = 311,     // "Pass": calls PassHook
};

