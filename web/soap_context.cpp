// The SOAP envelope parser: a state machine over the SAX events of the untrusted-XML reader.
#include "web/soap_context.h"

#include <atomic>
#include <string>

#include "web/proc_info_manager.h"

namespace {

constexpr char16_t kSOAP11Envelope[] = u"http://schemas.xmlsoap.org/soap/envelope/";
constexpr char16_t kSOAP12Envelope[] = u"http://www.w3.org/2003/05/soap-envelope";
constexpr char16_t kXSI1999[] = u"http://www.w3.org/1999/XMLSchema-instance";
constexpr char16_t kXSI2001[] = u"http://www.w3.org/2001/XMLSchema-instance";

// Only ASCII letters are folded; other characters must match exactly.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Tries every start position, so the cost grows with the product of the two lengths; an empty part
// matches any text.
bool ContainsNoCase(std::u16string_view text, std::u16string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (EqualsNoCase(text.substr(i, part.size()), part)) return true;
  return false;
}

// Atomic so that installing the maker and reading it during parsing do not race. It stays null
// until SetSOAPDomReferenceMaker is called, and while it is null, DOM any-type arguments are
// cleared.
std::atomic<SOAPDomReferenceMaker> sDomReferenceMaker{nullptr};

}  // namespace

void SetSOAPDomReferenceMaker(SOAPDomReferenceMaker maker) { sDomReferenceMaker.store(maker); }

// ------------------------------------------------------------------------------------------------
// Arguments and results

void VSOAPArgument::Clear() {
  // isArray is left as it was; callers leaving array mode reset it themselves, as
  // ArgumentAttributes does.
  kind = 5;
  name.Clear();
  items.reset();
  value = nullptr;
}

VStringOrBlob* VSOAPArgument::GetStringOrBlob(bool create) {
  // Created only on request; with create false, a missing value gives null.
  if (!value && create) value = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
  return value.Get();
}

void VSOAPArgument::NewArrayOfStrings(uint8_t newKind, int32_t count) {
  isArray = true;
  kind = newKind;
  // A negative or zero count gives an empty vector, which Characters then grows item by item.
  items = std::make_unique<std::vector<kelp::VString>>(size_t(count > 0 ? count : 0));
}

VSOAPParsingResult::VSOAPParsingResult() {
  // Every slot exists from the start, so the parser can index any argument below kSOAPMaxArguments
  // without creating one.
  arguments.reserve(kSOAPMaxArguments);
  for (int32_t i = 0; i < kSOAPMaxArguments; ++i)
    arguments.push_back(kelp::VRefPtr<VSOAPArgument>::Adopt(new VSOAPArgument));
}

VSOAPArgument* VSOAPParsingResult::GetArg(int32_t index) const {
  // An index outside the slots gives null rather than a slot.
  return index >= 0 && size_t(index) < arguments.size() ? arguments[size_t(index)].Get() : nullptr;
}

// ------------------------------------------------------------------------------------------------
// Faults

VSOAPContext::VSOAPContext() : fReferences(kSOAPMaxArguments) {}

void VSOAPContext::getFaultKindString(int32_t kind, int32_t version, kelp::VString& out) {
  out = "SOAP-ENV:";
  // Version 1, the SOAP 1.2 envelope, uses Sender and Receiver; otherwise Client and Server are
  // used. Any kind other than the three named ones falls to Receiver or Server.
  switch (kind) {
    case kSOAPFault_VersionMismatch: out.AppendUTF8("VersionMismatch"); break;
    case kSOAPFault_MustUnderstand: out.AppendUTF8("MustUnderstand"); break;
    case kSOAPFault_Client: out.AppendUTF8(version == 1 ? "Sender" : "Client"); break;
    default: out.AppendUTF8(version == 1 ? "Receiver" : "Server"); break;
  }
}

void VSOAPContext::setFault(int32_t kind, const kelp::VString& text) {
  // An empty text keeps the earlier fault; a later non-empty call replaces it.
  if (text.IsEmpty()) return;
  getFaultKindString(kind, fSoapVersion, fFaultCode);
  fFaultString = text;
}

