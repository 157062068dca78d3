// The bytes of a structure file as they were before an open, put back when the open is refused: a
// database that cannot be opened is left exactly as it was.
#pragma once

#include <string>

#include "platform/basalt/vfile_path.h"

class VStructureKeeper {
 public:
  // Reads the file when it exists, is not larger than a structure file reasonably gets, and has no
  // write-ahead log waiting (whose content the bytes would not hold); otherwise nothing is kept.
  explicit VStructureKeeper(const kelp::VFilePath& structure);

  // Puts the kept bytes back when the file differs from them, only when nothing holds the file any
  // more (no engine lock on it) and no write-ahead log waits; the bytes go to a file beside it that
  // then replaces it. True when the file is as it was.
  bool Restore();

 private:
  std::string fPath;
  std::string fBytes;
  bool fKept = false;
};
