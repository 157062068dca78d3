// The plug-in host as the language sees it: the loaded plug-ins of a database (VQ7Plugin: its
// identifier, the global number of its first command, its command names and its smart constants)
// and the lookups of plug-in commands by name and by number. Loading plug-in bundles is not done
// here: the application's list starts empty, so no plug-in command resolves by name until a loader
// adds plug-ins.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VQ7Database;
class VSmartConstants;

// Plug-ins with identifiers in this range are referenced in token lines by identifier and index.
constexpr int32_t kFirstReferencedPluginID = 10000;
constexpr int32_t kLastReferencedPluginID = 14999;

class VQ7Plugin : public kelp::IRefCountable {
 public:
  VQ7Plugin(int16_t id, std::vector<kelp::VString> commandNames);

  int16_t GetID() const { return fID; }
  // The global number of the plug-in's first command (from 1), set when the plug-in joins a list.
  int32_t GetFirstCommandNumber() const { return fFirstCommand; }
  int32_t CountCommands() const { return int32_t(fCommandNames.size()); }
  // The name of the command at 1-based index; empty outside.
  kelp::VString GetCommandName(int32_t index) const;
  // The plug-in's smart constants (its own "smart constants.xml"); null until the host loads them.
  const VSmartConstants* GetSmartConstants() const { return fSmartConstants.get(); }

  // The plug-in's name and version text as its bundle gives them.
  const kelp::VString& GetName() const { return fName; }
  const kelp::VString& GetVersion() const { return fVersion; }
  void SetNameAndVersion(const kelp::VString& name, const kelp::VString& version);
  // Why the plug-in did not load (0: it loaded), set by the loader.
  int32_t GetLoadFailure() const { return fLoadFailure; }
  void SetLoadFailure(int32_t failure) { fLoadFailure = failure; }
  // The localized message of the load failure (keyed string "ERR_PLUG_<failure>"); empty when the
  // plug-in loaded.
  void GetFailureMessage(kelp::VString& out) const;
  void SetSmartConstants(std::shared_ptr<const VSmartConstants> constants) { fSmartConstants = std::move(constants); }

 protected:
  ~VQ7Plugin() override = default;

 private:
  friend class VQ7PluginList;
  int16_t fID;
  int32_t fFirstCommand = 0;
  std::vector<kelp::VString> fCommandNames;
  std::shared_ptr<const VSmartConstants> fSmartConstants;  // may be null
  kelp::VString fName;
  kelp::VString fVersion;
  int32_t fLoadFailure = 0;  // 0: loaded
};

class VQ7PluginList : public kelp::IRefCountable {
 public:
  VQ7PluginList();

  // Appends a loaded plug-in (retained): its commands follow those of the plug-ins before it.
  void AddPlugin(VQ7Plugin* plugin);
  int32_t CountPlugins() const { return int32_t(fPlugins.size()); }
  // The plug-in at 1-based position n; null outside.
  VQ7Plugin* GetNthPlugin(int32_t n) const;
  // The global number of the plug-in command named name (case ignored); 0 when none.
  int32_t FindPluginCommandByName(const kelp::VString& name) const;
  // The plug-in that defines command number; null when none.
  VQ7Plugin* GetPluginCommandPlugin(int32_t number) const;
  // The command's index inside its plug-in, from 0 (its number less the plug-in's first command
  // number); -1 when none.
  int32_t GetPluginCommandSubIndex(int32_t number) const;
  // The command's name (empty when none).
  void GetPluginCommandName(int32_t number, kelp::VString& outName) const;
  int32_t GetPluginCommandCount() const { return fCommandCount; }
  // The 1-based position of the plug-in that defines command number; 0 when none.
  int32_t GetPluginCommandPluginIndex(int32_t number) const;
  // The 1-based position of the plug-in with that identifier; 0 when none.
  int32_t findpack(int16_t identifier) const;

 protected:
  ~VQ7PluginList() override;

 private:
  std::vector<kelp::VRefPtr<VQ7Plugin>> fPlugins;
  int32_t fCommandCount = 0;
};

// The application's plug-in list (never null; empty until plug-ins are loaded).
VQ7PluginList* GetApplicationPluginList();

// --- the same lookups through the application's list
int32_t FindPluginCommandByName(const kelp::VString& name);
VQ7Plugin* GetPluginCommandPlugin(int32_t number);
int32_t GetPluginCommandSubIndex(int32_t number);
void GetPluginCommandName(int32_t number, kelp::VString& outName);
int32_t GetPluginCommandCount();
int32_t GetPluginCommandPluginIndex(int32_t number);
int32_t findpack(int16_t identifier);

// Announces an event to every loaded plug-in (selector -3: process `value` starts, -4: it ends).
// Loaded plug-ins have no entry point yet, so nobody is called.
void callpacks(int32_t selector, int16_t argument, int64_t value);

// ======== the plug-ins of a database
// Its own list when it was given one, else the application's; null once it let its plug-ins go
// (VQ7Database::ReleasePlugins) or for a null database.
VQ7PluginList* GetPluginList(const VQ7Database* database);
// Gives database its own list (retained by the database); null: the application's again.
void SetPluginList(VQ7Database* database, VQ7PluginList* list);
// The number of plug-ins of GetPluginList(database); 0 without a list.
int32_t CountPlugins(const VQ7Database* database);
// The plug-in at 1-based position n of GetPluginList(database); null outside or without a list.
VQ7Plugin* GetNthPlugin(const VQ7Database* database, int32_t n);