void VSOAPContext::setFault(const kelp::VString& code, const kelp::VString& text) {
  if (code.IsEmpty() || text.IsEmpty()) return;
  fFaultCode = code;
  fFaultString = text;
}

// ------------------------------------------------------------------------------------------------
// The state machine

bool VSOAPContext::InNamespace(std::u16string_view uri) const {
  // Only the namespace of the envelope's own version counts, so a 1.1 Header inside a 1.2 envelope
  // is not recognised.
  return uri == std::u16string_view(fSoapVersion == 1 ? kSOAP12Envelope : kSOAP11Envelope);
}

void VSOAPContext::Unsupported(const char* message) {
  // Only the first message is kept, yet the state becomes unsupported even over a not-well-formed
  // error. Either state stops Characters from collecting.
  if (fErrorState == kNoError) fErrorText += message;
  fErrorState = kUnsupported;
}

// Only the error state is reset; parse state, error text and arguments carry over from
// construction.
void VSOAPContext::StartDocument() { fErrorState = kNoError; }

void VSOAPContext::StartElement(std::u16string_view uri, std::u16string_view localName, std::u16string_view qname,
                                const std::vector<kelp::VXMLSaxAttribute>& attributes) {
  // State 0 is outside any envelope; every other element is ignored there. An envelope of an
  // unknown namespace leaves the state at 0, so a later envelope can still be read.
  if (fParseState == 0) {
    if (EqualsNoCase(localName, u"envelope")) {
      if (uri == std::u16string_view(kSOAP11Envelope)) {
        fParseState = 1;
        fSoapVersion = 0;
      } else if (uri == std::u16string_view(kSOAP12Envelope)) {
        fParseState = 1;
        fSoapVersion = 1;
      } else {
        // Nothing of it is read; the fault is there for the server to answer with.
        setFault(kSOAPFault_VersionMismatch, kelp::VString("The envelope is of a SOAP version this server does not speak."));
      }
    }
    return;
  }
  // States: 1 envelope, 2 header (its content is ignored), 3 body, 4 fault, 5 code, 6 the code's
  // value, 7 reason or string, 8 method element, 9 argument, 10 multi-reference element, 11 its
  // item, 12 an argument's item, and 15 inside any-type content.
  switch (fParseState) {
    case 1:
      if (EqualsNoCase(localName, u"header") && InNamespace(uri)) fParseState = 2;
      else if (EqualsNoCase(localName, u"body") && InNamespace(uri)) fParseState = 3;
      break;
    case 3:
      if (EqualsNoCase(localName, u"fault") && InNamespace(uri)) fParseState = 4;
      else MethodOrMultiReference(uri, localName, attributes);
      break;
    case 4:
      // Names are matched as substrings, so faultcode and Code lead to state 5, while faultstring
      // and Reason lead to state 7.
      if (ContainsNoCase(localName, u"code")) fParseState = 5;
      else if (ContainsNoCase(localName, u"reason") || ContainsNoCase(localName, u"string")) fParseState = 7;
      break;
    case 5:
      if (ContainsNoCase(localName, u"value")) fParseState = 6;
      break;
    case 8:
      if (fArgumentsFull) {
        // A 101st argument: the envelope is refused rather than the last argument overwritten.
        if (!fTooManyArguments) {
          fTooManyArguments = true;
          Unsupported("More than 100 arguments are not supported.\r\n");
          setFault(kSOAPFault_Client, kelp::VString("Too many arguments: at most 100 are accepted."));
        }
        fParseState = 9;
        break;
      }
      // Each child of the method element fills the current argument slot and takes its local name.
      Current()->name = kelp::VString(localName);
      fParseState = 9;
      ArgumentAttributes(attributes);
      break;
    case 9:
      // For an any-type argument, the first child element opens raw content whose qualified name
      // is kept for the second pass; for other arguments, a child element is an array item.
      if (!fTooManyArguments && Current()->kind == kSOAPKind_AnyTypeText) {
        fAnyTypeElementName = kelp::VString(qname);
        fAnyTypeDepth = 1;
        fParseState = 15;
      } else {
        fParseState = 12;
      }
      break;
    case 10:
      fParseState = 11;
      break;
    case 15:
      // Counts nesting inside any-type content, so an inner element's end cannot close it early.
      ++fAnyTypeDepth;
      break;
    case 11:
    case 12:
      Unsupported("Struct and bidimensionnals Arrays are not supported in this version.\r\n");
      break;
    default:
      break;
  }
}

