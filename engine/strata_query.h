// CStrataQuery: the criteria of a search among a table's records, as a list of tokens (criteria,
// language expressions, logical operators and parentheses) that the table's ExecuteQuery reads.
//
// Reading. The tokens form operands joined by operators: an operand is a criterion, an expression
// or a parenthesised group; operators of one level apply left to right ("a or b and c" is
// "(a or b) and c"). Each criterion compares a field of the query's table (or an attribute path in
// an object field) with a value:
// - strict equal / not equal (1, 2): texts compare by the base's collation, case ignored, accents
//   significant, '@' an ordinary character;
// - equal / not equal (13, 14): texts compare as the language compares them: case and accents
//   ignored, '@' standing for any run of characters (only at the start and the end of the value
//   when the base's option byte has kStrataCollation_IgnoreMiddleWildChar); other kinds as 1, 2;
// - 15 to 18 (>, >=, <, <=): texts by the collation, accents significant; numbers, times and
//   durations as numbers;
// - 19: the text holds the word (words are runs of letters and digits; the value may hold '@');
// - 23, 24: the field is null / is not null (the value is ignored).
// A null field meets no comparison but 23 (and its negation): "Age # 10" leaves the records whose
// age is null out; a NaN in a real field meets no comparison either. A criterion added with negate
// is met by exactly the records that do not meet it.
// An array criterion (AddCriteriaWithArray) is met when the field equals one of the array's
// values: 13 as the language compares texts ('@' a wildcard, case and accents ignored), 1 strictly
// (accents significant); 14 and 2 are their negations (a null field meets none of the four).
// Related tables. A criterion may name a field of another table that relations lead to from the
// query's table (the shortest way, many-to-one or one-to-many, each relation in either direction;
// not through subtables): a record meets it when one of the records related to it along that way
// meets it ("exists"); each such criterion looks for its own related record. A join criterion
// (AddJoinCriteria) compares two fields of different tables: a record meets it when the field of
// the table linked to it (the query's table itself, else the first of the two that relations lead
// to) compares so with the other field in some record of the other table; texts as above.
// An expression criterion is met by the records for which the program's
// StrataLanguageExpression::ExecuteForQuery answers true; it runs on the calling thread, once per
// candidate record (those the criteria before it in an "and" and the filter leave), with the
// context of the query. With a joined table (AddExpression's second argument, another table that
// relations lead to), it runs once per record of that table related to a candidate, and a
// candidate meets it when one of its related records does.
//
// Query texts (BuildFromString, and CStrataCollectionQuery), this engine's own syntax:
//   query      := operand { operator operand }            operators apply left to right
//   operator   := "and" | "&" | "&&" | "or" | "|" | "||" | "except"     (words in any case)
//   operand    := "(" query ")" | path comparator value
//   path       := name { "." name | "[" digits "]" }      name: letters, digits, "_", "$"
//                 (not starting with a digit; any non-ASCII letter). For a table, the first name
//                 is a field (optionally after "Table.", or after the name of a related table),
//                 the rest a path in an object field; for a collection, the path is read in each
//                 element.
//   comparator := "=" | "==" (13) | "===" (1) | "!=" | "#" (14) | "!==" (2) | ">" (15) | ">=" (16)
//                 | "<" (17) | "<=" (18) | "%" (19, the keyword)
//   value      := number | "text" | 'text' (backslash escapes the next character) | true | false
//                 | null | ":" digits (placeholder n, from 1)
// "= null" and "!= null" are 23 and 24. Spaces are free between items.
//
// Errors. Add* answer false, with the error pushed, for a field of a table no relation leads to
// (VE_DB_NO_SUCH_FIELD; VE_DB_NO_SUCH_TABLE for an expression's joined table), a comparator
// that does not fit the field's kind (VE_DB_BAD_FIELD_TYPE: pictures, BLOBs and objects without a
// path take only 23 and 24; 19 only texts; a join takes no text with a number), VE_INVALID_PARAMETER
// for a join of two fields of one table or an unknown comparator, and add nothing. The order of the tokens is checked at
// execution: unbalanced parentheses, an operator without its operands, two operands without an
// operator or an empty query answer VE_DB_BAD_QUERY and find nothing.
#pragma once

