// VFileStream: a VStream over the content of a VFile.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstream.h"

namespace kelp {

class VFile;

// Opening for reading needs the file to exist; opening for writing creates it when it does not (its
// folder must exist). Writing does not empty the file: bytes are replaced from the position on, and
// the file keeps what lies beyond, as a memory stream does; call SetSize(0) after OpenWriting to
// replace the whole content. The stream's size is the file's size. Failures push the file errors of
// VFile (with the path) and become the stream's sticky error.
class VFileStream final : public VStream {
 public:
  // Keeps a reference to file.
  explicit VFileStream(VFile* file);
  // Closes the stream when it is still open.
  ~VFileStream() override;

  VFile* GetFile() const { return fFile.Get(); }

 protected:
  VError DoOpenReading() override;
  VError DoOpenWriting() override;
  VError DoCloseReading() override;
  VError DoCloseWriting(bool setSize) override;
  VError DoPutData(const void* data, VSize size) override;
  VError DoGetData(void* data, VSize& size) override;
  sLONG8 DoGetSize() override;
  VError DoSetSize(sLONG8 size) override;

 private:
  VError Open(int flags);
  VError Close();

  VRefPtr<VFile> fFile;
  int fDescriptor = -1;  // open file while the stream is open, -1 otherwise
};

}  // namespace kelp