void VSOAPContext::MethodOrMultiReference(std::u16string_view uri, std::u16string_view localName,
                                          const std::vector<kelp::VXMLSaxAttribute>& attributes) {
  for (const kelp::VXMLSaxAttribute& attribute : attributes) {
    if (attribute.fLocalName != std::u16string_view(u"id")) continue;
    // An id is kept to at most 511 characters and matched without case against the targets
    // recorded from href attributes. For example, <list href="#r1"/> followed by <x id="r1"> fills
    // list's slot. With no match, slot 0 is used.
    kelp::VString id(attribute.fValue.substr(0, 511));
    fParseState = 10;
    fArgumentIndex = 0;
    bool found = false;
    for (const VRefHandling& reference : fReferences) {
      if (found) break;
      if (!EqualsNoCase(reference.targetID.View(), id.View()) || reference.argumentName.IsEmpty()) continue;
      for (int32_t i = 0; i < kSOAPMaxArguments; ++i) {
        const kelp::VString& name = getArg(i)->name;
        if (!name.IsEmpty() && name == reference.argumentName) {
          fArgumentIndex = i;
          found = true;
          break;
        }
      }
    }
  }
  // An arrayType on the referenced element replaces the slot's items with a vector of the declared
  // size and sets its kind.
  if (fParseState == 10) {
    for (const kelp::VXMLSaxAttribute& attribute : attributes)
      if (ContainsNoCase(attribute.fLocalName, u"arrayType")) {
        kelp::VString value(attribute.fValue);
        Current()->NewArrayOfStrings(SOAP_LookupNameType(value, true), GetArraySizeFromArrayType(value));
      }
    return;
  }
  // A body child without an id is the method element; its local name and namespace become the
  // method's.
  fParseState = 8;
  fMethodName = kelp::VString(localName);
  fMethodNamespace = kelp::VString(uri);
}

void VSOAPContext::ArgumentAttributes(const std::vector<kelp::VXMLSaxAttribute>& attributes) {
  VSOAPArgument* argument = Current();
  for (const kelp::VXMLSaxAttribute& attribute : attributes) {
    kelp::VString value(attribute.fValue);
    // arraySize and itemType count only in SOAP 1.2 envelopes; arrayType counts in either version.
    if (fSoapVersion == 1 && ContainsNoCase(attribute.fLocalName, u"arraySize")) {
      argument->NewArrayOfStrings(5, GetArraySizeFromArrayType(value));
    } else if (fSoapVersion == 1 && ContainsNoCase(attribute.fLocalName, u"itemType")) {
      argument->kind = SOAP_LookupNameType(value, true);
    } else if (ContainsNoCase(attribute.fLocalName, u"arrayType")) {
      argument->NewArrayOfStrings(5, GetArraySizeFromArrayType(value));
    } else if (attribute.fLocalName == std::u16string_view(u"href")) {
      // The reference slot shares the argument's index, so each argument keeps at most one href.
      VRefHandling& reference = fReferences[size_t(fArgumentIndex)];
      reference.argumentName = argument->name;
      reference.targetID = value.IsEmpty() ? value : value.SubString(1, value.GetLength() - 1);
    } else if (attribute.fLocalName == std::u16string_view(u"type") &&
               (EqualsNoCase(attribute.fURI, kXSI1999) || EqualsNoCase(attribute.fURI, kXSI2001))) {
      // The type value keeps its prefix, so soapenc:Array, for example, marks an array.
      if (ContainsNoCase(attribute.fValue, u"array")) {
        argument->isArray = true;
        argument->kind = SOAP_LookupNameType(value, true);
      } else {
        if (argument->isArray) {
          // Clearing forgets the name too: keep the one the element just gave.
          kelp::VString name = argument->name;
          argument->Clear();
          argument->name = name;
        }
        argument->isArray = false;
        argument->kind = SOAP_LookupNameType(value, false);
      }
    } else if (attribute.fLocalName == std::u16string_view(u"type") && attribute.fValue == std::u16string_view(u"anyType")) {
      argument->isArray = false;
      argument->kind = kSOAPKind_AnyTypeText;
    }
  }
}

