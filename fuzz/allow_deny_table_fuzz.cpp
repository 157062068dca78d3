// The server's allow/deny table read from settings entries and asked about peers: the rules are the
// lines before the first empty line, the peers the lines after it. Reading must end on any text, an
// empty table accepts every peer, and a peer that is no numeric address is refused by any table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/allow_deny_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> rules, peers;
  bool inPeers = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.empty() && !inPeers) {
      inPeers = true;
    } else {
      (inPeers ? peers : rules).push_back(line);
    }
    start = end + 1;
  }
  std::vector<const char*> entries;
  for (const std::string& rule : rules) entries.push_back(rule.c_str());
  SetAllowDenyTable(entries.data(), int32_t(entries.size()));
  peers.push_back("localhost");
  for (const std::string& peer : peers) {
    bool accepted = CheckAllowDenyTable(peer);
    std::string canonical;
    if (VAllowDenyTable::Get().CountRules() == 0 && !accepted) std::abort();
    if (VAllowDenyTable::Get().CountRules() > 0 && accepted && !CanonicalAddress(peer, canonical)) std::abort();
  }
  SetAllowDenyTable(nullptr, 0);
  return 0;
}
