// XML from outside: any bytes parsed into a DOM tree (as a BLOB, or as text), then the tree walked
// with the reading commands, element by element, reading names, values, attributes, child nodes and
// elements by path and identifier; then saved and parsed again, inserted as raw markup into another
// tree, its first element moved there, and its root removed. Nothing may crash, leak a tree or reach
// outside the document.
#include <cstdint>
#include <string>

#include "commands/xml_manager.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/language_harness.h"

namespace {

VLanguageHarness* sHarness = nullptr;

const char* const kWalk =
    "=== Walk\n"
    "root:=XML parse text(xml)\n"
    "If (OK=1)\n"
    "node:=root\n"
    "steps:=0\n"
    "While ((node#\"00000000000000000000000000000000\") & (steps<300))\n"
    "steps:=steps+1\n"
    "XML get element name(node; name)\n"
    "XML get element value(node; value; cdata)\n"
    "number:=0\n"
    "XML get element value(node; number)\n"
    "n:=XML count attributes(node)\n"
    "If (n>0)\n"
    "XML get attribute at index(node; n; attributeName; attributeValue)\n"
    "XML get attribute value(node; attributeName; again)\n"
    "End if\n"
    "XML list child nodes(node; kinds; texts)\n"
    "c:=XML count child elements(node; name)\n"
    "byName:=XML child element by name(node; name; 1; v; names; values)\n"
    "byPath:=XML find element(node; name+\"/\"+name; refs)\n"
    "byId:=XML find element by ID(node; value)\n"
    "parent:=XML parent element(node; parentName)\n"
    "child:=XML last child element(node)\n"
    "child:=XML first child element(node)\n"
    "If (OK=1)\n"
    "node:=child\n"
    "Else\n"
    "found:=0\n"
    "While ((found=0) & (node#root))\n"
    "next:=XML next sibling element(node)\n"
    "If (OK=1)\n"
    "previous:=XML previous sibling element(next)\n"
    "node:=next\n"
    "found:=1\n"
    "Else\n"
    "node:=XML parent element(node)\n"
    "End if\n"
    "End while\n"
    "If (found=0)\n"
    "node:=\"00000000000000000000000000000000\"\n"
    "End if\n"
    "End if\n"
    "End while\n"
    "XML save tree to variable(root; saved)\n"
    "again:=XML parse text(saved)\n"
    "If (OK=1)\n"
    "XML close tree(again)\n"
    "End if\n"
    "copy:=XML new tree(\"Copy\")\n"
    "XML set encoding options(copy; 1; 2)\n"
    "XML set element value(copy; saved)\n"
    "first:=XML first child element(root)\n"
    "If (OK=1)\n"
    "moved:=XML append element copy(copy; first; 1)\n"
    "End if\n"
    "XML save tree to variable(copy; savedCopy)\n"
    "XML close tree(copy)\n"
    "XML remove element(root)\n"
    "End if\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!VLanguageHarness::LoadLanguage()) return 0;
  sHarness = new VLanguageHarness();
  sHarness->AddMethods(kWalk);
  sHarness->DefineArray("kinds", kCV_LongintArray, 0);
  for (const char* name : {"texts", "names", "values", "refs"}) sHarness->DefineArray(name, kCV_TextArray, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!sHarness || size > 1 << 16) return 0;
  kelp::StErrorContextInstaller errors(false);
  // The first byte chooses a BLOB (the bytes as they are) or a text (the bytes read as UTF-8).
  ChampVar cell;
  if (size > 0 && (data[0] & 1)) {
    BuildEmptyCV(kCV_Blob, 0, cell);
    CVSet<int32_t>(cell, kCVOff_Payload, int32_t(size - 1));
    char** handle = size > 1 ? nouvhandle(int64_t(size - 1), 0) : nullptr;
    for (size_t i = 1; handle && i < size; ++i) (*handle)[i - 1] = char(data[i]);
    CVSet<char**>(cell, kCVOff_Payload + 4, handle);
  } else {
    kelp::VString text;
    if (size > 1) text.FromUTF8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    BuildEmptyCV(kCV_Undefined, 0, cell);
    VStringToCV(text, cell);
  }
  sHarness->SetVar("xml", cell);
  DisposeCV(cell);
  sHarness->Run("Walk");
  // Every tree is closed again, so that none outlives its input.
  VXMLMgr* manager = sHarness->GetContext()->GetXMLManager();
  std::string root = sHarness->Var("root");
  if (root.size() == 34)
    if (XMLQ7Doc* document = manager->FindDocumentOfReference(kelp::VString(root.substr(1, 32).c_str())))
      manager->UnRegisterDOM(document);
  return 0;
}
