// Value bags written as XML documents, the default settings file, the scheduler values of the
// settings and the database parameters asked of a server.
#include "app/bag_xml_files.h"

#include <atomic>
#include <mutex>

#include "core/text/file_kinds.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_scheduler.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "structure/q7_request.h"
#include "structure/structure_xml.h"
#include "ui/file_dialogs.h"

using kelp::VFile;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// Guards the making of the default settings file; a made file is read without it.
std::mutex sGetDefaultPrefsFileMutex;
std::atomic<VFile*> sDefaultPrefsFile{nullptr};  // one reference, kept for the life of the program

// The request that reads or sets a database parameter on the server.
constexpr int16_t kRequestGetSetDBParam = 71;

// Indexed by run mode minus one: mode 1 reads "for_mono", 2 "for_server" and 3 "for_remote";
// callers check that the mode is 1 to 3 before indexing.
const char* const kSchedulerKeys[] = {"for_mono", "for_server", "for_remote"};

// The run mode a negative mode stands for: the application database's.
int16_t ResolveRunMode(int16_t runMode) {
  if (runMode >= 0) return runMode;
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  // Also 1 when there is no application database, so -1 gives 3 for a remote application database
  // and 1 in every other case.
  return application && application->IsRemote() ? 3 : 1;
}

}  // namespace

// Double-checked creation: the acquire load sees a file stored by another thread's release store,
// and the second load under the mutex keeps two threads from both making one. This code never
// releases the stored reference; each caller gets its own Retain on top of it.
VFile* RetainDefaultDBSettingsFile() {
  VFile* file = sDefaultPrefsFile.load(std::memory_order_acquire);
  if (!file) {
    std::lock_guard lock(sGetDefaultPrefsFileMutex);
    file = sDefaultPrefsFile.load(std::memory_order_relaxed);
    if (!file) {
      // The folder comes retained and Adopt takes over that reference, so it is released when the
      // block ends; when it is null or missing nothing is stored and the next call tries again.
      auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_ApplicationResources, true, nullptr));
      if (folder && folder->Exists()) {
        kelp::VFilePath path = folder->GetPath();
        VString name("default.");
        name.AppendString(VString(kQ7SettingsExtension));
        path.ToSubFile(name);
        file = new VFile(path);
        sDefaultPrefsFile.store(file, std::memory_order_release);
      }
    }
  }
  if (file) file->Retain();
  return file;
}

bool SaveBagToXSLTransformedFile(const VValueBag* bag, const VString& rootName, const VString& dtdURL,
                                 VFile* styleSheet, VFile* outFile) {
  if (!outFile || !bag || styleSheet) return false;
  VString text = BagToXMLDocument(*bag, rootName, dtdURL, true, true, VString());
  return outFile->SetContent(text.ToUTF8()) == kelp::VE_OK;
}

bool SaveBagToXMLFile(const VValueBag* bag, const VString& rootName, const VString& dtdURL,
                      const VString& defaultName) {
  VPutFileDialog dialog;
  VFileDialogFilter filter;
  filter.AddFileKind(VString("public.xml"));
  dialog.SetFilter(filter);
  VString name(defaultName);
  name.AppendUTF8(".xml");
  dialog.SetDefaultName(name);
  kelp::VFilePath chosen;
  if (!dialog.RunAndGetFilePath(chosen)) return false;
  // Adopt takes the reference that new gives, so the file object is released when this call
  // returns.
  auto file = VRefPtr<VFile>::Adopt(new VFile(chosen));
  return SaveBagToXSLTransformedFile(bag, rootName, dtdURL, nullptr, file.Get());
}

bool SaveBagToXMLFile(const VValueBag* bag, const VString& rootName, const VString& dtdURL, VFile* file) {
  if (!file) return true;
  if (!bag) return false;
  VString text = BagToXMLDocument(*bag, rootName, dtdURL, true, true, VString());
  return file->SetContent(text.ToUTF8()) == kelp::VE_OK;
}

void LoadSchedulerValues(int16_t runMode, int16_t* a, int16_t* b, int16_t* c, const VValueBag* settings) {
  // The standard values of 1 are filled first, so every early return below leaves them in place.
  VQ7Scheduler::GetStdSchedulerValues(1, a, b, c);
  runMode = ResolveRunMode(runMode);
  if (!settings || runMode < 1 || runMode > 3) return;
  const VValueBag* database = settings->GetUniqueElement(VString("database"));
  const VValueBag* cpu = database ? database->GetUniqueElement(VString("cpu_priority")) : nullptr;
  kelp::sLONG setting = 0;
  // A missing database or cpu_priority element, or no integer under the mode's key, keeps the
  // standard values.
  if (!cpu || !cpu->GetLong(VString(kSchedulerKeys[runMode - 1]), setting)) return;
  // With a scheduler the setting is converted by it; without one only -3 to -1 are understood, as
  // standard values 0 to 2 (e.g. -1 gives 2), and any other setting keeps the values of 1.
  if (VQ7Scheduler* scheduler = VQ7Scheduler::sInstance) scheduler->ConvertSettingToSchedulerValues(setting, a, b, c);
  else if (setting >= -3 && setting <= -1) VQ7Scheduler::GetStdSchedulerValues(setting + 3, a, b, c);
}

void SaveSchedulerValues(int16_t runMode, int16_t a, int16_t b, int16_t c, VValueBag* settings) {
  runMode = ResolveRunMode(runMode);
  if (!settings || runMode < 1 || runMode > 3) return;
  // The same database/cpu_priority path that LoadSchedulerValues reads; the references retained
  // here are released by the adopting pointers.
  auto database = VRefPtr<VValueBag>::Adopt(settings->RetainUniqueElement(VString("database"), true));
  auto cpu = VRefPtr<VValueBag>::Adopt(database->RetainUniqueElement(VString("cpu_priority"), true));
  // The three values are stored as the one integer the scheduler folds them into, under the run
  // mode's key.
  cpu->SetAttribute(VString(kSchedulerKeys[runMode - 1]), kelp::sLONG(VQ7Scheduler::ConvertSchedulerValuesToSetting(a, b, c)));
}

int32_t SendGetSetDBParamRequest(int16_t selector, int32_t value, bool set, int32_t extra) {
  StQ7Request request(kRequestGetSetDBParam);
  kelp::VStream* out = request->GetOutputStream();
  // A body of 11 bytes: the set flag, the selector in 2 bytes, then value and extra in 4 bytes
  // each.
  out->PutByte(set ? 1 : 0);
  out->PutWord(selector);
  out->PutLong(value);
  out->PutLong(extra);
  // A failed send and an unreadable answer both give 0, which the caller cannot tell from a real
  // answer of 0.
  if (request->Send() != 0) return 0;
  kelp::sLONG answer = 0;
  if (request->GetInputStream()->GetLong(answer) != kelp::VE_OK) return 0;
  return answer;
}
