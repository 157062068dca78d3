// The journal's export to semicolon-separated text.
#include "tools/backup/journal_export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine/strata_base.h"
#include "engine/strata_journal.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vprogress_indicator.h"
#include "tools/backup/journal_parsing.h"

using namespace kelp;

// Eleven columns, one for each field that FormatJournalExportLine writes.
const char* const kJournalExportHeader = "Operation;Action;Table;PrimaryKey;Process;Size;Date;Hour;User;Value;Records";

VString FormatJournalExportLine(const VParsedJournalOp& op, int32_t nesting) {
  VString line;
  // One tab per nesting level indents the lines inside transactions and units; a negative nesting
  // adds none.
  for (int32_t i = 0; i < nesting; ++i) line += UniChar('\t');
  char date[32];
  // The date is month-day-year; month 3 and day 7 give "03-07-" followed by the four-digit year.
  std::snprintf(date, sizeof date, "%02d-%02d-%04d", op.fMonth, op.fDay, op.fYear);
  // fNumericInfoA keeps only its low 32 bits, read as signed: 0x1FFFFFFFF becomes 0xFFFFFFFF,
  // printed as -1.
  const VString fields[] = {op.fOperationNumber,
                            op.fAction,
                            op.fTable,
                            op.fValues,
                            VString(std::to_string(int32_t(uint32_t(uint64_t(op.fNumericInfoA) & 0xFFFFFFFF)))),
                            VString(std::to_string(op.fNumericInfoB)),
                            VString(date),
                            op.fTime,
                            op.fUserName,
                            op.fPrimaryKey,
                            op.fRecordNumber};
  for (size_t i = 0; i < std::size(fields); ++i) {
    // Separators go only between fields, so a line has ten semicolons and none at its end.
    if (i) line += UniChar(';');
    line += fields[i];
  }
  return line;
}

VExportJournalTask::VExportJournalTask(VFile* journal, VFile* textFile, CStrataBase* base, VProgressIndicator* progress)
    : fBase(base), fJournal(journal), fTextFile(textFile), fProgress(progress) {}

VExportJournalTask::~VExportJournalTask() {
  // The worker is stopped and joined before the stream and temporary file are released, so the
  // thread never uses closed resources.
  Stop();
  Wait();
  if (fStream) std::fclose(fStream);
  // The temporary path is still set only when DoDeInit did not run to its cleanup.
  if (!fTemporaryPath.empty()) ::unlink(fTemporaryPath.c_str());
  if (fParser) fParser->CloseJournal();
}

void VExportJournalTask::SetError(VError error) {
  VError expected = 0;
  // Only the first error is kept: the exchange succeeds only while fError is still 0.
  fError.compare_exchange_strong(expected, error);
}

void VExportJournalTask::Start() {
  // A second Start while the thread is joinable does nothing.
  if (fThread.joinable()) return;
  fThread = std::thread([this] {
    DoInit();
    while (DoRun()) {
    }
    DoDeInit();
  });
}

