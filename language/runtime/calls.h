// Calls from expressions and statements: language commands, member functions and project methods,
// with their arguments parsed from the calling line.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

namespace kelp {
class VJSONArray;
class VJSONObject;
}  // namespace kelp
struct champvar_template;
using ChampVar = champvar_template;
class calcblock;
class calculLink;
struct champoper;
class VQ7MemberFunction;

// Parses the arguments that follow the link's current token and calls: with no function the
// language command commandNumber; with a function and a collection a collection member function;
// with a function and no collection an object member function. The result goes into result (left
// undefined by commands that answer nothing). Errors are raised on the link's context.
void calcul_subanalyse(int32_t commandNumber, ChampVar* result, calcblock* block, calculLink* link,
                       VQ7MemberFunction* function, kelp::VJSONObject* receiverObject,
                       kelp::VJSONArray* receiverCollection);

// Calls the project method the token (a project method token just read from the link's line) names,
// with the arguments that follow it; its $0 goes into result. Answers the error the call leaves (0 for none).
int16_t CallProjectMethod(const champoper* token, ChampVar* result, calculLink* link);
