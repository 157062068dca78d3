// Fuzzes the import and export settings read from their XML text: any bytes are read without fault;
// settings loaded from a bag that parsed save to a bag whose XML parses again, saves to the same text
// and loads to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"
#include "tools/importexport/ie_settings.h"

namespace {

// The members a bag carries, as one text, for comparison.
std::string Describe(const IE_Settings& s) {
  std::string out;
  auto add = [&out](long value) { out += std::to_string(value) + ","; };
  for (long v : {long(s.fTableNumber), long(s.fFormat), long(s.fCharDisplay), long(s.fPlatform), long(s.fAllRecords),
                 long(s.fCreateTable), long(s.fImportMode), long(s.fRebuildIndexes), long(s.fHasTitle),
                 long(s.fWithColumnTitles), long(s.fWithLineNumbers), long(s.fWithBOM), long(s.fAlphaPadding),
                 long(s.fNumericPadding), long(s.fDatePadding), long(s.fNoDTD), long(s.fGenerateDTD),
                 long(s.fDTDInside), long(s.fReferenceDTD), long(s.fUseXSL), long(s.fApplyXSL),
                 long(s.fXSLByReference), long(s.fReplaceSpaces), long(s.fWithIndentation),
                 long(s.fEncodePictureAsPNG), long(s.fEncodeBinaryAsBase64), long(s.fValidateXML)})
    add(v);
  for (const IE_Delimiter* d : {&s.fFieldDelimiter, &s.fRecordDelimiter, &s.fEOFDelimiter})
    for (uint8_t byte : *d) add(byte);
  for (const kelp::VString* text : {&s.fTableName, &s.fFilePath, &s.fEncoding, &s.fFormName, &s.fTitle, &s.fDTDName,
                                    &s.fXSLToApply, &s.fXSLToReference, &s.fAlternateDTD})
    out += text->ToUTF8() + "|";
  return out;
}

kelp::VRefPtr<kelp::VValueBag> NewBag() { return kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::StErrorContextInstaller errors(false);
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto bagRef = NewBag();
  kelp::VValueBag& bag = *bagRef;
  if (IE_Settings::CreateBagFromSettingsBuffer(xml, bag) != kelp::VE_OK) {
    if (!bag.IsEmpty()) std::abort();  // no settings from a text that does not parse
    return 0;
  }
  for (bool importing : {true, false}) {
    IE_Settings first(0, importing);
    first.LoadSettingsFromBag(&bag);
    auto saved = NewBag();
    first.SaveSettingsToBag(saved.Get());
    auto again = NewBag();
    if (IE_Settings::CreateBagFromSettingsBuffer(IE_Settings::BagToXML(*saved), *again) != kelp::VE_OK) std::abort();
    IE_Settings second(0, importing);
    second.LoadSettingsFromBag(again.Get());
    // Saved again, the settings give the same text, which loads to the same settings: what one direction
    // does not save is lost in the first save only.
    auto resaved = NewBag();
    second.SaveSettingsToBag(resaved.Get());
    std::string text = IE_Settings::BagToXML(*resaved);
    if (text != IE_Settings::BagToXML(*saved)) std::abort();
    auto last = NewBag();
    if (IE_Settings::CreateBagFromSettingsBuffer(text, *last) != kelp::VE_OK) std::abort();
    IE_Settings third(0, importing);
    third.LoadSettingsFromBag(last.Get());
    if (Describe(third) != Describe(second)) std::abort();
  }
  return 0;
}
