// VDBLanguageRoot: the per-database half of the language runtime. One root per database whose
// language is running; it makes the language context of each process (CreateContext) and registers
// it under a context number, and it holds what the processes of a database family share: the
// interprocess named sets and selections, the file and XML managers of cooperative processes, the
// tree commands, the semaphore list, the debug logger, the About method and the formula-cache size.
//
// The host root of a root (GetParentOwner) is the application database's mode root: take the owner
// (or the root itself), then its parent (or itself), then its owner (or itself). What is shared lives
// on the host root whatever root it is asked of, except the semaphore list, which is per database.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "language/runtime/service_slots.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VIntlMgr;
}
class VDBBaseContext;
class VDBLanguageContext;
class VDBLanguageRoot_interpreted;
class VDebugLogger;
class VNamedSelectionList;
class VNamedSetList;
class VQ7Database;
class VQ7FileManager;
class VQ7SemaphoreList;
class VTreeCommands;
class VXMLMgr;

class VDBLanguageRoot : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The number of the root slots: a context number keeps its root's number in its low 10 bits.
  static constexpr uint32_t kRootNumberMask = 0x3FF;

  VQ7Database* GetDatabase() const { return fDatabase; }
  VDBLanguageRoot* GetParent() const { return fParent; }
  // The mode root that wraps this inner root; null on a mode root.
  VDBLanguageRoot* GetOwner() const { return fOwner; }
  void SetOwner(VDBLanguageRoot* owner) { fOwner = owner; }
  // The host root (see above).
  VDBLanguageRoot* GetParentOwner();
  // Whether the database's language runs in Unicode (texts are Unicode texts).
  bool WithUnicodeLanguage() const { return fUnicode; }
  // The root's number, from 1 to 1023; a freed number is given to the next root made. 0 when 1023
  // roots are alive at once: contexts of such a root are found by their number only.
  uint32_t GetRootNumber() const { return fRootNumber; }
  // Whether the host database is opened on a remote server. The client connection sets it; until a
  // server can be opened only tests do, over a loopback to an image of the server.
  bool IsHostDatabaseRemote() const { return fHostDatabaseRemote; }
  void SetHostDatabaseRemote(bool remote) { fHostDatabaseRemote = remote; }

  // ----- Virtual operations of the variants
  virtual VDBLanguageRoot_interpreted* GetRoot_interpreted() { return nullptr; }
  virtual VDBLanguageRoot* GetRoot_compiled() { return nullptr; }
  // Whether the compiled method of that number may run in a preemptive process (a compiled root's
  // answer; false for every other root).
  virtual bool IsCompiledMethodThreadSafe(int32_t methodNumber) const {
    (void)methodNumber;
    return false;
  }
  // The tolerance of real comparisons (0.000001 by default), read by the operators.
  virtual void SetEpsilon(double epsilon) = 0;
  virtual double GetEpsilon() const = 0;
  virtual bool LinkComponents(VQ7Database*) { return true; }

  // ----- Contexts
  // A new context of this root for the calling task (one reference), or null. With no parent, the
  // context becomes a host context: it takes a clone of intlMgr and the clone's collator (the plain
  // English one for the Czech, Turkish, Estonian and Lithuanian locales). A context that ends up
  // without an international manager or collator is released and null answered; otherwise its
  // system variables are made.
  VDBLanguageContext* CreateContext(VDBBaseContext* baseContext, VDBLanguageContext* parent,
                                    kelp::VIntlMgr* intlMgr);
  // Called by the context's constructor and destructor: the context is entered under its number and
  // under this root's number in the host root's registry. Answers the context number: a process-wide
  // count shifted left by 10, or this root's number.
  uint32_t RegisterLanguageContext(VDBLanguageContext* context);
  void UnregisterLanguageContext(VDBLanguageContext* context);
  // The registered context of number (byRoot false), or the earliest-registered context still
  // registered of the root that made context number (byRoot true, the interprocess lookup); borrowed,
  // or null. A preemptive asker gets no context by root and, by number, only one of its own host
  // context; a cooperative asker never gets a preemptive context. A number made for a root that has
  // since been released finds nothing by root, even when another root took the same root number.
  VDBLanguageContext* GetLanguageContextByID(VDBLanguageContext* asker, uint32_t number, bool byRoot);
  // Sets the assertion switch of every registered context and of the contexts made from now on.
  void SetAssertEnabledAllContexts(bool enabled);
  // The assertion switch given to new contexts.
  bool GetDefaultAssertions() { return GetParentOwner()->fDefaultAssertions; }

  // ----- Shared objects (borrowed answers)
  // The interprocess named sets and selections; made on the first request with create, installed
  // atomically (concurrent first requests all get the one installed).
  VNamedSetList* GetNamedSetList(bool create);
  VNamedSelectionList* GetNamedSelectionList(bool create);
  // Made on first request, installed atomically.
  VQ7FileManager* GetQ7FileManager();
  VXMLMgr* GetXMLManager();
  VTreeCommands* GetTreeCommands();
  // Replaces this root's tree commands (retained; null drops them).
  void SetTreeCommands(VTreeCommands* commands);
  // This root's semaphore list, else its owner's, and so on; null when none has one.
  VQ7SemaphoreList* GetSemaphoreList();
  // The debug log in use (retained; null: logging off).
  void SetDebugLogger(VDebugLogger* logger);
  VDebugLogger* GetDebugLogger() { return static_cast<VDebugLogger*>(GetParentOwner()->fDebugLogger.Get()); }
  // The name of the method the About menu item runs.
  void SetAboutCallback(const kelp::VString& name);
  void GetAboutCallback(kelp::VString& name);
  // The number of formulas each process keeps compiled; 0: no cache.
  void SetFormulaCacheSize(int32_t size) { GetParentOwner()->fFormulaCacheSize = size; }
  int32_t GetFormulaCacheSize() { return GetParentOwner()->fFormulaCacheSize; }

 protected:
  // The interpreted-mode context asks its inner root for the inner context.
  friend class VDBLanguageContext_modeinterp;
  // database is not retained: the root lives as long as its database's language. parent is retained.
  VDBLanguageRoot(VQ7Database* database, VDBLanguageRoot* parent, bool unicode);
  ~VDBLanguageRoot() override;
  virtual VDBLanguageContext* DoCreateContext(VDBBaseContext* baseContext, VDBLanguageContext* parent) = 0;
  // Gives this root a new empty semaphore list; called by the mode roots' constructors.
  void _CreateSemaphoreList();

 private:
  VQ7Database* fDatabase;                   // borrowed
  VDBLanguageRoot* fParent;                 // retained; null for the host database's root
  VDBLanguageRoot* fOwner = nullptr;        // borrowed; the mode root that wraps this one
  VServiceSlot fNamedSets{EServiceKind::kInterprocessNamedSetList};  // host root
  VServiceSlot fNamedSelections{EServiceKind::kNamedSelectionList};  // host root
  VServiceSlot fSemaphores{EServiceKind::kSemaphoreList};            // mode roots only
  VServiceSlot fFileManager{EServiceKind::kFileManager};             // host root
  VServiceSlot fXMLManager{EServiceKind::kXMLManager};               // host root
  VServiceSlot fTreeCommands{EServiceKind::kTreeCommands};
  std::map<uint32_t, VDBLanguageContext*> fContexts;             // host root: by context number
  std::multimap<uint32_t, VDBLanguageContext*> fContextsByRoot;  // host root: by root number
  kelp::VString fAboutMethod;                // host root
  int32_t fFormulaCacheSize = 0;             // host root
  uint32_t fRootNumber;
  bool fHostDatabaseRemote = false;
  bool fUnicode;                             // the database's Unicode-language setting
  bool fDefaultAssertions = true;            // host root
  VServiceSlot fDebugLogger{EServiceKind::kDebugLogger};  // host root
  kelp::VCriticalSection fLock;              // host root: guards the two maps and the About name
};
