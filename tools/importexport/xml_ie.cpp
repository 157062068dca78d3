// The XML engine: the export document with its DTD, and the import by a SAX parse that advances one
// record at a time through a stack of element handlers.
#include "tools/importexport/xml_ie.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfile_stream.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/marlo/vxml_names.h"
#include "structure/strata_table_proxy.h"
#include "tools/importexport/ie_field.h"

using kelp::VString;

namespace {

// The language errors of XML import problems: with validation, and without.
constexpr int16_t kXMLImportValidationError = -9933;
constexpr int16_t kXMLImportParseError = -9934;
// The message index of the parser's problems among the XML actions.
constexpr int32_t kXMLParserMessage = 1;

// ------------------------------------------------------------------------------------------------
// The element handlers

// One field element: its name and, for the kinds that keep it, its character data.
class field_Handlers : public XML_Handlers {
 public:
  field_Handlers(XML_IE* engine, const VString& name) : fEngine(engine), fName(name) {}

 protected:
  XML_IE* fEngine;
  VString fName;
  std::u16string fText;
};

// The fields of the first record become the stream fields, with the kind their text looks like.
class build_field_Handlers : public field_Handlers {
 public:
  using field_Handlers::field_Handlers;
  void characters(std::u16string_view text) override { fText.append(text); }
  void elementEnded() override {
    IE_Settings* settings = fEngine->GetSettings();
    const auto& fields = settings->GetStreamFields();
    VString text{std::u16string_view(fText)};
    uint8_t kind = fText.size() >= 256 ? 2 : fEngine->GetFieldType(text);
    settings->AddStreamField(kind, fName, 0, fields.empty() ? nullptr : fields.back());
  }
};

class view_field_Handlers : public field_Handlers {
 public:
  using field_Handlers::field_Handlers;
};

// The field's text goes to the current stream field for the current record; the next field element
// goes to the next stream field.
class import_field_Handlers : public field_Handlers {
 public:
  using field_Handlers::field_Handlers;
  void characters(std::u16string_view text) override { fText.append(text); }
  void elementEnded() override {
    IE_Field* field = fEngine->GetCurrentStreamField();
    if (!field) return;
    int32_t row = fEngine->fCurrentRecord - 1 - fEngine->fBatchStart;
    if (row >= 0 && row < fEngine->ArraySize()) field->SetValue(VString(std::u16string_view(fText)), row, false);
    fEngine->NextStreamField();
  }
};

class record_Handlers : public XML_Handlers {
 public:
  record_Handlers(XML_IE* engine, int mode) : fEngine(engine), fMode(mode) {}
  void elementEnded() override { fEngine->SetRecordEnded(); }
  XML_Handlers* GetNewHandler(const VString& name) override {
    switch (fMode) {
      case XML_IE::kModeCount: return new field_Handlers(fEngine, name);
      case XML_IE::kModeBuild: return new build_field_Handlers(fEngine, name);
      case XML_IE::kModeView: return new view_field_Handlers(fEngine, name);
      case XML_IE::kModeImport: return new import_field_Handlers(fEngine, name);
      default: return nullptr;
    }
  }

 private:
  XML_IE* fEngine;
  int fMode;
};

// The root element: its children are the records (under "FMPDSORESULT", only its "ROW" children).
class data_Handlers : public XML_Handlers {
 public:
  data_Handlers(XML_IE* engine, const VString& name)
      : fEngine(engine), fResultSet(name == VString("FMPDSORESULT")) {}
  XML_Handlers* GetNewHandler(const VString& name) override {
    if (fResultSet && name != VString("ROW")) return nullptr;
    int mode = fEngine->GetMode();
    if (mode == XML_IE::kModeCount) ++fEngine->fRecordCount;
    else ++fEngine->fCurrentRecord;
    return new record_Handlers(fEngine, mode);
  }

