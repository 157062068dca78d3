// The server's allow/deny table: which client addresses may connect. The database settings give an
// ordered list of rules, each "+" (allow) or "-" (deny) followed by an address pattern; the server asks
// the table about every peer before it makes a connection for it.
//
// A pattern is "*" (every address), a numeric IPv4 or IPv6 address, an address with a mask length
// ("192.168.1.0/24", "fd00::/8"), or an address text with the wildcards "*" (any run of characters)
// and "?" (one character), matched against the peer's canonical text ("192.168.1.*"). Addresses are
// only ever parsed as numbers: no name is looked up.
//
// The rules are tried in their order and the first that matches decides; an address that no rule
// matches is refused, and an empty table accepts every address. A rule whose pattern cannot be read
// is reported on standard error when installed and kept so that it fails closed: a malformed deny
// rule matches every address, a malformed allow rule none.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelp {
class VString;
}

class VAllowDenyTable {
 public:
  // The program's table (lives for the whole run).
  static VAllowDenyTable& Get();

  // Replaces the rules by entries[0..count) in order: null entries and those not beginning with "+"
  // or "-" are skipped; null entries or a count of 0 empty the table.
  void Init(const char* const* entries, int32_t count);
  // Whether the peer at ip (a numeric address text) may connect. A text that is not a numeric
  // address is refused, unless the table is empty.
  bool Accept(const std::string& ip) const;
  // The number of rules in force (skipped entries not counted).
  size_t CountRules() const;

 private:
  struct Rule {
    bool allow = false;
    bool malformed = false;  // matches every address when denying, none when allowing
    enum class Kind { kAll, kNetwork, kWildcard } kind = Kind::kAll;
    int family = 0;          // AF_INET or AF_INET6 for kNetwork
    uint8_t bytes[16] = {};  // the network's address
    int prefix = 0;          // the mask length in bits
    std::string pattern;     // kWildcard: lower-case text with "*" and "?"
  };
  static bool ParseRule(const std::string& text, Rule& rule);
  static bool Matches(const Rule& rule, int family, const uint8_t* bytes, const std::string& canonical);

  mutable std::mutex fLock;
  std::vector<Rule> fRules;
};

// Installs the table of the database settings (copied): count entries, each null or a C string
// "+address" or "-address"; (null, 0) empties it.
void SetAllowDenyTable(const char* const* entries, int32_t count);
// Whether the server accepts a client at ip ("::ffff:" before an IPv4 address is taken away).
bool CheckAllowDenyTable(const kelp::VString& ip);
bool CheckAllowDenyTable(const std::string& ip);
// Wildcard match of the whole text: "*" any run of characters (none too), "?" exactly one character,
// any other character itself (case counts).
bool StrMatch(const std::u16string& text, const std::u16string& pattern);
// The canonical text of a numeric address (IPv4 dotted, IPv6 compressed in lower case, an IPv4-mapped
// IPv6 address as its IPv4 address); false when text is no numeric address.
bool CanonicalAddress(const std::string& text, std::string& outCanonical);
