// VJSONValidator: checks a JSON value against a JSON Schema (draft 7).
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vjson_value.h"

namespace kelp {

// The schema's own references ("$ref" inside it, "#/definitions/...") are followed; references to
// other documents are not fetched (resolve them first with VJSONPointerResolver). Dates are checked
// as their "YYYY-MM-DD" text and undefined values as absent. Numbers that are whole count as
// integers, as JSON Schema says.
class VJSONValidator {
 public:
  // The keys of the result objects.
  static const VString ErrorInfo_success;      // "success": true when the value conforms
  static const VString ErrorInfo_errors;       // "errors": the list of error objects
  static const VString ErrorInfo_jsonPath;     // "jsonPath": where in the value ("" the value itself)
  static const VString ErrorInfo_code;         // "code": one of the codes below
  static const VString ErrorInfo_message;      // "message": what is wrong, in English
  static const VString ErrorInfo_schemaPaths;  // "schemaPaths": where in the schema, when known

  enum EErrorCode : sLONG {
    kErrorSystem = 1,          // the check could not be made
    kErrorInvalidSchema = 2,   // the schema is not a JSON Schema
    kErrorNotConforming = 3,   // the value does not conform
  };

  VJSONValidator(const VJSONValue& value, const VJSONValue& schema) : fValue(value), fSchema(schema) {}

  // Checks the value; every failure is added to errors (an array, created when null) as an error
  // object. Answers whether the value conforms. Never throws; nothing goes to the error stack.
  bool Validate(VRefPtr<VJSONArray>& errors);

 private:
  VJSONValue fValue;
  VJSONValue fSchema;
};

}  // namespace kelp
