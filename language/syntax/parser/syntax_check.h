// Checks of stored token lines (every token well formed, every field reference existing in the
// structure), the references to plug-in commands inside token lines (by name, or by the 5-byte form:
// length 5, mark 2, 16-bit plug-in identifier, 16-bit index), and the first parameter of a call cut
// out of a line.
#pragma once

#include <cstdint>
#include <map>

#include "language/syntax/parser/command_enabler.h"
#include "platform/basalt/vstring.h"

struct calcrec;
class VQ7Database;
class VQ7PluginList;
class VStrataTableProxy;

// Answers of checkoneline and checkonemethod (0: the line is sound).
enum : int32_t {
  kCheckDamagedLine = 32700,      // the reader went wrong (or a byte-order error loading a method)
  kCheckBadCommand = 32701,       // a command number beyond the language's commands
  kCheckBadKind = 32702,          // a token kind above 50
  kCheckBadOperation = 32703,     // an operation code of 25 or more
  kCheckBadConstant = 32704,      // a constant of a value type no line holds
  kCheckBadField = 32705,         // a field reference that does not resolve
  kCheckBadParameter = 32706,     // a parameter number below -1
  kCheckNoMethod = 32707,         // no such method, or its lines could not be loaded
};

// Names met in variables written in object notation but stored as names: name (with "$" or "<>")
// to the number of the line where it was first met.
using BadNameMap = std::map<kelp::VString, int32_t, VExactNameLess>;

// Checks one line for database (the application's structure when null); field references without a
// table are checked in table when given. Names in object notation go to badNames when given.
int32_t checkoneline(VQ7Database* database, VStrataTableProxy* table, calcrec** line, BadNameMap* badNames,
                     int32_t lineNumber);
// Checks every line of project method methodNumber; the answer of the last line, or 32700 / 32707
// when the method cannot be loaded.
int32_t checkonemethod(VQ7Database* database, VStrataTableProxy* table, int32_t methodNumber, int32_t unused,
                       BadNameMap* badNames);

// The payload of a plug-in command token for command number (out: at least 32 bytes): the 5-byte
// form when its plug-in's identifier is from 10,000 to 14,999, else its name as a token string of at
// most 31 bytes. plugins null: the application's list.
void calcexterntoken(unsigned char* out, int32_t number, const VQ7PluginList* plugins = nullptr);
// The command that a token string names (by the 5-byte form or by name); 0 when none.
int32_t FindPluginCommandByTokenString(const unsigned char* tokenString, const VQ7PluginList* plugins = nullptr);
// The name of the command a token string names; a 5-byte form whose command is not loaded gives
// the external-reference literal (U+2018, identifier, ";", index, U+2018), which reads back as the
// same reference.
void calcexternname(kelp::VString& out, const unsigned char* tokenString, const VQ7PluginList* plugins = nullptr);

// A new formula (the caller disposes it) holding the tokens of the first parameter of the first call
// met from position: after the first "(", up to the ";" of that call, its ")" or the end of the
// line. Null when nothing is copied.
calcrec** ExtractFirstFunctionCallParameterFormula(calcrec** line, int32_t position);
