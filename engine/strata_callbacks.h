// The program's side of the engine: the bridges the program installs on the manager
// (SetApplicationInterface, SetGraphicsInterface), the creators that rebuild the program's arrays of
// values and language expressions from a stream, and the progress objects the engine advances.
// The engine calls them; the program implements them. Only what the engine asks of them now is
// declared; the remote and REST services join with those packages.
#pragma once

#include <vector>

#include "engine/strata_types.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VTask;
class VUUID;
class VStream;
class VValueSingle;
// The program's progress object: the engine advances it and polls it for a user stop. Opaque here.
class VProgressIndicator;
}  // namespace kelp

// One project method offered to REST clients.
struct PublicQ7MethodInfo {
  kelp::VString fName;
  kelp::VString fTableName;  // of the table it is attached to; empty for none
  kelp::sLONG fRESTMode = 0;  // never 0 for a listed method
};

// A function of the engine's that the language calls as a member of an object: the object it is
// applied to, the call's arguments, the calling process's engine base context (may be null) and a
// spare pointer (null); it answers the result.
using StrataNativeFunction = kelp::VJSONValue (*)(kelp::VJSONObject* object,
                                                  const std::vector<kelp::VJSONValue>& arguments,
                                                  void* baseContext, void* spare);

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
  // The application's shared worker pool and select-I/O pool, opaque to the engine (it hands them to
  // what it starts on the application's behalf); null when the application has none.
  virtual void* GetSharedWorkerPool() { return nullptr; }
  virtual void* GetSharedSelectIOPool() { return nullptr; }
  // What follows has answers that refuse until a program gives its own.
  // The groups (outGroups, 1 nobody and 0 everybody included) and their names of the three
  // permission kinds of SQL schema schemaID.
  virtual kelp::VError DescribePermissionsForSchema(kelp::sLONG schemaID, kelp::sLONG outGroups[3],
                                                    kelp::VString outNames[3]) {
    (void)schemaID;
    for (int i = 0; i < 3; ++i) outGroups[i] = 1;
    (void)outNames;
    return kelp::VE_UNIMPLEMENTED;
  }
  // The project methods offered to REST clients; true when they could not be listed.
  virtual bool GetQ7Methods(std::vector<PublicQ7MethodInfo>& outMethods) {
    outMethods.clear();
    return true;
  }
  // Whether a REST client may connect with that name and password.
  virtual bool AcceptRestConnection(const kelp::VString& user, const kelp::VString& password,
                                    const kelp::VUUID& sessionID, const kelp::VString& text, bool passwordIsDigest) {
    (void)user, (void)password, (void)sessionID, (void)text, (void)passwordIsDigest;
    return false;
  }
  // Tasks the engine works for on behalf of another machine's context.
  virtual bool RegisterVTaskForRemoteUID(kelp::VTask* task, const kelp::VUUID& remoteID, const kelp::VUUID& contextID) {
    (void)task, (void)remoteID, (void)contextID;
    return false;
  }
  virtual bool UnregisterVTaskForRemoteUID(kelp::VTask* task, const kelp::VUUID& remoteID) {
    (void)task, (void)remoteID;
    return false;
  }
  // A value holding function as a member function of the language, named name, that method code
  // calls on the object holding it (with any number of arguments); undefined when none is made.
  virtual kelp::VJSONValue BuildQ7MemberFunction(StrataNativeFunction function, const kelp::VString& name,
                                                 const kelp::VString& className) {
    (void)function, (void)name, (void)className;
    return kelp::VJSONValue();
  }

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

// How an array of values compares a value with its elements (StrataArrayOfValues::Find).
struct StrataCompareOptions {
  bool fDiacritical = false;  // texts: accents count (case never does)
  bool fLike = true;          // texts: '@' is the wildcard, as the language compares
  kelp::Real fEpsilon = 0;    // reals this close are equal
};

// The values of a program's array (sorted copies, immutable once made), for the criterion "field
// equal to one of them" (CStrataQuery::AddCriteriaWithArray). The engine reads the elements from
// the stream form and compares them in SQL; when it cannot read them, it asks Find once per record.
// Calls come from the thread that runs the query; the object is read-only.
// Stream forms (PutInto; numbers in the stream's byte order):
//   'dscv' (kStrataArrayOfValues_Native): target kind (byte: the field kind compared with), count
//          (sLONG), then for target kinds 1, 3, 4 (array kind 15 or 16), 5, 6, 8, 9, 10 and 14 the
//          array kind (byte) and the data: kind 1 has-true and has-false (a byte each); 3 and 4
//          count sWORD (array kind 15) or sLONG (16); 5 count sLONG8; 6 count reals; 8 count time
//          stamps (sLONG8, milliseconds since 0001-01-01 UTC); 9 count durations (sLONG8
//          milliseconds); 10 and 14 count + 1 strings (VStream::PutString), element 0 first and
//          not a value. Other target kinds write the kind and the count only.
//   'dsvv' (kStrataArrayOfValues_Values): count (sLONG), then per value its kind (sWORD) and its
//          stream form (VValue::WriteToStream).
class StrataArrayOfValues : public kelp::IRefCountable {
 public:
  // Whether value (of the field's kind) equals one of the elements under options.
  virtual bool Find(const kelp::VValueSingle& value, const StrataCompareOptions& options) const = 0;
  virtual kelp::sLONG Count() const = 0;
  virtual kelp::VError PutInto(kelp::VStream& stream) const = 0;
  // kStrataArrayOfValues_Native or kStrataArrayOfValues_Values.
  virtual kelp::OsType GetSignature() const = 0;

 protected:
  ~StrataArrayOfValues() override = default;
};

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
