// Lays out resource files in the classic resource-map layout for tests (no Debian tool makes them):
// header, 240 bytes of padding, data, then the map with its types in first-seen order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/resource_files.h"

namespace os::test {

constexpr ResType kTEXT = 0x54455854;  // 'TEXT'
constexpr ResType kLONG = 0x4C4F4E47;  // 'LONG'
constexpr ResType kSTRS = 0x53545223;  // 'STR#'

struct Res {
  ResType type;
  int16_t id;
  std::string name;  // empty: no name
  std::string data;
  uint8_t attributes = 0;
};

inline void Put16(std::string& b, uint16_t v) {
  b += char(v >> 8);
  b += char(v & 0xFF);
}
inline void Put32(std::string& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v & 0xFFFF));
}
inline void Set32(std::string& b, size_t at, uint32_t v) {
  std::string w;
  Put32(w, v);
  b.replace(at, 4, w);
}

// Lays out a resource file: header, data, map (types in first-seen order).
inline std::string Layout(const std::vector<Res>& resources) {
  std::vector<ResType> types;
  for (const Res& r : resources)
    if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
  std::string data, names, typeList, refLists;
  std::vector<uint32_t> dataOffsets;
  for (const Res& r : resources) {
    dataOffsets.push_back(uint32_t(data.size()));
    Put32(data, uint32_t(r.data.size()));
    data += r.data;
  }
  Put16(typeList, uint16_t(types.size() - 1));
  size_t refStart = 2 + types.size() * 8;
  for (ResType t : types) {
    uint16_t count = 0;
    std::string refs;
    for (size_t i = 0; i < resources.size(); ++i) {
      const Res& r = resources[i];
      if (r.type != t) continue;
      ++count;
      Put16(refs, uint16_t(r.id));
      if (r.name.empty()) {
        Put16(refs, 0xFFFF);
      } else {
        Put16(refs, uint16_t(names.size()));
        names += char(r.name.size());
        names += r.name;
      }
      refs += char(r.attributes);
      refs += char(dataOffsets[i] >> 16);
      Put16(refs, uint16_t(dataOffsets[i] & 0xFFFF));
      Put32(refs, 0);
    }
    Put32(typeList, t);
    Put16(typeList, uint16_t(count - 1));
    Put16(typeList, uint16_t(refStart + refLists.size()));
    refLists += refs;
  }
  std::string map(16, '\0');
  Put32(map, 0);
  Put16(map, 0);
  Put16(map, 0);
  Put16(map, 28);
  Put16(map, uint16_t(28 + typeList.size() + refLists.size()));
  map += typeList + refLists + names;
  std::string file;
  Put32(file, 256);
  Put32(file, uint32_t(256 + data.size()));
  Put32(file, uint32_t(data.size()));
  Put32(file, uint32_t(map.size()));
  file.resize(256, '\0');
  return file + data + map;
}

inline std::string Str(const std::string& s) { return std::string(1, char(s.size())) + s; }

}  // namespace os::test
