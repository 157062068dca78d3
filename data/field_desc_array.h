// AFieldDescArray: an ordered list of (table number, field number) pairs, as the form wizard and the
// quick report's automatic join take fields from several tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class AFieldDescArray {
 public:
  // Appends one pair.
  void AddFileField(int16_t table, int16_t field) { fFields.emplace_back(table, field); }
  size_t GetCount() const { return fFields.size(); }
  // Pair n (0-based); n must be below the count.
  int16_t GetNthTable(size_t n) const { return fFields[n].first; }
  int16_t GetNthField(size_t n) const { return fFields[n].second; }

 private:
  std::vector<std::pair<int16_t, int16_t>> fFields;
};
