// New structures made from an XML structure definition.
#include "app/structure_definition.h"

#include <string>

#include "app/new_structure.h"
#include "core/text/file_kinds.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_intl.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vlanguage_codes.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxliff_reader.h"
#include "platform/marlo/vxml_bag.h"
#include "platform/marlo/vxml_tree.h"
#include "structure/headless_dialogs.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_folders.h"
#include "structure/strata_bag_keys.h"

using kelp::VError;
using kelp::VFile;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// A definition larger than this is refused unread: real ones are a few megabytes at most.
constexpr kelp::sLONG8 kMaxDefinitionSize = 64 * 1024 * 1024;
// The dialect of a new structure when nothing names one. The program keeps no preference for it.
constexpr kelp::sLONG kDefaultNewDatabaseDialect = kelp::DC_ENGLISH_US;
constexpr kelp::sLONG kJapaneseDialect = 1041;
constexpr kelp::uBYTE kJapaneseCollationOptions = 0x5C;

// The alert of key for file: the localized text, the file's path and the reason of the last error.
void AlertAboutFile(const char* key, const char* fallback, const VFile* file) {
  VString text = gs(VString(key), fallback);
  text.AppendUTF8(": ");
  text.AppendString(file->GetPath().GetPath());
  if (kelp::VErrorBase* last = kelp::GetCurrentErrorContext().GetLast()) {
    VString reason = last->GetParameter(VString("reason"));
    if (reason.IsEmpty()) reason = last->GetParameter(VString("key"));
    if (!reason.IsEmpty()) {
      text.AppendUTF8(" (");
      text.AppendString(reason);
      text.AppendUTF8(")");
    }
  }
  attention(text);
}

// Pushes a failure about file with a reason, for the alerts and the caller's report.
void ThrowFileFailure(const VFile* file, const char* reason) {
  kelp::StThrowError error(kelp::VE_XML_PARSING_FAILED);
  error.SetParameter(VString("path"), file->GetPath().GetPath());
  error.SetParameter(VString("reason"), VString(reason));
}

// No choice list survives into a new structure: the lists are not part of the definition.
void ClearChoiceLists(VValueBag& definition) {
  const kelp::VBagArray* tables = definition.GetElements(VString("table"));
  if (!tables) return;
  for (const auto& table : *tables) {
    const kelp::VBagArray* fields = table->GetElements(VString("field"));
    if (!fields) continue;
    for (const auto& field : *fields) {
      const kelp::VBagArray* extras = field->GetElements(VString("field_extra"));
      if (!extras) continue;
      for (const auto& extra : *extras) StrataBagKeys::enumeration_id.Set(extra.Get(), -1);
    }
  }
}

}  // namespace

VValueBag* CreateBagFromFromXMLDefinitionFile(VFile* definitionFile) {
  if (!definitionFile || !definitionFile->Exists()) return nullptr;
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  VError error = kelp::VE_OK;
  {
    // The reader's errors go to the alert, then stay for the caller.
    kelp::StErrorContextInstaller context(true);
    kelp::sLONG8 size = 0;
    std::string content;
    if (definitionFile->GetSize(size) != kelp::VE_OK || size > kMaxDefinitionSize) {
      ThrowFileFailure(definitionFile, "the file cannot be read or is larger than 64 MB");
      error = kelp::VE_XML_PARSING_FAILED;
    } else if ((error = definitionFile->GetContent(content)) == kelp::VE_OK) {
      kelp::VXMLLocalEntities entities{VString(kDefinitionDTDPrefix), VString()};
      auto dtds = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_DTDs, false, nullptr));
      if (dtds && dtds->Exists()) entities.fFolder = dtds->GetPath().GetPath();
      error = kelp::LoadBagFromXML(content, definitionFile->GetPath().GetPath(), VString("base"), *bag, entities);
    }
    if (error != kelp::VE_OK)
      AlertAboutFile("XmlStruct_FailedToParseDefinition", "The structure definition could not be read",
                     definitionFile);
  }
  return error == kelp::VE_OK ? bag.Forget() : nullptr;
}

