// A resource chain whose legacy constant groups ('Q7K#' resources) are given in memory: the
// constants of the tests that need named constants without a localization folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "language/syntax/tokens/language_constants.h"
#include "platform/os/vresource_chain.h"

class ConstantsChain : public kelp::VResourceChain {
 public:
  struct Resource {
    kelp::sWORD fID;
    std::string fName;
    std::vector<std::string> fStrings;  // "name:value[:type]"
  };
  std::vector<Resource> fResources;

  ConstantsChain() = default;
  explicit ConstantsChain(std::vector<Resource> resources) : fResources(std::move(resources)) {}

  kelp::sLONG CountResources(kelp::OsType type) const override {
    return type == kConstantsResourceType ? kelp::sLONG(fResources.size()) : 0;
  }
  bool GetIndResource(kelp::OsType type, kelp::sLONG index, kelp::sWORD& id, std::string& name,
                      std::string& data) const override {
    if (type != kConstantsResourceType || index < 1 || size_t(index) > fResources.size()) return false;
    const Resource& r = fResources[size_t(index) - 1];
    id = r.fID;
    name = r.fName;
    kelp::sWORD count = kelp::sWORD(r.fStrings.size());
    data.assign(reinterpret_cast<const char*>(&count), sizeof count);
    for (const std::string& s : r.fStrings) data += char(s.size()) + s;
    return true;
  }
};

// Constant groups 20 "Fruits" (Zebra fruit, Apple, Mango) and 21 "Tools" (Hammer, Saw), as a new
// list (one reference for the caller).
inline VQ7ConstantList* CreateFruitsAndToolsForTests() {
  auto chain = kelp::VRefPtr<ConstantsChain>::Adopt(new ConstantsChain(
      {{20, "Fruits", {"Zebra fruit:1", "Apple:2", "Mango:3"}}, {21, "Tools", {"Hammer:1", "Saw:2"}}}));
  return VQ7ConstantList::Create(nullptr, nullptr, chain.Get());
}
