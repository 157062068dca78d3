// The allow/deny table: which peers a table of rules accepts, as a table of cases, and the patterns
// it refuses to read.
#include "network/allow_deny_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::vector<const char*> rules;
  const char* peer;
  bool accepted;
};

class AllowDenyTable : public ::testing::Test {
 protected:
  void TearDown() override { SetAllowDenyTable(nullptr, 0); }
};

TEST_F(AllowDenyTable, PeersAcceptedByTheRulesInOrder) {
  const std::vector<Case> cases = {
      // An empty table accepts every peer, even a text that is no address.
      {{}, "203.0.113.9", true},
      {{}, "not an address", true},
      // The first rule that matches decides: the subnet is let in, the rest kept out.
      {{"+192.168.1.*", "-*"}, "192.168.1.25", true},
      {{"+192.168.1.*", "-*"}, "192.168.2.25", false},
      {{"-192.168.1.66", "+192.168.1.*"}, "192.168.1.66", false},
      {{"-192.168.1.66", "+192.168.1.*"}, "192.168.1.67", true},
      // No rule matches: refused.
      {{"+10.0.0.1"}, "10.0.0.2", false},
      {{"-10.0.0.1"}, "10.0.0.2", false},
      // Networks by mask length, IPv4 and IPv6.
      {{"+10.1.0.0/16"}, "10.1.200.3", true},
      {{"+10.1.0.0/16"}, "10.2.0.3", false},
      {{"+10.1.0.0/17"}, "10.1.128.1", false},
      {{"+0.0.0.0/0"}, "198.51.100.1", true},
      {{"+fd00::/8"}, "fd12:3456::1", true},
      {{"+fd00::/8"}, "fe80::1", false},
      // IPv6 addresses compare as numbers, whatever their spelling; wildcards see the canonical text.
      {{"+2001:DB8:0:0::1"}, "2001:db8::1", true},
      {{"+2001:db8::*"}, "2001:0DB8::0:42", true},
      // An IPv4 peer seen as an IPv4-mapped IPv6 address is matched as IPv4, and the other way round.
      {{"+192.168.1.*", "-*"}, "::ffff:192.168.1.4", true},
      {{"+::ffff:10.0.0.0/104"}, "10.9.9.9", true},
      {{"+10.0.0.0/8"}, "::1", false},
      {{"?.?.?.?"}, "1.2.3.4", true},  // no sign: skipped, the table stays empty
      {{"+?.?.?.?"}, "1.2.3.4", true},
      {{"+?.?.?.?"}, "11.2.3.4", false},
      // Peers are numbers only: a name or a malformed address is refused, never looked up.
      {{"+*"}, "localhost", false},
      {{"+*"}, "1.2.3.4.5", false},
      {{"+*"}, "010.0.0.1", false},
      {{"+*"}, "", false},
      // A malformed pattern fails closed: a deny one matches every peer, an allow one none.
      {{"-host.example.com", "+*"}, "192.0.2.1", false},
      {{"+host.example.com", "-*"}, "192.0.2.1", false},
      {{"-10.0.0.1/33", "+*"}, "192.0.2.1", false},
      {{"+10.0.0.1/", "+192.0.2.1"}, "192.0.2.1", true},
      {{"+300.1.1.1", "+*"}, "192.0.2.1", true},
  };
  for (const Case& c : cases) {
    SetAllowDenyTable(c.rules.data(), int32_t(c.rules.size()));
    std::string rules;
    for (const char* rule : c.rules) rules += std::string(rule) + " ";
    EXPECT_EQ(CheckAllowDenyTable(std::string(c.peer)), c.accepted) << "rules: " << rules << "peer: " << c.peer;
  }
}

TEST_F(AllowDenyTable, GapsAndEntriesWithoutSignAreSkippedAndEmptyingAcceptsAll) {
  const char* entries[] = {nullptr, "+10.0.0.1", "", "10.0.0.2", "-*"};
  SetAllowDenyTable(entries, 5);
  EXPECT_EQ(VAllowDenyTable::Get().CountRules(), 2u);
  EXPECT_TRUE(CheckAllowDenyTable(std::string("10.0.0.1")));
  EXPECT_FALSE(CheckAllowDenyTable(std::string("10.0.0.2")));
  // A count shorter than the array takes only its entries.
  SetAllowDenyTable(entries, 2);
  EXPECT_EQ(VAllowDenyTable::Get().CountRules(), 1u);
  SetAllowDenyTable(nullptr, 0);
  EXPECT_EQ(VAllowDenyTable::Get().CountRules(), 0u);
  EXPECT_TRUE(CheckAllowDenyTable(std::string("10.0.0.2")));
}

TEST(StrMatch, WildcardsMatchTheWholeText) {
  EXPECT_TRUE(StrMatch(u"192.168.1.25", u"192.168.*"));
  EXPECT_TRUE(StrMatch(u"abc", u"a*c"));
  EXPECT_TRUE(StrMatch(u"ac", u"a*c"));
  EXPECT_TRUE(StrMatch(u"abcbc", u"a*bc"));
  EXPECT_TRUE(StrMatch(u"abc", u"abc**"));
  EXPECT_FALSE(StrMatch(u"abcd", u"abc"));
  EXPECT_FALSE(StrMatch(u"ab", u"a?c"));
  EXPECT_FALSE(StrMatch(u"ABC", u"abc"));
  EXPECT_TRUE(StrMatch(u"", u"*"));
  EXPECT_FALSE(StrMatch(u"", u"?"));
}

}  // namespace
