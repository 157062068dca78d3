// VJSONValidator on valijson (draft 7): the value and the schema are brought into the JSON form that
// valijson reads (nlohmann's), checked, and valijson's results made into error objects.
#define VALIJSON_USE_EXCEPTIONS 1

// GCC 12 sees std::function members of libstdc++'s regex automaton (which valijson's "pattern" uses)
// as maybe uninitialized when it inlines them here: a known false positive of that library code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "platform/basalt/vjson_validator.h"

#include <cmath>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace kelp {

const VString VJSONValidator::ErrorInfo_success(u"success");
const VString VJSONValidator::ErrorInfo_errors(u"errors");
const VString VJSONValidator::ErrorInfo_jsonPath(u"jsonPath");
const VString VJSONValidator::ErrorInfo_code(u"code");
const VString VJSONValidator::ErrorInfo_message(u"message");
const VString VJSONValidator::ErrorInfo_schemaPaths(u"schemaPaths");

namespace {

// How deep a value may nest to be checked: the conversion recurses, and a cyclic graph must end.
constexpr int kMaxDepth = 256;

// value as nlohmann JSON; false when it nests too deep (or holds itself).
bool ToNlohmann(const VJSONValue& value, nlohmann::json& out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (value.GetType()) {
    case JSON_false: case JSON_true: out = value.GetBool(); return true;
    case JSON_number: {
      double number = value.GetNumber();
      if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15) {
        out = int64_t(number);
      } else {
        out = number;
      }
      return true;
    }
    case JSON_string: case JSON_date: {
      VString text;
      value.GetString(text);
      out = text.ToUTF8();
      return true;
    }
    case JSON_object: {
      out = nlohmann::json::object();
      for (VJSONPropertyConstOrderedIterator it(value.GetObject()); it.IsValid(); ++it) {
        if (it.GetValue().IsUndefined()) continue;
        nlohmann::json member;
        if (!ToNlohmann(it.GetValue(), member, depth + 1)) return false;
        out[it.GetName().ToUTF8()] = std::move(member);
      }
      return true;
    }
    case JSON_array: {
      out = nlohmann::json::array();
      VJSONArray* array = value.GetArray();
      for (VIndex i = 0; i < array->GetCount(); ++i) {
        nlohmann::json element;
        if (!ToNlohmann(array->GetNthRef(i), element, depth + 1)) return false;
        out.push_back(std::move(element));
      }
      return true;
    }
    default: out = nullptr; return true;
  }
}

// valijson's context ("<root>", "[name]", "[0]") as a JSON pointer ("" the value itself).
VString PathOf(const std::vector<std::string>& context) {
  std::string path;
  for (const std::string& step : context) {
    if (step == "<root>") continue;
    std::string token = step.size() >= 2 && step.front() == '[' && step.back() == ']' ? step.substr(1, step.size() - 2)
                                                                                       : step;
    path.push_back('/');
    for (char c : token) {
      if (c == '~') path += "~0";
      else if (c == '/') path += "~1";
      else path.push_back(c);
    }
  }
  return VString(path);
}

void AddError(VJSONArray& errors, sLONG code, const VString& message, const VString& path) {
  auto error = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  error->SetProperty(VJSONValidator::ErrorInfo_jsonPath, VJSONValue(path));
  error->SetProperty(VJSONValidator::ErrorInfo_code, VJSONValue(Real(code)));
  error->SetProperty(VJSONValidator::ErrorInfo_message, VJSONValue(message));
  error->SetProperty(VJSONValidator::ErrorInfo_schemaPaths, VJSONValue(JSON_array));
  errors.Push(VJSONValue(error.Get()));
}

}  // namespace

bool VJSONValidator::Validate(VRefPtr<VJSONArray>& errors) {
  if (!errors) errors = VRefPtr<VJSONArray>::Adopt(new VJSONArray());
  nlohmann::json value;
  nlohmann::json schemaDocument;
  try {
    if (!ToNlohmann(fValue, value, 0) || !ToNlohmann(fSchema, schemaDocument, 0)) {
      AddError(*errors, kErrorSystem, VString("the value or the schema nests too deep to be checked"), VString());
      return false;
    }
    valijson::Schema schema;
    try {
      valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
      valijson::adapters::NlohmannJsonAdapter schemaAdapter(schemaDocument);
      parser.populateSchema(schemaAdapter, schema);
    } catch (const std::exception& e) {
      AddError(*errors, kErrorInvalidSchema, VString(std::string("the schema is not valid: ") + e.what()), VString());
      return false;
    }
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter valueAdapter(value);
    if (validator.validate(schema, valueAdapter, &results)) return true;
    valijson::ValidationResults::Error error;
    VIndex before = errors->GetCount();
    while (results.popError(error)) AddError(*errors, kErrorNotConforming, VString(error.description), PathOf(error.context));
    // Some keywords ("not") fail without a description of their own.
    if (errors->GetCount() == before)
      AddError(*errors, kErrorNotConforming, VString("the value does not conform to the schema"), VString());
    return false;
  } catch (const std::exception& e) {
    AddError(*errors, kErrorSystem, VString(std::string("the check failed: ") + e.what()), VString());
    return false;
  }
}

}  // namespace kelp
