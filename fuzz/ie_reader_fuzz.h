// The shared body of the import readers' fuzz targets: any bytes are read as a file of the engine's
// format without fault, every record ends, and no reader gives more records than the file has bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"

template <class Engine>
int FuzzImportReader(const uint8_t* data, size_t size, const char* encoding) {
  kelp::StErrorContextInstaller errors(false);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  IE_Settings settings(0, true);
  settings.fEncoding = kelp::VString(encoding);
  auto* engine = new Engine(nullptr, &settings);
  settings.SetIE(engine);
  engine->SetInputStream(new kelp::VMemoryStream(bytes.data(), bytes.size()));
  engine->GetInputStream()->OpenReading();
  if (engine->ReadHeader() != 0) return 0;
  engine->BuildCurrentRecord();
  kelp::VString variable("v");
  IE_Item item(nullptr, 0, variable);
  for (IE_Field* field : settings.GetStreamFields()) field->SetLinkItem(&item, true);
  engine->SetPos(engine->fDataStart);
  engine->fBatchStart = 0;
  engine->fCurrentRecord = 0;
  engine->fPreview = false;
  for (size_t k = 0; k <= size + 1; ++k) {
    if (engine->fCurrentRecord - engine->fBatchStart >= engine->ArraySize()) engine->fBatchStart = engine->fCurrentRecord;
    if (engine->GetStreamRecord() != 0) return 0;
  }
  std::abort();  // more records than the file has bytes
}
