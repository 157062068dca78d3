// The program's side of the engine: the bridges the program installs on the manager
// (SetApplicationInterface, SetGraphicsInterface), the creators that rebuild the program's arrays of
// values and language expressions from a stream, and the progress objects the engine advances.
// The engine calls them; the program implements them. Only what the engine asks of them now is
// declared; the remote and REST services join with those packages.
#pragma once

#include <vector>

#include "engine/strata_types.h"
#include "platform/basalt/types.h"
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

// The program's array of values and language expression, as the engine holds them (their
// operations join with the query package).
class StrataArrayOfValues;
class StrataLanguageExpression;

// Rebuilds an array of values of the kind (the 4-character code it was registered with) from its
// stream form: a new object, or null with outErr set.
using StrataArrayOfValuesCreator = StrataArrayOfValues* (*)(kelp::OsType kind, kelp::VStream* stream,
                                                           kelp::VError& outErr);
// Rebuilds a language expression from its stream form: a new object, or null.
using StrataLanguageExpressionCreator = StrataLanguageExpression* (*)(kelp::VStream* stream, kelp::VError& outErr);

// The array-of-values kinds the program registers.
constexpr kelp::OsType kStrataArrayOfValues_Values = kelp::MakeOsType("dsvv");
constexpr kelp::OsType kStrataArrayOfValues_Native = kelp::MakeOsType("dscv");
