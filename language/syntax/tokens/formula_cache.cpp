// VQ7FormulaCache: tokenized formula texts, least recently used first out.
#include "language/syntax/tokens/formula_cache.h"

#include <functional>
#include <new>

#include "core/value/formula_utilities.h"
#include "language/syntax/tokens/formula.h"
#include "structure/strata_table_proxy.h"

size_t VQ7FormulaCache::KeyHash::operator()(const Key& key) const {
  return std::hash<kelp::VString>()(key.text) ^ (size_t(key.withTable) << 1) ^ size_t(key.webOnly);
}

VQ7FormulaCache::VQ7FormulaCache(VQ7Database* database, int32_t capacity, bool virtualStructure)
    : fDatabase(database), fCapacity(capacity > 0 ? capacity : 0), fVirtualStructure(virtualStructure) {}

VQ7FormulaCache::~VQ7FormulaCache() {
  for (auto& [key, entry] : fMap) DisposeFormula(entry.formula);
  for (calcrec** formula : fDropped) DisposeFormula(formula);
}

void VQ7FormulaCache::DropAll() {
  // Room first, so that no formula is lost from sight when memory is short.
  try {
    fDropped.reserve(fDropped.size() + fMap.size());
  } catch (const std::bad_alloc&) {
    return;  // the entries stay cached: still owned, still valid
  }
  for (auto& [key, entry] : fMap) fDropped.push_back(entry.formula);
  fMap.clear();
  fRecency.clear();
}

void VQ7FormulaCache::Resize(int32_t capacity) {
  if (capacity < 0) capacity = 0;
  if (capacity == fCapacity) return;
  DropAll();
  fCapacity = capacity;
}

calcrec** VQ7FormulaCache::GetFormula(VStrataTableProxy* table, const kelp::VString& text, bool webOnly) {
  if (fCapacity == 0) return nullptr;
  try {
    Key key{text, table != nullptr, webOnly};
    if (table) {
      kelp::VString name;
      table->GetName(name);
      key.text.AppendUniChar(13).AppendString(name);
    }
    if (webOnly) key.text.AppendUniChar(13).AppendUniChar(u'*');

    auto found = fMap.find(key);
    if (found != fMap.end()) {
      fRecency.splice(fRecency.begin(), fRecency, found->second.place);
      return found->second.formula;
    }

    calcrec** formula = wTokenize(table, text, fDatabase, webOnly, fVirtualStructure);
    if (!formula) return nullptr;
    // Everything that may fail is done before the cache changes.
    try {
      fDropped.reserve(fDropped.size() + 1);
      fRecency.push_front(key);
    } catch (const std::bad_alloc&) {
      DisposeFormula(formula);
      return nullptr;
    }
    try {
      fMap.emplace(std::move(key), Entry{formula, fRecency.begin()});
    } catch (const std::bad_alloc&) {
      fRecency.pop_front();
      DisposeFormula(formula);
      return nullptr;
    }
    if (int32_t(fMap.size()) > fCapacity) {
      // The least recently used entry leaves; a caller may still be running its formula.
      auto oldest = fMap.find(fRecency.back());
      fDropped.push_back(oldest->second.formula);
      fMap.erase(oldest);
      fRecency.pop_back();
    }
    return formula;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
