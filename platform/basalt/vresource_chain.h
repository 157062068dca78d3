// VResourceChain: the ordered set of open legacy resource files that is searched as one. So far it
// declares what the localized-string fallback reads ('STR#' lists); the resource-file reader that
// fills a chain with files overrides GetResourceData when it lands.
#pragma once

#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {

// The resource type of legacy string lists: a signed 16-bit count (host byte order once the flipper
// has run) followed by that many length-prefixed byte strings, one after another.
constexpr OsType kRESOURCE_STRING_LIST = MakeOsType("STR#");

class VResourceChain : public IRefCountable {
 public:
  VResourceChain() = default;

  // The bytes of resource (type, id), in host byte order, from the first file that has it, searching
  // from the file added last to the first. False, outData untouched, when no file has it: a chain
  // without files (all this base class knows) never has one.
  virtual bool GetResourceData(OsType type, sWORD id, std::string& outData) const;

  // The number of resources of type across the chain's files, and the index-th of them (from 1) with
  // its id, its name (script bytes) and its bytes in host byte order. A chain without files has none:
  // 0, and false with the outputs untouched.
  virtual sLONG CountResources(OsType type) const;
  virtual bool GetIndResource(OsType type, sLONG index, sWORD& outID, std::string& outName,
                              std::string& outData) const;

  // The n-th string (from 1) of the 'STR#' list listID as a length-prefixed byte string in out, which
  // must hold 256 bytes. The empty string when no file has the list, when n < 1, when n is above the
  // list's count, or when the list's bytes end before that string does.
  void GetIndString(uBYTE* out, sWORD listID, sWORD n) const;

  // Every string of the 'STR#' list listID in order, as raw script bytes. False, outStrings empty,
  // when no file has the list. A list whose bytes end early gives the strings that are complete.
  bool GetIndStrings(sWORD listID, std::vector<std::string>& outStrings) const;

 protected:
  ~VResourceChain() override = default;
};

// The strings of a 'STR#' list's bytes, in order; stops at the first string that the bytes do not
// hold completely. A negative count gives none.
void ParseStringList(const std::string& listData, std::vector<std::string>& outStrings);

}  // namespace kelp
