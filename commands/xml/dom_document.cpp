// The DOM commands on a tree as a whole: creating a tree with its root element, reading its
// declaration and its last parse message, its output options, saving it to a file or a variable,
// the references of its document node and root element, and closing it.
//
// Saving serializes with Xerces-C's LS serializer: pretty-printed by the document's indentation
// option, line feeds as line ends, the byte-order mark of UTF-8, UTF-16 and UTF-32 in front of the
// bytes (for a single element too). A file is replaced in one rename of a temporary file written
// beside it: a shorter tree leaves no bytes of the old file, and a failure leaves the old file whole.
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <bit>
#include <cctype>
#include <memory>
#include <string>

#include "commands/xml/dom_command_support.h"
#include "commands/xml/dom_references.h"
#include "commands/xml/xml_dom_commands.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/marlo/xerces_support.h"

using kelp::VString;
using namespace xercesc;
using dom_commands::Fail;
using dom_commands::Guarded;

namespace {

void Raise(runtimeq7Link* link, int16_t code, const VString* detail = nullptr) {
  VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, code, detail);
}

// Whether Xerces-C has a transcoder that writes encoding.
bool IsSupportedEncoding(const VString& encoding) {
  if (encoding.IsEmpty() || !kelp::marlo::EnsureXercesStarted()) return false;
  std::u16string name(encoding.View());
  XMLTransService::Codes result = XMLTransService::Ok;
  std::unique_ptr<XMLTranscoder> transcoder(
      XMLPlatformUtils::fgTransService->makeNewTranscoderFor(name.c_str(), result, 1024));
  return transcoder && result == XMLTransService::Ok;
}

// The byte-order mark of encoding, for the Unicode encodings that have one.
std::string ByteOrderMark(const VString& encoding) {
  std::string name = encoding.ToUTF8();
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (name == "UTF-8" || name == "UTF8") return "\xEF\xBB\xBF";
  bool little = std::endian::native == std::endian::little;
  if (name == "UTF-16" || name == "UTF16" || name == "UCS-2") return little ? "\xFF\xFE" : "\xFE\xFF";
  if (name == "UTF-16LE") return "\xFF\xFE";
  if (name == "UTF-16BE") return "\xFE\xFF";
  if (name == "UTF-32" || name == "UCS-4" || name == "UCS4")
    return little ? std::string("\xFF\xFE\0\0", 4) : std::string("\0\0\xFE\xFF", 4);
  if (name == "UTF-32LE" || name == "UCS-4LE") return std::string("\xFF\xFE\0\0", 4);
  if (name == "UTF-32BE" || name == "UCS-4BE") return std::string("\0\0\xFE\xFF", 4);
  return {};
}

// The document itself when node is its element (declaration and the nodes around the root
// written too), else node alone.
DOMNode* WhatToWrite(XMLQ7Doc* document, DOMNode* node) {
  DOMDocument* dom = document->GetDocument();
  return node == dom->getDocumentElement() ? static_cast<DOMNode*>(dom) : node;
}

struct SerializerDeleter {
  void operator()(DOMLSSerializer* s) const { s->release(); }
};
struct OutputDeleter {
  void operator()(DOMLSOutput* o) const { o->release(); }
};

std::unique_ptr<DOMLSSerializer, SerializerDeleter> NewSerializer(bool prettyPrint) {
  static const XMLCh kLS[] = u"LS";
  DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(kLS);
  std::unique_ptr<DOMLSSerializer, SerializerDeleter> serializer(implementation->createLSSerializer());
  DOMConfiguration* config = serializer->getDomConfig();
  if (config->canSetParameter(XMLUni::fgDOMWRTFormatPrettyPrint, prettyPrint))
    config->setParameter(XMLUni::fgDOMWRTFormatPrettyPrint, prettyPrint);
  static const XMLCh kLineFeed[] = u"\n";
  serializer->setNewLine(kLineFeed);
  return serializer;
}