#include <vector>

#include "engine/strata_types.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VJSONValue;
class VValueSingle;
}  // namespace kelp

class StrataArrayOfValues;
class StrataLanguageExpression;

// Comparators of a criterion.
enum EStrataComparator : kelp::sLONG {
  kStrataCompare_EqualStrict = 1,
  kStrataCompare_NotEqualStrict = 2,
  kStrataCompare_Equal = 13,
  kStrataCompare_NotEqual = 14,
  kStrataCompare_Greater = 15,
  kStrataCompare_GreaterOrEqual = 16,
  kStrataCompare_Less = 17,
  kStrataCompare_LessOrEqual = 18,
  kStrataCompare_Keyword = 19,
  kStrataCompare_IsNull = 23,
  kStrataCompare_IsNotNull = 24,
};

// Logical operators between operands.
enum EStrataQueryOperator : kelp::sLONG {
  kStrataQuery_And = 1,
  kStrataQuery_Or = 2,
  kStrataQuery_Except = 3,
};

class CStrataQuery : public kelp::IRefCountable {
 public:
  // field op value; value is copied.
  virtual bool AddCriteria(CStrataField* field, kelp::sLONG comparator, const kelp::VValueSingle& value,
                           bool negate = false) = 0;
  // The same on the attribute path (its names, outermost first; a name "[n]" is an array element)
  // in an object field. VE_DB_BAD_FIELD_TYPE for a field that is no object or an empty path.
  virtual bool AddCriteriaWithPath(CStrataField* field, const std::vector<kelp::VString>& path,
                                   kelp::sLONG comparator, const kelp::VValueSingle& value, bool negate = false) = 0;
  // The field equals one of values (retained; comparators 1, 2, 13, 14).
  virtual bool AddCriteriaWithArray(CStrataField* field, kelp::sLONG comparator, StrataArrayOfValues* values,
                                    bool negate = false) = 0;
  // field op other, fields of two different tables (comparators 1, 2, 13 to 18).
  virtual bool AddJoinCriteria(CStrataField* field, kelp::sLONG comparator, CStrataField* other,
                               bool negate = false) = 0;
  // By numbers: table (the query's own), field; comparator 1 equal, 2 not equal, 3 greater than.
  virtual bool AddCriteriaByNumber(kelp::sLONG table, kelp::sLONG field, kelp::sLONG comparator,
                                   const kelp::VValueSingle& value) = 0;
  // A criterion evaluated per record by the program's expression (retained), on the records of
  // firstJoinedTable (a table number) when it is another table, else of the query's table.
  virtual bool AddExpression(StrataLanguageExpression* expression, kelp::sLONG firstJoinedTable = 0) = 0;
  // EStrataQueryOperator; false for another number.
  virtual bool AddLogicalOperator(kelp::sLONG op) = 0;
  virtual bool OpenParenthesis() = 0;
  virtual bool CloseParenthesis() = 0;
  // Appends the criteria of a query text (the grammar above); VE_DB_BAD_QUERY with a message naming
  // the offset for a text that does not read, VE_DB_NO_SUCH_FIELD for a name that is no field,
  // VE_DB_BAD_FIELD_TYPE as Add*; nothing is appended on error. Placeholders have no value here.
  virtual kelp::VError BuildFromString(const kelp::VString& text, kelp::VString& outMessage, bool unused = false,
                                       CStrataBase* parseObject = nullptr, void* unused2 = nullptr) = 0;
  virtual kelp::sLONG CountTokens() const = 0;
  // The query's table (a new reference).
  virtual CStrataTable* RetainTable() const = 0;

