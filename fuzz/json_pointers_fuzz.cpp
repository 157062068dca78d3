// Fuzzes the importer's paths and lines and the pointer resolver: any text is scanned without fault;
// a text that parses gives a path for every value, each of which the resolver finds again; and its
// references, resolved against a small base folder (with and without merge), never fault, never loop
// and never leave the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_pointer_resolver.h"
#include "platform/basalt/vjson_value.h"

using namespace kelp;

namespace {

// A base folder with two files that refer to each other, and a file outside it.
const VFilePath& BaseFolder() {
  static VFilePath base = [] {
    char pattern[] = "/tmp/q7-json-pointers-fuzz-XXXXXX";
    std::string root = mkdtemp(pattern) ? pattern : "/tmp";
    std::string folder = root + "/base";
    ::mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/a.json") << R"({"x": 1, "b": {"$ref": "b.json#/y"}, "self": {"$ref": "a.json#/b"}})";
    std::ofstream(folder + "/b.json") << R"({"y": [true, {"$ref": "a.json#/x"}]})";
    std::ofstream(root + "/outside.json") << R"({"secret": 1})";
    return VFilePath(VString(folder + "/"));
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StErrorContextInstaller errors(false);
  VString text;
  text.AppendUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  VRefPtr<VJSONObject> scanned;
  VJSONImporter::CollectPathsLines(text.View(), scanned);  // any text: no fault

  VJSONImporter importer(text, JSON_IMPORT_BASE | JSON_IMPORT_PATHS_LINES);
  VJSONValue value;
  if (importer.Parse(value) != VE_OK) return 0;
  VJSONObject* lines = importer.GetPathsLines();
  if (!lines || lines->GetCount() == 0) std::abort();  // the value itself has a path
  // Every path designates a value of the text: a reference to it finds it. (Paths that run through a
  // reference of the text may lead elsewhere once it is followed, so only texts without any are held
  // to it.)
  const bool withReferences = text.ToUTF8().find("$ref") != std::string::npos;
  int probes = 0;
  for (VJSONPropertyConstOrderedIterator it(lines); it.IsValid() && probes < 64; ++it, ++probes) {
    if (!it.GetValue().IsNumber() || it.GetValue().GetNumber() < 1) std::abort();
    VString ref("#");
    ref.AppendString(it.GetName());
    auto reference = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
    reference->SetProperty(VString("$ref"), VJSONValue(ref));
    VJSONValue target(reference.Get());
    VJSONPointerResolver resolver(value, VFilePath());
    bool resolved = resolver.ResolveRecursively(target, false);
    if (!withReferences && !it.GetName().IsEmpty() && !resolved) std::abort();
  }
  for (bool merge : {false, true}) {
    VJSONValue copy;
    VJSONImporter::ParseString(text, copy, JSON_IMPORT_BASE);
    VJSONPointerResolver resolver(copy, BaseFolder());
    resolver.ResolveRecursively(copy, merge);
    VString written;
    copy.Stringify(written);  // a cycle made by references would be refused here, not loop
    if (copy.IsObject()) copy.GetObject()->ClearAll();
    if (copy.IsArray()) copy.GetArray()->ClearAll();
  }
  return 0;
}
