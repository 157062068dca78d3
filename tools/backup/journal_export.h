// The export of a journal to a text file of semicolon-separated lines, on a thread of its own: a
// header line, then one line per operation, the operations inside a transaction or a unit indented
// by tabs. The file is written under a temporary name beside the destination and takes its name
// only when the whole export succeeded, so that a failed or stopped export leaves a file already at
// the destination as it was.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class CStrataBase;
class CStrataJournalParser;
class VParsedJournalOp;
namespace kelp {
class VFile;
class VProgressIndicator;
}  // namespace kelp

// The header line of the text (without its line end).
extern const char* const kJournalExportHeader;

// The line of an operation (nesting tabs, the eleven fields; without the line end).
kelp::VString FormatJournalExportLine(const VParsedJournalOp& op, int32_t nesting);

class VExportJournalTask : public kelp::IRefCountable {
 public:
  VExportJournalTask(kelp::VFile* journal, kelp::VFile* textFile, CStrataBase* base,
                     kelp::VProgressIndicator* progress);

  void Start();
  void Stop() { fStopAsked.store(true); }
  void Wait();
  // Runs the whole export on the calling thread.
  kelp::VError RunHere();

  bool IsFinished() const { return fFinished.load(); }
  kelp::VError GetError() const { return fError.load(); }

  void DoInit();
  bool DoRun();
  void DoDeInit();

 protected:
  ~VExportJournalTask() override;

 private:
  void SetError(kelp::VError error);

  kelp::VRefPtr<CStrataBase> fBase;
  kelp::VRefPtr<kelp::VFile> fJournal;
  kelp::VRefPtr<kelp::VFile> fTextFile;
  kelp::VRefPtr<kelp::VProgressIndicator> fProgress;
  kelp::VRefPtr<CStrataJournalParser> fParser;
  std::string fTemporaryPath;  // the file being written, empty when none
  FILE* fStream = nullptr;
  int32_t fNesting = 0;
  std::atomic<bool> fFinished{false};
  std::atomic<bool> fStopAsked{false};
  std::atomic<kelp::VError> fError{0};
  kelp::sLONG8 fCount = 0;
  kelp::sLONG8 fDone = 0;
  bool fSessionBegun = false;
  std::thread fThread;
};