// node's bytes in encoding (the BOM of a Unicode encoding first); false when the serializer fails.
bool SerializeToBytes(XMLQ7Doc* document, DOMNode* node, const VString& encoding, std::string& outBytes) {
  if (!kelp::marlo::EnsureXercesStarted()) return false;
  static const XMLCh kLS[] = u"LS";
  auto serializer = NewSerializer(document->GetSettings().fIndentation);
  DOMConfiguration* config = serializer->getDomConfig();
  if (config->canSetParameter(XMLUni::fgDOMWRTBOM, true)) config->setParameter(XMLUni::fgDOMWRTBOM, true);
  MemBufFormatTarget target;
  std::unique_ptr<DOMLSOutput, OutputDeleter> output(
      DOMImplementationRegistry::getDOMImplementation(kLS)->createLSOutput());
  output->setByteStream(&target);
  std::u16string name(encoding.View());
  output->setEncoding(name.c_str());
  DOMNode* what = WhatToWrite(document, node);
  if (!serializer->write(what, output.get())) return false;
  outBytes.assign(reinterpret_cast<const char*>(target.getRawBuffer()), size_t(target.getLen()));
  // The serializer puts a mark only in front of a whole document.
  std::string mark = ByteOrderMark(encoding);
  if (what != document->GetDocument() && !mark.empty()) outBytes.insert(0, mark);
  return true;
}

// node as text, its declaration (when written) naming encoding although the text is Unicode.
bool SerializeToText(XMLQ7Doc* document, DOMNode* node, const VString& encoding, VString& outText) {
  if (!kelp::marlo::EnsureXercesStarted()) return false;
  auto serializer = NewSerializer(document->GetSettings().fIndentation);
  XMLCh* written = serializer->writeToString(WhatToWrite(document, node));
  if (!written) return false;
  std::u16string text(written);
  XMLString::release(&written);
  // Only the declaration names the encoding: a text value that says "UTF-16" stays as it is.
  static constexpr std::u16string_view kDeclared = u"UTF-16";
  if (encoding.View() != kDeclared && text.starts_with(u"<?xml")) {
    size_t end = text.find(u"?>");
    size_t at = text.find(kDeclared);
    if (at != std::u16string::npos && at < end) text.replace(at, kDeclared.size(), encoding.View());
  }
  outText.FromUTF16(text);
  return true;
}

// The document of a reference (parameter 1), for the commands that accept the reference of any of
// its nodes; null when it is not registered.
XMLQ7Doc* DocumentOfParameter(runtimeq7Link* link) {
  VString reference;
  GetStringParam(link, 1, reference);
  XMLQ7Doc* document = nullptr;
  ExtractNodeInfoFromReference(reference, &document, nullptr, true, GetXMLManager(link));
  return document;
}

}  // namespace

bool SerializeSOAPDomReference(const VString& reference, std::string& outXML) {
  VDBLanguageContext* context = VDBLanguageContext::GetCurrent();
  VXMLMgr* manager = context ? context->GetXMLManager() : nullptr;
  XMLQ7Doc* document = nullptr;
  DOMNode* node = nullptr;
  if (!manager || !ExtractNodeInfoFromReference(reference, &document, &node, true, manager) || !document || !node)
    return false;
  std::string bytes;
  try {
    if (!SerializeToBytes(document, node, VString(u"UTF-8"), bytes)) return false;
  } catch (...) {
    return false;
  }
  // From the first byte after the declaration (and the mark the serializer puts before a document).
  size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  size_t declaration = bytes.find("<?xml", start);
  if (declaration != std::string::npos) {
    size_t end = bytes.find('>', declaration);
    start = end == std::string::npos ? bytes.size() : end + 1;
  }
  while (start < bytes.size() && (bytes[start] == '\n' || bytes[start] == '\r')) ++start;
  outXML.assign(bytes, start, std::string::npos);
  return true;
}

