// The SAX commands: XML written element by element into an open document (858 start document, 851
// doctype, 852 comment, 853 and 921 open element, 854 close element, 855 characters, 856 CDATA, 857
// processing instruction), and read event by event from one (860 next event, 873 to 879 the values of
// the event). The writers and readers are the XML manager's, by document number.
#include <string>
#include <vector>

#include "commands/file_manager.h"
#include "commands/xml/dom_command_support.h"
#include "commands/xml/xml_dom_commands.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr int32_t kFirstValuesCommand = 873;

VDBLanguageContext* ContextOf(runtimeq7Link* link) { return link->fBlock ? link->fBlock->GetLanguageContext() : nullptr; }

VQ7OpenDocument* OpenDocument(runtimeq7Link* link, int32_t number) {
  VDBLanguageContext* context = ContextOf(link);
  VQ7FileManager* files = context ? context->GetQ7FileManager() : nullptr;
  return files ? files->GetFileByID(number) : nullptr;
}

void Raise(runtimeq7Link* link, int16_t code) { VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, code); }

// The writer of parameter 1's document for one command, made at the first SAX command on the document;
// bound to the running block and the document while the command runs. Empty (with the error in
// *outError) when the document is not open or the writer cannot be made.
class StUseXMLQ7SaxWriter {
 public:
  StUseXMLQ7SaxWriter(runtimeq7Link* link, int16_t* outError) {
    *outError = kXMLErr_NoSaxDocument;
    VDBLanguageContext* context = ContextOf(link);
    VXMLMgr* manager = context ? context->GetXMLManager() : nullptr;
    int32_t number = GetLongParam(link, 1);
    VQ7OpenDocument* document = OpenDocument(link, number);
    if (!manager || !document) return;
    fWriter = manager->GetSaxWriter(link, context->GetXMLSettings()->fEncoding, *outError);
    if (fWriter) fWriter->SetContext(link->fBlock, document);
  }
  ~StUseXMLQ7SaxWriter() {
    if (fWriter) fWriter->SetContext(nullptr, nullptr);
  }
  StUseXMLQ7SaxWriter(const StUseXMLQ7SaxWriter&) = delete;
  StUseXMLQ7SaxWriter& operator=(const StUseXMLQ7SaxWriter&) = delete;
  XMLQ7SaxWriter* operator->() const { return fWriter; }
  explicit operator bool() const { return fWriter != nullptr; }

 private:
  XMLQ7SaxWriter* fWriter = nullptr;
};

// The writer of the command, or OK 0 and the error raised.
#define Q7_SAX_WRITER(writer)              \
  int16_t writerError = 0;                 \
  StUseXMLQ7SaxWriter writer(link, &writerError); \
  if (!writer) {                           \
    Raise(link, writerError);              \
    SetOKVariable(link, false);            \
    return;                                \
  }

bool IsTextKind(uint8_t kind) { return IsAlphaKind(kind) || kind == kCV_Text; }

// Whether parameter n can receive a text: a text variable, or one that holds nothing yet.
bool AcceptsText(runtimeq7Link* link, int32_t n) {
  uint8_t kind = GetParamKind(link, n);
  return IsTextKind(kind) || kind == kCV_Undefined;
}

// The attribute name=value pair, the value escaped.
void WriteAttribute(XMLQ7SaxWriter& writer, const VString& name, const VString& value) {
  writer.Write(u" ");
  writer.Write(name);
  writer.Write(u"=\"");
  writer.Write(value, true);
  writer.Write(u"\"");
}

// An attribute name the writer may write: a name of XML (empty: -9923, which ends the attributes).
bool CheckAttributeName(runtimeq7Link* link, const VString& name) {
  if (!name.IsEmpty() && VXMLMgr::IsValidElementName(name)) return true;
  Raise(link, kXMLErr_BadAttribute);
  return false;
}

