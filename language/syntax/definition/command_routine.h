// The forms of the routines that the language definition binds to command numbers and member
// function names. The parameter block they take (runtimeq7Link) is the interpreter's: the definition
// only passes it along.
#pragma once

namespace kelp {
class VJSONArray;
}
struct runtimeq7Link;

// A command routine: reads its parameters and writes its result through the block, and reports a
// failure by raising a language error on the block's calcblock. Routines shared by several command
// numbers tell them apart by the block's command number.
using Q7CommandRoutine = void (*)(runtimeq7Link*);

// A collection member function: the collection it is applied to, and the block of the call (command
// number -1).
using Q7CollectionRoutine = void (*)(kelp::VJSONArray*, runtimeq7Link*);
