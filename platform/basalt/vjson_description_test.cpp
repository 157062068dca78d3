/*
 * Checks that VJSONObject::GetDescription writes indented text, with each level one tab deeper and
 * dates as quoted year-month-day text. A cycle makes it fail with VE_JSON_CYCLE.
 */
#include <gtest/gtest.h>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"

using namespace kelp;

TEST(JSONObjectDescription, IndentedWithDatesAsCalendarText) {
  VJSONValue value;
  ASSERT_EQ(VJSONImporter::ParseString(VString(R"({"a":1,"list":[true,"x"],"empty":{}})"), value), VE_OK);
  VJSONObject* object = value.GetObject();
  VJSONValue date;
  ASSERT_EQ(date.SetDate(2024, 2, 29), VE_OK);
  object->SetProperty(VString("when"), date);
  VString text;
  ASSERT_EQ(object->GetDescription(text), VE_OK);
  // An empty object stays {} on one line, and the added "when" property comes last, in insertion
  // order.
  EXPECT_EQ(text.ToUTF8(), "{\n\t\"a\": 1,\n\t\"list\": [\n\t\ttrue,\n\t\t\"x\"\n\t],\n\t\"empty\": {},\n"
                           "\t\"when\": \"2024-02-29\"\n}");
  // The compact text of the same object is one line.
  VString compact;
  ASSERT_EQ(VJSONWriter().StringifyObject(object, compact), VE_OK);
  // Without the indent option no newline appears.
  EXPECT_EQ(compact.FindUniChar(u'\n'), -1);
}

TEST(JSONObjectDescription, CycleIsAnError) {
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  object->SetProperty(VString("self"), VJSONValue(object.Get()));
  StErrorContextInstaller errors(false);
  VString text("old");
  EXPECT_EQ(object->GetDescription(text), VE_JSON_CYCLE);
  // On failure the previous "old" text is emptied, not left in place.
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(errors.GetLastError(), VE_JSON_CYCLE);
  // Breaks the self-reference so the object can be freed.
  object->ClearAll();
}
