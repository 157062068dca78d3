// The DOM parse commands (719 from a file, 720 from a BLOB or a text), the resource resolver and the
// fragment parse.
//
// Resources a document names (external DTDs, external entities, schemas) are never fetched by the
// parser itself: every parse installs DOMRedirectHandlers and turns the parser's own resolution
// off. The resolver gives the explicit DTD or schema the command was handed, and local files by the
// external-entity option of the manager: while it is off, only files inside the database's and the
// application's Resources folders (paths resolved, so neither ".." nor a symbolic link leads out);
// while it is on, any local file. Network resources are never fetched. A refused resource reads as
// empty. Entity expansion is limited in every parse.
#include "commands/xml/dom_parse.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/Wrapper4InputSource.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <bit>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands/xml/dom_references.h"
#include "commands/xml/xml_dom_commands.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/marlo/xerces_support.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"

using kelp::VString;
using namespace xercesc;
namespace fs = std::filesystem;

namespace {

// Entity expansions allowed in one parse: far above what documents that declare entities use, far
// below what an expansion bomb needs.
constexpr XMLSize_t kEntityExpansionLimit = 4000;

SecurityManager& ParseSecurity() {
  static SecurityManager* sSecurity = [] {
    auto* security = new SecurityManager();
    security->setEntityExpansionLimit(kEntityExpansionLimit);
    return security;
  }();
  return *sSecurity;
}

bool BeginsWithASCII(std::u16string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != char16_t(prefix[i])) return false;
  }
  return true;
}

bool IsNetworkURL(std::u16string_view text) {
  return BeginsWithASCII(text, "http:") || BeginsWithASCII(text, "https:") || BeginsWithASCII(text, "ftp:");
}

std::string ToUTF8(std::u16string_view text) {
  VString s;
  s.FromUTF16(text);
  return s.ToUTF8();
}

