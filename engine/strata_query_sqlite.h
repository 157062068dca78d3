// Queries of the SQLite engine: the token list, its tree, and the executor that turns subtrees of
// plain criteria into one SQL WHERE each and runs expression criteria record by record, combining
// the two by set algebra on words of bits. Private to engine/.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/strata_tracking_sqlite.h"
#include "engine/strata_callbacks.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {
class VCollator;
}  // namespace kelp

namespace strata_sqlite {

class BaseContextImpl;
// One step from a table to a related one: along the relation from its many side to its one side
// (fToOne), or back.
struct Hop {
  kelp::VRefPtr<RelationImpl> fRelation;
  bool fToOne = true;
};
using Route = std::vector<Hop>;

class QueryImpl final : public CStrataQuery, private TrackedObject<Tracked::kQuery> {
 public:
  struct Criterion {
    kelp::VRefPtr<FieldImpl> fField;
    std::string fPath;  // "$..." for an attribute path, else empty
    // fPath cut at each "[*]" (any element of an array): the path to the first array, then the path
    // within each element to the next one, and last the path to the value compared ("$" for the element).
    std::vector<std::string> fPathParts;
    kelp::sLONG fComparator = 0;
    std::unique_ptr<kelp::VValueSingle> fValue;  // null for an array or a join
    kelp::VRefPtr<StrataArrayOfValues> fArray;   // an array criterion
    kelp::VRefPtr<FieldImpl> fOther;             // a join: the other field
    bool fOtherLinked = false;                   // a join: fRoute leads to fOther's table, not fField's
    Route fRoute;  // from the query's table to the table of fField (or of fOther)
    bool fNegate = false;
  };
  struct Expression {
    kelp::VRefPtr<StrataLanguageExpression> fExpression;
    kelp::VRefPtr<TableImpl> fTable;  // the table whose records it runs on
    Route fRoute;                     // from the query's table to fTable
  };
  struct Token {
    enum Kind : kelp::uBYTE { kCriterion, kExpression, kOperator, kOpen, kClose } fKind = kCriterion;
    size_t fIndex = 0;     // kCriterion: in Criteria(); kExpression: in Expressions()
    kelp::sLONG fOperator = 0;  // kOperator
  };

  explicit QueryImpl(kelp::VRefPtr<TableImpl> table) : fTable(std::move(table)) {}

  bool AddCriteria(CStrataField* field, kelp::sLONG comparator, const kelp::VValueSingle& value,
                   bool negate = false) override;
  bool AddCriteriaWithPath(CStrataField* field, const std::vector<kelp::VString>& path, kelp::sLONG comparator,
                           const kelp::VValueSingle& value, bool negate = false) override;
  bool AddCriteriaWithArray(CStrataField* field, kelp::sLONG comparator, StrataArrayOfValues* values,
                            bool negate = false) override;
  bool AddJoinCriteria(CStrataField* field, kelp::sLONG comparator, CStrataField* other,
                       bool negate = false) override;
  bool AddCriteriaByNumber(kelp::sLONG table, kelp::sLONG field, kelp::sLONG comparator,
                           const kelp::VValueSingle& value) override;
  bool AddExpression(StrataLanguageExpression* expression, kelp::sLONG firstJoinedTable = 0) override;
  bool AddLogicalOperator(kelp::sLONG op) override;
  bool OpenParenthesis() override;
  bool CloseParenthesis() override;
  kelp::VError BuildFromString(const kelp::VString& text, kelp::VString& outMessage, bool unused = false,
                               CStrataBase* parseObject = nullptr, void* unused2 = nullptr) override;
  kelp::sLONG CountTokens() const override { return kelp::sLONG(fTokens.size()); }
  CStrataTable* RetainTable() const override;

  TableImpl* Table() const { return fTable.Get(); }
  const std::vector<Token>& Tokens() const { return fTokens; }
  const std::vector<Criterion>& Criteria() const { return fCriteria; }
  const std::vector<Expression>& Expressions() const { return fExpressions; }

 private:
  ~QueryImpl() override = default;
  // Checks and adds a criterion (path already made; value null for an array); false with the error
  // pushed.
  bool Add(CStrataField* field, std::string path, kelp::sLONG comparator, const kelp::VValueSingle* value,
           StrataArrayOfValues* values, bool negate);
  void Push(Criterion criterion);

