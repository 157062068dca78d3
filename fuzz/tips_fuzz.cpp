// Fuzzes the completion tips and the smart constants: random words typed at the end of random lines
// (FindAllTips with and without all and commands only, FindSmartConstants), and random smart
// constants files queried for random parameters. The first byte chooses the mode; the rest is UTF-8
// text (invalid sequences become U+FFFD): for the tips, the word and the line separated by the first
// byte 0x01 (no separator: the word is the end of the line after its last space).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "structure/q7_database.h"
#include "fuzz/fuzz_language.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/definition/smart_constants.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/tip_info.h"
#include "language/syntax/tokens/language_constants.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "structure/plugin_host.h"
#include "structure/method_list.h"
#include "structure/structure.h"
#include "testing/support/structure/method_list_test_support.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

VStrataTableProxy* gTable = nullptr;

const char kPluginConstants[] = R"(<p><command topic="0"><param position="1" type="table"/></command>
  <command topic="1"><param position="1" theme="1"/><param position="0" theme="1"/></command></p>)";

void MakeWorld() {
  // The engine structure lives as long as the fuzzer; its folder goes when it exits (before the
  // engine's own statics do).
  static structure_test::TestDatabase* sEngine = new structure_test::TestDatabase(
      {{"Table", {{"Field", kStrataField_String, 10}}},
       {"Trash", {{"Field", kStrataField_Long}}},
       {"Odd_name", {{"At_sign", kStrataField_Real}}}},
      false);
  std::atexit([] { delete sEngine; });
  auto* database = new VQ7Database();
  database->OpenStructure(sEngine->Base());
  gTable = database->GetCritHandle(1);
  database->GetCritHandle(2)->SetTrashedFlag(true, nullptr);
  method_list_test::AddMethod(database, 1, "Method");
  auto plugins = kelp::VRefPtr<VQ7PluginList>::Adopt(new VQ7PluginList());
  plugins->AddPlugin(kelp::VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(12000, {kelp::VString("WR O p")})).Get());
  auto five = kelp::VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(5, {kelp::VString("Five"), kelp::VString("Five b")}));
  five->SetSmartConstants(std::shared_ptr<const VSmartConstants>(
      VSmartConstants::CreateFromText(kPluginConstants, sizeof kPluginConstants - 1)));
  plugins->AddPlugin(five.Get());
  SetPluginList(database, plugins.Get());
  VQ7Database::SetApplicationDatabase(database);

  // The shipped constants, so that choices have names.
  if (const char* resources = std::getenv("Q7_RESOURCES")) {
    auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(
        new kelp::VFolder(kelp::VFilePath(kelp::VString(std::string(resources) + "/"))));
    auto manager = kelp::VRefPtr<VQ7LocalizationManager>::Adopt(
        VQ7LocalizationManager::Create(nullptr, kelp::DC_ENGLISH_US, folder.Get()));
    auto constants = kelp::VRefPtr<VQ7ConstantList>::Adopt(VQ7ConstantList::Create(manager.Get(), nullptr, nullptr));
    if (constants) VQ7ConstantsManager::Get()->Register(constants.Get());
  }
}

void CheckTips(CTipInfoArray* tips) {
  if (!tips) return;
  for (int32_t i = 0; i < tips->GetCount(); ++i)
    if (!(*tips)[i] || (*tips)[i]->GetContentText().IsEmpty()) std::abort();
  delete tips;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadLanguageForFuzzing();
  MakeWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  VLegacyLanguage* language = &VLegacyLanguage::sInstance;

  if (mode & 1) {
    // A smart constants file, queried for the parameters its first bytes name.
    std::unique_ptr<VSmartConstants> constants(VSmartConstants::CreateFromText(rest.data(), rest.size()));
    if (constants) {
      int32_t number = 0;
      std::memcpy(&number, data, std::min<size_t>(size, sizeof number));
      for (int32_t position : {-1, 0, 1, 2, number}) {
        kelp::VString out;
        constants->GetConstants(nullptr, number, position, number >> 8, position, out);
        constants->GetConstants(nullptr, mode, position, 0, 0, out);
      }
    }
    kelp::GetCurrentErrorContext().Clear();
    return 0;
  }

  kelp::VString line, word;
  size_t separator = rest.find('\x01');
  if (separator != std::string::npos) {
    word.FromUTF8(rest.substr(0, separator));
    line.FromUTF8(rest.substr(separator + 1));
  } else {
    line.FromUTF8(rest);
    size_t space = rest.find_last_of(' ');
    word.FromUTF8(space == std::string::npos ? rest : rest.substr(space + 1));
  }
  VStrataTableProxy* table = (mode & 2) ? gTable : nullptr;
  bool atValueStart = false;
  CheckTips(CParser::FindAllTips(language, BGString(word), BGString(line), table, atValueStart, (mode & 4) != 0,
                                 (mode & 8) != 0));
  kelp::VString choices = CParser::FindSmartConstants(language, BGString(line), table, atValueStart);
  if (!choices.IsEmpty() && choices.GetUniChar(choices.GetLength() - 1) != u'|') std::abort();
  if (mode & 16) {
    CParser parser(true, VQ7Database::GetApplicationDatabase(), false, language, 0);
    CheckTips(parser.FindAllIdentifiers(BGString(word), table, (mode & 4) != 0, (mode & 8) != 0));
  }
  kelp::GetCurrentErrorContext().Clear();
  return 0;
}