// The path of a "file:" URL ("file:///a/b", "file://localhost/a/b", "file:/a/b"), percent escapes
// decoded.
std::string FileURLPath(std::u16string_view url) {
  std::string rest = ToUTF8(url.substr(5));
  if (rest.rfind("//", 0) == 0) {
    rest.erase(0, 2);
    size_t slash = rest.find('/');
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(uint8_t(rest[i + 1])) && std::isxdigit(uint8_t(rest[i + 2]))) {
      path.push_back(char(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

// The existing regular file a path names, every link and ".." resolved; none otherwise.
std::optional<fs::path> ExistingFile(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error || !fs::is_regular_file(resolved, error)) return std::nullopt;
  return resolved;
}

bool IsInside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto part = folder.begin(); part != folder.end(); ++part, ++f) {
    if (part->empty()) continue;  // the trailing separator of a folder path
    if (f == file.end() || *f != *part) return false;
  }
  return true;
}

DOMLSInput* FileInput(const fs::path& path) {
  VString text(path.string().c_str());
  return new Wrapper4InputSource(new LocalFileInputSource(text.GetCPointer()));
}

// What a refused resource reads as.
DOMLSInput* EmptyInput() {
  static const XMLCh kRefused[] = u"refused";
  return new Wrapper4InputSource(new MemBufInputSource(reinterpret_cast<const XMLByte*>(""), 0, kRefused, false));
}

// Finds DTDs, schemas and external entities for a parse (see the top of this file).
class DOMRedirectHandlers : public DOMLSResourceResolver {
 public:
  DOMRedirectHandlers(runtimeq7Link* link, const VString& target, bool externalEntities)
      : fTarget(target), fExternalEntities(externalEntities) {
    VQ7Database* database = link ? link->GetDatabase() : nullptr;
    // The internal dialog database has no Resources folder of its own.
    if (!database || !database->IsDialQ7()) fFolderKinds.push_back(kQ7Folder_DatabaseResources);
    fFolderKinds.push_back(kQ7Folder_ApplicationResources);
    for (int32_t kind : fFolderKinds) {
      kelp::VRefPtr<kelp::VFolder> folder = kelp::VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kind, false, database));
      std::error_code error;
      if (!folder) continue;
      fs::path resolved = fs::canonical(fs::path(folder->GetPath().GetPath().ToUTF8()), error);
      if (!error) fFolders.push_back(resolved);
    }
  }

  DOMLSInput* resolveResource(const XMLCh*, const XMLCh*, const XMLCh*, const XMLCh* systemId,
                              const XMLCh* baseURI) override {
    try {
      if (!fTarget.IsEmpty()) {
        // A target that is XML text is the resource itself.
        if (fTarget.View().find(u"<?xml") != std::u16string_view::npos) return CreateDOMInputSource(fTarget);
        VString target = fTarget;
        fTarget.Clear();  // only the first resource asked for is redirected
        return Redirected(target.View());
      }
      return Resolve(systemId ? std::u16string_view(systemId) : std::u16string_view(),
                     baseURI ? std::u16string_view(baseURI) : std::u16string_view());
    } catch (...) {
      return EmptyInput();
    }
  }

 private:
  // The DTD or schema the command named: any local file, never a network resource.
  DOMLSInput* Redirected(std::u16string_view target) {
    if (IsNetworkURL(target)) return EmptyInput();
    fs::path path = BeginsWithASCII(target, "file:") ? fs::path(FileURLPath(target)) : fs::path(ToUTF8(target));
    if (auto file = ExistingFile(path)) return FileInput(*file);
    return FileInput(path);  // the parser reports that it cannot be opened
  }

  bool Allowed(const fs::path& file) const {
    if (fExternalEntities) return true;
    for (const fs::path& folder : fFolders)
      if (IsInside(file, folder)) return true;
    return false;
  }

  DOMLSInput* Resolve(std::u16string_view systemId, std::u16string_view baseURI) {
    if (systemId.empty() || IsNetworkURL(systemId)) return EmptyInput();
    std::vector<fs::path> candidates;
    if (BeginsWithASCII(systemId, "file:")) {
      candidates.push_back(FileURLPath(systemId));
    } else if (systemId.find(u"://") != std::u16string_view::npos) {
      return EmptyInput();  // another scheme
    } else if (systemId[0] == u'/') {
      candidates.push_back(ToUTF8(systemId));
    } else {
      fs::path relative = ToUTF8(systemId);
      // Against the document's own place first, then in each Resources folder.
      std::optional<fs::path> base;
      if (BeginsWithASCII(baseURI, "file:"))
        base = fs::path(FileURLPath(baseURI));
      else if (!baseURI.empty() && baseURI[0] == u'/')
        base = fs::path(ToUTF8(baseURI));
      if (base) candidates.push_back(base->parent_path() / relative);
      for (const fs::path& folder : fFolders) candidates.push_back(folder / relative);
    }
    for (const fs::path& candidate : candidates)
      if (auto file = ExistingFile(candidate); file && Allowed(*file)) return FileInput(*file);
    return EmptyInput();
  }

  VString fTarget;
  bool fExternalEntities;
  std::vector<int32_t> fFolderKinds;
  std::vector<fs::path> fFolders;  // resolved
};

// How a parse validates.
struct Validation {
  bool validate = false;
  bool dtd = false;
  bool schema = false;
  VString target;  // the DTD or schema given, empty when none
};

bool HasExtension(const VString& path, std::string_view extension) {
  std::u16string_view s = path.View();
  size_t dot = s.rfind(u'.');
  size_t slash = s.rfind(u'/');
  if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash)) return false;
  std::u16string_view found = s.substr(dot + 1);
  return found.size() == extension.size() && BeginsWithASCII(found, extension);
}

