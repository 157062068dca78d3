// VURL: the "file" URLs of paths, both ways.
#pragma once

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VURL {
 public:
  // The absolute "file" URL of a path ("file:///..." with the bytes that are not unreserved
  // percent-encoded).
  static VString MakeFileURL(const VFilePath& path);
  // The file path of a "file" URL (an empty or "localhost" host, an absolute path, percent-decoded as
  // UTF-8); false, outPath unchanged, for any other text, a folder path, a query or fragment, a
  // broken escape or an escaped zero character.
  static bool FileURLToPath(const VString& url, VFilePath& outPath);
};

}  // namespace kelp