 protected:
  ~CStrataQuery() override = default;
};

// What a query's result holds (CStrataQueryOptions::SetDestination): combine them (3 = selection
// and set, 6 = set and count).
constexpr kelp::sLONG kStrataDestination_Selection = 1;
constexpr kelp::sLONG kStrataDestination_Set = 2;
constexpr kelp::sLONG kStrataDestination_Count = 4;

// How CStrataTable::ExecuteQueryForResult searches and what it answers. By default: no filter, no
// limit, the destination a selection, no first record, read-only, no locked set.
class CStrataQueryOptions : public kelp::IRefCountable {
 public:
  // Search only among the records of filter (retained; null: the whole table).
  virtual void SetFilter(CStrataSelection* filter) = 0;
  // Keep at most the first n records found in record order (0 or less: all).
  virtual void SetLimit(kelp::sLONG n) = 0;
  // How the search treats records another context holds. No load ever waits for one: 0 leaves them
  // in the result (a first record loaded for writing comes read-only); 3 (kStrataLoad_WriteForLocked-
  // Set) also answers them as the locked set, as SetWantsLockedSet does. Other values count as 0.
  virtual void SetLockWaitMode(kelp::sLONG mode) = 0;
  // The first record comes loaded for writing (when no other context holds it).
  virtual void SetWantsWriteAccess(bool write) = 0;
  // The found records another context holds come back as the result's locked set too.
  virtual void SetWantsLockedSet(bool wanted) = 0;
  // The first found record comes loaded (read-only, or for writing with write access).
  virtual void SetWantsFirstRecord(bool wanted) = 0;
  // A combination of kStrataDestination_*; 0 is taken as a selection.
  virtual void SetDestination(kelp::sLONG mask) = 0;

  virtual CStrataSelection* GetFilter() const = 0;
  virtual kelp::sLONG GetLimit() const = 0;
  virtual kelp::sLONG GetLockWaitMode() const = 0;
  virtual bool WantsWriteAccess() const = 0;
  virtual bool WantsLockedSet() const = 0;
  virtual bool WantsFirstRecord() const = 0;
  virtual kelp::sLONG GetDestination() const = 0;

 protected:
  ~CStrataQueryOptions() override = default;
};

// The answer of a search: what its destination asked for. Each object is borrowed from the
// result (null when not asked or not made); the count is that of the records found (with the
// limit applied), whatever the destination.
class CStrataQueryResult : public kelp::IRefCountable {
 public:
  virtual CStrataSelection* GetSelection() const = 0;
  virtual CStrataSet* GetSet() const = 0;
  virtual kelp::sLONG8 GetCount() const = 0;
  virtual CStrataSet* GetLockedSet() const = 0;
  virtual CStrataRecord* GetFirstRecord() const = 0;

 protected:
  ~CStrataQueryResult() override = default;
};

// A query text (the grammar above) evaluated over the elements of a collection (a JSON array) in
// memory. Texts compare as the language compares them (the calling task's collator); values of
// different kinds are never equal and never ordered; a missing value is null.
class CStrataCollectionQuery : public kelp::IRefCountable {
 public:
  // VE_DB_BAD_QUERY for a text that does not read (the query is then empty).
  virtual kelp::VError BuildFromString(const kelp::VString& text) = 0;
  // The values of :1, :2 ... (copied).
  virtual void SetPlaceholderValues(const std::vector<const kelp::VValueSingle*>& values) = 0;
  // A new array of the matching elements (or of their positions from 0, with wantPositions), in
  // order. VE_INVALID_PARAMETER for a collection that is no array, VE_DB_BAD_QUERY without a
  // query or for a placeholder without value.
  virtual kelp::VError ExecuteOnCollection(const kelp::VJSONValue& collection, bool wantPositions,
                                           kelp::VJSONValue& outCollection) = 0;

 protected:
  ~CStrataCollectionQuery() override = default;
};
