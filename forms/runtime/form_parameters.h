// The form and form-object parameters of the language's commands: a table and a form designation,
// and a form object designated by "*" and a name pattern or by a variable or field.
#pragma once

#include <cstdint>

class VCurrentForm;
class VFormObject;
class VFormObjectRef;
struct runtimeq7Link;

// An optional table and a form designation (a form object, or a name and, with readExtraName, an
// optional extra name) into form. A table form, else, without a table given, a project form of that
// name. A form the user may not use is refused (the alert, language error 55545) and form emptied.
// Not found with formMandatory: syntax error 81. Answers the next parameter.
int32_t ParseFormParam(runtimeq7Link* link, int32_t n, bool tableMandatory, bool readExtraName, VCurrentForm& form,
                       bool formMandatory);
int32_t ParseFirstFormParam(runtimeq7Link* link, bool tableMandatory, bool readExtraName, VCurrentForm& form,
                            bool formMandatory);

// The designation at parameter 1 (one reference for the caller), next receiving the parameter after
// it; null without parameters.
VFormObjectRef* ParseFirstFormObjectRefParam(runtimeq7Link* link, int32_t* next);
// The designation after *consumed parameters (one reference) and the first object of the running form
// it names (null when none); null and no object when the block runs no form.
VFormObjectRef* RetainFindFirstFormObjectRef(runtimeq7Link* link, VFormObject*& object, int32_t* consumed);
// The first object the designation names (borrowed), or null.
VFormObject* FindFirstFormObject(runtimeq7Link* link, int32_t* consumed);
