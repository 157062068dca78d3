// The maintenance logs: a log file's text read back for its outcome, whatever it holds, and texts
// of any bytes written by the XML writer always read back as a well-formed document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/basalt/vstream.h"
#include "platform/basalt/vtime.h"
#include "platform/marlo/vsax_writer.h"
#include "platform/marlo/vxml_tree.h"
#include "tools/maintenance/data_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  kelp::VTime time;
  StatusOfMaintenanceLog(input, &time);
  // The input split in an attribute value and an item text, written as the tools write a log.
  size_t split = input.find('\0');
  std::string attribute = input.substr(0, split), text = split == std::string::npos ? "" : input.substr(split + 1);
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  std::unique_ptr<kelp::VSaxWriter> writer(kelp::VSaxWriter::CreateSaxWriterFromStream(&stream));
  writer->WriteDeclaration();
  writer->StartElement(kelp::VString("verifylog"));
  writer->AddAttribute(kelp::VString("name"), kelp::VString(attribute));
  writer->AddLineBreak();
  writer->StartElement(kelp::VString("step"));
  writer->AddAttribute(kelp::VString("title"), AbbreviateControlCharacters(kelp::VString(text)));
  writer->AddText(kelp::VString(text));
  writer->EndDocument();
  writer->Flush();
  std::string xml(reinterpret_cast<const char*>(stream.GetDataPtr()), stream.GetDataSize());
  kelp::VXMLElement root;
  if (kelp::ReadXMLTree(xml, kelp::VString("log"), root) != kelp::VE_OK) std::abort();
  return 0;
}