// A parser set up as every DOM parse of the language: namespaces, entity references kept, validation
// errors fatal, no parse after a fatal error, entity expansion limited, resources only through the
// resolver.
DOMLSParser* NewParser(DOMLSResourceResolver* resolver, DOMErrorHandler* handler, bool validationErrorsFatal) {
  static const XMLCh kLS[] = u"LS";
  DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(kLS);
  if (!implementation) return nullptr;
  DOMLSParser* parser = static_cast<DOMImplementationLS*>(implementation)
                            ->createLSParser(DOMImplementationLS::MODE_SYNCHRONOUS, nullptr);
  DOMConfiguration* config = parser->getDomConfig();
  config->setParameter(XMLUni::fgDOMNamespaces, true);
  config->setParameter(XMLUni::fgDOMEntities, true);
  config->setParameter(XMLUni::fgXercesValidationErrorAsFatal, validationErrorsFatal);
  config->setParameter(XMLUni::fgXercesContinueAfterFatalError, false);
  config->setParameter(XMLUni::fgXercesDisableDefaultEntityResolution, true);
  config->setParameter(XMLUni::fgXercesSecurityManager, &ParseSecurity());
  config->setParameter(XMLUni::fgDOMResourceResolver, resolver);
  if (handler) config->setParameter(XMLUni::fgDOMErrorHandler, handler);
  config->setParameter(XMLUni::fgDOMValidate, false);
  config->setParameter(XMLUni::fgXercesLoadExternalDTD, false);
  return parser;
}

void ApplyValidation(DOMLSParser* parser, const Validation& how) {
  DOMConfiguration* config = parser->getDomConfig();
  if (!how.validate) return;
  config->setParameter(XMLUni::fgDOMValidate, true);
  if (how.dtd) config->setParameter(XMLUni::fgXercesLoadExternalDTD, true);
  if (how.schema) {
    config->setParameter(XMLUni::fgXercesSchema, true);
    config->setParameter(XMLUni::fgDOMValidateIfSchema, true);
    config->setParameter(XMLUni::fgXercesUseCachedGrammarInParse, true);
    if (!how.dtd) {
      config->setParameter(XMLUni::fgXercesLoadExternalDTD, false);
      if (config->canSetParameter(XMLUni::fgXercesSkipDTDValidation, true))
        config->setParameter(XMLUni::fgXercesSkipDTDValidation, true);
    }
    // A schema given to the command applies whether or not the document names one: validating only
    // documents that name a schema would accept any document that names none.
    if (!how.target.IsEmpty()) {
      config->setParameter(XMLUni::fgDOMValidateIfSchema, false);
      config->setParameter(XMLUni::fgDOMValidate, true);
    }
  }
}

// Parses input (released here) with the validation asked, registers the tree and answers its root
// element's reference; OK 0 and the null reference on failure (a parse error has been raised).
void ParseAndRegister(runtimeq7Link* link, DOMLSInput* input, const Validation& how, bool preloadSchema) {
  std::unique_ptr<DOMLSInput, void (*)(DOMLSInput*)> ownedInput(input, [](DOMLSInput* i) { i->release(); });
  VXMLMgr* manager = GetXMLManager(link);
  if (!manager || !kelp::marlo::EnsureXercesStarted()) {
    SetOKVariable(link, false);
    returnString(link, NullNodeRef());
    return;
  }
  DOMRedirectHandlers resolver(link, how.target, manager->GetResolveExternalEntities());
  auto handler = std::make_unique<DOMQ7ImplErrorHandler>();
  handler->fBlock = link->fBlock;
  DOMLSParser* parser = nullptr;
  DOMDocument* document = nullptr;
  try {
    parser = NewParser(&resolver, handler->GetXercesHandler(), true);
    if (parser) {
      ApplyValidation(parser, how);
      if (preloadSchema && how.schema && !how.target.IsEmpty())
        parser->loadGrammar(how.target.GetCPointer(), Grammar::SchemaGrammarType, true);
      if (handler->fLevel <= 2) document = parser->parse(input);
    }
  } catch (...) {
    document = nullptr;
  }
  handler->fBlock = nullptr;
  bool ok = false;
  try {
    ok = document && document->getDocumentElement() && handler->fLevel <= 2;
    if (ok) {
      // The resolver lives only for this command.
      parser->getDomConfig()->setParameter(XMLUni::fgDOMResourceResolver, static_cast<DOMLSResourceResolver*>(nullptr));
      DOMElement* root = document->getDocumentElement();
      kelp::VRefPtr<VXMLSettings> settings = VXMLMgr::RetainSettings(link);
      auto* tree = new XMLQ7Doc(parser, document, root, handler.release(), *settings);
      parser = nullptr;
      manager->RegisterDOM(tree);
      SetOKVariable(link, true);
      ReturnNodeRef(link, tree, root);
      return;
    }
  } catch (...) {
    ok = false;
  }
  if (parser) parser->release();
  SetOKVariable(link, false);
  returnString(link, NullNodeRef());
}

