// The command families' registrations and the errors of the jump-table fillers.
#include "app/shell/language_services.h"

#include "commands/data/data_commands_registration.h"
#include "commands/environment/environment_commands.h"
#include "commands/json/json_commands.h"
#include "commands/structure/structure_commands.h"
#include "commands/text/text_commands.h"
#include "commands/xml_manager.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/definition/legacy_language.h"
#include "process/process_commands.h"

void InstallLanguageServices() {
  RegisterDataCommands();
  RegisterEnvironmentCommands();
  RegisterJSONCommands();
  RegisterStructureCommands();
  RegisterTextCommands();
  RegisterXMLCommands();
  RegisterProcessCommands();
  VLegacyLanguage::CommandErrors errors;
  errors.unknownCommand = [](runtimeq7Link* link) { zsyntax(kErrorQ7UnknownCommand, link); };
  errors.notPreemptiveSafe = [](runtimeq7Link* link) { zsyntax(kErrorQ7NotPreemptiveSafe, link); };
  VLegacyLanguage::SetCommandErrors(errors);
}
