// Sort lines: the description of a sort order as an ordered list of keys, each a field of a table
// (optionally an attribute path inside an object field) or a formula, with its direction. Table
// contexts keep their last sort order in one; the sort commands, quick reports, list box column sorts
// and the order-by editor build their own.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

struct calcrec;
struct runtimeq7Link;
class VQ7Database;
class VStrataTableProxy;

class VSortLines : public kelp::VObject {
 public:
  // One sort key. A key is a formula key when its formula is not null, whatever its table and field
  // say; a copy duplicates the formula so that every item owns its own (a failed duplication leaves
  // the copy without formula).
  class VSortItem {
   public:
    VSortItem() = default;
    VSortItem(const VSortItem& other);
    VSortItem& operator=(const VSortItem& other);
    VSortItem(VSortItem&& other) noexcept;
    VSortItem& operator=(VSortItem&& other) noexcept;
    ~VSortItem();

    bool IsFormula() const { return fFormula != nullptr; }

    kelp::VString fDatabaseID;        // formula key: the ID of the database the formula belongs to
    calcrec** fFormula = nullptr;     // formula key: the formula, owned; null for a field key
    VStrataTableProxy* fTable = nullptr;  // field key: the table, not owned
    kelp::VString fAttributePath;     // field key on an object field: the attribute sorted by
    int16_t fField = 0;               // field key: the field number (from 1)
    bool fAscending = true;
  };

  VSortLines() = default;
  VSortLines(const VSortLines& other);
  VSortLines& operator=(const VSortLines& other);
  ~VSortLines() override;

  // Positions count from 1. An insert position of 0 or less, or above the number of items, appends;
  // from 1 to the number of items the new key goes before the item at that position.

  // Adds a field key; false (nothing added) for a null table, field 0, or a field that cannot be
  // sorted (pictures, subtables, BLOBs).
  bool AddField(VStrataTableProxy* table, int16_t field, bool ascending, const kelp::VString& attributePath,
                int32_t insertPosition);
  bool AddField(VStrataTableProxy* table, int16_t field, bool ascending, int32_t insertPosition);
  // Adds a formula key for database (null: no database ID). The formula handle is taken over in every
  // case; a formula that is a single field reference becomes a field key. False when nothing was
  // added (null or empty formula, or a field that AddField refuses).
  bool AddFormula(VQ7Database* database, calcrec** formula, bool ascending, int32_t insertPosition);
  // The direction of the last key, when there is one.
  void SetLastOrder(bool ascending);
  void Kill();
  // Removes the key at position; nothing outside 1 to the number of items.
  void DeleteNth(int32_t position);
  bool HasFormula() const;
  // A formula of the key (the caller owns it) and the database to evaluate it in: for a formula key a
  // copy of its formula and the database of its ID; for a field key a one-field formula in the
  // application database. False (null outputs) outside the range or when the copy fails.
  bool GetNthFormula(int32_t position, VQ7Database** outDatabase, calcrec*** outFormula) const;
  // Replaces the key at position by the formula (taken over in every case except null, which answers
  // false); a single field reference makes it a field key.
  bool SetNthFormula(int32_t position, VQ7Database* database, calcrec** formula);
  bool GetNthAscending(int32_t position, bool* outAscending) const;
  bool SetNthAscending(int32_t position, bool ascending);
  // The key at position: a field key gives its table and field (null formula, empty text); a formula
  // key gives a null table, field 0, its own formula (borrowed) and its database ID in outText. Every
  // output is cleared outside the range. outAttributePath may be null.
  void GetNth(int32_t position, VStrataTableProxy** outTable, int16_t* outField, calcrec*** outFormula,
              bool* outAscending, kelp::VString* outText, kelp::VString* outAttributePath = nullptr) const;
  // True when every key is a field key of table (true for no keys).
  bool AllFromSameTable(const VStrataTableProxy* table) const;
  // The position of the first field key of that table and field; -1 when none.
  int32_t FindField(const VStrataTableProxy* table, int16_t field) const;

  int32_t Count() const { return int32_t(fItems.size()); }
  bool IsDone() const { return fDone; }
  // Set by the sort commands once they have sorted with these lines.
  void SetDone(bool done) { fDone = done; }

 private:
  bool InRange(int32_t position) const { return position >= 1 && position <= Count(); }
  void Insert(VSortItem&& item, int32_t insertPosition);

  std::vector<VSortItem> fItems;  // in sort order
  bool fDone = false;             // cleared by every change made through the class
};

// The sort criteria of a command's parameters from parameter n, added to lines
// (language/runtime/structured_parameters.h: ParseSortCriteria tells the errors and the asterisk).
bool ParseSortLines(runtimeq7Link* link, int32_t n, VSortLines& lines, bool* endsWithAsterisk);
