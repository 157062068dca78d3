/*
 * Checks VJSONValidator through parsed values and schemas. Error objects must carry a code, a
 * message, a schemaPaths array and a JSON pointer in jsonPath. A malformed schema, a schema with
 * an unfetched remote reference and a value that holds itself must each yield exactly one error of
 * the expected code. Dates must be checked as their text and whole numbers as integers.
 */
#include "platform/basalt/vjson_validator.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"

using namespace kelp;

namespace {

VJSONValue Parse(const std::string& text) {
  VJSONValue value;
  EXPECT_EQ(VJSONImporter::ParseUTF8(text, value), VE_OK) << text;
  return value;
}

TEST(VJSONValidator, ErrorObjectsCarryTheKeysOfTheResult) {
  VRefPtr<VJSONArray> errors;
  // The failure is two levels down, so one of the errors must carry the pointer "/a/b" built from
  // valijson's context; other errors may name other places.
  VJSONValidator validator(Parse(R"({"a": {"b": "x"}})"),
                           Parse(R"({"properties": {"a": {"properties": {"b": {"type": "number"}}}}})"));
  EXPECT_FALSE(validator.Validate(errors));
  ASSERT_TRUE(errors);
  ASSERT_GT(errors->GetCount(), 0);
  bool leafFound = false;
  for (VIndex i = 0; i < errors->GetCount(); ++i) {
    VJSONObject* error = errors->GetNth(i).GetObject();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetProperty(VJSONValidator::ErrorInfo_code).GetNumber(), VJSONValidator::kErrorNotConforming);
    EXPECT_TRUE(error->GetProperty(VJSONValidator::ErrorInfo_message).IsString());
    EXPECT_TRUE(error->GetProperty(VJSONValidator::ErrorInfo_schemaPaths).IsArray());
    VString path;
    error->GetProperty(VJSONValidator::ErrorInfo_jsonPath).GetString(path);
    if (path == VString("/a/b")) leafFound = true;
  }
  EXPECT_TRUE(leafFound);
}

TEST(VJSONValidator, BadSchemasAndDeepValuesAreErrorsNotCrashes) {
  struct Case {
    VJSONValue value;
    VJSONValue schema;
    sLONG code;
  };
  auto self = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  self->SetProperty(VString("self"), VJSONValue(self.Get()));
  Case cases[] = {
      {Parse("{}"), Parse(R"({"type": 12})"), VJSONValidator::kErrorInvalidSchema},
      {Parse("{}"), Parse(R"({"$ref": "http://example.com/schema.json"})"), VJSONValidator::kErrorInvalidSchema},
      {VJSONValue(self.Get()), Parse("{}"), VJSONValidator::kErrorSystem},
  };
  for (Case& c : cases) {
    VRefPtr<VJSONArray> errors;
    EXPECT_FALSE(VJSONValidator(c.value, c.schema).Validate(errors));
    ASSERT_EQ(errors->GetCount(), 1);
    EXPECT_EQ(errors->GetNth(0).GetObject()->GetProperty(VJSONValidator::ErrorInfo_code).GetNumber(), c.code);
  }
  // ClearAll breaks the self reference so that the object can be freed.
  self->ClearAll();
}

TEST(VJSONValidator, DatesAreCheckedAsTheirTextAndWholeNumbersAsIntegers) {
  auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  VJSONValue date;
  // 2024 is a leap year, so February 29 is accepted; the validator sees it as the text
  // "2024-02-29".
  ASSERT_EQ(date.SetDate(2024, 2, 29), VE_OK);
  object->SetProperty(VString("d"), date);
  // 3 is whole, so it reaches valijson as an integer and meets "type": "integer".
  object->SetProperty(VString("n"), VJSONValue(Real(3)));
  VRefPtr<VJSONArray> errors;
  EXPECT_TRUE(VJSONValidator(VJSONValue(object.Get()),
                             Parse(R"({"properties": {"d": {"type": "string", "pattern": "^2024-02-29$"},
                                                     "n": {"type": "integer"}}})"))
                  .Validate(errors));
}

}  // namespace