void VSOAPContext::NextArgument() {
  // Once full, the index stays on the last slot and the count stops growing. The next argument
  // element is then refused in state 8, so exactly kSOAPMaxArguments arguments are accepted.
  if (fArgumentsFull) return;
  ++fArgumentCount;
  if (++fArgumentIndex >= kSOAPMaxArguments) {
    fArgumentIndex = kSOAPMaxArguments - 1;
    fArgumentsFull = true;
  }
}

void VSOAPContext::EndElement(std::u16string_view uri, std::u16string_view localName, std::u16string_view qname) {
  switch (fParseState) {
    case 1:
      if (EqualsNoCase(localName, u"envelope") && InNamespace(uri)) fParseState = 0;
      break;
    case 2:
      if (EqualsNoCase(localName, u"header") && InNamespace(uri)) fParseState = 1;
      break;
    case 3:
      if (EqualsNoCase(localName, u"body") && InNamespace(uri)) fParseState = 1;
      break;
    // In states 4 to 7, any end tag steps back one level without checking its name.
    case 4: fParseState = 8; break;
    case 5: fParseState = 4; break;
    case 6: fParseState = 5; break;
    case 7: fParseState = 4; break;
    case 8: fParseState = 3; break;
    case 9:
      fParseState = 8;
      // A refused argument does not advance, and the item count starts again for the next
      // argument.
      if (!fTooManyArguments) NextArgument();
      fItemIndex = 0;
      break;
    case 10:
      fParseState = 3;
      // After a multi-reference element ends, filling resumes from slot 0.
      fArgumentIndex = 0;
      fItemIndex = 0;
      break;
    case 11:
      fParseState = 10;
      ++fItemIndex;
      break;
    case 12:
      fParseState = 9;
      ++fItemIndex;
      break;
    case 15:
      // The any-type element has ended; its argument element has not: the argument's own end
      // moves to the next argument. Elements of the same name inside it do not end it.
      if (--fAnyTypeDepth == 0 && qname == fAnyTypeElementName.View()) {
        fParseState = 9;
        // Records the argument's index and qualified name for the second pass, which extracts that
        // element's raw XML.
        fAnyTypeArguments[fArgumentIndex] = fAnyTypeElementName;
        fAnyTypeElementName.Clear();
      }
      break;
    default:
      break;
  }
}

