// The loaded plug-ins and the lookups of their commands.
#include "structure/plugin_host.h"

#include "core/text/localization_manager.h"
#include "structure/q7_database.h"

// The command names are moved in, and the first command number stays 0 until AddPlugin gives the
// plug-in its place in a list.
VQ7Plugin::VQ7Plugin(int16_t id, std::vector<kelp::VString> commandNames)
    : fID(id), fCommandNames(std::move(commandNames)) {}

void VQ7Plugin::SetNameAndVersion(const kelp::VString& name, const kelp::VString& version) {
  fName = name;
  fVersion = version;
}

// out is cleared first, so a plug-in that loaded (failure 0) answers the empty text instead of
// leaving the caller's earlier content.
void VQ7Plugin::GetFailureMessage(kelp::VString& out) const {
  out.Clear();
  if (fLoadFailure == 0) return;
  kelp::VString key("ERR_PLUG_");
  // For failure 3 the key becomes ERR_PLUG_3, and the localized text of that key is written to
  // out.
  key.AppendLong(fLoadFailure);
  LocalizeQ7String(key, out);
}

// The index is 1-based: with three names, indexes 1 to 3 answer fCommandNames[0] to [2], and 0, 4
// or any negative index answer the empty text. The lower bound is tested first, so a negative
// index never reaches the size_t conversion.
kelp::VString VQ7Plugin::GetCommandName(int32_t index) const {
  return index >= 1 && size_t(index) <= fCommandNames.size() ? fCommandNames[size_t(index - 1)] : kelp::VString();
}

VQ7PluginList::VQ7PluginList() = default;
VQ7PluginList::~VQ7PluginList() = default;

// Numbers are given out in order of addition. If the list already holds 5 commands and the plug-in
// brings 3, its first number is 6 and the count becomes 8. A null plug-in changes nothing.
void VQ7PluginList::AddPlugin(VQ7Plugin* plugin) {
  if (!plugin) return;
  plugin->fFirstCommand = fCommandCount + 1;
  fCommandCount += plugin->CountCommands();
  fPlugins.emplace_back(plugin);
}

VQ7Plugin* VQ7PluginList::GetNthPlugin(int32_t n) const {
  return n >= 1 && size_t(n) <= fPlugins.size() ? fPlugins[size_t(n - 1)].Get() : nullptr;
}

// Plug-ins are searched in list order and each one's commands from 1, so when two plug-ins share a
// name the earlier one wins. The local index i becomes the global number first + i - 1. An empty
// name answers 0 without a search.
int32_t VQ7PluginList::FindPluginCommandByName(const kelp::VString& name) const {
  if (name.IsEmpty()) return 0;
  for (const auto& plugin : fPlugins)
    for (int32_t i = 1; i <= plugin->CountCommands(); ++i)
      if (plugin->GetCommandName(i).EqualTo(name, kelp::CompareOptions::Diacritical))
        return plugin->GetFirstCommandNumber() + i - 1;
  return 0;
}

// Looks for the plug-in whose range [first, first + count) holds number. With firsts 1 (3
// commands) and 4 (2 commands), number 5 gives position 2. A plug-in without commands has an empty
// range and never matches, and numbers below 1 or past the total give 0.
int32_t VQ7PluginList::GetPluginCommandPluginIndex(int32_t number) const {
  for (size_t i = 0; i < fPlugins.size(); ++i) {
    const VQ7Plugin* plugin = fPlugins[i].Get();
    if (number >= plugin->GetFirstCommandNumber() && number < plugin->GetFirstCommandNumber() + plugin->CountCommands())
      return int32_t(i + 1);
  }
  return 0;
}

VQ7Plugin* VQ7PluginList::GetPluginCommandPlugin(int32_t number) const {
  return GetNthPlugin(GetPluginCommandPluginIndex(number));
}

// The result is 0-based: number 5 in a plug-in that starts at 4 gives 1. GetPluginCommandName
// turns the same number into the 1-based index 2.
int32_t VQ7PluginList::GetPluginCommandSubIndex(int32_t number) const {
  const VQ7Plugin* plugin = GetPluginCommandPlugin(number);
  return plugin ? number - plugin->GetFirstCommandNumber() : -1;
}

void VQ7PluginList::GetPluginCommandName(int32_t number, kelp::VString& outName) const {
  const VQ7Plugin* plugin = GetPluginCommandPlugin(number);
  outName = plugin ? plugin->GetCommandName(number - plugin->GetFirstCommandNumber() + 1) : kelp::VString();
}

// This is a linear search by identifier, so when identifiers repeat, the earliest plug-in's
// position is answered.
int32_t VQ7PluginList::findpack(int16_t identifier) const {
  for (size_t i = 0; i < fPlugins.size(); ++i)
    if (fPlugins[i]->GetID() == identifier) return int32_t(i + 1);
  return 0;
}

VQ7PluginList* GetApplicationPluginList() {
  // The list is built on the first call and is not deleted here, so the pointer stays valid for
  // later callers. The language makes this function-local initialization happen once, even when
  // callers run concurrently.
  static VQ7PluginList* sList = new VQ7PluginList();
  return sList;
}

// Each of these forwards to the application's list, never to a database's own list. Only
// GetPluginList chooses between the two.
int32_t FindPluginCommandByName(const kelp::VString& name) { return GetApplicationPluginList()->FindPluginCommandByName(name); }
VQ7Plugin* GetPluginCommandPlugin(int32_t number) { return GetApplicationPluginList()->GetPluginCommandPlugin(number); }
int32_t GetPluginCommandSubIndex(int32_t number) { return GetApplicationPluginList()->GetPluginCommandSubIndex(number); }
void GetPluginCommandName(int32_t number, kelp::VString& outName) {
  GetApplicationPluginList()->GetPluginCommandName(number, outName);
}
int32_t GetPluginCommandCount() { return GetApplicationPluginList()->GetPluginCommandCount(); }
int32_t GetPluginCommandPluginIndex(int32_t number) { return GetApplicationPluginList()->GetPluginCommandPluginIndex(number); }
int32_t findpack(int16_t identifier) { return GetApplicationPluginList()->findpack(identifier); }
void callpacks(int32_t, int16_t, int64_t) {}

VQ7PluginList* GetPluginList(const VQ7Database* database) {
  // A database that released its plug-ins answers null even when it has its own list, so
  // CountPlugins then sees 0 instead of the application's plug-ins.
  if (!database || database->ArePluginsReleased()) return nullptr;
  VQ7PluginList* own = database->GetOwnPluginList();
  return own ? own : GetApplicationPluginList();
}

void SetPluginList(VQ7Database* database, VQ7PluginList* list) {
  // A null database is ignored.
  if (database) database->SetOwnPluginList(list, list);
}

int32_t CountPlugins(const VQ7Database* database) {
  VQ7PluginList* list = GetPluginList(database);
  return list ? list->CountPlugins() : 0;
}

VQ7Plugin* GetNthPlugin(const VQ7Database* database, int32_t n) {
  VQ7PluginList* list = GetPluginList(database);
  // n is tested here as well as in the list, so n ≤ 0 answers null without asking the list.
  return list && n > 0 ? list->GetNthPlugin(n) : nullptr;
}
