// Method code as text, the form in which a database's code leaves it and comes back: the stored
// token lines of a method rendered as indented lines after a first line that carries the method's
// attributes as JSON ("  //%attributes = {...} comment added and reserved by Q7."), and such a text
// tokenized and stored again, making the code when the method does not exist yet (a project method,
// a database method, a table's trigger). The caller resolves the path and takes the design locks
// (method_lookup.h) before either runs.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class VCodeDescriptor;
class VCodeDescriptorSearchContext;
class VMethodPath;
class VMethodResourcesUserLock;
class VQ7Database;

// The language errors of code as text.
constexpr int16_t kErrorCodeNotLoaded = -9774;
constexpr int16_t kErrorCodeNotTokenized = -9775;
constexpr int16_t kErrorCodeNotCreated = -9776;
constexpr int16_t kErrorCodeOtherLanguage = -9777;

// Option bit of GetCode: every command name followed by ":C" and its number.
constexpr int32_t kGetCodeTokenized = 1;

// The literal around the attributes JSON on the first line.
extern const char* const kAttributesLinePrefix;  // "  //%attributes = "
extern const char* const kAttributesLineSuffix;  // " comment added and reserved by Q7."

// The number of the stored code of descriptor: a database method's identifier in the database's
// list (its descriptor carries the method's position), any other code's own; 0 when it has none.
int32_t GetMethodNumber(const VCodeDescriptor* descriptor);

// Renders the code of descriptor into out (lines joined by CR, each indented by tabs after the
// first token of its line; stored "%attributes" comment lines are left out). 0, or the language
// error raised (-9774 when the code cannot be loaded) with pathText as its "path".
int16_t GetCode(runtimeq7Link* link, const kelp::VString& pathText, VCodeDescriptor* descriptor, int32_t options,
                kelp::VString& out);

// Stores text as the code of descriptor, making the code when the descriptor has no number; locks
// must already hold what the path needs. text is changed in place (its line endings become CR).
// 0, or the language error raised with the path as its "path": -9775 text not tokenized or tokens
// not stored, -9776 code not made (an invalid or taken project method name, a form or object path,
// a failed creation), -9777 a "lang" of another dialect, -9771 the attributes not stored (the new
// tokens stay stored with the old attributes).
int16_t SetCode(runtimeq7Link* link, const VMethodPath& path, VCodeDescriptor* descriptor, kelp::VString& text,
                VCodeDescriptorSearchContext& context, VMethodResourcesUserLock& locks);

// Whether name may name a new project method: 1 to 31 characters that the tokenizer reads as one
// variable or method name (not a command, constant or keyword, nothing more).
bool IsValidMethodName(VQ7Database* database, const kelp::VString& name);

// Moves project method number into the explorer folder named (empty: out of its group) under the
// group manager's lock of locks; a name that names no group, or a refused lock, changes nothing.
void MoveToFolder(VQ7Database* database, int32_t number, const kelp::VString& folder, VMethodResourcesUserLock& locks);

// Makes the line endings of text CR: CR LF and lone LF become CR.
void ConvertLineEndingsToCR(kelp::VString& text);
