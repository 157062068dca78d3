// The command menu by theme, built from the program's language definition.
#include "language/syntax/definition/command_menu.h"

#include <vector>

#include "language/syntax/definition/legacy_language.h"
#include "platform/vistra/vmenu.h"

using kelp::VMenu;
using kelp::VMenuItem;
using kelp::VString;

std::shared_ptr<VMenu> CreateCommandMenu(const VString& commandID) {
  const VLegacyLanguage& language = VLegacyLanguage::sInstance;
  auto top = std::make_shared<VMenu>();
  // Positions 1 to GetThemaCount() follow the definition's sorted, non-empty themes, so the top
  // items come in theme-name order and each submenu lists its commands already sorted by name.
  for (int32_t theme = 1; theme <= language.GetThemaCount(); ++theme) {
    auto submenu = std::make_shared<VMenu>();
    std::vector<int32_t> commands;
    language.GetNthThemaCommands(theme, commands);
    for (int32_t number : commands) {
      VMenuItem item;
      VString name;
      language.GetCommandName(number, name);
      item.SetTitle(name);
      item.SetCommandID(commandID);
      // The value carries the command number, the only thing that tells the chosen item apart,
      // since every item shares commandID.
      item.SetValue(number);
      submenu->AppendItem(item);
    }
    VMenuItem themeItem;
    VString themeName;
    language.GetNthThemaName(theme, themeName);
    themeItem.SetTitle(themeName);
    themeItem.SetSubMenu(std::move(submenu));
    top->AppendItem(themeItem);
  }
  return top;
}
