// CStrataSubTableValue: the value of a subtable field (type 15), which holds the sub-records of its
// record.
//
// A subtable field has no column: its sub-records are records of the table that RetainSubTable's
// relation reaches, whose subtable key field (type 16) holds the number of their master record.
// The value loads them, in record order, the first time it is asked, with write access when the
// master has it (they are locked with their master), and keeps them in memory: changes to them,
// new sub-records and deletions wait for the master's save, which writes them with the master in
// the engine's cache at once, so that they reach the file in the same SQLite transaction as the
// master (both or neither). A sub-selection (all sub-records by default) orders and filters what
// the program shows; positions count from 1.
#pragma once

#include <vector>

#include "engine/strata_types.h"
#include "platform/basalt/vvalue_single.h"

class CStrataSubTableValue : public kelp::VValueSingle {
 public:
  kelp::ValueKind GetValueKind() const override { return kelp::VK_SUBTABLE; }

  // The sub-records, or those of the sub-selection.
  virtual kelp::sLONG CountSubRecords(CStrataBaseContext* ctx, bool selectedOnly = false) = 0;
  // The sub-record at position (from 1) among all, or in the sub-selection (a new reference; the
  // value keeps the same object, so that changes made through it are saved with the master). Null
  // with VE_DB_RECORD_OUT_OF_RANGE out of range.
  virtual CStrataRecord* LoadSubRecord(kelp::sLONG position, kelp::VError* outErr, CStrataBaseContext* ctx,
                                       bool inSubSelection = false) = 0;
  // A new sub-record at the end (and at the end of the sub-selection); a new reference.
  virtual CStrataRecord* NewSubRecord(kelp::VError* outErr, CStrataBaseContext* ctx, bool unused = true) = 0;
  // Removes the sub-record at position (from 1, among all); deleted at the master's save.
  virtual kelp::VError DeleteSubRecord(kelp::sLONG position, CStrataBaseContext* ctx, bool unused = true) = 0;
  virtual kelp::VError SelectAllSubRecords(CStrataBaseContext* ctx) = 0;
  // The sub-selection becomes the sub-records at positions (from 1, among all), in that order.
  virtual kelp::VError SetSubSelection(CStrataBaseContext* ctx, const std::vector<kelp::sLONG>& positions) = 0;
  // Sorts the sub-selection in memory by criteria of the sub-records' table (fields and paths).
  virtual kelp::VError SortSubRecords(CStrataSortingCriteria* criteria, CStrataBaseContext* ctx) = 0;
};
