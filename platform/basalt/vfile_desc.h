// VFileDesc: an open file that is read through its descriptor (a backup reads the files a program
// keeps open this way, without opening them again).
#pragma once

#include <sys/types.h>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"

namespace kelp {

class VFile;

class VFileDesc : public IRefCountable {
 public:
  // A descriptor open for reading on the file at path. With owner (retained), the descriptor
  // belongs to owner, which keeps it open as long as this object holds it: this object never
  // closes it. Without owner, this object closes it when it goes.
  VFileDesc(int fd, const VFilePath& path, IRefCountable* owner);

  const VFilePath& GetPath() const { return fPath; }
  // The file's size now.
  VError GetSize(sLONG8& outSize) const;
  // Reads up to size bytes at offset; outRead (may be null) receives how many were read (fewer at
  // the end of the file). VE_FILE_IO pushed on a read error.
  VError GetData(void* buffer, VSize size, sLONG8 offset, VSize* outRead = nullptr) const;
  // Whether file names the same file (device and inode: another path or a link to it counts).
  bool IsSameFile(const VFile* file) const;

 protected:
  ~VFileDesc() override;

 private:
  int fFD;
  VFilePath fPath;
  VRefPtr<IRefCountable> fOwner;
};

}  // namespace kelp