 private:
  XML_IE* fEngine;
  bool fResultSet;
};

class doc_Handlers : public XML_Handlers {
 public:
  explicit doc_Handlers(XML_IE* engine) : fEngine(engine) {}
  XML_Handlers* GetNewHandler(const VString& name) override { return new data_Handlers(fEngine, name); }

 private:
  XML_IE* fEngine;
};

// Characters XML 1.0 allows in character data.
bool IsXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool BeginsWithXML(const VString& name) {
  std::u16string_view s = name.View();
  if (s.size() < 3) return false;
  auto lower = [](char16_t c) { return char16_t(c >= u'A' && c <= u'Z' ? c + 32 : c); };
  return lower(s[0]) == u'x' && lower(s[1]) == u'm' && lower(s[2]) == u'l';
}

// Where the DTD beside an export is written before it replaces its target.
std::filesystem::path TemporaryDTDPath(const std::filesystem::path& target) {
  static std::atomic<uint32_t> counter{0};
  std::string name = "." + target.filename().string() + ".q7tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  return target.parent_path() / name;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// SAX_IE_Handlers

SAX_IE_Handlers::SAX_IE_Handlers(XML_IE* engine, IE_Settings* settings)
    : SAX_Handlers(new doc_Handlers(engine)), fEngine(engine), fSettings(settings) {}

void SAX_IE_Handlers::XMLDecl(const VString& version, const VString&, const VString&, const VString& actualEncoding) {
  if (!version.IsEmpty()) fEngine->SawDeclaration(actualEncoding);
}

void SAX_IE_Handlers::XMLProblem(kelp::EXMLProblemLevel, const VString& message, kelp::sLONG8 line,
                                 kelp::sLONG8 column) {
  // Only the first problem is raised: a document that breaks its DTD everywhere must not raise one
  // language error per element.
  bool first = fEngine->GetErrorState() == 0;
  fEngine->SetErrorState();
  if (!first || !fSettings || !fSettings->fReportXMLErrors) return;
  VString lineWord, columnWord;
  gs(lineWord, 440, 9);
  gs(columnWord, 440, 14);
  VString text = message;
  text.AppendUTF8(" : ").AppendString(lineWord).AppendUTF8(" ").AppendLong(line).AppendUTF8(",");
  text.AppendString(columnWord).AppendUTF8(" ").AppendLong(column).AppendUTF8(".");
  VDBLanguageContext* context = VDBLanguageContext::GetCurrent();
  int16_t number = fSettings->fValidateXML ? kXMLImportValidationError : kXMLImportParseError;
  procerrXML(context ? context->GetCalcBlock() : nullptr, kXMLParserMessage, number, text);
}

void SAX_IE_Validator_Handlers::XMLProblem(kelp::EXMLProblemLevel level, const VString& message, kelp::sLONG8 line,
                                           kelp::sLONG8 column) {
  if (line <= 1) {
    fEngine->SetErrorState();
    return;
  }
  SAX_IE_Handlers::XMLProblem(level, message, line, column);
}

// ------------------------------------------------------------------------------------------------
// Construction and shared state

XML_IE::XML_IE(VDBLanguageContext* context, IE_Settings* settings)
    : IE(context, settings), fHandlers(std::make_unique<SAX_IE_Handlers>(this, settings)) {
  fParser.SetDocumentEvents(fHandlers.get());
  fParser.SetProblemEvents(fHandlers.get());
}

XML_IE::~XML_IE() {
  // The handlers still on the stack refer to the engine: they go while it is whole.
  fParser.ParseReset();
  fParser.SetDocumentEvents(nullptr);
  fParser.SetProblemEvents(nullptr);
  fHandlers->resetDocument();
}

void XML_IE::SawDeclaration(const VString& actualEncoding) {
  fSawDeclaration = true;
  if (!actualEncoding.IsEmpty()) fDeclaredCharSet = kelp::VTextConverters::GetCharSetFromName(actualEncoding);
}

IE_Field* XML_IE::GetCurrentStreamField() const {
  const auto& fields = fSettings->GetStreamFields();
  return fStreamFieldIndex < fields.size() ? fields[fStreamFieldIndex] : nullptr;
}

void XML_IE::NextStreamField() { ++fStreamFieldIndex; }

kelp::sLONG XML_IE::GetActualCharSet() {
  if (fSettings && fSettings->fImporting && fDeclaredCharSet != 0) return fDeclaredCharSet;
  return IE::GetActualCharSet();
}

// ------------------------------------------------------------------------------------------------
// Import

VString XML_IE::DocumentPath() const {
  // The settings' path follows the settings' bag, which may name no file while the run reads the file
  // it was given.
  if (fSettings->fFile) return fSettings->fFile->GetPath().GetPath();
  return fSettings->fFilePath;
}

bool XML_IE::Restart(int mode) {
  fParser.ParseReset();
  fHandlers->resetDocument();
  fMode = mode;
  fRecordEnded = false;
  fParser.ParseFirst(DocumentPath());
  return fErrorState == 0;
}

int32_t XML_IE::Validation() {
  fErrorState = 0;
  fSawDeclaration = false;
  fDeclaredCharSet = 0;
  SAX_IE_Validator_Handlers validator(this, fSettings);
  fParser.SetProblemEvents(&validator);
  fParser.ParseReset();
  fHandlers->resetDocument();
  fMode = kModeCount;
  fParser.ParseFirst(DocumentPath());
  int32_t answer = -1;
  if (fErrorState == 0 && fSawDeclaration) {
    // The whole document once: a file that breaks off further down is refused here, before any
    // record is written.
    fRecordCount = 0;
    fParser.ParseReset();
    fHandlers->resetDocument();
    fParser.Parse(DocumentPath());
    answer = fErrorState ? -1 : 0;
  }
  fParser.ParseReset();
  fHandlers->resetDocument();
  fParser.SetProblemEvents(fHandlers.get());
  fRecordCount = kIE_NoLimit;
  return answer;
}

int32_t XML_IE::ReadHeader() {
  fDataStart = 0;
  return Validation();
}

int32_t XML_IE::BuildCurrentRecord() {
  fCurrentRecord = 0;
  fBatchStart = kIE_NoBatch;
  fErrorState = 0;
  fRecordEnded = false;
  fSettings->InitStreamFieldList();
  if (!Restart(kModeBuild)) return -1;
  while (!fRecordEnded && fErrorState == 0 && fParser.ParseNext()) {
  }
  fCurrentRecord = 0;
  Restart(kModeImport);
  return 0;
}

int32_t XML_IE::InitBaseRecord() {
  if (!fSettings->fImporting) return IE::InitBaseRecord();
  fCurrentRecord = 0;
  fBatchStart = kIE_NoBatch;
  fErrorState = 0;
  fRecordEnded = false;
  return Restart(kModeImport) ? 0 : -1;
}

int32_t XML_IE::AdvanceOneRecord() {
  fRecordEnded = false;
  while (!fRecordEnded) {
    if (fErrorState) return -1;
    if (!fParser.ParseNext()) {
      if (fErrorState) return -1;
      return fRecordEnded ? 0 : kIE_EndOfData;
    }
  }
  return fErrorState ? -1 : 0;
}

int32_t XML_IE::GetStreamRecord() {
  fStreamFieldIndex = 0;
  int32_t before = fCurrentRecord;
  int32_t result = AdvanceOneRecord();
  if (result == kIE_EndOfData) {
    fRecordCount = fCurrentRecord;
    return fErrorState ? -1 : kIE_EndOfData;
  }
  if (result != 0) {
    // The records before the one that failed are the whole data: the run must not go on writing
    // empty records up to a total that the document never reached.
    fRecordCount = before;
    return -1;
  }
  return fCurrentRecord == fRecordCount ? kIE_EndOfData : 0;
}

int32_t XML_IE::SkipStreamRecord() {
  fStreamFieldIndex = SIZE_MAX;
  int32_t result = AdvanceOneRecord();
  if (result == kIE_EndOfData) fRecordCount = fCurrentRecord;
  return result;
}

int32_t XML_IE::PosStreamRecord(int32_t n) {
  if (n == 0 || n < fCurrentRecord) {
    if (!Restart(kModeImport)) return -1;
    fCurrentRecord = 0;
  }
  while (fCurrentRecord < n) {
    if (int32_t result = SkipStreamRecord()) return result;
  }
  return 0;
}

bool XML_IE::DoImport() {
  LoadActualCharSet();
  fErrorState = 0;
  if (fSettings->fValidateXML) {
    fParser.SetValidation(true);
    fParser.SetAlternateDTD(fSettings->fAlternateDTD);
    // The whole document is validated before a record is written: a document that its DTD refuses
    // imports nothing, rather than the records before its first fault.
    fParser.ParseReset();
    fHandlers->resetDocument();
    fMode = kModeView;
    fParser.Parse(DocumentPath());
    fParser.ParseReset();
    fHandlers->resetDocument();
    if (fErrorState) {
      fParser.SetValidation(false);
      fParser.SetAlternateDTD(VString());
      fActualCharSet = 0;
      return false;
    }
  }
  bool result = IE::DoImport();
  fParser.ParseReset();
  fHandlers->resetDocument();
  fParser.SetValidation(false);
  fParser.SetAlternateDTD(VString());
  // A document that validation or the parser refused is no whole import, even when some records came
  // before the problem.
  if (fErrorState) result = false;
  return result;
}

// ------------------------------------------------------------------------------------------------
// Export

bool XML_IE::WriteEncoded(const VString& text, bool escaped) {
  kelp::VXMLTextFormatter* formatter = escaped ? fEscaping.get() : fPlain.get();
  if (!formatter) return false;
  std::string bytes;
  if (!formatter->Format(text.View(), bytes)) return false;
  return IE::Write_File(bytes.data(), int32_t(bytes.size()));
}

bool XML_IE::Write_File(const void*, int32_t) { return true; }

bool XML_IE::Write_StringFile(const VString& text) { return WriteEncoded(text, false); }

bool XML_IE::Write_CR() {
  if (!fSettings->fWithIndentation) return true;
  switch (fSettings->fPlatform) {
    case kIEPlatform_Windows: return WriteEncoded(VString("\r\n"), true);
    case kIEPlatform_Unix: return WriteEncoded(VString("\n"), true);
    case kIEPlatform_Custom: return true;
    default: return WriteEncoded(VString("\r"), true);
  }
}

bool XML_IE::Write_TAB() { return !fSettings->fWithIndentation || WriteEncoded(VString("\t"), true); }

bool XML_IE::Write_EscapedStringFile(const VString& text) {
  // Characters XML 1.0 does not allow cannot be written even as references: they are left out. A
  // carriage return is written as a reference, or a parser would read it back as a line feed.
  std::u16string_view s = text.View();
  std::u16string run;
  bool ok = true;
  auto flush = [&] {
    if (!run.empty()) ok = WriteEncoded(VString(std::u16string_view(run)), true) && ok;
    run.clear();
  };
  for (size_t k = 0; k < s.size(); ++k) {
    char32_t c = s[k];
    size_t width = 1;
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < s.size() && s[k + 1] >= 0xDC00 && s[k + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[k + 1] - 0xDC00);
      width = 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      continue;  // half of a pair
    }
    if (c == 0xD) {
      flush();
      ok = WriteEncoded(VString("&#13;"), false) && ok;
    } else if (IsXMLChar(c)) {
      run.append(s.substr(k, width));
    }
    k += width - 1;
  }
  flush();
  return ok;
}

void XML_IE::AddXMLPI(const VString& text) {
  Write_StringFile(VString("<?"));
  Write_StringFile(text);
  Write_StringFile(VString("?>"));
  Write_CR();
}

void XML_IE::AddXMLComment(const VString& text) {
  if (text.IsEmpty()) return;
  Write_StringFile(VString("<!--"));
  Write_EscapedStringFile(text);
  Write_StringFile(VString("-->"));
  Write_CR();
}

void XML_IE::CleanXMLName(VString& name, int32_t number, const VString& defaultName) const {
  if (!fSettings->fReplaceSpaces || name.IsEmpty()) return;
  std::u16string text(name.View());
  for (char16_t& c : text)
    if (c == u' ') c = u'_';
  VString cleaned{std::u16string_view(text)};
  if (kelp::IsXMLNameChar(text.front())) {
    if (BeginsWithXML(cleaned)) cleaned = VString("_").AppendString(cleaned);
  } else {
    cleaned = VString("_").AppendString(cleaned);
  }
  if (!kelp::IsValidXMLName(cleaned)) {
    cleaned = defaultName;
    if (number != 0) cleaned.AppendLong(number);
  }
  name = cleaned;
}

void XML_IE::OpenXMLElement(VString& name, int32_t number, const VString& defaultName, int tabs, bool lineEnding) {
  for (int k = 0; k < tabs; ++k) Write_TAB();
  CleanXMLName(name, number, defaultName);
  Write_StringFile(VString("<").AppendString(name).AppendUTF8(">"));
  if (lineEnding) Write_CR();
}

void XML_IE::CloseXMLElement(const VString& name, int tabs) {
  for (int k = 0; k < tabs; ++k) Write_TAB();
  Write_StringFile(VString("</").AppendString(name).AppendUTF8(">"));
  Write_CR();
}

VString XML_IE::TableElementName() const {
  VString name;
  VStrataTableProxy::GetName(fSettings->GetTableProxy(), name);
  CleanXMLName(name, 1, VString("Table_"));
  return name;
}

void XML_IE::GenerateDTDBody() {
  // Fields without a name write no element in a record, so they declare none either: the numbers of
  // the defaults ("Field_n") are the same as the records'. Declaring an element without a name would
  // make the DTD itself unreadable.
  VString table = TableElementName();
  VString model;
  int32_t number = 0;
  for (IE_Field* field : fSettings->GetBaseFields()) {
    VString name;
    field->GetName(name, false, false);
    if (name.IsEmpty()) continue;
    CleanXMLName(name, ++number, VString("Field_"));
    Write_StringFile(VString("<!ELEMENT ").AppendString(name).AppendUTF8(" (#PCDATA)>"));
    Write_CR();
    if (!model.IsEmpty()) model.AppendUTF8(", ");
    model.AppendString(name).AppendUTF8("?");
  }
  Write_StringFile(VString("<!ELEMENT ").AppendString(table).AppendUTF8(" (").AppendString(model).AppendUTF8(")>"));
  Write_CR();
  Write_StringFile(VString("<!ELEMENT Root (").AppendString(table).AppendUTF8("*)>"));
  Write_CR();
}

void XML_IE::GenerateDTD() {
  if (fSettings->fDTDInside) {
    Write_StringFile(VString("<!DOCTYPE Root"));
    Write_StringFile(VString(" ["));
    Write_CR();
    GenerateDTDBody();
    Write_StringFile(VString("]>"));
    Write_CR();
    return;
  }
  std::filesystem::path target(fSettings->fFilePath.ToUTF8());
  std::filesystem::path dtd = target;
  dtd.replace_extension("dtd");
  // The DTD is written beside its target and renamed over it once whole. The document's output waits
  // meanwhile; a DTD that cannot be written leaves only the reference to it.
  FlushOutput();
  kelp::VStream* document = fOutputStream;
  kelp::VError documentError = fOutputError;
  int16_t documentErreure = erreure;
  std::filesystem::path temporary = TemporaryDTDPath(dtd);
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(temporary.string()))));
  bool written = false;
  if (file->Create() == kelp::VE_OK) {
    kelp::StErrorContextInstaller quiet(false);
    auto* stream = new kelp::VFileStream(file.Get());
    fOutputStream = stream;
    fOutputError = kelp::VE_OK;
    if (stream->OpenWriting() == kelp::VE_OK) {
      stream->SetSize(0);
      AddXMLPI(VString("xml version=\"1.0\" encoding=\"").AppendString(fSettings->fEncoding).AppendUTF8("\""));
      VString comment;
      gs(comment, 440, 13);
      AddXMLComment(comment);
      GenerateDTDBody();
      written = FlushOutput() && stream->CloseWriting(true) == kelp::VE_OK && fOutputError == kelp::VE_OK;
    }
    delete stream;
    std::error_code error;
    if (written) std::filesystem::rename(temporary, dtd, error);
    if (!written || error) std::filesystem::remove(temporary, error);
  }
  fOutputStream = document;
  fOutputError = documentError;
  erreure = documentErreure;
  Write_StringFile(VString("<!DOCTYPE Root"));
  Write_StringFile(VString(" SYSTEM "));
  Write_StringFile(VString("\"").AppendString(VString(dtd.filename().string())).AppendUTF8("\">"));
  Write_CR();
}

