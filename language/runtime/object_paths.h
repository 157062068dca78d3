// Object notation in the interpreter: members and subscripts of objects and collections read as
// operand suffixes, and statements whose target is reached through an object path.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "platform/basalt/vstring.h"

class calculLink;
struct champoper;

// Applies the member (41) and subscript (43) tokens that follow to value, in place.
void ApplyMembers(ChampVar* value, calculLink* link);

// Reads one path key at token (a member token: its name; a subscript: the expression up to "]"): a
// number gives an index (and its decimal text as name), a text a name (byName). False after an
// error.
bool ParseMemberSubscriptIndex(bool isObject, const champoper* token, int32_t* index, kelp::VString& name,
                               bool* byName, calculLink* link);

// What ExecuteObjectPathStatement did with the statement.
enum class EPathStatement {
  kDone,           // the statement ran (or stopped at an error)
  kPlain,          // the head is followed by an assignment: a plain statement after all, read again
                   // from where it started
  kPointerTarget,  // the path ended at a pointer followed by "->" (consumed): what it designates is
                   // the target, and the statement goes on from there
};

// Runs the statement of link, which the pre-scan found to hold an object path, from its read
// position. For kPointerTarget, pointer receives the pointer value (the caller releases it).
EPathStatement ExecuteObjectPathStatement(calculLink* link, ChampVar* pointer);
