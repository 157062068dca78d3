// Fuzzes the checks of two stored design resources: an explorer folder ('#GRP') and the help tips
// index ('LiHe' 0). The first byte chooses which; the rest is the resource as stored. A folder that
// was rewritten keeps its version, holds only whole entries and ends with kind -1; a repaired tips
// index holds whole entries of numbers that no longer repeat.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "design/explorer/design_resource_repairs.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

// A database over an engine structure with one table, its design resources open. The engine lives as
// long as the fuzzer and its folder goes when it exits; the database is never closed, so that nothing
// is written into the engine while the process ends.
VQ7Database* World() {
  static VQ7Database* sDatabase = [] {
    static structure_test::TestDatabase* sEngine =
        new structure_test::TestDatabase({{"Table", {{"Field", kStrataField_Long}}}}, false);
    std::atexit([] { delete sEngine; });
    auto* database = new VQ7Database();
    database->OpenStructure(sEngine->Base());
    database->OpenResources(sEngine->Base(), false);
    return database;
  }();
  return sDatabase;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VQ7Database* database = World();
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    char** handle = nouvhandle(int64_t(bytes.size()));
    if (!handle) return 0;
    if (!bytes.empty()) std::memcpy(*handle, bytes.data(), bytes.size());
    std::vector<std::pair<int32_t, int32_t>> problems;
    if (VerifyAndRepairExplorerFolder(database, problems, handle, 3)) {
      int64_t rewritten = gethsize(handle);
      int16_t version = 0;
      int32_t last = 0;
      std::memcpy(&version, *handle, 2);
      std::memcpy(&last, *handle + rewritten - 4, 4);
      if (problems.empty() || rewritten < 8 || (rewritten - 8) % 8 != 0 || version != kExplorerFolderVersion ||
          last != -1)
        std::abort();
    }
    effhandle(handle);
    return 0;
  }
  CPseudoResContainer* container = database->GetResourceManager()->GetDBResFile();
  if (!container ||
      container->AddResData(bytes.data(), int32_t(bytes.size()), kHelpTipsIndexResType, 0, nullptr, nullptr, true) != 0)
    return 0;
  VTipsManager_resource tips(database);
  // The readers walk whatever the index holds, before and after the repair.
  std::vector<kelp::VString> names;
  std::vector<int32_t> listed;
  tips.DoGetOldTipsList(names, listed);
  if (names.size() != listed.size() || int64_t(names.size()) != tips.GetOldTipsCount(true)) std::abort();
  kelp::VString name;
  for (int32_t number : listed) tips.DoGetOldTipName(number, name);
  tips.GetOldTipID(name);
  std::vector<std::pair<kelp::VString, int32_t>> duplicates;
  tips.SanityCheck(true, duplicates);
  int16_t error = 0;
  char** index = container->GetRes(kHelpTipsIndexResType, 0, &error);
  if (!duplicates.empty() && index) {
    int64_t stored = gethsize(index);
    std::set<int16_t> numbers;
    for (int64_t at = 0; at + 18 <= stored; at += 18) {
      int16_t number = 0;
      std::memcpy(&number, *index + at + 16, 2);
      if (!numbers.insert(number).second) std::abort();
    }
    if (stored % 18 != 0) std::abort();
  }
  return 0;
}
