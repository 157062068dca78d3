// The record cache's map from record numbers to entries, against std::map on the same operations.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/strata_records_sqlite.h"

using namespace kelp;
using strata_sqlite::RecordMap;

namespace {

// Numbers inserted, changed, erased and cleared at random: the map holds what std::map holds. Few
// keys crowd a small table, so that runs collide, wrap around its end and shift back.
TEST(RecordMapTest, MatchesAStandardMapThroughInsertionsErasuresAndClears) {
  for (size_t keys : {24, 60, 300}) {
    SCOPED_TRACE(keys);
    std::mt19937_64 random(7);
    // Neighbouring numbers, as records are made, and scattered ones.
    std::vector<sLONG8> pool;
    for (size_t i = 0; i < keys; ++i) pool.push_back(i % 2 ? sLONG8(i) : sLONG8(random() % 1000000000));
    RecordMap<int> map;
    std::map<sLONG8, int> model;
    auto same = [&] {
      ASSERT_EQ(map.size(), model.size());
      ASSERT_EQ(map.empty(), model.empty());
      size_t seen = 0;
      for (const auto& [key, value] : map) {
        auto it = model.find(key);
        ASSERT_NE(it, model.end()) << key;
        ASSERT_EQ(value, it->second) << key;
        ++seen;
      }
      ASSERT_EQ(seen, model.size());
    };
    for (int step = 0; step < 20000; ++step) {
      sLONG8 key = pool[random() % pool.size()];
      switch (random() % 8) {
        case 0:
        case 1:
        case 2: {
          auto [it, made] = map.try_emplace(key);
          EXPECT_EQ(made, model.find(key) == model.end());
          if (made) {
            EXPECT_EQ(it->second, 0);
          }
          it->second = step;
          model[key] = step;
          break;
        }
        case 3:
          map[key] += 1;
          model[key] += 1;
          break;
        case 4:
        case 5: {
          auto it = map.find(key);
          ASSERT_EQ(it == map.end(), model.find(key) == model.end()) << key;
          if (it != map.end()) {
            map.erase(it);
            model.erase(key);
          }
          break;
        }
        case 6:
          map.EraseIf([](const auto& entry) { return entry.second % 3 == 0; });
          std::erase_if(model, [](const auto& entry) { return entry.second % 3 == 0; });
          break;
        default:
          if (random() % 50 == 0) {
            map.clear();
            model.clear();
          }
          EXPECT_EQ(map.find(-1), map.end());
          break;
      }
      if (step % 97 == 0) same();
    }
    same();
  }
}

}  // namespace
