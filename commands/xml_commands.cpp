// The commands on XML options (1090, 1096), Base64 (895, 896) and XML decoding (1091).
#include <memory>

#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "core/text/byte_strings.h"
#include "core/text/legacy_handles.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"

using kelp::VString;

namespace {

constexpr int16_t kSyntaxErr_BadParameterKind = 54;

// Selector numbers as the language passes them in the pairs. EncodingOptions sizes its values and
// seen arrays by kOptNameComparison + 1, so that selector must stay the highest.
enum : int32_t {
  kOptString = 1,
  kOptDate = 2,
  kOptTime = 3,
  kOptIndentation = 4,
  kOptBase64Header = 5,
  kOptPictures = 6,
  kOptExternalEntities = 7,
  kOptNameComparison = 8,
};

// The highest value of a selector (every one starts at 1); 0 for a selector outside the table.
int32_t HighestValue(int32_t selector) {
  // Date and time take an encoding from 1 to 5; the on/off options take 1 or 2. A result of 0 is
  // what EncodingOptions treats as an unknown selector.
  switch (selector) {
    case kOptDate:
    case kOptTime: return 5;
    case kOptString:
    case kOptIndentation:
    case kOptBase64Header:
    case kOptPictures:
    case kOptExternalEntities:
    case kOptNameComparison: return 2;
    default: return 0;
  }
}

// Turns settings back into the language's values. Encodings come back as stored; each flag becomes
// 1 or 2, but which one means "on" differs: the Base64 header reads 2 when on, the others read 1.
// Any selector not matched above reads name comparison, because callers only pass selectors that
// HighestValue accepted.
int32_t ReadOption(const VXMLSettings& settings, const VXMLMgr& manager, int32_t selector) {
  switch (selector) {
    case kOptString: return settings.fStringEncoding;
    case kOptDate: return settings.fDateEncoding;
    case kOptTime: return settings.fTimeEncoding;
    case kOptIndentation: return settings.fIndentation ? 1 : 2;
    case kOptBase64Header: return settings.fBase64Header ? 2 : 1;
    case kOptPictures: return settings.fPicturesAsPNG ? 1 : 2;
    // External entities are read from the manager, not from the settings, so all documents see the
    // same answer.
    case kOptExternalEntities: return manager.GetResolveExternalEntities() ? 1 : 2;
    default: return settings.fDiacriticSensitiveNames ? 1 : 2;
  }
}

// Works the other way from ReadOption, with the same meaning for 1 and 2. External entities fall
// through to the default case, because EncodingOptions sets them on the manager itself.
void WriteOption(VXMLSettings& settings, int32_t selector, int32_t value) {
  switch (selector) {
    case kOptString: settings.fStringEncoding = value; break;
    case kOptDate: settings.fDateEncoding = value; break;
    case kOptTime: settings.fTimeEncoding = value; break;
    case kOptIndentation: settings.fIndentation = value == 1; break;
    case kOptBase64Header: settings.fBase64Header = value == 2; break;
    case kOptPictures: settings.fPicturesAsPNG = value == 1; break;
    case kOptNameComparison: settings.fDiacriticSensitiveNames = value == 1; break;
    default: break;
  }
}

// The set (1090) and get (1096) commands: parameter 1 a SAX document number (time kind) or a DOM
// node reference, then pairs of a selector and a value or a variable.
void EncodingOptions(runtimeq7Link* link, bool set) {
  // With no block, context or XML manager, the command only clears the OK variable and raises no
  // error.
  VDBLanguageContext* context = link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  VXMLMgr* manager = context ? context->GetXMLManager() : nullptr;
  if (!manager) {
    SetOKVariable(link, false);
    return;
  }
  // A first parameter of time kind holds a SAX document number; any other kind is read as a DOM
  // reference string.
  bool sax = GetParamKind(link, 1) == kCV_Time;
  VXMLSettings* target = nullptr;
  if (sax) {
    int16_t error = 0;
    // If the document number has no writer yet, GetSaxWriter makes one with the context's encoding
    // and writes its prologue.
    XMLQ7SaxWriter* writer = manager->GetSaxWriter(link, context->GetXMLSettings()->fEncoding, error);
    if (!writer) {
      VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, error);
      SetOKVariable(link, false);
      return;
    }
    target = &writer->GetSettings();
  } else {
    VString reference;
    GetStringParam(link, 1, reference);
    // An unknown reference leaves target null. That becomes an error below only when a pair names
    // an option kept in the document's settings.
    if (XMLQ7Doc* document = manager->FindDocumentOfReference(reference)) target = &document->GetSettings();
  }