void do_CreateXMLRef(runtimeq7Link* link) {
  VXMLMgr* manager = GetXMLManager(link);
  VString name, nameSpace;
  GetStringParam(link, 1, name);
  if (!VXMLMgr::IsValidElementName(name)) {
    Raise(link, kXMLErr_BadName);
    return Fail(link, true);
  }
  if (IsParamPassed(link, 2)) GetStringParam(link, 2, nameSpace);
  if (!manager || !kelp::marlo::EnsureXercesStarted()) return Fail(link, true);
  Guarded(link, true, [&] {
    static const XMLCh kCore[] = u"Core";
    DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(kCore);
    std::u16string qualified(name.View()), uri(nameSpace.View());
    DOMDocument* dom = implementation->createDocument(uri.empty() ? nullptr : uri.c_str(), qualified.c_str(), nullptr);
    if (!dom) return Fail(link, true);
    // The tree takes from the process the options of its values, and its encoding when it can be written.
    kelp::VRefPtr<VXMLSettings> process = VXMLMgr::RetainSettings(link);
    kelp::VRefPtr<VXMLSettings> settings = kelp::VRefPtr<VXMLSettings>::Adopt(new VXMLSettings());
    if (IsSupportedEncoding(process->fEncoding)) settings->fEncoding = process->fEncoding;
    settings->fStringEncoding = process->fStringEncoding;
    settings->fTimeEncoding = process->fTimeEncoding;
    settings->fDateEncoding = process->fDateEncoding;
    DOMElement* root = dom->getDocumentElement();
    XMLQ7Doc* document = manager->RegisterDOM(new XMLQ7Doc(nullptr, dom, root, nullptr, *settings));
    document->Register(root);
    if (link->fParameterCount > 2) {
      document->SetCurrentBlock(link->fBlock);
      bool set = dom_commands::SetDOMAttributes(link, document, root, 3);
      document->SetCurrentBlock(nullptr);
      if (!set) return Fail(link, true);  // the tree stays registered
    }
    SetOKVariable(link, true);
    ReturnNodeRef(link, document, root);
  });
}

void do_CloseXML(runtimeq7Link* link) {
  VString reference;
  GetStringParam(link, 1, reference);
  VXMLMgr* manager = GetXMLManager(link);
  XMLQ7Doc* document = nullptr;
  xdom::DOMNode* node = nullptr;
  // The reference of the root element, or of the document node: the latter closes a tree whose root
  // element was removed.
  bool valid = ExtractNodeInfoFromReference(reference, &document, &node, false, manager) &&
               (node == document->GetDocument() || (node && node == document->GetRoot()));
  if (!valid) {
    Raise(link, kXMLErr_BadReference);
    return Fail(link, false);
  }
  manager->UnRegisterDOM(document);
  SetOKVariable(link, true);
}

void do_GetXMLInformation(runtimeq7Link* link) {
  XMLQ7Doc* document = DocumentOfParameter(link);
  int32_t selector = GetLongParam(link, 2);
  VString text;
  if (document) {
    switch (selector) {
      case 1: text = document->GetPublicID(); break;
      case 2: text = document->GetSystemID(); break;
      case 3: text = document->GetDocTypeName(); break;
      case 4: text = document->GetSettings().fEncoding; break;
      case 5: text = document->GetVersion(); break;
      case 6: text = document->GetDocumentURI(); break;
      default: break;
    }
  }
  SetOKVariable(link, document != nullptr);
  returnString(link, text);
}

void do_GetXMLError(runtimeq7Link* link) {
  XMLQ7Doc* document = DocumentOfParameter(link);
  if (!document) {
    Raise(link, kXMLErr_NoDocument);
    return Fail(link, false);
  }
  // A tree the language made has no parser, hence nothing to report.
  const DOMQ7ImplErrorHandler* handler = document->GetErrorHandler();
  bool ok = true;
  if (IsParamPassed(link, 2)) ok = SetStringParam(link, 2, handler ? handler->fMessage : VString()) && ok;
  if (IsParamPassed(link, 3)) ok = SetLongParam(link, 3, handler ? handler->fLine : 0) && ok;
  if (IsParamPassed(link, 4)) ok = SetLongParam(link, 4, handler ? handler->fColumn : 0) && ok;
  SetOKVariable(link, ok);
}

