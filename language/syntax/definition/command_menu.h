// The menu of the language's commands by theme: one item per theme, each opening a submenu of the
// theme's commands, as the method editor and the formula editor offer them.
#pragma once

#include <memory>

#include "platform/basalt/vstring.h"

namespace kelp {
class VMenu;
}

// A new menu (the caller owns it): for each theme of the program's language definition, in order, an
// item titled with the theme's name whose submenu holds one item per command of the theme, in the
// theme's order, titled with the command's localized name, carrying commandID and holding the
// command's number as its value. Empty when the definition has no themes.
std::shared_ptr<kelp::VMenu> CreateCommandMenu(const kelp::VString& commandID);
