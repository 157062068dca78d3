/*
 * Checks FormatStringWithBag against a table of texts, options and expected UTF-8 results, using
 * one bag that holds a text, a number and a text shaped like a placeholder.
 */
#include "platform/basalt/vstring_format.h"

#include <gtest/gtest.h>

#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

TEST(StringFormat, NamedPlaceholders) {
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
  bag->SetAttribute(VString("serverName"), "Accounts");
  bag->SetAttribute(VString("count"), sLONG(3));
  bag->SetAttribute(VString("tricky"), "{count}");
  struct Case {
    const char* text;
    uLONG options;
    const char* expected;
  };
  // The first two cases differ only by kFORMAT_KEEP_UNKNOWN_PLACEHOLDERS, for a name the bag
  // lacks.
  const Case cases[] = {
      {"{serverName}{serverPath} failed", kFORMAT_KEEP_UNKNOWN_PLACEHOLDERS, "Accounts{serverPath} failed"},
      {"{serverName}{serverPath} failed", 0, "Accounts failed"},
      {"{count} of {count}", 0, "3 of 3"},
      {"{tricky}", 0, "{count}"},  // values are not scanned again
      {"{} {{count}} {count", 0, "{} {3} {count"},
      {"no placeholder", 0, "no placeholder"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    VString text(c.text);
    FormatStringWithBag(text, *bag, c.options);
    EXPECT_EQ(text.ToUTF8(), c.expected) << c.text;
  }
}