void VSOAPContext::Characters(std::u16string_view text) {
  // Once any error is set, no further text is collected.
  if (fErrorState != kNoError) return;
  switch (fParseState) {
    case 5:
    case 6: {
      int32_t kind = kSOAPFault_None;
      // The order decides overlapping text: "VersionMismatch" is tested first, then "understand".
      // For example, env:Sender gives the Client kind.
      if (ContainsNoCase(text, u"versionmismatch")) kind = kSOAPFault_VersionMismatch;
      else if (ContainsNoCase(text, u"understand")) kind = kSOAPFault_MustUnderstand;
      else if (ContainsNoCase(text, u"client") || ContainsNoCase(text, u"sender")) kind = kSOAPFault_Client;
      else if (ContainsNoCase(text, u"server") || ContainsNoCase(text, u"receiver")) kind = kSOAPFault_Server;
      else if (ContainsNoCase(text, u"encoding")) kind = kSOAPFault_UnknownEncoding;
      // Text naming no known kind keeps the kind found earlier; text in both the code and its
      // value is scanned.
      if (kind != kSOAPFault_None) fParsingResult.faultKind = kind;
      break;
    }
    case 7:
      fParsingResult.faultString.AppendUniChars(text.data(), kelp::VIndex(text.size()));
      break;
    case 9: {
      VSOAPArgument* argument = Current();
      // Text directly inside an array argument, such as whitespace between items, is dropped.
      if (argument->isArray || fTooManyArguments) break;
      argument->GetStringOrBlob(true)->AppendString(kelp::VString(text));
      break;
    }
    case 11:
    case 12: {
      if (fTooManyArguments) break;
      VSOAPArgument* argument = Current();
      if (argument->isArray && argument->items) {
        std::vector<kelp::VString>& items = *argument->items;
        // Items beyond the declared size are appended: an arrayType of 2 followed by three items
        // gives a third entry.
        if (size_t(fItemIndex) < items.size())
          items[size_t(fItemIndex)].AppendUniChars(text.data(), kelp::VIndex(text.size()));
        else
          items.emplace_back(text);
      } else {
        // Text reaches here inside a child of an argument that is not an array.
        Unsupported("Complex types are not parsed in this version.\r\n");
      }
      break;
    }
    default:
      break;
  }
}

void VSOAPContext::FatalError(kelp::sLONG8 line, kelp::sLONG8 column, const kelp::VString& message) {
  fErrorState = kNotWellFormed;
  // Each reader error appends its own line, so several errors accumulate in order.
  fErrorText += "error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  fErrorText += message.ToUTF8();
  fErrorText += "\r\n";
}

// ------------------------------------------------------------------------------------------------
// The two passes

VSOAPContext* SOAP_ParseXML(const void* buffer, size_t length, const kelp::VXMLUntrustedLimits* limits) {
  // A context is returned even without limits or a buffer, then unparsed; the caller owns it.
  auto* context = new VSOAPContext;
  if (limits && buffer)
    kelp::ParseUntrustedXML(std::string_view(static_cast<const char*>(buffer), length), *context, *limits);
  return context;
}

bool SOAP_ParseXML(VSOAPContext* context, const void* buffer, size_t length, calcblock* block, IHTTPResponse*) {
  // true means nothing needed a second pass.
  if (!context || context->fAnyTypeArguments.empty()) return true;
  if (VProcInfoManager* manager = VProcInfoManager::Get())
    context->fPrototype = manager->findPrototypeByName(context->fMethodName);
  // A null buffer is read as empty.
  std::string_view bytes(static_cast<const char*>(buffer), buffer ? length : 0);
  for (const auto& [index, qname] : context->fAnyTypeArguments) {
    VSOAPArgument* argument = context->getArg(index);
    std::string xml;
    if (!kelp::ExtractUntrustedElement(bytes, qname.View(), xml)) {
      // The first pass read these bytes: a refusal now means the document cannot be trusted at all.
      kelp::VString text(std::string_view(context->fErrorText));
      if (text.IsEmpty()) text = "The any-type argument could not be read.";
      context->setFault(kSOAPFault_Client, text);
      return false;
    }
    if (context->fPrototype)
      if (const VProcInfoArgument* declared = context->fPrototype->GetArgumentByName(argument->name))
        argument->kind = declared->GetKind();
    if (argument->kind == kSOAPKind_AnyTypeText) {
      // Empty content leaves any earlier value untouched.
      if (!xml.empty()) argument->GetStringOrBlob(true)->SetString(kelp::VString(std::string_view(xml)));
    } else if (argument->kind == kSOAPKind_AnyTypeDOM) {
      kelp::VString reference;
      SOAPDomReferenceMaker maker = sDomReferenceMaker.load();
      // Without a maker, or when it fails, a value read earlier is cleared rather than kept as
      // text.
      if (maker && maker(block, xml, reference)) argument->GetStringOrBlob(true)->SetString(reference);
      else if (argument->value) argument->value->Clear();
    } else if (argument->value) {
      // Arguments declared with a kind that is not any-type lose the text collected for them.
      argument->value->Clear();
    }
  }
  return true;
}
