// VQ7Database: the settings the tokenizer reads, and the application's script-digit settings.
#include "app/q7_database.h"

#include <atomic>

#include "platform/basalt/vvalue_bag.h"

VQ7Database::VQ7Database() = default;
VQ7Database::~VQ7Database() = default;

void VQ7Database::SetSettings(kelp::VValueBag* settings) { fSettings.Set(settings); }

bool VQ7Database::WithDotSyntax() const {
  if (!fSettings || !fTokenizationLevel) return false;
  if (const kelp::VValueBag* database = fSettings->GetUniqueElement(kelp::VString("database")))
    if (const kelp::VValueBag* misc = database->GetUniqueElement(kelp::VString("misc"))) {
      bool accept = false;
      if (misc->GetBool(kelp::VString("accept_dot_syntax"), accept)) return accept;
    }
  return *fTokenizationLevel > 22;
}

namespace {

// Written at start-up, read by every process afterwards.
std::atomic<int16_t> sScriptZero{u'0'};
std::atomic<int16_t> sScriptNext{0};

}  // namespace

void GetScriptAppsParameters(int16_t& zero, int16_t& next) {
  zero = sScriptZero.load(std::memory_order_relaxed);
  next = sScriptNext.load(std::memory_order_relaxed);
}

void SetScriptAppsParameters(int16_t zero, int16_t next) {
  sScriptZero.store(zero, std::memory_order_relaxed);
  sScriptNext.store(next, std::memory_order_relaxed);
}
