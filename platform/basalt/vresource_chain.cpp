// VResourceChain: the 'STR#' readers over whatever resource data the chain's files give.
#include "platform/basalt/vresource_chain.h"

#include <cstring>

namespace kelp {

// A chain without files finds nothing, so GetIndStrings answers false and GetIndString gives the
// empty string.
bool VResourceChain::GetResourceData(OsType, sWORD, std::string&) const { return false; }

sLONG VResourceChain::CountResources(OsType) const { return 0; }

bool VResourceChain::GetIndResource(OsType, sLONG, sWORD&, std::string&, std::string&) const { return false; }

// The count is copied with memcpy because the bytes carry no alignment; a count of 0 or below runs
// no iteration. The length test cannot wrap because pos < size. Count 2, then 3 'abc', then 5 'x'
// gives "abc" alone, since the second string lacks 4 bytes.
void ParseStringList(const std::string& listData, std::vector<std::string>& outStrings) {
  outStrings.clear();
  if (listData.size() < sizeof(sWORD)) return;
  sWORD count;
  std::memcpy(&count, listData.data(), sizeof count);
  size_t pos = sizeof count;
  for (sWORD i = 0; i < count; ++i) {
    if (pos >= listData.size()) return;
    size_t length = uBYTE(listData[pos]);
    if (listData.size() - pos - 1 < length) return;
    outStrings.emplace_back(listData, pos + 1, length);
    pos += 1 + length;
  }
}

bool VResourceChain::GetIndStrings(sWORD listID, std::vector<std::string>& outStrings) const {
  outStrings.clear();
  std::string data;
  if (!GetResourceData(kRESOURCE_STRING_LIST, listID, data)) return false;
  ParseStringList(data, outStrings);
  return true;
}

void VResourceChain::GetIndString(uBYTE* out, sWORD listID, sWORD n) const {
  // Set first so that every early return leaves an empty string.
  out[0] = 0;
  if (n < 1) return;
  std::vector<std::string> strings;
  if (!GetIndStrings(listID, strings) || size_t(n) > strings.size()) return;
  const std::string& s = strings[size_t(n) - 1];
  out[0] = uBYTE(s.size());  // a length byte never exceeds 255
  std::memcpy(out + 1, s.data(), s.size());
}

}  // namespace kelp
