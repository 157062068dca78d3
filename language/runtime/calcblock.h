// calcblock: the execution block of one call of a method or formula, which every command reaches
// through its parameter block.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"

struct calcrec;
struct saisierec;
class VDBBaseContext;
class VDBLanguageContext;
class VFormContext;
class VStrataTableProxy;

// The fields are set by the interpreter as a call starts and read by the commands it runs. A block
// lives on the stack of the call that made it and is never shared between processes.
class calcblock : public kelp::VObject {
 public:
  // A block of context for a call with parameterCount parameters in parameterCells (a handle of value
  // cells, cell 0 the result; null when there are none). No default table, root table 0, no form
  // event, no formula running.
  calcblock(VDBLanguageContext* context, VFormContext* formContext, int32_t parameterCount, char** parameterCells);

  VDBLanguageContext* GetLanguageContext() const { return fLanguageContext; }
  VFormContext* GetExecutingFormContext() const { return fExecutingFormContext; }
  // The data context of the running code: its language context's, else the current process's.
  VDBBaseContext* GetBaseContext() const;
  // The current block of the calling process's language context (its host context's), or null.
  static calcblock* GetCurrent();
  // The input record of the form the call runs for; null outside forms.
  saisierec* GetZ() const { return fInputRecord; }

  VStrataTableProxy* fDefaultTable = nullptr;  // the table the code runs for; null when none
  int16_t fRootTableNumber = 0;                // root table of the form context; 0 when none
  uint8_t fConstructed = 1;                    // set by the constructors; never read by the interpreter
  uint32_t fFormEvent = 0;                     // the form event being handled; 0 outside events
  calcrec** fCurrentFormula = nullptr;         // the token line being executed; null between statements
  int32_t fParameterCount = 0;                 // $1..$n; -1 for a block built from a form context
  char** fParameterCells = nullptr;            // handle of value cells, cell 0 the result ($0)
  uint8_t fEditRequest = 0;                    // the user asked to edit the method from an error
  saisierec* fInputRecord = nullptr;           // the running form's input record; borrowed, null outside forms

 private:
  VDBLanguageContext* fLanguageContext;      // the context that runs the call; borrowed
  VFormContext* fExecutingFormContext;       // the form whose method is running; borrowed, may be null
};
