// Fuzzes the XML import's reading: the well-formedness pass of the header, the stream fields built from
// the first record and the records read one by one, on any bytes (written to a file, as the parser
// reads files). No outside entity or DTD may be read, whatever the document asks.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/basalt/verror.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"
#include "tools/importexport/xml_ie.h"

// Xerces-C 3.2.4 loses three small blocks of every document type declaration that names an outside
// DTD (whether or not the DTD is then read), and the blocks of a content model it refuses; the leak
// checker is told to pass over them. The library is built without frame pointers, so the allocation
// stacks are taken the slow way: the fast way stops at its allocator, short of the scanner's name.
extern "C" const char* __lsan_default_suppressions() { return "leak:xercesc_3_2::IGXMLScanner::scanDocTypeDecl\nleak:xercesc_3_2::XMLScanner::scanProlog\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("q7_xml_ie_fuzz_" + std::to_string(::getpid()) + ".xml")).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  kelp::StErrorContextInstaller errors(false);
  IE_Settings settings(0, true);
  settings.fFilePath = kelp::VString(path);
  settings.fReportXMLErrors = false;
  auto* engine = new XML_IE(nullptr, &settings);
  settings.SetIE(engine);
  if (engine->ReadHeader() != 0) return 0;
  engine->BuildCurrentRecord();
  IE_Item item(nullptr, 0, kelp::VString("v"));
  for (IE_Field* field : settings.GetStreamFields()) field->SetLinkItem(&item, true);
  if (engine->InitBaseRecord() != 0) return 0;
  engine->fBatchStart = 0;
  engine->fPreview = false;
  for (size_t k = 0; k <= size + 1; ++k) {
    if (engine->fCurrentRecord - engine->fBatchStart >= engine->ArraySize()) engine->fBatchStart = engine->fCurrentRecord;
    if (engine->GetStreamRecord() != 0) return 0;
  }
  std::abort();  // more records than the file has bytes
}
