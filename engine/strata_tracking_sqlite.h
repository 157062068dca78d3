// Counts of the engine's live objects by class, and the tracking of the objects made between a
// start and a stop that are still alive (leak tracking). Private to engine/.
#pragma once

#include <string>

#include "platform/basalt/vjson_value.h"

namespace strata_sqlite {

enum class Tracked : int {
  kBase,
  kTable,
  kField,
  kRelation,
  kIndex,
  kContext,
  kBaseContext,
  kRecord,
  kSelection,
  kSet,
  kQuery,
  kQueryResult,
  kSubTableValue,
  kCount
};

void ObjectMade(Tracked kind, const void* object);
void ObjectGone(Tracked kind, const void* object);

// A base of each tracked class: its constructors and destructor keep the counts.
template <Tracked kKind>
class TrackedObject {
 protected:
  TrackedObject() { ObjectMade(kKind, this); }
  TrackedObject(const TrackedObject&) { ObjectMade(kKind, this); }
  TrackedObject& operator=(const TrackedObject&) { return *this; }
  ~TrackedObject() { ObjectGone(kKind, this); }
};

// {"<class>": live objects, ...} for every tracked class.
kelp::VJSONValue LiveObjects();
// A start forgets the objects tracked before it; objects made from then to the stop are watched
// until they go.
void StartLeakTracking();
void StopLeakTracking();
// The JSON text {"tracking": on or off, "total": n, "leaks": {"<class>": n, ...}} of the watched
// objects still alive (only the classes that have some).
std::string LeakReport();

}  // namespace strata_sqlite