VString TextOfParameter(runtimeq7Link* link, int32_t n) {
  VString text;
  if (IsParamPassed(link, n)) GetStringParam(link, n, text);
  return text;
}

}  // namespace

DOMLSInput* CreateDOMInputSource(const VString& text) {
  static const XMLCh kBlob[] = u"Blob";
  static const XMLCh kUTF16[] = u"UTF-16LE";
  static const XMLCh kUTF16BE[] = u"UTF-16BE";
  auto* source = new MemBufInputSource(reinterpret_cast<const XMLByte*>(text.GetCPointer()),
                                       XMLSize_t(text.GetLength()) * 2, kBlob, false);
  // The code units are in the machine's order.
  source->setEncoding(std::endian::native == std::endian::little ? kUTF16 : kUTF16BE);
  return new Wrapper4InputSource(source);
}

void do_ParseXMLDocument(runtimeq7Link* link) {
  VString text = TextOfParameter(link, 1);
  std::u16string_view s = text.View();
  VString location;
  if (s.find(u"://") != std::u16string_view::npos && IsNetworkURL(s)) {
    // No document is fetched from the network.
    VString detail(u"network documents are not fetched");
    VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Parser, kXMLErr_DOMParse, &detail);
    SetOKVariable(link, false);
    returnString(link, NullNodeRef());
    return;
  }
  if (!s.empty() && s[0] == u'/') {
    location = text;
  } else {
    kelp::VFile* file = nullptr;
    if (RetainVFileParam_WithGetDialog(link, text, VString("com.public.xml"), false, &file, false) && file) {
      location = file->GetPath().GetPath();
      file->Release();
    }
  }
  if (location.IsEmpty()) {
    SetOKVariable(link, false);
    returnString(link, NullNodeRef());
    return;
  }

  Validation how;
  bool validate = false;
  if (IsParamPassed(link, 2)) validate = GetBoolParam(link, 2);
  if (validate) {
    how.validate = true;
    if (!IsParamPassed(link, 3)) {
      how.dtd = how.schema = true;
    } else {
      VString path = TextOfParameter(link, 3);
      if (HasExtension(path, "dtd")) {
        how.dtd = true;
        how.target = path;
      } else if (HasExtension(path, "xsd")) {
        how.schema = true;
        how.target = path;
      }
    }
  }
  if (!kelp::marlo::EnsureXercesStarted()) {
    SetOKVariable(link, false);
    returnString(link, NullNodeRef());
    return;
  }
  DOMLSInput* input = new Wrapper4InputSource(new LocalFileInputSource(location.GetCPointer()));
  ParseAndRegister(link, input, how, true);
}

void do_ParseXMLBlob(runtimeq7Link* link) {
  Validation how;
  bool validate = false;
  if (IsParamPassed(link, 2)) validate = GetBoolParam(link, 2);
  if (validate) {
    how.validate = true;
    if (!IsParamPassed(link, 3)) {
      how.schema = true;
    } else {
      VString path = TextOfParameter(link, 3);
      std::error_code error;
      if (fs::is_regular_file(fs::path(path.ToUTF8()), error)) {
        if (HasExtension(path, "dtd")) {
          how.dtd = true;
          how.target = path;
        } else if (HasExtension(path, "xsd")) {
          how.schema = true;
          how.target = path;
        }
      }
    }
  }
  if (!kelp::marlo::EnsureXercesStarted()) {
    SetOKVariable(link, false);
    returnString(link, NullNodeRef());
    return;
  }
  // The bytes or the text stay here until the parse is over.
  kelp::VMemoryBuffer bytes;
  VString text;
  DOMLSInput* input = nullptr;
  if (GetParamKind(link, 1) == kCV_Blob) {
    GetBlobParam(link, 1, bytes);
    static const XMLCh kBlob[] = u"Blob";
    input = new Wrapper4InputSource(new MemBufInputSource(static_cast<const XMLByte*>(bytes.GetDataPtr()),
                                                          XMLSize_t(bytes.GetDataSize()), kBlob, false));
  } else {
    GetStringParam(link, 1, text);
    input = CreateDOMInputSource(text);
  }
  ParseAndRegister(link, input, how, false);
}

