// VTreeCommands: construction and release.
#include "forms/hlist/tree_commands.h"

VTreeCommands::VTreeCommands() = default;
VTreeCommands::~VTreeCommands() = default;
