// VJSONPointerResolver: replaces the references inside a JSON value ({"$ref": "..."}) by what they
// designate, in the value itself or in JSON files of a base folder.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vjson_value.h"

namespace kelp {

// A reference is an object with a string property "$ref":
//   "#/a/0"            the value at that JSON pointer (RFC 6901) of the document it appears in;
//   "#" or ""          that whole document;
//   "file.json"        the whole JSON file of that path, relative to the folder of the document the
//                      reference appears in (the base folder for the value itself);
//   "sub/file.json#/a" the value at that pointer in that file.
// A reference is replaced by its target, itself resolved first (references met on the way to a
// pointer's end are resolved too). With merge, the other properties of a reference object are set
// on a copy of the target object (they win over the target's); without merge they are dropped.
//
// Files are confined to the base folder: an absolute path, a path that climbs out with "..", a URL
// (any text with a scheme, "http:", "file:"), or a path whose real location (symbolic links
// followed) lies outside the real base folder is refused, never read. Each file is read and parsed
// once per resolver.
//
// Failures are data, not exceptions: each reference that cannot be resolved is left in place and
// adds an error object to GetErrors() with "code" (one of the codes below), "message" (English),
// "path" (the JSON pointer of the reference in its document) and "reference" (the "$ref" text).
// A cyclic reference (one that leads back to itself, or whose target contains it) is such an error,
// so the result never holds a cycle made by references. The resolver works on the value in place:
// objects and arrays are changed where they are.
class VJSONPointerResolver {
 public:
  enum EErrorCode : sLONG {
    kErrorCyclic = 1,         // the reference leads back to itself
    kErrorNotFound = 2,       // the pointer designates nothing
    kErrorOutsideFolder = 3,  // the file lies outside the base folder, or is a URL
    kErrorFileMissing = 4,    // the file does not exist or cannot be read
    kErrorFileNotJSON = 5,    // the file is not JSON text
    kErrorTooDeep = 6,        // too many references inside one another
  };

  // value is the document references without a file designate; baseFolder may be empty (then every
  // file reference is refused as outside).
  VJSONPointerResolver(const VJSONValue& value, const VFilePath& baseFolder);

  // Resolves every reference inside value (value itself included: a reference at the top is
  // replaced). Answers true when every reference was resolved.
  bool ResolveRecursively(VJSONValue& value, bool merge);

  // The errors met so far (an array of error objects, never null).
  VJSONArray* GetErrors() const { return fErrors.Get(); }
  bool HasErrors() const { return fErrors->GetCount() > 0; }

 private:
  struct Document {
    VJSONValue fRoot;
    VFilePath fFolder;  // the folder relative file references start from
    std::string fKey;   // "" for the value itself, else the file's real path
  };

  void _ResolveTree(Document& document, VJSONValue& value, const std::u16string& path, sLONG depth);
  // The resolved target of reference ref (met at path of document); false after adding an error.
  bool _ResolveReference(Document& document, const VString& ref, const std::u16string& path, sLONG depth,
                         VJSONValue& out);
  Document* _LoadDocument(Document& from, const VString& relative, const std::u16string& path, const VString& ref);
  void _AddError(sLONG code, const std::string& message, const std::u16string& path, const VString& ref);

  VFilePath fBaseFolder;
  std::string fRealBase;  // the base folder's real path, ending with "/"; empty when it has none
  Document fMain;
  std::map<std::string, Document> fFiles;  // by real path
  std::set<std::string> fInProgress;       // document key + "#" + pointer of targets being resolved
  std::set<const void*> fVisited;          // objects and arrays already walked, kept alive by fWalked
  std::vector<VJSONValue> fWalked;         // so that no address in fVisited is reused meanwhile
  bool fMerge = false;
  VRefPtr<VJSONArray> fErrors;
};

}  // namespace kelp