  // Every pair is checked before anything changes; the last pair of a selector wins.
  int32_t values[kOptNameComparison + 1] = {};
  // Both arrays are indexed by selector (1 to 8); index 0 is never used.
  bool seen[kOptNameComparison + 1] = {};
  bool onlyManager = true;
  // Pairs start at parameter 2, and an odd last parameter is ignored. Example: 5 parameters gives
  // the pairs (2,3) and (4,5); with 4 parameters, parameter 4 is skipped.
  for (int32_t n = 2; n + 1 <= link->fParameterCount; n += 2) {
    int32_t selector = GetLongParam(link, n);
    int32_t highest = HighestValue(selector);
    // SAX writers refuse name comparison, so that option can only be set or read on a DOM
    // document.
    if (highest == 0 || (sax && selector == kOptNameComparison)) {
      VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_BadOption);
      SetOKVariable(link, false);
      return;
    }
    if (set) {
      int32_t value = GetLongParam(link, n + 1);
      // Example: a date encoding of 5 is accepted, but 3 for indentation fails here, before any
      // option has changed.
      if (value < 1 || value > highest) {
        VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_BadOption);
        SetOKVariable(link, false);
        return;
      }
      values[selector] = value;
    }
    seen[selector] = true;
    if (selector != kOptExternalEntities) onlyManager = false;
  }

  // External entities belong to the manager, so they apply even without a document.
  if (set && seen[kOptExternalEntities]) manager->SetResolveExternalEntities(values[kOptExternalEntities] == 1);
  // Without a document, the call succeeds only if every pair names external entities. Otherwise it
  // fails, but in set mode the manager option above is already applied, and in get mode the
  // external-entities variables are filled before the error.
  if (!target && !onlyManager) {
    if (!set) {
      for (int32_t n = 2; n + 1 <= link->fParameterCount; n += 2)
        if (GetLongParam(link, n) == kOptExternalEntities)
          SetLongParam(link, n + 1, manager->GetResolveExternalEntities() ? 1 : 2);
    }
    VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_NoSaxDocument);
    SetOKVariable(link, false);
    return;
  }
  if (set) {
    // Options are written only after every pair has passed its check, so a bad pair leaves all
    // document options as they were.
    for (int32_t selector = 1; selector <= kOptNameComparison; ++selector)
      if (seen[selector] && selector != kOptExternalEntities) WriteOption(*target, selector, values[selector]);
  } else {
    for (int32_t n = 2; n + 1 <= link->fParameterCount; n += 2) {
      int32_t selector = GetLongParam(link, n);
      // Without a target, only the manager's option was asked for.
      int32_t value = target ? ReadOption(*target, *manager, selector) : (manager->GetResolveExternalEntities() ? 1 : 2);
      // The value goes into the variable that follows its selector.
      SetLongParam(link, n + 1, value);
    }
  }
  SetOKVariable(link, true);
}

bool IsBlobOrPicture(uint8_t kind) { return kind == kCV_Blob || kind == kCV_Picture; }

}  // namespace

void do_SetXMLEncodingOptions(runtimeq7Link* link) { EncodingOptions(link, true); }

void do_GetXMLEncodingOptions(runtimeq7Link* link) { EncodingOptions(link, false); }

void do_Encode(runtimeq7Link* link) {
  // Command 895 encodes; any other number sent here decodes.
  bool encode = link->fCommandNumber == 895;
  // A single parameter must be a BLOB, which is converted in place.
  if (link->fParameterCount == 1) {
    if (GetParamKind(link, 1) != kCV_Blob) {
      zsyntax(kSyntaxErr_BadParameterKind, link);
      return;
    }
    // Converted from the BLOB's own bytes (borrowed), then replaced by the result.
    VDataSource_blob_link source(link, 1, false);
    char** bytes = nullptr;
    if (source.GetBlob(&bytes) != kDS_OK) {
      source.IsValidAndReport(false);
      SetOKVariable(link, false);
      return;
    }
    char** converted = encode ? Base64Encode(bytes, false) : Base64Decode(bytes);
    // A BLOB that holds no Base64 is left as it was.
    SetOKVariable(link, converted && source.SetBlobAndReport(converted, false));
    return;
  }
  // Any count other than one or two just clears the OK variable, without a syntax error.
  if (link->fParameterCount != 2) {
    SetOKVariable(link, false);
    return;
  }
  if (encode) {
    if (!IsBlobOrPicture(GetParamKind(link, 1)) || !IsAlphaKind(GetParamKind(link, 2))) {
      zsyntax(kSyntaxErr_BadParameterKind, link);
      return;
    }
    // The context's settings are used when present, otherwise defaults. The text is read with no
    // Base64 header and not as UTF-8, so BLOB and picture bytes always come out as plain Base64.
    kelp::VRefPtr<VXMLSettings> settings = VXMLMgr::RetainSettings(link);
    VString text;
    bool read = VXMLMgr::GetXMLTextParam(link, 1, text, false, *settings, false);
    if (read) SetStringParam(link, 2, text);
    SetOKVariable(link, read);
  } else {
    if (!IsAlphaKind(GetParamKind(link, 1)) || !IsBlobOrPicture(GetParamKind(link, 2))) {
      zsyntax(kSyntaxErr_BadParameterKind, link);
      return;
    }
    VString text;
    bool read = GetStringParam(link, 1, text);
    // SetTextParam decides by the kind of parameter 2: Base64 text is decoded, and for a BLOB any
    // text that is not Base64 is stored as its UTF-8 bytes.
    if (read) VXMLMgr::SetTextParam(text, link, 2);
    SetOKVariable(link, read);
  }
}

// The same conversion as the decode branch of do_Encode, but with no check of parameter count or
// kinds. What is stored depends on the kind of parameter 2.
void do_XMLDecode(runtimeq7Link* link) {
  VString text;
  bool read = GetStringParam(link, 1, text);
  if (read) VXMLMgr::SetTextParam(text, link, 2);
  SetOKVariable(link, read);
}