bool AppendOrInsertXMLDocumentFragment(runtimeq7Link* link, const VString& text, xdom::DOMNode* parent,
                                       xdom::DOMNode* before) {
  if (text.IsEmpty() || !parent || !kelp::marlo::EnsureXercesStarted()) return false;
  VString wrapped(u"<root>");
  wrapped += text;
  wrapped += VString(u"</root>");
  VXMLMgr* manager = GetXMLManager(link);
  DOMRedirectHandlers resolver(link, VString(), manager && manager->GetResolveExternalEntities());
  DOMLSParser* parser = nullptr;
  DOMLSInput* input = nullptr;
  bool added = false;
  try {
    parser = NewParser(&resolver, nullptr, false);
    if (parser) {
      input = CreateDOMInputSource(wrapped);
      DOMDocument* fragment = parser->parse(input);
      DOMElement* root = fragment ? fragment->getDocumentElement() : nullptr;
      DOMDocument* target = parent->getNodeType() == DOMNode::DOCUMENT_NODE ? static_cast<DOMDocument*>(parent)
                                                                          : parent->getOwnerDocument();
      if (root && root->hasChildNodes() && target) {
        for (DOMNode* child = root->getFirstChild(); child; child = child->getNextSibling())
          parent->insertBefore(target->importNode(child, true), before);
        added = true;
      }
    }
  } catch (...) {
    added = false;
  }
  if (input) input->release();
  if (parser) parser->release();
  return added;
}

// ------------------------------------------------------------------------------------------------
// Any-type SOAP arguments given to a method as DOM references

bool MakeSOAPDomReference(calcblock* block, const std::string& elementXML, VString& outReference) {
  // Without a block (the SOAP client) there is no process whose XML manager could keep the tree.
  if (!block || elementXML.empty()) return false;
  runtimeq7Link link{};
  link.fBlock = block;
  VXMLMgr* manager = GetXMLManager(&link);
  if (!manager || !kelp::marlo::EnsureXercesStarted()) return false;
  // The text was written back by the SOAP parser's locked-down pass: it holds no document type, so
  // nothing here can declare or fetch an entity; the resolver refuses any resource all the same.
  VString text{std::string_view(elementXML)};
  std::unique_ptr<DOMLSInput, void (*)(DOMLSInput*)> input(CreateDOMInputSource(text),
                                                           [](DOMLSInput* i) { i->release(); });
  DOMRedirectHandlers resolver(&link, VString(), false);
  auto handler = std::make_unique<DOMQ7ImplErrorHandler>();
  handler->fBlock = block;
  DOMLSParser* parser = nullptr;
  DOMDocument* document = nullptr;
  try {
    parser = NewParser(&resolver, handler->GetXercesHandler(), true);
    if (parser) document = parser->parse(input.get());
  } catch (...) {
    document = nullptr;
  }
  handler->fBlock = nullptr;
  try {
    if (document && document->getDocumentElement() && handler->fLevel <= 2) {
      parser->getDomConfig()->setParameter(XMLUni::fgDOMResourceResolver, static_cast<DOMLSResourceResolver*>(nullptr));
      DOMElement* root = document->getDocumentElement();
      kelp::VRefPtr<VXMLSettings> settings = VXMLMgr::RetainSettings(&link);
      auto* tree = new XMLQ7Doc(parser, document, root, handler.release(), *settings);
      manager->RegisterDOM(tree);
      outReference = BuildNodeRef(tree, root);
      return true;
    }
  } catch (...) {
  }
  if (parser) parser->release();
  return false;
}
