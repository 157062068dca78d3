// Fuzzes what a new structure is made from: a structure definition file and the catalogue of exported
// design resources, and the definition text that the language's structure import adds to a
// structure. The first byte chooses the reader; the rest is the input. A definition is read
// (nothing fetched, nothing read outside the DTD folder), checked by the engine and, when accepted,
// made into a structure; a catalogue is imported into a structure, with one blob beside it; a text
// is read and its elements created in a new structure that holds one table already. None may crash
// or read past what it was given.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/structure_definition.h"
#include "commands/xml_bag_documents.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/headless_dialogs.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"

namespace {

namespace fs = std::filesystem;
using kelp::VRefPtr;
using kelp::VString;

std::string sFolder;
kelp::VString sAlerts;
CPseudoResManager* sManager = nullptr;
CPseudoResStrata* sContainer = nullptr;

VRefPtr<kelp::VFile> File(const std::string& path) {
  return VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

void Definition(const uint8_t* data, size_t size) {
  const std::string path = sFolder + "/definition.xml";
  Write(path, data, size);
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(CreateBagFromFromXMLDefinitionFile(File(path).Get()));
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!bag || engine->BuildStructureDefinition(*bag) != kelp::VE_OK) return;
  const std::string structure = sFolder + "/made/Made.Q7B";
  std::error_code ec;
  fs::remove_all(sFolder + "/made", ec);
  fs::create_directories(sFolder + "/made", ec);
  CreateDatabaseStructureFromDefinition(File(structure).Get(), File(path).Get(), nullptr, true);
  fs::remove_all(sFolder + "/made", ec);
}

void Catalogue(const uint8_t* data, size_t size) {
  const std::string path = sFolder + "/export/AllResources.xml";
  Write(path, data, size);
  sContainer->Import(File(path).Get());
}

void Text(const uint8_t* data, size_t size) {
  VString text;
  text.FromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(CreateBagFromXML(text, VString("base"), 8, false));
  if (!bag) return;
  const std::string path = sFolder + "/import.Q7B";
  std::error_code ec;
  fs::remove(path, ec);
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  kelp::VError error = kelp::VE_OK;
  CStrataBase* base = engine->CreateBase(File(path).Get(), 2, nullptr, &error);
  if (!base) return;
  auto existing = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  auto table = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  table->SetAttribute("name", "People");
  auto field = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  field->SetAttribute("name", "Name");
  field->SetAttribute("type", kelp::sLONG(10));
  table->AddElement("field", field.Get());
  existing->AddElement("table", table.Get());
  base->CreateElements(*existing);
  base->CreateElements(*bag);
  base->CloseAndRelease(true);
  fs::remove(path, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/q7_structure_import_fuzz_XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  sFolder = pattern;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(sFolder, ec);
  });
  SetHeadlessDialogsOutput(&sAlerts);
  // A type folder with one blob, so that catalogues naming it reach the records.
  std::error_code ec;
  fs::create_directories(sFolder + "/export/TEXT_0x54584554", ec);
  std::ofstream(sFolder + "/export/TEXT_0x54584554/128.blob") << "blob";
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  kelp::VError error = kelp::VE_OK;
  auto file = File(sFolder + "/target.Q7B");
  CStrataBase* base = engine->CreateBase(file.Get(), 2, nullptr, &error);
  if (!base || base->CloseAndRelease(true) != kelp::VE_OK) return 0;
  sManager = new CPseudoResManager();
  sContainer = sManager->OpenStrata(file.Get(), nullptr, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!sContainer || size == 0 || size > (1 << 16)) return 0;
  kelp::StErrorContextInstaller errors(false);
  if (data[0] & 1)
    Catalogue(data + 1, size - 1);
  else if (data[0] & 2)
    Text(data + 1, size - 1);
  else
    Definition(data + 1, size - 1);
  sAlerts.Clear();
  return 0;
}