int32_t XML_IE::WriteHeader() {
  fEscaping = std::make_unique<kelp::VXMLTextFormatter>(fSettings->fEncoding, true);
  fPlain = std::make_unique<kelp::VXMLTextFormatter>(fSettings->fEncoding, false);
  if (!fEscaping->IsValid() || !fPlain->IsValid()) {
    // An encoding no transcoder writes: the export fails rather than write a document in another one.
    if (fOutputError == kelp::VE_OK) fOutputError = kelp::VE_UNIMPLEMENTED;
    erreure = -1;
    return -1;
  }
  if (fSettings->fEncoding.EqualTo(VString("UTF-16"), kelp::CompareOptions::Insensitive)) {
    static const uint8_t kBOM[2] = {0xFF, 0xFE};
    IE::Write_File(kBOM, 2);
  }
  AddXMLPI(VString("xml version=\"1.0\" encoding=\"").AppendString(fSettings->fEncoding).AppendUTF8("\""));
  VString comment;
  gs(comment, 440, 12);
  AddXMLComment(comment);
  if (!fSettings->fNoDTD) {
    if (fSettings->fGenerateDTD) {
      GenerateDTD();
    } else if (fSettings->fReferenceDTD && !fSettings->fDTDName.IsEmpty()) {
      Write_StringFile(VString("<!DOCTYPE Root"));
      Write_StringFile(VString(" SYSTEM "));
      Write_StringFile(VString("\"").AppendString(fSettings->fDTDName).AppendUTF8("\">"));
      Write_CR();
    }
  }
  if (fSettings->fUseXSL && fSettings->fXSLByReference) {
    AddXMLPI(VString("xml-stylesheet type=\"text/xsl\" href=\"").AppendString(fSettings->fXSLToReference)
                 .AppendUTF8("\""));
  }
  Write_StringFile(VString("<Root>"));
  Write_CR();
  return fOutputError == kelp::VE_OK ? 0 : -1;
}

int32_t XML_IE::WriteRecord(int32_t n) {
  if (!fEscaping || !fPlain) return -1;
  VString table = TableElementName();
  Write_TAB();
  Write_StringFile(VString("<").AppendString(table).AppendUTF8(">"));
  Write_CR();
  int32_t number = 0;
  for (IE_Field* field : fSettings->GetBaseFields()) {
    VString name;
    field->GetName(name, false, false);
    if (name.IsEmpty()) continue;
    OpenXMLElement(name, ++number, VString("Field_"), 2, false);
    VString value;
    field->GetXMLFormattedValue(value, n, false, false);
    Write_EscapedStringFile(value);
    CloseXMLElement(name, 0);
  }
  CloseXMLElement(table, 1);
  return fOutputError == kelp::VE_OK ? 0 : -1;
}

int32_t XML_IE::WriteEOF() {
  if (!fPlain) return -1;
  CloseXMLElement(VString("Root"), 0);
  return fOutputError == kelp::VE_OK ? 0 : -1;
}
