// The server's allow/deny table of client addresses: rules read from the settings' entries, matched
// in order against numeric peer addresses.
#include "network/allow_deny_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/basalt/vstring.h"

namespace {

// The bytes of a numeric address (family AF_INET: 4 bytes, AF_INET6: 16); an IPv4-mapped IPv6
// address is answered as its IPv4 address. False for anything else (no name lookups).
bool ParseAddress(const std::string& text, int& family, uint8_t* bytes) {
  // 45 characters is the longest IPv6 text, one less than INET6_ADDRSTRLEN, which counts the
  // terminator. Longer text is refused before inet_pton sees it.
  if (text.empty() || text.size() > 45) return false;
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    family = AF_INET;
    return true;
  }
  uint8_t six[16];
  if (inet_pton(AF_INET6, text.c_str(), six) != 1) return false;
  // The ::ffff:0:0/96 prefix: ten zero bytes, then two 0xff bytes. Such an address is answered as
  // the IPv4 address in its last 4 bytes.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(six, kMapped, 12) == 0) {
    family = AF_INET;
    std::memcpy(bytes, six + 12, 4);
    return true;
  }
  family = AF_INET6;
  std::memcpy(bytes, six, 16);
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

bool CanonicalAddress(const std::string& text, std::string& outCanonical) {
  int family = 0;
  uint8_t bytes[16];
  if (!ParseAddress(text, family, bytes)) return false;
  char buffer[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes, buffer, sizeof buffer)) return false;
  outCanonical = buffer;
  return true;
}

// Walks text and pattern together, remembering only the last "*" and the text position it resumed
// from. On a mismatch after a star, that star absorbs one more character and matching retries from
// there. For "abcbc" against "a*bc", the first try matches "bc" at 1, fails on the trailing "bc",
// then retries from 2 and 3 and succeeds.
bool StrMatch(const std::u16string& text, const std::u16string& pattern) {
  size_t t = 0, p = 0;
  size_t star = std::u16string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || (pattern[p] != u'*' && pattern[p] == text[t]))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = t;
    } else if (star != std::u16string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// ---------------------------------------------------------------------------------------------
// The table

VAllowDenyTable& VAllowDenyTable::Get() {
  static VAllowDenyTable sInstance;
  return sInstance;
}

bool VAllowDenyTable::ParseRule(const std::string& text, Rule& rule) {
  // A lone "*" is checked before the length limit and needs no parsing.
  if (text == "*") {
    rule.kind = Rule::Kind::kAll;
    return true;
  }
  if (text.empty() || text.size() > 63) return false;
  // A wildcard pattern: only the characters of numeric addresses besides the wildcards, so that a
  // host name is never taken for a pattern that would match nothing.
  if (text.find_first_of("*?") != std::string::npos) {
    // Hex digits include a-f, so "?.?.?.?" is accepted, while letters beyond f refuse the whole
    // rule. The pattern is lowered because canonical texts are lower case.
    for (char c : text)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '*' && c != '?') return false;
    rule.kind = Rule::Kind::kWildcard;
    rule.pattern = Lower(text);
    return true;
  }
  std::string address = text;
  int prefix = -1;
  if (size_t slash = text.find('/'); slash != std::string::npos) {
    std::string length = text.substr(slash + 1);
    if (length.empty() || length.size() > 3 || !std::all_of(length.begin(), length.end(), ::isdigit)) return false;
    prefix = std::stoi(length);
    address = text.substr(0, slash);
  }
  if (!ParseAddress(address, rule.family, rule.bytes)) return false;
  const int bits = rule.family == AF_INET ? 32 : 128;
  // A mask after an IPv4-mapped address counts in the IPv6 form's bits.
  if (prefix >= 0 && rule.family == AF_INET && address.find(':') != std::string::npos) prefix -= 96;
  if (prefix > bits || (prefix < 0 && text.find('/') != std::string::npos)) return false;
  // With no mask, the rule covers one whole address: 32 or 128 bits.
  rule.prefix = prefix < 0 ? bits : prefix;
  rule.kind = Rule::Kind::kNetwork;
  return true;
}

bool VAllowDenyTable::Matches(const Rule& rule, int family, const uint8_t* bytes, const std::string& canonical) {
  // A malformed deny rule matches, so Accept answers its allow of false; a malformed allow rule
  // never matches.
  if (rule.malformed) return !rule.allow;
  switch (rule.kind) {
    case Rule::Kind::kAll:
      return true;
    case Rule::Kind::kWildcard:
      return StrMatch(Widen(canonical), Widen(rule.pattern));
    case Rule::Kind::kNetwork: {
      if (family != rule.family) return false;
      int whole = rule.prefix / 8, rest = rule.prefix % 8;
      if (std::memcmp(bytes, rule.bytes, size_t(whole)) != 0) return false;
      if (rest == 0) return true;
      uint8_t mask = uint8_t(0xFF << (8 - rest));
      return (bytes[whole] & mask) == (rule.bytes[whole] & mask);
    }
  }
  return false;
}

// The rules are built without the lock and swapped in under it, so Accept sees either the old list
// or the new one whole.
void VAllowDenyTable::Init(const char* const* entries, int32_t count) {
  std::vector<Rule> rules;
  for (int32_t i = 0; entries && i < count; ++i) {
    const char* entry = entries[i];
    if (!entry || (entry[0] != '+' && entry[0] != '-')) continue;
    Rule rule;
    rule.allow = entry[0] == '+';
    std::string text(entry + 1);
    // A malformed rule is still kept, at its own place in the order.
    if (!ParseRule(text, rule)) {
      rule.malformed = true;
      std::fprintf(stderr,
                   "Q7: the address \"%s\" of the allow/deny table is not a numeric address, a network or an "
                   "address pattern: %s\n",
                   text.c_str(), rule.allow ? "it allows no address" : "it denies every address");
    }
    rules.push_back(std::move(rule));
  }
  std::lock_guard lock(fLock);
  fRules = std::move(rules);
}

bool VAllowDenyTable::Accept(const std::string& ip) const {
  std::lock_guard lock(fLock);
  // An empty table answers before parsing, so even a non-address is accepted.
  if (fRules.empty()) return true;
  int family = 0;
  uint8_t bytes[16] = {};
  std::string canonical;
  // The peer is parsed twice: its bytes feed network rules, and its canonical text feeds wildcard
  // rules. Text that is no numeric address is refused.
  if (!ParseAddress(ip, family, bytes) || !CanonicalAddress(ip, canonical)) return false;
  for (const Rule& rule : fRules)
    if (Matches(rule, family, bytes, canonical)) return rule.allow;
  // No rule matched: the peer is refused.
  return false;
}

size_t VAllowDenyTable::CountRules() const {
  std::lock_guard lock(fLock);
  return fRules.size();
}

void SetAllowDenyTable(const char* const* entries, int32_t count) { VAllowDenyTable::Get().Init(entries, count); }

bool CheckAllowDenyTable(const std::string& ip) { return VAllowDenyTable::Get().Accept(ip); }

// The peer text goes through as UTF-8; an "::ffff:" prefix is removed later, when ParseAddress
// maps the address to IPv4.
bool CheckAllowDenyTable(const kelp::VString& ip) { return CheckAllowDenyTable(ip.ToUTF8()); }