  kelp::VRefPtr<TableImpl> fTable;
  std::vector<Token> fTokens;
  std::vector<Criterion> fCriteria;
  std::vector<Expression> fExpressions;
};

// The way relations lead from one table to another, the shortest (relations in catalog order at
// equal length), not through subtables: true with an empty route for the table itself, false when
// none leads there.
bool FindRoute(const TableImpl& from, const TableImpl& to, Route& outRoute);

// The values of an array's stream form (see StrataArrayOfValues), in order; false when the form is
// not one the engine reads (another signature, a target kind written without its data, a stream
// cut short).
bool ReadArrayValues(kelp::OsType signature, const void* data, size_t size,
                     std::vector<std::unique_ptr<kelp::VValueSingle>>& outValues);

class QueryOptionsImpl final : public CStrataQueryOptions {
 public:
  void SetFilter(CStrataSelection* filter) override { fFilter = kelp::VRefPtr<CStrataSelection>(filter); }
  void SetLimit(kelp::sLONG n) override { fLimit = n; }
  void SetLockWaitMode(kelp::sLONG mode) override { fLockWaitMode = mode; }
  void SetWantsWriteAccess(bool write) override { fWrite = write; }
  void SetWantsLockedSet(bool wanted) override { fLockedSet = wanted; }
  void SetWantsFirstRecord(bool wanted) override { fFirstRecord = wanted; }
  void SetDestination(kelp::sLONG mask) override { fDestination = mask; }
  CStrataSelection* GetFilter() const override { return fFilter.Get(); }
  kelp::sLONG GetLimit() const override { return fLimit; }
  kelp::sLONG GetLockWaitMode() const override { return fLockWaitMode; }
  bool WantsWriteAccess() const override { return fWrite; }
  bool WantsLockedSet() const override { return fLockedSet; }
  bool WantsFirstRecord() const override { return fFirstRecord; }
  kelp::sLONG GetDestination() const override { return fDestination; }

 private:
  ~QueryOptionsImpl() override = default;
  kelp::VRefPtr<CStrataSelection> fFilter;
  kelp::sLONG fLimit = 0, fLockWaitMode = 0, fDestination = kStrataDestination_Selection;
  bool fWrite = false, fLockedSet = false, fFirstRecord = false;
};

class QueryResultImpl final : public CStrataQueryResult, private TrackedObject<Tracked::kQueryResult> {
 public:
  QueryResultImpl(CStrataSelection* selection, CStrataSet* set, kelp::sLONG8 count, CStrataSet* lockedSet,
                  CStrataRecord* first)
      : fSelection(selection), fSet(set), fCount(count), fLockedSet(lockedSet), fFirst(first) {}
  CStrataSelection* GetSelection() const override { return fSelection.Get(); }
  CStrataSet* GetSet() const override { return fSet.Get(); }
  kelp::sLONG8 GetCount() const override { return fCount; }
  CStrataSet* GetLockedSet() const override { return fLockedSet.Get(); }
  CStrataRecord* GetFirstRecord() const override { return fFirst.Get(); }

 private:
  ~QueryResultImpl() override = default;
  kelp::VRefPtr<CStrataSelection> fSelection;
  kelp::VRefPtr<CStrataSet> fSet;
  kelp::sLONG8 fCount = 0;
  kelp::VRefPtr<CStrataSet> fLockedSet;
  kelp::VRefPtr<CStrataRecord> fFirst;
};

// The result of a search that found ids (in the order they are to keep), made as the options ask:
// destinations, the locked set, the first record (loaded in ctx).
CStrataQueryResult* MakeQueryResult(TableImpl& table, CStrataBaseContext* ctx, BaseContextImpl* context,
                                    const CStrataQueryOptions& settings, std::vector<kelp::sLONG8> ids);

// The language's equality of texts with the '@' wildcard, over collator (case and accents
// ignored): '@' stands for any run of characters; with kStrataCollation_IgnoreMiddleWildChar in
// options, only a leading and a trailing '@' of the pattern do, one inside standing for itself.
bool WildcardEqual(const kelp::VCollator& collator, std::u16string_view text, std::u16string_view pattern,
                   kelp::uBYTE options);

}  // namespace strata_sqlite
