// VXMLSettings: the XML options of a process, of a DOM document or of a SAX writer: how language
// values become XML text and back, how documents are written out and how element names are compared.
// Made with their defaults by the language context on first request; documents and writers keep
// copies of their own.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VXMLSettings : public kelp::IRefCountable {
 public:
  // Texts: 1 written with XML escaping, 2 raw (markup inserted as XML, other values in CDATA).
  enum : int32_t { kStringEscaped = 1, kStringRaw = 2 };

  VXMLSettings() = default;
  // A copy of other's options (for a document or a writer), with a reference count of its own.
  explicit VXMLSettings(const VXMLSettings& other);
  VXMLSettings& operator=(const VXMLSettings&) = delete;

  kelp::VString fEncoding{"UTF-8"};
  bool fIndentation = true;
  bool fStandalone = false;
  int32_t fStringEncoding = kStringEscaped;  // 1 or 2
  int32_t fDateEncoding = 1;                 // 1 to 5: the text forms of dates
  int32_t fTimeEncoding = 1;                 // 1 to 5: the text forms of times
  bool fBase64Header = false;                // Base64 of BLOBs and pictures begins "data:;base64,"
  bool fPicturesAsPNG = true;                // else a picture in exactly one format keeps it
  bool fDiacriticSensitiveNames = true;      // element names compared with accents significant

 protected:
  ~VXMLSettings() override = default;
};
