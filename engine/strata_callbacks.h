// The program's side of the engine: the bridges the program installs on the manager
// (SetApplicationInterface, SetGraphicsInterface), the creators that rebuild the program's arrays of
// values and language expressions from a stream, and the progress objects the engine advances.
// The engine calls them; the program implements them. Only what the engine asks of them now is
// declared; the remote and REST services join with those packages.
#pragma once

#include <vector>

#include "engine/strata_types.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VStream;
class VValueSingle;
// The program's progress object: the engine advances it and polls it for a user stop. Opaque here.
class VProgressIndicator;
}  // namespace kelp

// The application bridge. Calls may come from engine threads; the bridge reaches the right process
// itself.
class IStrata_ApplicationIntf {
 public:
  // A new progress object for work the engine starts on its own (the caller releases it), or null.
  virtual kelp::VProgressIndicator* CreateProgressIndicator() = 0;
  // The application's base (borrowed), or null.
  virtual CStrataBase* GetMainBase() = 0;
  // Whether the application's language has the object syntax.
  virtual bool WithObjectSyntax() = 0;

 protected:
  virtual ~IStrata_ApplicationIntf() = default;
};

// The graphics bridge.
class IStrata_GraphicsIntf {
 public:
  // Converts a picture value in place into the first of formats (format names) it can take, before
  // the value is stored in a picture field whose properties ask for a format.
  virtual kelp::VError ConvertImageToPreferredFormat(kelp::VValueSingle& picture,
                                                     const std::vector<kelp::VString>& formats) = 0;

 protected:
  virtual ~IStrata_GraphicsIntf() = default;
};

// The program's array of values, as the engine holds it (its operations join with the query
// package).
class StrataArrayOfValues;

// A related record or selection the engine loaded for a record (automatic relations): the "one"
// record of a many-to-one relation or the selection of the "many" records of a one-to-many one.
// Handed to a language expression (borrowed) so that the process sees it while the expression
// runs; in the lists CStrataTable::Activate*Relations fill, each holds a reference.
struct CachedRelatedRecord {
  kelp::sWORD fTableNumber = 0;
  CStrataRecord* fRecord = nullptr;        // or null
  CStrataSelection* fSelection = nullptr;  // or null
};

// A language expression of the program (a formula), evaluated by the engine for each record of a
// sort, a computed column or a query criterion. It runs language code, so the engine calls it on
// the thread of the process that owns ctx; in any other process it answers null / false.
// ioData is the program's own state for a run of calls on one context, null at the first call.
class StrataLanguageExpression : public kelp::IRefCountable {
 public:
  // The value of the expression for record (a new value the engine deletes), or null with outErr.
  virtual kelp::VValueSingle* Execute(CStrataBaseContext* ctx, void*& ioData, CStrataRecord* record,
                                      kelp::VError& outErr, std::vector<CachedRelatedRecord>* related = nullptr) = 0;
  // Whether record meets the expression as a query criterion.
  virtual bool ExecuteForQuery(CStrataBaseContext* ctx, void*& ioData, CStrataRecord* record,
                               kelp::VError& outErr) = 0;
  virtual void GetDescription(kelp::VString& outText) const = 0;
  // The expression's stream form (for a server), or an error for one that has none.
  virtual kelp::VError PutInto(kelp::VStream& stream) const = 0;
  // Ends a run of calls on ctx: the program puts back the process's records and selections of the
  // table and frees ioData.
  virtual void ResetSelectionsAndRecords(CStrataBaseContext* ctx, void*& ioData, kelp::sWORD tableNumber,
                                         kelp::VError& outErr,
                                         std::vector<CachedRelatedRecord>* related = nullptr) = 0;

 protected:
  ~StrataLanguageExpression() override = default;
};

// Rebuilds an array of values of the kind (the 4-character code it was registered with) from its
// stream form: a new object, or null with outErr set.
using StrataArrayOfValuesCreator = StrataArrayOfValues* (*)(kelp::OsType kind, kelp::VStream* stream,
                                                           kelp::VError& outErr);
// Rebuilds a language expression from its stream form: a new object, or null.
using StrataLanguageExpressionCreator = StrataLanguageExpression* (*)(kelp::VStream* stream, kelp::VError& outErr);

// The array-of-values kinds the program registers.
constexpr kelp::OsType kStrataArrayOfValues_Values = kelp::MakeOsType("dsvv");
constexpr kelp::OsType kStrataArrayOfValues_Native = kelp::MakeOsType("dscv");
