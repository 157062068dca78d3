// A SAX parse of an XML file that can run a step at a time (the import engine reads one record per
// call), and the XML text formatter that writes characters in an output encoding with the predefined
// entities and character references. No Xerces-C type appears here: the parser is hidden in the source.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// How grave a problem of the parser is.
enum class EXMLProblemLevel { kWarning, kError, kFatal };

// The events of a parse, in document order. Texts are valid only during the call. Namespaces are not
// processed: names are the names as written. Attributes are not reported.
class IXMLDocumentEvents {
 public:
  virtual ~IXMLDocumentEvents() = default;
  // The XML declaration: its version, encoding and standalone texts (empty when absent) and the
  // encoding the parser really reads the file in.
  virtual void XMLDecl(const VString& /*version*/, const VString& /*encoding*/, const VString& /*standalone*/,
                       const VString& /*actualEncoding*/) {}
  virtual void StartElement(const VString& /*name*/) {}
  virtual void EndElement(const VString& /*name*/) {}
  // Character data of an element (entities already replaced); whitespace a DTD declares ignorable is
  // not reported.
  virtual void Characters(std::u16string_view /*text*/) {}
  // The parse starts again from the beginning (a new parse, or a reset of a progressive one).
  virtual void ResetDocument() {}
};

// The problems of a parse: warnings, errors (validation) and fatal errors (the document is not well
// formed, or asks for what is never loaded). line and column are 0 when unknown.
class IXMLProblemEvents {
 public:
  virtual ~IXMLProblemEvents() = default;
  virtual void XMLProblem(EXMLProblemLevel level, const VString& message, sLONG8 line, sLONG8 column) = 0;
};

// A SAX parser of files for documents from outside the program (import files). It never loads an
// outside entity, and loads an outside DTD only while validating: from the alternate DTD when one is
// set, else the DTD the document names when that is a relative path that stays inside the document's
// own folder (never a URL, never an absolute path). Any other outside entity the document asks for is
// refused: the problem handler gets a fatal error and the parse stops. Entity expansion is limited.
class VXMLProgressiveParser {
 public:
  VXMLProgressiveParser();
  ~VXMLProgressiveParser();
  VXMLProgressiveParser(const VXMLProgressiveParser&) = delete;
  VXMLProgressiveParser& operator=(const VXMLProgressiveParser&) = delete;

  // The receivers of events (null: none); borrowed, they must outlive the parses.
  void SetDocumentEvents(IXMLDocumentEvents* events);
  void SetProblemEvents(IXMLProblemEvents* events);
  // Validation against the document's DTD: always (a document without one is then an error), or never.
  void SetValidation(bool always);
  // The DTD file read in place of the one the document names (empty: none).
  void SetAlternateDTD(const VString& path);

  // Begins a progressive parse of the file at path: reads the XML declaration and the prolog. False
  // when the parse could not begin or stopped there (the problem was reported).
  bool ParseFirst(const VString& path);
  // The next step of the parse begun by ParseFirst (about one piece of markup). False at the end of the
  // document, after a fatal problem, or with no parse begun; Ended() tells the first case.
  bool ParseNext();
  // Abandons the progressive parse (ParseFirst begins a new one).
  void ParseReset();
  // Whether a progressive parse is under way.
  bool IsParsing() const;
  // Whether the last parse reached the end of the document.
  bool Ended() const;
  // Parses the whole file in one go; false when it stopped on a problem.
  bool Parse(const VString& path);

  class Impl;

 private:
  std::unique_ptr<Impl> fImpl;
};

// Writes text in an XML output encoding, appended to a byte string. With escapes, "&", "<", ">", '"' and
// "'" become the predefined entities; characters the encoding cannot hold become character references.
class VXMLTextFormatter {
 public:
  VXMLTextFormatter(const VString& encoding, bool escape);
  ~VXMLTextFormatter();
  VXMLTextFormatter(const VXMLTextFormatter&) = delete;
  VXMLTextFormatter& operator=(const VXMLTextFormatter&) = delete;

  // False when the encoding is not one the formatter can write (nothing is then written).
  bool IsValid() const;
  // Appends text's bytes to out; false when the formatter is not valid.
  bool Format(std::u16string_view text, std::string& out);

  class Impl;

 private:
  std::unique_ptr<Impl> fImpl;
};

}  // namespace kelp
