// VQ7Database: the database object. So far it holds what the tokenizer reads of it: the database's
// settings and the tokenization level of its parameters record, from which it answers whether object
// (dot) notation is on. The application shell fills in the rest when it lands.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/basalt/vobject.h"
#include "structure/pseudo_resources.h"

class VQ7Tokens;

namespace kelp {
class VValueBag;
}

class VQ7Database : public kelp::IRefCountable {
 public:
  VQ7Database();

  // --- design resources and method token streams
  // The database's design resources (never null); written methods go to its current container.
  CPseudoResManager* GetResourceManager() const { return fResourceManager.Get(); }
  // Whether methods are stored with their names and texts in UTF-8: the boolean setting
  // "store_unicode_tokens" of the settings' "database/misc" element; true when it is not set.
  bool WithUnicodeTokens() const;
  // The method token stream of design resource ('CCQ7', id) as a new token object with one
  // reference for the caller; null with error -5 when there is no such resource (id 0 included),
  // else with the error of VQ7Tokens::CreateTokens.
  VQ7Tokens* LoadTokens(int32_t id, int16_t& error) const;

  // The database's settings (retained; null while the settings are not initialised). The language
  // options sit in the element "database", its element "misc".
  void SetSettings(kelp::VValueBag* settings);
  kelp::VValueBag* GetSettings() const { return fSettings.Get(); }

  // The tokenization level of the parameters record (its second 32-bit field); no value while the
  // database has no parameters record.
  void SetParameterTokenizationLevel(std::optional<int32_t> level) { fTokenizationLevel = level; }

  // Whether object notation is on: false without settings or without a parameters record; the
  // boolean setting "accept_dot_syntax" when the settings hold it; otherwise true only for
  // structures tokenized at a level above 22.
  bool WithDotSyntax() const;

 protected:
  ~VQ7Database() override;

 private:
  kelp::VRefPtr<CPseudoResManager> fResourceManager = kelp::VRefPtr<CPseudoResManager>::Adopt(new CPseudoResManager());
  kelp::VRefPtr<kelp::VValueBag> fSettings;    // may be null
  std::optional<int32_t> fTokenizationLevel;  // none without a parameters record
};

// The application's script-digit settings: the code of its zero digit ("zero", default the code of
// "0") and of its alternate zero digit ("suivant", default 0), from "internal_prefs_q7/AsciiZeroSuivant".
// Start-up reads them once with SetScriptAppsParameters; the date and time literal scanners build
// their digit bases from them.
void GetScriptAppsParameters(int16_t& zero, int16_t& next);
void SetScriptAppsParameters(int16_t zero, int16_t next);
