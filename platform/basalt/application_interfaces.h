// What outside components may ask of the application that hosts them: the critical network error,
// and where the open database and its resources are (the SVG renderer, the graphics framework, the
// spell checker, the SQL component). The application object implements them; a component that runs
// without a database gets the error ('kelp' 650) instead of a path.
#pragma once

#include "platform/basalt/types.h"

namespace kelp {
class VFilePath;

class ICriticalError {
 public:
  virtual ~ICriticalError() = default;
  // The network failed beyond recovery (the server is lost).
  virtual void SignalCriticalNetworkError(VError error) = 0;
};

class IGraphics_ApplicationIntf {
 public:
  virtual ~IGraphics_ApplicationIntf() = default;
  // The open database's "Resources" folder.
  virtual VError GetDBResourcePath(VFilePath& path) = 0;
  // The folder that holds the structure file.
  virtual VError GetDatabasePath(VFilePath& path) = 0;
};

class ISpellChecker_ApplicationIntf {
 public:
  virtual ~ISpellChecker_ApplicationIntf() = default;
  virtual VError GetDBResourcePath(VFilePath& path) = 0;
};
}  // namespace kelp

class ISVG_ApplicationIntf {
 public:
  virtual ~ISVG_ApplicationIntf() = default;
  virtual kelp::VError GetDBResourcePath(kelp::VFilePath& path) = 0;
};

class ISQL_ApplicationIntf {
 public:
  virtual ~ISQL_ApplicationIntf() = default;
  virtual kelp::VError GetDBResourcePath(kelp::VFilePath& path) = 0;
};
