// The database parameters: numbered settings of the running system (web server, client/server, SQL
// server, PHP interpreter, engine cache and logs, scheduler, language and database options) that
// the language reads and writes by selector. GetSetDBParam is the entry; GetSetDBParam_local the
// selector switch. A write changes the live value where there is one and, where the value belongs
// to the database's settings, stores it through a settings writer so that it survives a restart.
#pragma once

#include <cstdint>

namespace kelp {
class VString;
}
class VDBLanguageContext;
class VQ7Database;

// Reads (isSet false) or writes value for selector (table: the per-table selectors' table, 1 when
// none was given). outUnknown is cleared on entry and set for a selector the switch does not know or
// a value it refuses (the command raises syntax error 48). ioText carries the text of the text
// selectors both ways. The result is the value read before any change for most selectors.
int32_t GetSetDBParam(int16_t table, int32_t selector, bool isSet, int32_t value, bool& outUnknown,
                      kelp::VString& ioText, VQ7Database* database, VDBLanguageContext* context);
// The switch itself, wherever the parameter is stored.
int32_t GetSetDBParam_local(int16_t table, int32_t selector, bool isSet, int32_t value, bool& outUnknown,
                            kelp::VString& ioText, VQ7Database* database, VDBLanguageContext* context);

// The text answers of a read: which selectors fill a text variable after the command.
bool IsTextDBParamSelector(int32_t selector);
// Whether a write of value to selector raises runtime error -10712 (component Q7RT) in the command
// and changes nothing: an SQL server port outside 0..65535.
bool IsBadDBParamValue(int32_t selector, int32_t value);
inline constexpr int16_t kErrorBadSQLPort = -10712;
