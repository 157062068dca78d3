// The commands that object notation is rewritten into: reading and writing a property of an object
// or an element of a collection, calling a member function, and claiming a shared object or
// collection for the length of a use block. Method text written with object notation runs through
// them once the notation has been rewritten into command calls; they give the results the
// interpreter gives for the notation itself.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "platform/basalt/vjson_value.h"

struct runtimeq7Link;
class VDBLanguageContext;
namespace kelp {
class VJSONObject;
class VJSONSharedLocker;
}  // namespace kelp

// Read: target (an object or a collection) and key (a name or an index) into result, which receives
// the property or element converted to a language value (undefined when missing or after an error).
// Errors are raised on the context's current block. Non-zero when an error left the context aborting
// (also when an undefined result came with an error on the error stack).
uint8_t do_ObGet(VDBLanguageContext* context, const ChampVar& target, const ChampVar& key, ChampVar& result);
// Write: value into the property or element. An undefined value removes an object's property and is
// stored as null in a collection; a collection grows with nulls up to the index written. Non-zero
// when an error left the context aborting.
uint8_t do_ObSet(VDBLanguageContext* context, const ChampVar& target, const ChampVar& key, const ChampVar& value);

void do_ObGet(runtimeq7Link* link);             // 1496 (private)
void do_ObSet(runtimeq7Link* link);             // 1497 (private)
void do_ObCall(runtimeq7Link* link);            // 1498 (private)
void do_ObCallNoReturn(runtimeq7Link* link);    // 1500 (private)
void do_Use(runtimeq7Link* link);               // 1529 (private)
void do_EndUse(runtimeq7Link* link);            // 1530 (private)
// The member-function call of 1498 and 1500: with a result or without.
void xdo_ObCall(runtimeq7Link* link, bool noReturn);

// The object the use command answers: it holds the claim on a shared object or collection until
// EndUse or its own destruction, so that a use block left by an error or an abort never leaves the
// target claimed.
class VQ7UseLockObject : public kelp::VJSONObject {
 public:
  // Takes over one reference to locker.
  explicit VQ7UseLockObject(kelp::VJSONSharedLocker* locker) : fLocker(locker) {}
  // Gives the claim back; later calls do nothing.
  void EndUse();
  bool IsInUse() const;

 protected:
  ~VQ7UseLockObject() override;

 private:
  kelp::VJSONSharedLocker* fLocker;  // one reference, null after EndUse
};
