// VQ7FormulaCache: the formulas a language context has tokenized from texts, so that a text evaluated
// again and again (a list box column, a query run in a loop) is tokenized once. The least recently
// used formula leaves when the cache is full.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

struct calcrec;
class VQ7Database;
class VStrataTableProxy;

class VQ7FormulaCache : public kelp::VObject {
 public:
  // A cache of at most capacity formulas (0 or less: the cache answers nothing) tokenized for
  // database (borrowed; it must outlive the cache), with the virtual structure's names when
  // virtualStructure is set.
  VQ7FormulaCache(VQ7Database* database, int32_t capacity, bool virtualStructure);
  // Disposes every formula the cache ever made.
  ~VQ7FormulaCache() override;
  VQ7FormulaCache(const VQ7FormulaCache&) = delete;
  VQ7FormulaCache& operator=(const VQ7FormulaCache&) = delete;

  // A new capacity: when it differs from the current one, every entry leaves the cache.
  void Resize(int32_t capacity);

  // The formula of text for table (may be null), tokenized with only web-published project methods
  // callable when webOnly is set. It belongs to the cache and stays valid until the cache is
  // destroyed, even after it leaves the cache. Null when the capacity is 0 or the text cannot be
  // tokenized (the cache then keeps what it held).
  calcrec** GetFormula(VStrataTableProxy* table, const kelp::VString& text, bool webOnly);

  int32_t GetCapacity() const { return fCapacity; }
  // The number of formulas the cache answers without tokenizing.
  int32_t GetCount() const { return int32_t(fMap.size()); }

 private:
  // The text, followed for a table by a carriage return and the table's name, and for webOnly by a
  // carriage return and "*". The two marks are kept beside the text too, so that a text that itself
  // ends that way is never taken for a key of another table or of the web.
  struct Key {
    kelp::VString text;
    bool withTable;
    bool webOnly;
    bool operator==(const Key& other) const {
      return withTable == other.withTable && webOnly == other.webOnly && text == other.text;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  using RecencyList = std::list<Key>;
  struct Entry {
    calcrec** formula;            // owned by the cache
    RecencyList::iterator place;  // the key's place in fRecency
  };

  // Moves every entry out of the cache; their formulas wait in fDropped.
  void DropAll();

  VQ7Database* fDatabase;          // the database formulas are tokenized for; borrowed
  int32_t fCapacity;               // most formulas held; 0 disables the cache
  bool fVirtualStructure;          // tokenize with the virtual structure's names
  RecencyList fRecency;            // keys, most recently used first
  std::unordered_map<Key, Entry, KeyHash> fMap;  // key to formula and place in fRecency
  // Formulas that left the cache: a caller may still run one, so they live as long as the cache.
  std::vector<calcrec**> fDropped;
};
