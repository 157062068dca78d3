// Fuzzes what the program reads of an updater and of a built application: the updater's progress
// lines, and the information file's keys (the build keys and the version keys). Any bytes are read
// without fault; a parsed progress state never holds the comma that ends it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/environment/build_app_keys.h"
#include "commands/environment/updater_tool_utils.h"
#include "platform/basalt/verror.h"
#include "platform/marlo/vinfo_plist_tools.h"
#include "platform/marlo/vxml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string state;
  int32_t value = 0;
  if (VUpdateToolProtocolHelper::ParseLastState(bytes, state, value) && state.find(',') != std::string::npos) std::abort();
  kelp::StErrorContextInstaller silent(false);
  kelp::VXMLElement root;
  if (kelp::ReadXMLTree(bytes, kelp::VString("fuzz"), root) != kelp::VE_OK) return 0;
  kelp::VString text;
  int32_t number = 0;
  bool flag = false;
  GetBuildAppKeyValueText(&root, kelp::VString("BuildName"), text);
  GetBuildAppKeyValueLong(&root, kelp::VString("BuildCurrentVers"), number);
  GetBuildAppKeyValueBool(&root, kelp::VString("NoQueryForUpgrade"), flag);
  kelp::VInfoPlistTools::GetKeyValueAsString(root, kelp::VString("UpdaterInternalRevision"), text);
  return 0;
}
