// VEnumManager: the choice lists of a database, by id. The list editor of the toolbox does not exist
// yet, so a database starts with no list; the lists are registered by whoever makes them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/basalt/vstring.h"

class VEnumManager {
 public:
  // The name of the list with that id (out is cleared first); false when there is none.
  bool FindByID(int32_t id, kelp::VString& name) const;
  // Adds the list id under name, or renames it.
  void Register(int32_t id, const kelp::VString& name);
  // Removes the list id; false when there was none.
  bool Remove(int32_t id);

 private:
  mutable std::mutex fLock;                  // any process may ask
  std::map<int32_t, kelp::VString> fNames;   // list id to its name
};
