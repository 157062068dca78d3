// VQ7Database: the settings that decide how its methods are stored.
#include "structure/q7_database.h"

#include "platform/basalt/vvalue_bag.h"

bool VQ7Database::WithUnicodeTokens() const {
  if (!fSettings) return true;
  if (const kelp::VValueBag* database = fSettings->GetUniqueElement(kelp::VString("database")))
    if (const kelp::VValueBag* misc = database->GetUniqueElement(kelp::VString("misc"))) {
      bool unicode = true;
      if (misc->GetBool(kelp::VString("store_unicode_tokens"), unicode)) return unicode;
    }
  return true;
}