// The attributes of 853: pairs of a text name and any value.
bool WriteAttributePairs(runtimeq7Link* link, XMLQ7SaxWriter& writer) {
  for (int32_t n = 3; n + 1 <= link->fParameterCount; n += 2) {
    if (!IsTextKind(GetParamKind(link, n))) continue;
    VString name, value;
    GetStringParam(link, n, name);
    if (!CheckAttributeName(link, name)) return false;
    if (!VXMLMgr::GetXMLTextParam(link, n + 1, value, true, writer.GetSettings(), false)) value.Clear();
    WriteAttribute(writer, name, value);
  }
  return true;
}

// The attributes of 921: pairs of (names array, values array) or of single values.
bool WriteAttributeArrays(runtimeq7Link* link, XMLQ7SaxWriter& writer) {
  const VXMLSettings& settings = writer.GetSettings();
  for (int32_t n = 3; n <= link->fParameterCount; n += 2) {
    bool withValue = n + 1 <= link->fParameterCount;
    VDataSource_array_link names(link, n);
    if (!IsArrayKind(names.GetValueKind())) {
      if (!withValue) break;  // an unpaired last parameter
      VString name, value;
      if (!GetStringParam(link, n, name)) {
        Raise(link, kXMLErr_BadArray);
        return false;
      }
      if (!VXMLMgr::GetXMLTextParam(link, n + 1, value, true, settings, false)) {
        Raise(link, kXMLErr_NoAttributeValue);
        return false;
      }
      if (!CheckAttributeName(link, name)) return false;
      WriteAttribute(writer, name, value);
      continue;
    }
    if (!names.CompatibleKindAndReport(kCV_Text)) return false;
    VDataSource_array_link values(link, withValue ? n + 1 : n);
    if (withValue && !dom_commands::IsConvertibleArrayKind(values.GetValueKind())) {
      zsyntax(52, link);
      return false;
    }
    int32_t count = names.GetCount();
    for (int32_t i = 1; i <= count; ++i) {
      VString name, value;
      if (names.GetString(i, name) != kDS_OK) {
        Raise(link, kXMLErr_BadArray);
        return false;
      }
      if (withValue) {
        ChampVar cell;
        BuildEmptyCV(kCV_Undefined, 0, cell);
        bool built = false;
        bool read = i <= values.GetCount() && values.GetElementValue(i, &cell, &built) == kDS_OK &&
                    VXMLMgr::CvToText(cell, value, true, settings, false);
        if (built) DisposeCV(cell);
        if (!read) {
          Raise(link, kXMLErr_NoAttributeValue);
          return false;
        }
      }
      if (!CheckAttributeName(link, name)) return false;
      WriteAttribute(writer, name, value);
    }
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Writing

void do_SAX_XMLInitialize(runtimeq7Link* link) {
  VDBLanguageContext* context = ContextOf(link);
  VXMLMgr* manager = context ? context->GetXMLManager() : nullptr;
  int32_t number = GetLongParam(link, 1);
  VQ7OpenDocument* document = OpenDocument(link, number);
  if (!manager || !document) {
    Raise(link, kXMLErr_NoSaxDocument);
    return SetOKVariable(link, false);
  }
  const VXMLSettings& process = *context->GetXMLSettings();
  bool standalone = process.fStandalone, indentation = process.fIndentation;
  if (IsParamPassed(link, 3)) standalone = GetBoolParam(link, 3);
  if (IsParamPassed(link, 4)) indentation = GetBoolParam(link, 4);
  if (XMLQ7SaxWriter* writer = manager->FindSaxWriter(number)) {
    // Already writing: only the two options change.
    writer->GetSettings().fStandalone = standalone;
    writer->GetSettings().fIndentation = indentation;
    return SetOKVariable(link, true);
  }
  auto settings = VRefPtr<VXMLSettings>::Adopt(new VXMLSettings(process));
  VString encoding;
  if (IsParamPassed(link, 2)) GetStringParam(link, 2, encoding);
  if (!encoding.IsEmpty()) settings->fEncoding = encoding;
  settings->fStandalone = standalone;
  settings->fIndentation = indentation;
  int16_t error = 0;
  XMLQ7SaxWriter* writer = manager->CreateSaxWriter(link, number, *settings, error);
  if (!writer) {
    Raise(link, error);
    return SetOKVariable(link, false);
  }
  bool written = writer->WritePrologue(link->fBlock);
  writer->SetContext(nullptr, nullptr);
  SetOKVariable(link, written);
}

namespace {

// The text of parameter 2 between opening and closing (as it is), on a line of its own.
void WriteDelimitedLine(runtimeq7Link* link, const char16_t* opening, const char16_t* closing) {
  Q7_SAX_WRITER(writer)
  VString text;
  GetStringParam(link, 2, text);
  writer->CloseTag(true);
  writer->Write(opening);
  writer->Write(text);
  writer->Write(closing);
  writer->WriteEOL();
  SetOKVariable(link, writer->IsOK());
}

}  // namespace

void do_SAX_AddXMLDocType(runtimeq7Link* link) { WriteDelimitedLine(link, u"<!DOCTYPE ", u">"); }

void do_SAX_AddXMLComment(runtimeq7Link* link) {
  Q7_SAX_WRITER(writer)
  VString text;
  GetStringParam(link, 2, text);
  writer->CloseTag(true);
  if (!writer->IsAtLineStart()) writer->WriteEOL();
  if (writer->Indents()) writer->ChangeDepth(1);
  writer->WriteIndent();
  writer->Write(u"<!--");
  writer->Write(text);
  writer->Write(u"-->");
  writer->WriteEOL();
  if (writer->Indents()) writer->ChangeDepth(-1);
  SetOKVariable(link, writer->IsOK());
}

void do_SAX_AddProcessingInstruction(runtimeq7Link* link) { WriteDelimitedLine(link, u"<?", u"?>"); }

void do_SAX_OpenXMLElement(runtimeq7Link* link) {
  Q7_SAX_WRITER(writer)
  writer->CloseTag(true);
  VString name;
  GetStringParam(link, 2, name);
  if (!VXMLMgr::IsValidElementName(name)) {
    Raise(link, kXMLErr_BadName);
    return SetOKVariable(link, false);
  }
  writer->SetStartTagOpen(true);
  writer->PushElementName(name);
  writer->WriteIndent();
  writer->Write(u"<");
  writer->Write(name);
  bool attributes = link->fCommandNumber == 921 ? WriteAttributeArrays(link, *writer.operator->())
                                                : WriteAttributePairs(link, *writer.operator->());
  if (writer->Indents()) writer->ChangeDepth(1);
  SetOKVariable(link, writer->IsOK() && attributes);
}

void do_SAX_CloseXMLElement(runtimeq7Link* link) {
  int16_t error = 0;
  StUseXMLQ7SaxWriter writer(link, &error);
  SetOKVariable(link, writer && writer->CloseElement() == 0);
}

void do_SAX_AddXMlData(runtimeq7Link* link) {
  Q7_SAX_WRITER(writer)
  writer->CloseTag(false);
  VString text;
  VXMLMgr::GetXMLTextParam(link, 2, text, true, writer->GetSettings(), false);
  bool escaped = writer->GetSettings().fStringEncoding == VXMLSettings::kStringEscaped || IsStarParam(link, 3);
  writer->Write(text, escaped);
  SetOKVariable(link, writer->IsOK());
}

void do_SAX_AddXMlCData(runtimeq7Link* link) {
  Q7_SAX_WRITER(writer)
  writer->CloseTag(false);
  VString text;
  VXMLMgr::GetXMLTextParam(link, 2, text, true, writer->GetSettings(), false);
  writer->Write(u"<![CDATA[");
  writer->Write(text);
  writer->Write(u"]]>");
  SetOKVariable(link, writer->IsOK());
}

// ------------------------------------------------------------------------------------------------
// Reading

namespace {

// The reader of parameter 1's document for one command, made at the first reading command on it and
// bound to the running block while the command runs; empty when it cannot be had.
class StUseXMLQ7SaxReader {
 public:
  explicit StUseXMLQ7SaxReader(runtimeq7Link* link) {
    VDBLanguageContext* context = ContextOf(link);
    VXMLMgr* manager = context ? context->GetXMLManager() : nullptr;
    if (!manager) return;
    int32_t number = GetLongParam(link, 1);
    if (!OpenDocument(link, number)) return;
    fReader = manager->GetSaxReader(number);
    if (!fReader) fReader = manager->RegisterSaxReader(link, number);
    if (fReader) fReader->SetContext(link->fBlock);
  }
  ~StUseXMLQ7SaxReader() {
    if (fReader) fReader->SetContext(nullptr);
  }
  StUseXMLQ7SaxReader(const StUseXMLQ7SaxReader&) = delete;
  StUseXMLQ7SaxReader& operator=(const StUseXMLQ7SaxReader&) = delete;
  XMLQ7SaxReader* operator->() const { return fReader; }
  explicit operator bool() const { return fReader != nullptr; }

 private:
  XMLQ7SaxReader* fReader = nullptr;
};

}  // namespace

void do_SAX_GetXMLNode(runtimeq7Link* link) {
  StUseXMLQ7SaxReader reader(link);
  if (!reader) {
    Raise(link, kXMLErr_NoSaxDocument);
    SetOKVariable(link, false);
    return returnLong(link, -1);
  }
  std::deque<SAXQ7Node>& queue = reader->GetQueue();
  while (!queue.empty() && queue.front().fSeen) queue.pop_front();
  // Characters wait for what follows them: the parser may report one run of text in pieces over
  // several steps.
  while (!reader->IsEnded() && (queue.empty() || (queue.size() == 1 && queue.front().fKind == 6))) {
    if (!reader->ScanStep()) {
      // The end of the scan: a failed step (a malformed document, reported by the parser) answers the
      // end with OK 0; what the parser queued before it failed is still given by the next calls.
      reader->SetEnded();
      SetOKVariable(link, false);
      return returnLong(link, 9);
    }
  }
  if (queue.empty()) {
    SetOKVariable(link, true);
    return returnLong(link, 9);
  }
  SAXQ7Node& next = queue.front();
  next.fSeen = true;
  if (next.fKind == 9) reader->SetEnded();
  SetOKVariable(link, true);
  returnLong(link, next.fKind);
}

void do_SAX_GetXMLNodeValues(runtimeq7Link* link) {
  static constexpr int16_t kKinds[] = {1, 2, 3, 4, 6, 7, 8};
  int32_t index = link->fCommandNumber - kFirstValuesCommand;
  if (index < 0 || index >= int32_t(std::size(kKinds))) return;
  int16_t wanted = kKinds[index];
  StUseXMLQ7SaxReader reader(link);
  if (!reader) {
    Raise(link, kXMLErr_NoSaxDocument);
    return SetOKVariable(link, false);
  }
  std::deque<SAXQ7Node>& queue = reader->GetQueue();
  while (!queue.empty() && (queue.front().fKind == 5 ? 4 : queue.front().fKind) != wanted) queue.pop_front();
  if (queue.empty()) {
    Raise(link, kXMLErr_NoSaxEvent);
    return SetOKVariable(link, false);
  }
  SAXQ7Node node = std::move(queue.front());
  queue.pop_front();
  VXMLMgr::SetTextParam(node.fText1, link, 2);
  bool ok = true;
  int16_t kind = node.fKind;
  if (kind == 1 || kind == 3 || kind == 5 || kind == 8) {
    if (IsParamPassed(link, 3)) {
      if (!AcceptsText(link, 3)) {
        zsyntax(54, link);
        return SetOKVariable(link, false);
      }
      VXMLMgr::SetTextParam(node.fText2, link, 3);
    }
    if (IsParamPassed(link, 4)) {
      if (kind == 1) SetBoolParam(link, 4, node.fText3 == VString("yes"));
      else VXMLMgr::SetTextParam(node.fText3, link, 4);
    }
  } else if (kind == 4) {
    if (IsParamPassed(link, 3)) {
      if (!AcceptsText(link, 3)) {
        zsyntax(54, link);
        return SetOKVariable(link, false);
      }
      VXMLMgr::SetTextParam(node.fText2, link, 3);
    }
    if (IsParamPassed(link, 4)) {
      ok = dom_commands::FillTextArray(link, 4, node.fAttributeNames);
      if (ok && IsParamPassed(link, 5)) ok = dom_commands::FillTextArray(link, 5, node.fAttributeValues);
    }
  }
  SetOKVariable(link, ok);
}
