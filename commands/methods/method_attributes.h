// The attributes of a project method as one JSON object: who may run it ("access") and who owns it
// ("owner"), whether it is hidden, shared with components, published to the web, SOAP, WSDL, SQL or
// REST clients, run on the server, its preemptive capability, and the explorer folder that holds
// it. They live in the method's 76-byte record of the project method list and in the explorer
// groups. Only project methods have attributes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"
#include "structure/method_list.h"

namespace kelp {
class VJSONObject;
}
struct runtimeq7Link;
class VCodeDescriptorSearchContext;
class VMethodResourcesUserLock;
class VProjectMethodDesc;
class VQ7Database;

// The language errors of attributes.
constexpr int16_t kErrorNoMethodInformation = -9770;
constexpr int16_t kErrorAttributesNotStored = -9771;

// The scope texts of the REST modes 0 to 3.
extern const char* const kMethodRESTScopeNone;       // "none"
extern const char* const kMethodRESTScopeTable;      // "table"
extern const char* const kMethodRESTScopeRecord;     // "currentRecord"
extern const char* const kMethodRESTScopeSelection;  // "currentSelection"

// True and the mode for one of the four scope texts (case does not count); false otherwise.
bool RESTScopeAttributeToRESTMode(const kelp::VString& scope, EMethodRESTMode& mode);
// True and the text for modes 0 to 3; false otherwise.
bool RESTModeToRESTScopeAttribute(EMethodRESTMode mode, kelp::VString& scope);

// Adds the method's attributes to object, the command form: with withAccess "access" and "owner"
// (each only when it names a group), always the booleans, "preemptive" and "publishedQ7Mobile" (left
// out for a REST mode whose table no longer exists), with withFolder "folder" (only when the method
// is in a group). 0; the 'kelp' error 3 for a null descriptor or object; the 'CCQ7' error 2 when the
// method has no method information.
kelp::VError GetAttributes(VProjectMethodDesc* method, kelp::VJSONObject* object, bool withAccess, bool withFolder);
// The form of the first line of a method's code text: "access" and "owner" as above, then only what
// differs from the defaults: each boolean when true, "preemptive" when not "indifferent",
// "publishedQ7Mobile" for a REST mode whose table exists, "folder" when the method is in a group. The
// code writer adds "lang". Same answers as GetAttributes.
kelp::VError GetCodeLineAttributes(VProjectMethodDesc* method, kelp::VJSONObject* object);
// Resolves pathText (-9768 when it designates nothing) and, for a project method, adds its
// attributes in the command form; -9770 with the path when it has no method information. Another
// kind of path adds nothing and raises nothing.
void GetAttributes(runtimeq7Link* link, const kelp::VString& pathText, VCodeDescriptorSearchContext& context,
                   kelp::VJSONObject* object, bool withAccess, bool withFolder);

// Gives every absent key its default before parsed attributes are used for new code: "access" and
// "owner" empty, the booleans false, "preemptive" "indifferent", "publishedQ7Mobile" {"scope":
// "none"}. "folder" and "lang" get none.
void AddDefaultAttributes(kelp::VJSONObject* object);

// Writes the keys present in object into record; a key that is absent, of another type, or whose
// value does not fit (a "preemptive" or scope text other than theirs, a table that the host database
// does not have) leaves its field unchanged. "publishedSoap" false also clears "publishedWsdl", which
// is true only with SOAP. With withAccess, "access" and "owner" by group name: the empty name stores
// no group, a name that names no group leaves the field. 0; the 'kelp' error 3 for a null database.
kelp::VError UpdateLegacyInfosWithAttributes(const kelp::VJSONObject* object, VQ7Database* database, procrec& record,
                                             bool withAccess);

// Updates the record of the project method of pathText from object under the project method list
// lock of locks ("access", "owner", "folder" and "lang" are not changed): -9771 with the path when
// the lock is refused or the record cannot be stored, -9770 when the method has no method
// information. With refresh, the method's line in the explorer lists is refreshed; a method
// published for SOAP has its web-service prototype analysed again. Other kinds of paths: nothing.
void SetAttributes(runtimeq7Link* link, const kelp::VString& pathText, VCodeDescriptorSearchContext& context,
                   VMethodResourcesUserLock& locks, const kelp::VJSONObject* object, bool refresh);
// The same with several objects applied to the record in turn, each seeing the changes before it,
// then stored once. The number of the method stored; 0 when nothing was stored.
int32_t SetAttributeChanges(runtimeq7Link* link, const kelp::VString& pathText, VCodeDescriptorSearchContext& context,
                            VMethodResourcesUserLock& locks, const std::vector<const kelp::VJSONObject*>& changes,
                            bool refresh);
