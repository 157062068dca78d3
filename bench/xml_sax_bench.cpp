// Writing a document of 1,000,000 elements with the SAX commands from method text, and reading it
// back event by event, against Xerces-C's own formatter and SAX2 reader driven from C++ on the same
// content, in the same run. Both writers write the same bytes to a file (no indentation, UTF-8); both
// readers take every event and the text of every element. Goal: each ratio at most 3 (the
// interpreter's cost per command counts).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xercesc/framework/LocalFileFormatTarget.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/value/conversions.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

using namespace xercesc;

// The Write method and PeerWrite each put this many item elements, each with an id attribute and
// the same text, inside one items element.
constexpr int kElements = 1'000'000;

// Builds the file name from the process id and the given name, which keeps the two writers' files
// and separate runs apart.
std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / ("q7-sax-bench-" + std::to_string(getpid()) + "-" + name)).string();
}

const std::string& OurFile() {
  static const std::string path = TempPath("ours.xml");
  return path;
}
const std::string& PeerFile() {
  static const std::string path = TempPath("peer.xml");
  return path;
}

// harness stays null when the language cannot load. Read pulls events until one of kind 9 arrives,
// counting each event, and adds up the text length read at each event of kind 6.
struct Ours {
  std::unique_ptr<VLanguageHarness> harness;
  Ours() {
    if (!VLanguageHarness::LoadLanguage()) return;
    harness = std::make_unique<VLanguageHarness>();
    harness->AddMethods(
        "=== Write\n"
        "doc:=Create document(path)\n"
        "SAX start document(doc;\"UTF-8\";False;False)\n"
        "SAX open element(doc;\"items\")\n"
        "For ($i;1;count)\n"
        "SAX open element(doc;\"item\";\"id\";$i)\n"
        "SAX write characters(doc;\"value & more\")\n"
        "SAX close element(doc)\n"
        "End for\n"
        "SAX close element(doc)\n"
        "Close document(doc)\n"
        "=== Read\n"
        "doc:=Open document(path;2)\n"
        "events:=0\n"
        "characters:=0\n"
        "$k:=0\n"
        "While ($k#9)\n"
        "$k:=SAX next event(doc)\n"
        "events:=events+1\n"
        "If ($k=6)\n"
        "SAX read characters(doc;$text)\n"
        "characters:=characters+Text length($text)\n"
        "End if\n"
        "End while\n"
        "Close document(doc)\n");
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    VStringToCV(kelp::VString(OurFile().c_str()), cell);
    harness->SetVar("path", cell);
    DisposeCV(cell);
    // The same cell variable is reused after disposal, this time for the longint count.
    cell = test_cells::Longint(kElements);
    harness->SetVar("count", cell);
    DisposeCV(cell);
  }
};

Ours& TheOurs() {
  static Ours ours;
  return ours;
}

// The escape mode switches by part: attribute escaping for the id, character escaping for the text
// (so & is written as &amp;), and none for markup written literally.
void PeerWrite() {
  LocalFileFormatTarget target(kelp::VString(PeerFile().c_str()).GetCPointer());
  XMLFormatter formatter(u"UTF-8", u"1.0", &target, XMLFormatter::NoEscapes, XMLFormatter::UnRep_CharRef);
  // These bytes go through writeChars raw, ahead of the declaration, without passing the
  // formatter's escaping.
  const unsigned char mark[] = {0xEF, 0xBB, 0xBF};
  target.writeChars(mark, sizeof mark, &formatter);
  formatter << u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><items>";
  for (int i = 1; i <= kElements; ++i) {
    std::u16string id;
    // The digits of i are ASCII, so widening each char to char16_t gives their UTF-16 form.
    for (char c : std::to_string(i)) id.push_back(char16_t(c));
    formatter << u"<item id=\"" << XMLFormatter::AttrEscapes << id.c_str() << XMLFormatter::NoEscapes << u"\">"
              << XMLFormatter::CharEscapes << u"value & more" << XMLFormatter::NoEscapes << u"</item>";
  }
  formatter << u"</items>";
}

// Counts start-element, end-element and character events, and reads each attribute value. A text
// run can arrive in several characters calls, and each call counts as one event.
struct CountingHandler : DefaultHandler {
  int64_t events = 0, characterCount = 0;
  void startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const, const Attributes& attributes) override {
    ++events;
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i) benchmark::DoNotOptimize(attributes.getValue(i));
  }
  void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override { ++events; }
  void characters(const XMLCh* const, const XMLSize_t length) override {
    ++events;
    characterCount += int64_t(length);
  }
};

void BM_ours_write(benchmark::State& state) {
  Ours& ours = TheOurs();
  if (!ours.harness) return state.SkipWithError("the language could not load");
  // Each iteration rewrites the same file. The bytes counter reads its size after the loop.
  for (auto _ : state) ours.harness->Run("Write");
  state.counters["bytes"] = double(std::filesystem::file_size(OurFile()));
}

void BM_peer_write(benchmark::State& state) {
  XMLPlatformUtils::Initialize();
  for (auto _ : state) PeerWrite();
  state.counters["bytes"] = double(std::filesystem::file_size(PeerFile()));
}

void BM_ours_read(benchmark::State& state) {
  Ours& ours = TheOurs();
  if (!ours.harness) return state.SkipWithError("the language could not load");
  // The file is written once, untimed, when no earlier write benchmark left one.
  if (!std::filesystem::exists(OurFile())) ours.harness->Run("Write");
  for (auto _ : state) ours.harness->Run("Read");
  state.counters["characters"] = std::atof(ours.harness->Var("characters").c_str());
}

void BM_peer_read(benchmark::State& state) {
  XMLPlatformUtils::Initialize();
  // Same as the language side: the peer's file is made, untimed, if it is missing.
  if (!std::filesystem::exists(PeerFile())) PeerWrite();
  // One reader serves every iteration, and the unique_ptr deletes it at the end.
  std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
  CountingHandler handler;
  reader->setContentHandler(&handler);
  for (auto _ : state) {
    // The counts are reset before each parse, so the reported characters come from the last parse
    // only.
    handler.events = handler.characterCount = 0;
    reader->parse(PeerFile().c_str());
  }
  state.counters["characters"] = double(handler.characterCount);
}

}  // namespace

// Two iterations each, in wall-clock time.
BENCHMARK(BM_ours_write)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_peer_write)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ours_read)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_peer_read)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"write 1,000,000 elements", "BM_ours_write", "BM_peer_write"},
                          {"read them event by event", "BM_ours_read", "BM_peer_read"}},
                         "ours ms", "Xerces-C ms");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // OurFile and PeerFile only build names, so removing a file that was never written simply fails.
  std::remove(OurFile().c_str());
  std::remove(PeerFile().c_str());
  return 0;
}