void do_SetXMLOptions(runtimeq7Link* link) {
  XMLQ7Doc* document = DocumentOfParameter(link);
  if (!document) return Fail(link, false);
  VString encoding;
  GetStringParam(link, 2, encoding);
  bool standalone = false, indentation = false;
  bool withStandalone = GetBoolOptParam(link, 3, &standalone);
  bool withIndentation = GetBoolOptParam(link, 4, &indentation);
  Guarded(link, false, [&] {
    VXMLSettings& settings = document->GetSettings();
    if (IsSupportedEncoding(encoding)) settings.fEncoding = encoding;
    if (withStandalone) {
      document->GetDocument()->setXmlStandalone(standalone);
      settings.fStandalone = standalone;
    }
    if (withIndentation) settings.fIndentation = indentation;
    SetOKVariable(link, true);
  });
}

void do_ExportToFile(runtimeq7Link* link) {
  xdom::DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, false);
  VString path;
  GetStringParam(link, 2, path);
  kelp::VFile* raw = nullptr;
  bool made = RetainVFileParam_WithPutDialog(link, path, VString("public.xml"), false, &raw);
  kelp::VRefPtr<kelp::VFile> file = kelp::VRefPtr<kelp::VFile>::Adopt(raw);
  if (!made || !file) return Fail(link, false);
  XMLQ7Doc* document = use.GetDocument();
  std::string bytes;
  bool serialized = false;
  try {
    serialized = SerializeToBytes(document, node, document->GetSettings().fEncoding, bytes);
  } catch (...) {
    serialized = false;
  }
  if (!serialized) return Fail(link, false);
  kelp::VError written = kelp::VE_OK;
  {
    // The file system's own error is replaced by the command's.
    kelp::StErrorContextInstaller errors(false);
    written = file->SetContent(bytes);
  }
  if (written != kelp::VE_OK) {
    VString where = file->GetPath().GetPath();
    Raise(link, kXMLErr_ExportFile, &where);
    return Fail(link, false);
  }
  SetOKVariable(link, true);
}

void do_ExportToVar(runtimeq7Link* link) {
  xdom::DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, false);
  XMLQ7Doc* document = use.GetDocument();
  VXMLSettings& settings = document->GetSettings();
  Guarded(link, false, [&] {
    if (GetParamKind(link, 2) == kCV_Blob) {
      std::string bytes;
      if (!SerializeToBytes(document, node, settings.fEncoding, bytes)) return Fail(link, false);
      return SetOKVariable(link, SetBlobParam(link, 2, bytes.data(), int64_t(bytes.size())));
    }
    VString encoding = settings.fEncoding;
    if (encoding.IsEmpty()) encoding = VString(WithUnicodeLanguage(link->GetDatabase()) ? "UTF-16" : "UTF-8");
    VString text;
    if (!SerializeToText(document, node, encoding, text)) return Fail(link, false);
    if (IsSupportedEncoding(encoding)) settings.fEncoding = encoding;
    SetOKVariable(link, SetStringParam(link, 2, text));
  });
}

void do_GetXMLDocumentRef(runtimeq7Link* link) {
  xdom::DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, true);
  SetOKVariable(link, true);
  ReturnNodeRef(link, use.GetDocument(), use.GetDocument()->GetDocument());
}

void do_GetRootXMLElement(runtimeq7Link* link) {
  XMLQ7Doc* document = DocumentOfParameter(link);
  // A tree whose root element was removed has none to give.
  if (!document || !document->GetRoot()) {
    Raise(link, kXMLErr_BadReference);
    return Fail(link, true);
  }
  SetOKVariable(link, true);
  ReturnNodeRef(link, document, document->GetRoot());
}
