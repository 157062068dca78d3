// Fuzzes the delimited text reader: the first byte picks the settings (character set, delimiters,
// column titles, first line), the rest is the file. Any bytes are read without fault, every record
// ends, and the records read never outnumber the line ends of the file plus one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"
#include "tools/importexport/text_ie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kelp::StErrorContextInstaller errors(false);
  uint8_t choice = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  IE_Settings settings(0, true);
  static const char* const kEncodings[] = {"UTF-8", "UTF-16LE", "UTF-16BE", "ISO-8859-1"};
  settings.fEncoding = kelp::VString(kEncodings[choice & 3]);
  settings.fFieldDelimiter = (choice & 4) ? IE_Delimiter{'a', 'b', 0, 0} : IE_Delimiter{',', 0, 0, 0};
  settings.fRecordDelimiter = (choice & 8) ? IE_Delimiter{13, 10, 0, 0} : IE_Delimiter{13, 0, 0, 0};
  settings.fPlatform = (choice & 16) ? kIEPlatform_Custom : kIEPlatform_Automatic;
  settings.fWithColumnTitles = choice & 32;
  settings.fFirstImportedLine = (choice & 64) ? 3 : 1;
  auto* engine = new TEXT_IE(nullptr, &settings);
  settings.SetIE(engine);
  engine->SetInputStream(new kelp::VMemoryStream(bytes.data(), bytes.size()));
  engine->GetInputStream()->OpenReading();
  if (engine->ReadHeader() != 0) std::abort();
  engine->BuildCurrentRecord();
  kelp::VString variable("v");
  IE_Item item(nullptr, 0, variable);
  for (IE_Field* field : settings.GetStreamFields()) field->SetLinkItem(&item, true);
  engine->SetPos(engine->fDataStart);
  engine->fBatchStart = 0;
  engine->fCurrentRecord = 0;
  engine->fPreview = (choice & 128) != 0;
  size_t ends = 1;
  for (char c : bytes) ends += c == '\n' || c == '\r' || c == 'b';
  for (size_t k = 0; k <= ends + 1; ++k) {
    if (engine->fCurrentRecord - engine->fBatchStart >= engine->ArraySize()) engine->fBatchStart = engine->fCurrentRecord;
    if (engine->GetStreamRecord() != 0) return 0;
  }
  std::abort();  // more records than the file has line ends
}