StrataIntlSettings IntlSettingsOfDefinition(const VValueBag* definition) {
  kelp::sLONG dialect = kDefaultNewDatabaseDialect;
  kelp::uBYTE options = kStrataCollation_Default;
  VString collationLocale;
  if (definition) {
    if (definition->GetString(StrataBagKeys::collation_locale.GetName(), collationLocale) && !collationLocale.IsEmpty()) {
      kelp::DialectCode code = 0;
      if (kelp::GetDialectCodeWithRFC3066BisLanguageCode(collationLocale, code, true, true)) dialect = kelp::sLONG(code);
    }
    options = StrataBagKeys::collator_ignores_middle_wildchar.Get(definition) ? 3 : 1;
    if (StrataBagKeys::consider_only_dead_chars_for_keywords.Get(definition)) options |= 0x20;
  }
  StrataIntlSettings intl;
  intl.fDialect = dialect;
  intl.fCollationLocale = collationLocale;
  if (intl.fCollationLocale.IsEmpty()) kelp::GetRFC3066BisLanguageCodeWithDialectCode(kelp::DialectCode(dialect), intl.fCollationLocale);
  intl.fOptions = options;
  if (dialect == kJapaneseDialect) intl.fOptions |= kJapaneseCollationOptions;
  return intl;
}

bool CreateDatabaseStructureFromDefinition(VFile* structureFile, VFile* definitionFile, VFile* importFile,
                                           bool writable) {
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!engine || !structureFile) return false;
  // 2. Once the definition could not be read or applied the answer stays false: an empty structure
  // is not the one asked for.
  bool answer = false, definitionFailed = false;
  VRefPtr<VValueBag> definition;
  kelp::VUUID uuid;
  if (definitionFile) {
    definition = VRefPtr<VValueBag>::Adopt(CreateBagFromFromXMLDefinitionFile(definitionFile));
    answer = definition != nullptr;
    definitionFailed = !answer;
    if (definition && engine->BuildStructureDefinition(*definition) != kelp::VE_OK) {
      AlertAboutFile("XmlStruct_FailedToCreateElements", "The tables of the structure definition could not be created",
                     definitionFile);
      definition = nullptr;
      answer = false;
      definitionFailed = true;
    }
    if (definition) {
      ClearChoiceLists(*definition);
      uuid = StrataBagKeys::uuid.Get(definition.Get());
    }
  }
  if (uuid.IsNull()) uuid.Regenerate();
  // 1, 3.
  StrataIntlSettings intl = IntlSettingsOfDefinition(definition.Get());
  // 4.
  VError error = kelp::VE_OK;
  CStrataBase* base = engine->CreateBase(structureFile, writable ? 2 : 0, &intl, &error, true, &uuid);
  if (!base) return false;
  // 5.
  base->BeginStructureCreation();
  if (definition) {
    kelp::StErrorContextInstaller silent(true);
    if (base->CreateElements(*definition) != kelp::VE_OK) {
      AlertAboutFile("XmlStruct_FailedToCreateElements", "The tables of the structure definition could not be created",
                     definitionFile);
      answer = false;
      definitionFailed = true;
    }
  }
  // 6.
  {
    CPseudoResManager manager;
    if (CPseudoResStrata* container = manager.OpenStrata(structureFile, base, false)) {
      if (!importFile) {
        answer = SetNewBasePrefs(container) && !definitionFailed;
      } else if (importFile->MatchExtension(VString(kQ7SettingsExtension))) {
        // The structure's settings are not stored in its design resources yet: there is nothing to
        // write a settings file into.
        ThrowFileFailure(importFile, "settings files cannot be imported into a new structure");
        answer = false;
      } else {
        // The exported resources bring their own parameters, users and lists in place of the defaults.
        answer = container->Import(importFile) && !definitionFailed;
      }
      container->Close(true);
    } else {
      answer = false;
    }
  }
  engine->FlushCache(true, false, 206);
  base->CloseAndRelease(true);
  engine->FlushCache(true, false, 206);
  // 7.
  return answer;
}
