// XML_IE: the engine of XML documents (format 6, files ".xml"). An export is a "Root" element holding
// one element per record, named after the table, holding one element per field, named after the field,
// with a DTD generated inside the document or in a file beside it, or a reference to an outside DTD,
// and an optional reference to an XSL style sheet. An import reads any document whose root holds record
// elements holding field elements, with a SAX parse that advances one record at a time; the values go
// to the stream fields by position.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/marlo/vxml_progressive_parser.h"
#include "tools/importexport/ie.h"
#include "ui/sax_handlers.h"

class XML_IE;

// The reader of an import document: the element handlers (doc, data, record, field) on the stack of
// SAX_Handlers, and the reporting of the parser's problems.
class SAX_IE_Handlers : public SAX_Handlers {
 public:
  SAX_IE_Handlers(XML_IE* engine, IE_Settings* settings);

  void XMLDecl(const kelp::VString& version, const kelp::VString& encoding, const kelp::VString& standalone,
               const kelp::VString& actualEncoding) override;
  // Sets the engine's error state and raises the problem as a language error when the settings report
  // XML errors.
  void XMLProblem(kelp::EXMLProblemLevel level, const kelp::VString& message, kelp::sLONG8 line,
                  kelp::sLONG8 column) override;

 protected:
  XML_IE* fEngine;
  IE_Settings* fSettings;
};

// The problem receiver of the well-formedness pass: a problem on line 1 only sets the error state (a
// file that is not XML at all is refused silently while formats are being probed); later ones are
// reported.
class SAX_IE_Validator_Handlers : public SAX_IE_Handlers {
 public:
  using SAX_IE_Handlers::SAX_IE_Handlers;
  void XMLProblem(kelp::EXMLProblemLevel level, const kelp::VString& message, kelp::sLONG8 line,
                  kelp::sLONG8 column) override;
};

class XML_IE : public IE {
 public:
  // The pass modes of the element handlers.
  enum : int { kModeCount = 0, kModeBuild = 1, kModeView = 2, kModeImport = 3 };

  XML_IE(VDBLanguageContext* context, IE_Settings* settings);
  ~XML_IE() override;

  bool DoImport() override;
  int32_t ReadHeader() override;
  int32_t BuildCurrentRecord() override;
  int32_t InitBaseRecord() override;
  uint8_t GetKind() const override { return kIEFormat_XML; }
  kelp::sLONG GetActualCharSet() override;
  int32_t WriteHeader() override;
  int32_t WriteRecord(int32_t n) override;
  int32_t WriteEOF() override;
  bool Write_CR() override;
  bool Write_TAB() override;
  bool Write_StringFile(const kelp::VString& text) override;
  bool Write_File(const void* bytes, int32_t count) override;
  int32_t SkipStreamRecord() override;
  int32_t GetStreamRecord() override;
  int32_t PosStreamRecord(int32_t n) override;

  // A value through the escaping formatter: markup characters as entities, characters the encoding
  // cannot hold as character references, characters XML 1.0 does not allow left out, carriage returns
  // as references (so that a parser gives them back).
  bool Write_EscapedStringFile(const kelp::VString& text);
  void AddXMLPI(const kelp::VString& text);
  void AddXMLComment(const kelp::VString& text);
  // The name as an XML name: with replace_spaces, spaces become "_", a name beginning with "xml" or with
  // no name character gets "_" in front, and a name still invalid becomes defaultName followed by number
  // (no number when it is 0). Without replace_spaces the name is left as it is.
  void CleanXMLName(kelp::VString& name, int32_t number, const kelp::VString& defaultName) const;
  void OpenXMLElement(kelp::VString& name, int32_t number, const kelp::VString& defaultName, int tabs,
                      bool lineEnding);
  void CloseXMLElement(const kelp::VString& name, int tabs);
  // The well-formedness pass of ReadHeader: 0, or -1 when the file is refused.
  int32_t Validation();
  void GenerateDTD();
  void GenerateDTDBody();

  // --- state the element handlers share with the engine
  int GetMode() const { return fMode; }
  void SetErrorState() { fErrorState = 1; }
  uint8_t GetErrorState() const { return fErrorState; }
  void SetRecordEnded() { fRecordEnded = true; }
  void SawDeclaration(const kelp::VString& actualEncoding);
  // The stream field that receives the next field element's text (null: the text is dropped), and the
  // move to the next one.
  IE_Field* GetCurrentStreamField() const;
  void NextStreamField();

 private:
  // Advances the parse until a record element closed, the document ended or a problem stopped it.
  // Answers 0 after a record, kIE_EndOfData at the end of the document, -1 on a problem.
  int32_t AdvanceOneRecord();
  // The file an import reads.
  kelp::VString DocumentPath() const;
  // Restarts the progressive parse from the beginning of the document in mode.
  bool Restart(int mode);
  // The table's name as the record element's name.
  kelp::VString TableElementName() const;
  bool WriteEncoded(const kelp::VString& text, bool escaped);

  kelp::VXMLProgressiveParser fParser;
  std::unique_ptr<SAX_IE_Handlers> fHandlers;
  std::unique_ptr<kelp::VXMLTextFormatter> fEscaping;
  std::unique_ptr<kelp::VXMLTextFormatter> fPlain;
  int fMode = kModeCount;
  uint8_t fErrorState = 0;      // set by the problem receivers
  bool fRecordEnded = false;    // a record element closed
  bool fSawDeclaration = false;  // the document began with an XML declaration
  kelp::sLONG fDeclaredCharSet = 0;
  size_t fStreamFieldIndex = 0;  // the current stream field; past the end: none
};
