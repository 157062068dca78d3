// Parsing a 50 MB XML file into a DOM tree with XML parse document, and counting its elements with
// the reading commands, against Xerces-C's DOM parser and a C++ walk of its tree on the same file in
// the same run. Goals: parse at most 1.5 times the peer's time, the walk through references at most 3.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/Wrapper4InputSource.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "commands/xml_manager.h"
#include "core/value/conversions.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/language_harness.h"

namespace {

using namespace xercesc;

// 50 << 20 is 52,428,800 bytes. Items are written until the running count reaches this, so the
// file ends slightly larger.
constexpr size_t kFileSize = 50u << 20;

// Writes the file once, on the first call, into the temp folder. The process id in its name keeps
// separate runs apart, and main removes the file at exit.
const std::string& FilePath() {
  static const std::string path = [] {
    std::string file = (std::filesystem::temp_directory_path() / ("q7-xml-bench-" + std::to_string(getpid()) + ".xml")).string();
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog>\n";
    // Starts from a value near the size of the two header lines. It only decides when the item
    // loop stops, so the file size is approximate.
    size_t written = 60;
    for (int i = 0; written < kFileSize; ++i) {
      // Each item holds six elements (item, name, price, tags and two tag). Both walks therefore
      // count six per item, and the recursion below catalog is four levels deep.
      std::string item = "  <item id=\"i" + std::to_string(i) + "\" kind=\"" + std::to_string(i % 7) + "\"><name>Item number " +
                         std::to_string(i) + "</name><price>" + std::to_string(i % 1000) + ".25</price><tags><tag>a</tag><tag>b</tag></tags></item>\n";
      out << item;
      written += item.size();
    }
    out << "</catalog>\n";
    return file;
  }();
  return path;
}

// Loads the language once, defines the two methods and sets path. harness stays null when the
// language cannot load, and the benchmarks check for that to skip.
struct Ours {
  std::unique_ptr<VLanguageHarness> harness;
  Ours() {
    if (!VLanguageHarness::LoadLanguage()) return;
    harness = std::make_unique<VLanguageHarness>();
    // CountElements walks depth first without recursion. It steps into a first child when there is
    // one; otherwise it climbs through parents until one has a next sibling. It stops once it
    // climbs back to root, so total counts every element below root once.
    harness->AddMethods(
        "=== Parse\n"
        "root:=XML parse document(path)\n"
        "=== CountElements\n"
        "total:=0\n"
        "node:=XML first child element(root)\n"
        "While (OK=1)\n"
        "total:=total+1\n"
        "child:=XML first child element(node)\n"
        "If (OK=1)\n"
        "node:=child\n"
        "Else\n"
        "next:=XML next sibling element(node)\n"
        "While ((OK=0) & (node#root))\n"
        "node:=XML parent element(node)\n"
        "next:=XML next sibling element(node)\n"
        "End while\n"
        "If (node#root)\n"
        "node:=next\n"
        "OK:=1\n"
        "End if\n"
        "End if\n"
        "End while\n");
    // Builds a text cell holding the file path for the language variable path. The local cell is
    // disposed after SetVar.
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    VStringToCV(kelp::VString(FilePath().c_str()), cell);
    harness->SetVar("path", cell);
    DisposeCV(cell);
  }
  // Unregisters the document made by the last Parse. It finds the document through root, whose
  // value must be 34 characters long; the 32 in the middle are the reference. Any other length
  // leaves the document registered.
  void Close() {
    VXMLMgr* manager = harness->GetContext()->GetXMLManager();
    std::string root = harness->Var("root");
    if (root.size() == 34)
      if (XMLQ7Doc* document = manager->FindDocumentOfReference(kelp::VString(root.substr(1, 32).c_str())))
        manager->UnRegisterDOM(document);
  }
};

Ours& TheOurs() {
  static Ours ours;
  return ours;
}

// Makes a synchronous LS parser with namespaces on. The caller releases it.
DOMLSParser* PeerParser() {
  XMLPlatformUtils::Initialize();
  static const XMLCh kLS[] = u"LS";
  auto* implementation = static_cast<DOMImplementationLS*>(DOMImplementationRegistry::getDOMImplementation(kLS));
  DOMLSParser* parser = implementation->createLSParser(DOMImplementationLS::MODE_SYNCHRONOUS, nullptr);
  parser->getDomConfig()->setParameter(XMLUni::fgDOMNamespaces, true);
  return parser;
}

DOMDocument* PeerParse(DOMLSParser* parser) {
  kelp::VString path(FilePath().c_str());
  Wrapper4InputSource input(new LocalFileInputSource(path.GetCPointer()));
  // The returned document stays with the parser and goes away when the parser is released.
  return parser->parse(&input);
}

// Counts element descendants recursively and skips text and other node types. Each element adds 1
// plus the count of its own subtree.
int64_t PeerCount(DOMNode* node) {
  int64_t count = 0;
  for (DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling())
    if (child->getNodeType() == DOMNode::ELEMENT_NODE) count += 1 + PeerCount(child);
  return count;
}

void BM_ours_parse(benchmark::State& state) {
  Ours& ours = TheOurs();
  if (!ours.harness) return state.SkipWithError("the language could not load");
  for (auto _ : state) {
    ours.harness->Run("Parse");
    // Closing the document is excluded from the timing, so only Run("Parse") is measured.
    state.PauseTiming();
    ours.Close();
    state.ResumeTiming();
  }
}

void BM_peer_parse(benchmark::State& state) {
  DOMLSParser* parser = PeerParser();
  for (auto _ : state) benchmark::DoNotOptimize(PeerParse(parser));
  parser->release();
}

void BM_ours_walk(benchmark::State& state) {
  Ours& ours = TheOurs();
  if (!ours.harness) return state.SkipWithError("the language could not load");
  // Parses once outside the loop, so only the walk is timed.
  ours.harness->Run("Parse");
  for (auto _ : state) ours.harness->Run("CountElements");
  // Reads back the language's total so the elements counter can be compared with the peer's count.
  state.counters["elements"] = std::atof(ours.harness->Var("total").c_str());
  ours.Close();
}

void BM_peer_walk(benchmark::State& state) {
  DOMLSParser* parser = PeerParser();
  DOMDocument* document = PeerParse(parser);
  int64_t count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(count = PeerCount(document->getDocumentElement()));
  state.counters["elements"] = double(count);
  parser->release();
}

}  // namespace

// Fixed iteration counts bound the runs on the 50 MB file. Wall-clock time is reported instead of
// CPU time.
BENCHMARK(BM_ours_parse)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_peer_parse)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ours_walk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_peer_walk)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"parse 50 MB", "BM_ours_parse", "BM_peer_parse"},
                          {"count elements", "BM_ours_walk", "BM_peer_walk"}},
                         "ours ms", "Xerces-C ms");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // FilePath writes the file first if no benchmark did, so there is always a file to remove.
  std::remove(FilePath().c_str());
  return 0;
}
