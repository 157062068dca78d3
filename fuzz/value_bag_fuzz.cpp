// Fuzzes the value-bag stream reader: any bytes read without fault, a bag that reads back writes
// and reads again to an equal bag, and its XML holds only characters XML carries, with its markup
// balanced (texts escape every "<" and ">").
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::StErrorContextInstaller errors(false);
  kelp::VConstPtrStream input(data, size);
  input.OpenReading();
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  kelp::VError err = bag->ReadFromStream(&input);
  input.CloseReading();
  if (err != kelp::VE_OK) {
    if (!bag->IsEmpty()) std::abort();  // a failed read leaves the bag empty
    return 0;
  }
  kelp::VMemoryStream output;
  output.OpenWriting();
  if (bag->WriteToStream(&output) != kelp::VE_OK) std::abort();
  output.CloseWriting();
  output.OpenReading();
  auto again = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  if (again->ReadFromStream(&output) != kelp::VE_OK) std::abort();
  if (!again->Equals(*bag)) std::abort();

  kelp::VString xml;
  bag->DumpXML(xml, kelp::VString("bag"), (size & 1) != 0);
  std::u16string_view units = xml.View();
  long depth = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || (c < 0x20 && c != u'\t' && c != u'\n') || c == 0xFFFE || c == 0xFFFF)
      std::abort();
    if (c == u'<') ++depth;
    if (c == u'>' && --depth < 0) std::abort();
  }
  if (depth != 0) std::abort();
  return 0;
}
