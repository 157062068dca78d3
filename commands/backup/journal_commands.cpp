// The journal commands.
#include <string>

#include "commands/backup/backup_commands.h"
#include "core/text/file_kinds.h"
#include "core/value/champvar.h"
#include "engine/strata_base.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vprogress_indicator.h"
#include "structure/q7_database.h"

using namespace kelp;

namespace {

// Language error codes: 1403 when there is no journal, 1412 for commands that only a server
// offers.
constexpr int16_t kNoJournalError = 1403;
constexpr int16_t kOnlyOnServerError = 1412;

// A position past the given parameter count counts as no number. Optional parameters can therefore
// be probed by position.
bool IsNumberParam(runtimeq7Link* link, int32_t n) {
  if (n > link->fParameterCount) return false;
  return IsNumericalKind(GetParamKind(link, n));
}
bool IsTextParam(runtimeq7Link* link, int32_t n) {
  if (n > link->fParameterCount) return false;
  return IsAlphaKind(GetParamKind(link, n));
}

// Null when there is no host database. Callers then find no journal.
CStrataBase* HostBase(runtimeq7Link* link) {
  VQ7Database* database = link->GetHostDatabase();
  return database ? database->GetStrataBase() : nullptr;
}

// The error is set only when the link has a language context.
void SetLanguageError(runtimeq7Link* link, int16_t error) {
  if (VDBLanguageContext* context = GetLinkContext(link)) context->SetError(error);
}

void OnlyOnServer(runtimeq7Link* link) {
  SetLanguageError(link, kOnlyOnServerError);
  SetOKVariable(link, false);
}

}  // namespace

// Only logs the journal's path. OK is 1 when the host base returns a journal file; otherwise the
// command sets error 1403 and OK 0.
void do_CheckLogFile(runtimeq7Link* link) {
  CStrataBase* base = HostBase(link);
  // Adopt takes over the reference that RetainJournalFile returns.
  VRefPtr<VFile> journal = base ? VRefPtr<VFile>::Adopt(base->RetainJournalFile()) : nullptr;
  if (!journal) {
    SetLanguageError(link, kNoJournalError);
    SetOKVariable(link, false);
    return;
  }
  // The journal viewer is a window of the maintenance tools, which this program does not show yet.
  if (VProcess* process = VProcess::Get())
    process->GetLogger()->Log(kMessageInfo, VString("The journal of the database is ") + journal->GetPath().GetPath() +
                                                VString(" (no journal viewer without a display)"));
  SetOKVariable(link, true);
}

void do_NewLogFile(runtimeq7Link* link) { OnlyOnServer(link); }
void do_IntegrateLogFile(runtimeq7Link* link) { OnlyOnServer(link); }
void do_IntegrateMirrorLogFile(runtimeq7Link* link) { OnlyOnServer(link); }

void do_JournalToJSON(runtimeq7Link* link) {
  VFolder* rawFolder = nullptr;
  RetainVFolderParam(link, 1, true, false, &rawFolder);
  VRefPtr<VFolder> folder = VRefPtr<VFolder>::Adopt(rawFolder);
  if (!folder) {
    SetDocumentVariable(link, VString());
    SetOKVariable(link, false);
    return;
  }
  CStrataBase* base = HostBase(link);
  int32_t option = 0;
  // next is the position of the optional path: 2 without an option, 3 after a numeric one. For
  // (folder; 1; path; 3), the option is 1, the path is at 3 and the per-file count is at 4.
  int32_t next = 2;
  if (IsNumberParam(link, 2) && GetLongOptParam(link, 2, &option)) next = 3;

  VRefPtr<VFile> journal;
  VString path;
  // A named file that does not exist is dropped, so the export ends with OK 0.
  if (IsTextParam(link, next) && GetStringOptParam(link, next, path)) {
    VFile* raw = nullptr;
    RetainVFileParam_WithGetDialog(link, path, VString(std::u16string(kQ7JournalFileKind)), true, &raw, true);
    journal = VRefPtr<VFile>::Adopt(raw);
    if (journal && !journal->Exists()) journal = nullptr;
    ++next;
  } else {
    if (base) journal = VRefPtr<VFile>::Adopt(base->RetainJournalFile());
    if (journal)
      SetDocumentVariable(link, journal.Get());
    else
      SetDocumentVariable(link, VString());
  }
  int32_t perFile = 0;
  // A missing, non-numeric or zero count becomes 1 operation per file.
  if (!IsNumberParam(link, next) || !GetLongOptParam(link, next, &perFile) || perFile == 0) perFile = 1;

  // Both a journal and the host base are needed, even when the journal came from a path.
  if (!journal || !base) {
    SetOKVariable(link, false);
    return;
  }
  // A folder that does not exist yet is made.
  if (!folder->Exists() && folder->CreateRecursive() != VE_OK) {
    SetOKVariable(link, false);
    return;
  }
  VRefPtr<VProgressIndicator> progress = VRefPtr<VProgressIndicator>::Adopt(new VProgressIndicator);
  VError error = base->ExportJournal(folder.Get(), VString("JournalExport"), sLONG8(option), journal.Get(),
                                     progress.Get(), perFile);
  // OK is 1 only when ExportJournal returns VE_OK.
  SetOKVariable(link, error == VE_OK);
}
