// The first process of a pass: it takes the start-up parameters, opens the database (with the checks of
// the files' format versions against the engine's), runs the start-up methods and then the
// Application environment of the database until the application quits; it returns once the quit
// sequence lets it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/basalt/vmessage.h"

namespace kelp {
class IRefCountable;
class VJSONArray;
}  // namespace kelp
class VDatabaseStartupParameters;
class VQ7Database_application;
class VQ7Database_application_impl;
class VQ7TaskConcrete;

// The entry of the first process (the argument is not used).
void premieretache(VQ7TaskConcrete* process, kelp::IRefCountable* argument);

// Opens the database parameters describe and tells the application whether it opened. Null when
// nothing opened. *outQuitRequested is set when the database opened but the process did not log in.
VQ7Database_application* TryOpenFile(VDatabaseStartupParameters* parameters, bool* outQuitRequested);
// The checks and questions before the open sequence, then the open sequence. converted: the structure
// was converted from the legacy format just before.
// The alternate-open step of the open, with the Option key down: the dialog's answer acted on. True
// when the open goes on (continue, or another data file chosen or to be created, set in parameters);
// false when nothing is to be opened: a structure to be created, the quit (told unless the dialog
// told it or the application already quits), the restore command posted ('rsbk' 1), or a restart
// with the maintenance tools.
bool RunAlternateOpen(VDatabaseStartupParameters* parameters);
VQ7Database_application_impl* TryOpenFile_Database(VDatabaseStartupParameters* parameters, bool* outQuitRequested,
                                                   bool converted);

// The start-up methods of database: the indexing wait and warnings, the On Startup database method and
// the start-up method of the user. 2 when the start-up method of a user other than the Designer ran,
// 1 otherwise.
int16_t CallStartup(VQ7Database_application* database);

// True; the title of the application carries nothing of the database.
bool Init_ApplicationTitle();

// ----- The format versions of structure and data files: major in the upper 32 bits, minor in the
// lower ones; 0 unknown; all bits set a legacy resource-file structure.
constexpr uint64_t kLegacyStructureVersion = ~uint64_t(0);
// Whether a file of version file is older than an engine of version engine: a lower major, or the
// file at exactly 3.1 with the engine at 3.2.
bool IsOlderFileVersion(uint64_t file, uint64_t engine);
// The structure version check of the open: whether the open may go on. type: the structure's database
// type (0 source only, 1 compiled code only, 2 both, 3 not read yet); readType reads it when it is
// still 3 and the structure is older. Refusals show alert 400/12 (newer) or 400/14 (older, compiled
// code only); an older structure needs conversion mode 2, or mode 0 and a yes to 1012/2 (which sets
// mode 2).
bool CheckStructureVersionForOpen(uint64_t engine, uint64_t version, int32_t type,
                                  const std::function<int32_t()>& readType, VDatabaseStartupParameters* parameters);
// The data version check: whether the open may go on. newerMode reads the structure's mode of opening
// a data file one major version newer (1 accept, 0 refuse with alert 400/21, else ask); the decision on
// such a file is stored in the parameters' allow-one-newer-data-version flag. A file more than one
// major newer shows alert 400/21; an older one needs data conversion mode 2, or mode 0 and a yes to
// 1012/25.
bool CheckDataVersionForOpen(uint64_t engine, uint64_t version, const std::function<int32_t()>& newerMode,
                             VDatabaseStartupParameters* parameters);

// The indexing warnings of the engine shown at start-up; holds the array (retained).
class VDisplayIndexingWarningMessage : public kelp::VMessage {
 public:
  explicit VDisplayIndexingWarningMessage(kelp::VJSONArray* warnings);
  ~VDisplayIndexingWarningMessage() override;

 protected:
  // Headless, the "WARNINGS" dialog is the standard error stream: one line per warning.
  void DoExecute() override;

 private:
  kelp::VJSONArray* fWarnings;  // retained
};
