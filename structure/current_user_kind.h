// Where GetQ7CurrentUserKind (q7_database.h) takes its answer: the application installs the current
// user's rights from the security manager (the calling process's login); without it (tools and tests
// that run no application) the kind set with SetQ7CurrentUserKind answers.
#pragma once

#include "structure/q7_database.h"

using Q7CurrentUserKindSource = EQ7UserKind (*)();
// Installs source (null: the set kind answers again).
void SetQ7CurrentUserKindSource(Q7CurrentUserKindSource source);
