// VDBLanguageExpression: a formula of the language handed to the engine as a per-record expression
// (a query criterion that matches when the formula answers true, a sort key, a computed column). The
// engine calls it back record by record; it runs the formula in the language process that owns the
// engine context of the call, with the engine record made the current record of its table and every
// table of that process read-only meanwhile.
//
// Stream form (PutInto, read back by Creator; no header, no length of its own):
//   description   the database identifier as a string in the toolbox string stream form
//   formula       the formula record (wWriteCalcToStream: int32 size, then the token line)
//   parameters    the parameter list's whole-list form (VLanguageParameterList::WriteToStream)
// A compiled formula has no tokens to send and is refused ('dbmg' 1091).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/strata_callbacks.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

struct calcrec;
class VDBTableContext;

// The engine's error for something that cannot cross to a server (a compiled formula, a collection).
constexpr kelp::VError kVE_DB_CannotBeStreamed = kelp::MakeVError(kelp::MakeOsType("dbmg"), 1091);
// The toolbox's error for a value that has no toolbox form or could not be made.
constexpr kelp::VError kVE_ExpressionNoValue = kelp::MakeVError(kelp::kCOMPONENT_KELP, 100);

class VDBLanguageExpression : public kelp::VObject, public StrataLanguageExpression {
 public:
  // Takes ownership of formula; the formula receives no parameters. description is the identifier
  // of the database (host or component) the formula was written in.
  VDBLanguageExpression(const kelp::VString& description, calcrec** formula);
  // Takes ownership of formula and borrows the caller's parameter cells 0 to count (cell 0 is not a
  // parameter; cells 1 to count are $1 to $count). The cells are neither copied nor freed here: the
  // caller keeps them alive as long as the expression and frees them itself.
  VDBLanguageExpression(const kelp::VString& description, calcrec** formula, int32_t count, char** cells);

  VDBLanguageExpression(const VDBLanguageExpression&) = delete;
  VDBLanguageExpression& operator=(const VDBLanguageExpression&) = delete;

  // ----- The engine's interface (StrataLanguageExpression)
  // The formula's value for record as a new value the engine deletes; null with outErr set when the
  // formula failed ('Q7RT' n), when the result has no toolbox form or when no process of this call
  // could run it ('kelp' 100).
  kelp::VValueSingle* Execute(CStrataBaseContext* ctx, void*& ioData, CStrataRecord* record, kelp::VError& outErr,
                              std::vector<CachedRelatedRecord>* related = nullptr) override;
  // True only when the formula ran without error and answered the boolean true.
  bool ExecuteForQuery(CStrataBaseContext* ctx, void*& ioData, CStrataRecord* record,
                       kelp::VError& outErr) override;
  // The formula's text as it is displayed (fields name their table).
  void GetDescription(kelp::VString& outText) const override;
  // Writes the stream form; 1091 ('dbmg') without writing for a compiled formula.
  kelp::VError PutInto(kelp::VStream& stream) const override;
  // In the owning process, makes the table's default null record current again and installs the
  // related records the engine passes.
  void ResetSelectionsAndRecords(CStrataBaseContext* ctx, void*& ioData, kelp::sWORD tableNumber,
                                 kelp::VError& outErr, std::vector<CachedRelatedRecord>* related = nullptr) override;

  // Rebuilds an expression from its stream form (registered with the engine manager): a new
  // expression owning its formula and parameters, or null when the stream is damaged or cut (what
  // was read is freed). outErr is left alone.
  static StrataLanguageExpression* Creator(kelp::VStream* stream, kelp::VError& outErr);

  // ----- Reading back what the expression holds (borrowed)
  calcrec** GetFormula() const { return fFormula; }
  const kelp::VString& GetDatabaseID() const { return fDescription; }
  int32_t GetParameterCount() const { return fParameters.GetParameterCount(); }
  char** GetParameterCells() const { return fParameters.GetCells(); }
  bool OwnsParameters() const { return fOwnsParameters != 0; }

 protected:
  ~VDBLanguageExpression() override;

 private:
  // An expression read from a stream: owns formula and takes the parameters out of parameters.
  VDBLanguageExpression(const kelp::VString& description, calcrec** formula, VLanguageParameterList& parameters);

  // Runs the formula for record in the process that owns ctx; result (kind 5 on entry) receives the
  // value. Answers the error handed to the engine (0 when the formula ran, or nothing ran).
  kelp::VError Evaluate(CStrataBaseContext* ctx, CStrataRecord* record, std::vector<CachedRelatedRecord>* related,
                        ChampVar& result, bool& outRan);
  // Once per expression: which automatic relations of table the formula may read through. A field of
  // a table reached by an automatic relation asks for that direction; code the formula calls (a
  // project method, a plug-in command, the commands that run text or a method by name) and pointers
  // ask for both. A direction without any automatic relation is never asked for.
  void ScanForRelations(VDBTableContext* table);

  // What a run of calls on one engine context resolves once: the process, the table context of the
  // records and the formula's field operands. Made at a run's first call, checked at every call
  // (another context or table starts over), dropped by ResetSelectionsAndRecords.
  struct Run;
  std::unique_ptr<Run> fRun;

  calcrec** fFormula;                  // owned
  VLanguageParameterList fParameters;  // cell 0 then $1..$n; borrowed cells when fOwnsParameters is 0
  kelp::VString fDescription;          // identifier of the formula's database
  uint8_t fOwnsParameters;             // 1 built empty or read from a stream; 0 borrowed cells
  uint8_t fRelationsScanned = 0;       // the formula's tokens were scanned for automatic relations
  uint8_t fActivateManyToOne = 0;      // result of that scan
  uint8_t fActivateOneToMany = 0;
};