void VExportJournalTask::Wait() {
  // Joining from the worker thread itself would deadlock, so that case returns without joining.
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

// Same sequence as the thread in Start, but on the caller's thread, returning the first error.
VError VExportJournalTask::RunHere() {
  DoInit();
  while (DoRun()) {
  }
  DoDeInit();
  return GetError();
}

void VExportJournalTask::DoInit() {
  VRefPtr<CStrataManager> manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (manager) fParser = VRefPtr<CStrataJournalParser>::Adopt(manager->NewJournalParser());
  if (!fParser || !fTextFile) {
    SetError(VE_STREAM_NOT_OPENED);
    fFinished.store(true);
    return;
  }
  fCount = 0;
  // Open fills fCount with the number of operations to export.
  VError error = fParser->Open(fJournal.Get(), fCount, fProgress.Get(), 0);
  if (error) {
    SetError(error);
    fFinished.store(true);
    return;
  }
  // The text goes to a new file beside the destination; the destination is replaced at the end.
  std::string target = fTextFile->GetPath().GetPath().ToUTF8();
  std::string templ = target + ".q7-export-XXXXXX";
  // mkstemp replaces the XXXXXX in templ in place and creates the file exclusively, so an existing
  // file is never reused.
  int fd = ::mkstemp(templ.data());
  if (fd < 0) {
    StThrowError(VE_FILE_CANNOT_CREATE).SetParameter("path", fTextFile->GetPath().GetPath());
    SetError(VE_FILE_CANNOT_CREATE);
    fFinished.store(true);
    return;
  }
  ::fchmod(fd, 0644);
  fTemporaryPath = templ;
  fStream = ::fdopen(fd, "wb");
  if (!fStream) {
    ::close(fd);
    SetError(VE_FILE_CANNOT_OPEN);
    fFinished.store(true);
    return;
  }
  std::string header = std::string(kJournalExportHeader) + "\r\n";
  // A failed header write records the error, and the first DoRun then stops the export.
  if (std::fwrite(header.data(), 1, header.size(), fStream) != header.size()) SetError(VE_STREAM_CANNOT_WRITE);
  if (fProgress) {
    fProgress->BeginSession(fCount, VString("Exporting journal"));
    fSessionBegun = true;
  }
}

bool VExportJournalTask::DoRun() {
  if (!fParser || !fStream) SetError(VE_STREAM_NOT_OPENED);
  if (!fFinished.load() && !fError.load()) {
    CStrataJournalData* data = nullptr;
    // Operations are numbered from 1 and fDone counts those handled, so the next one is fDone + 1.
    VError error = fParser->RetainNthOperation(fDone + 1, &data);
    if (error) SetError(error);
    if (!error && data) {
      VRefPtr<VParsedJournalOp> op = VRefPtr<VParsedJournalOp>::Adopt(VParsedJournalOp::Create(data, fBase.Get()));
      if (!op) {
        SetError(VE_MEMORY_FULL);
      } else {
        sLONG kind = data->GetActionType();
        // Closing kinds decrement before formatting and opening kinds increment after, so a
        // StartTransaction at level 0, its operations at level 1 and its Commit at level 0 line
        // up.
        if (kind == kStrataJournal_Commit || kind == kStrataJournal_RollBack || kind == kStrataJournal_EndUnit)
          --fNesting;
        std::string line = FormatJournalExportLine(*op, fNesting).ToUTF8() + "\r\n";
        if (kind == kStrataJournal_StartTransaction || kind == kStrataJournal_StartUnit) ++fNesting;
        if (std::fwrite(line.data(), 1, line.size(), fStream) != line.size()) SetError(VE_STREAM_CANNOT_WRITE);
      }
    }
    if (data) data->Release();
    // fDone advances even when no data came back, so that operation is skipped rather than
    // retried.
    ++fDone;
    // Every 64 operations the stream is flushed and the thread yields.
    if (fDone % 64 == 0 && !fError.load()) {
      if (std::fflush(fStream) != 0) SetError(VE_STREAM_CANNOT_WRITE);
      std::this_thread::yield();
    }
    // A progress indicator returning false is treated as a user abort.
    if (fProgress && !fProgress->Progress(fDone)) SetError(VE_USER_ABORT);
    if (fStopAsked.load()) SetError(VE_USER_ABORT);
  }
  // The loop continues while operations remain and no error is set; otherwise the task is marked
  // finished.
  if (fDone < fCount && !fError.load()) return !fFinished.load();
  fFinished.store(true);
  return false;
}

void VExportJournalTask::DoDeInit() {
  if (fProgress && fSessionBegun) fProgress->EndSession();
  fSessionBegun = false;
  if (fStream) {
    // fsync puts the text on disk before the rename makes it the destination.
    bool written = std::fflush(fStream) == 0 && ::fsync(::fileno(fStream)) == 0;
    if (std::fclose(fStream) != 0) written = false;
    fStream = nullptr;
    if (!written) SetError(VE_STREAM_CANNOT_WRITE);
  }
  if (!fTemporaryPath.empty()) {
    // Only a whole export takes the destination's name; otherwise the file at the destination, if
    // any, stays as it was and only our own temporary file goes.
    if (!fError.load() && std::rename(fTemporaryPath.c_str(), fTextFile->GetPath().GetPath().ToUTF8().c_str()) != 0)
      SetError(VE_FILE_CANNOT_RENAME);
    // The temporary file is removed only on error; after a successful rename its path names the
    // destination.
    if (fError.load()) ::unlink(fTemporaryPath.c_str());
    fTemporaryPath.clear();
  }
  // A user abort is not raised on the error stack; other errors are raised with the destination
  // path.
  if (fError.load() && fError.load() != VE_USER_ABORT) {
    // Leave the reason on the error stack of the thread that ran the export, with the paths.
    StThrowError(fError.load()).SetParameter("path", fTextFile ? fTextFile->GetPath().GetPath() : VString());
  }
  if (fParser) {
    fParser->CloseJournal();
    fParser = nullptr;
  }
  fFinished.store(true);
}
