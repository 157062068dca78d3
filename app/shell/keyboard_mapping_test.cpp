// The keyboard mapping file read into keyboard descriptions: the switching setting, entries in
// document order with their mapping modes, and documents that are damaged or of another kind.
#include "app/shell/keyboard_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelp::VString;

// Runs the parser under a fixed file name and checks its boolean result against expected,
// streaming the text so a failing case in a loop names itself. The mapping is returned even when
// parsing fails, so callers can check that it kept its defaults.
VQ7KeyboardMapping Parse(const std::string& text, bool expected = true) {
  VQ7KeyboardMapping mapping;
  EXPECT_EQ(ParseKeyboardMapping(text, VString("KeyboardMapping.xml"), mapping), expected) << text;
  return mapping;
}

// Of the five children of Mapping, only three become entries: the Keyboard with an empty
// DialectCode and the element that is not a Keyboard are dropped. The three kept entries stay in
// document order.
TEST(KeyboardMapping, EntriesAreKeptInDocumentOrderWithTheirModes) {
  VQ7KeyboardMapping mapping = Parse(R"(<?xml version="1.0"?>
<KeyboardMapping>
  <Enable_Keyboard_Switching> 1 </Enable_Keyboard_Switching>
  <Mapping>
    <Keyboard><DialectCode>1036</DialectCode><DialectName>French</DialectName><MappingMode>By Name</MappingMode>
      <InputSourceID>fr.azerty</InputSourceID><KeyboardID>1</KeyboardID><KeyboardName>French</KeyboardName></Keyboard>
    <Keyboard><DialectCode>1036</DialectCode><MappingMode>by id</MappingMode><KeyboardID>60</KeyboardID></Keyboard>
    <Keyboard><DialectCode></DialectCode><KeyboardName>No dialect: left out</KeyboardName></Keyboard>
    <Keyboard><DialectCode>1031</DialectCode><MappingMode>By Layout</MappingMode><KeyboardID>x3</KeyboardID></Keyboard>
    <Other><DialectCode>9</DialectCode></Other>
  </Mapping>
</KeyboardMapping>)");
  // The switching value " 1 ", with spaces around it, still reads as enabled, and the element's
  // mere presence sets fHasSwitchingSetting.
  EXPECT_TRUE(mapping.fHasSwitchingSetting);
  EXPECT_TRUE(mapping.fSwitchingEnabled);
  // ASSERT rather than EXPECT, so the indexing below never runs past a shorter vector.
  ASSERT_EQ(mapping.fKeyboards.size(), 3u);
  const XMacKeyboardInfo& first = mapping.fKeyboards[0];
  EXPECT_EQ(first.fDialect, 1036);
  EXPECT_EQ(first.fDialectName.ToUTF8(), "French");
  EXPECT_EQ(first.fMappingMode, 1);
  EXPECT_EQ(first.fInputSourceID.ToUTF8(), "fr.azerty");
  EXPECT_EQ(first.fKeyboardID, 1);
  EXPECT_EQ(first.fKeyboardName.ToUTF8(), "French");
  EXPECT_EQ(mapping.fKeyboards[1].fDialect, 1036);  // the same dialect twice: both, in order
  // The text "by id" in lower case gives mode 2, the same as "By ID", so mode names are matched
  // without regard to letter case.
  EXPECT_EQ(mapping.fKeyboards[1].fMappingMode, 2);
  EXPECT_EQ(mapping.fKeyboards[1].fKeyboardID, 60);
  // An entry without KeyboardName keeps an empty name, even though an earlier entry has the same
  // dialect.
  EXPECT_TRUE(mapping.fKeyboards[1].fKeyboardName.IsEmpty());
  EXPECT_EQ(mapping.fKeyboards[2].fMappingMode, 0);  // neither "By Name" nor "By ID"
  EXPECT_EQ(mapping.fKeyboards[2].fKeyboardID, 0);   // not a number
}

TEST(KeyboardMapping, SwitchingAloneAndBadDocumentsLeaveTheDefaultMapping) {
  // Each case gives the document, the parser's expected return and the two switching fields
  // expected afterwards; every case expects no keyboards at all.
  struct Case {
    const char* text;
    bool parsed;
    bool hasSwitching;
    bool switching;
  } cases[] = {
      {"<KeyboardMapping><Enable_Keyboard_Switching>0</Enable_Keyboard_Switching></KeyboardMapping>", true, true, false},
      {"<KeyboardMapping><Enable_Keyboard_Switching>yes</Enable_Keyboard_Switching><Mapping/></KeyboardMapping>", true,
       true, false},
      {"<KeyboardMapping/>", true, false, false},
      {"<KeyboardMapping><Mapping><Keyboard><DialectCode>1036</DialectCode>", false, false, false},
      {"<Mapping><Keyboard><DialectCode>1036</DialectCode></Keyboard></Mapping>", false, false, false},
      {"", false, false, false},
  };
  // Reading through the table: "yes" counts as present but not enabled, an empty root has no
  // setting, and a truncated document, a document whose root is Mapping and an empty string all
  // fail and keep every default.
  for (const Case& c : cases) {
    VQ7KeyboardMapping mapping = Parse(c.text, c.parsed);
    // The truncated document opens a Keyboard before the text ends, and still no partial entry may
    // remain.
    EXPECT_TRUE(mapping.fKeyboards.empty()) << c.text;
    EXPECT_EQ(mapping.fHasSwitchingSetting, c.hasSwitching) << c.text;
    EXPECT_EQ(mapping.fSwitchingEnabled, c.switching) << c.text;
  }
}

}  // namespace
