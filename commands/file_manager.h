// VQ7FileManager: the documents opened by the document commands, by document number.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

// An open document as the commands that read and write at its position see it. Documents come with
// the document commands.
class VQ7OpenDocument : public kelp::IRefCountable {
 public:
  // The current position (bytes from the start).
  virtual int64_t GetPosition() const = 0;
  // The document's size in bytes; -1 when it cannot be told.
  virtual int64_t GetSize() const { return -1; }
  // Reads up to count bytes at the position, which advances by the bytes read (*read, 0 at the end).
  virtual kelp::VError Read(void* /*buffer*/, int64_t /*count*/, int64_t* read) {
    *read = 0;
    return kelp::VE_UNIMPLEMENTED;
  }
  // Writes count bytes at the position, which advances past them.
  virtual kelp::VError Write(const void* /*bytes*/, int64_t /*count*/) { return kelp::VE_UNIMPLEMENTED; }
};

// A document on a file of the disk, read and written at its own position.
class VQ7DocumentFile : public VQ7OpenDocument {
 public:
  // Opens path for reading and writing (created when missing, emptied with truncate); null, with the
  // toolbox error in *error, when it cannot be opened.
  static VQ7DocumentFile* Open(const std::string& path, bool truncate, kelp::VError* error);

  int64_t GetPosition() const override { return fPosition; }
  int64_t GetSize() const override;
  kelp::VError Read(void* buffer, int64_t count, int64_t* read) override;
  kelp::VError Write(const void* bytes, int64_t count) override;
  // Moves the position (not below 0).
  void SetPosition(int64_t position) { fPosition = position < 0 ? 0 : position; }
  // Opens an existing document (never created); read-only when asked. Null, with the toolbox error,
  // when it cannot be opened.
  static VQ7DocumentFile* OpenExisting(const std::string& path, bool readOnly, kelp::VError* error);
  // Cuts or extends the document to size bytes; the position stays where it is.
  kelp::VError SetSize(int64_t size);
  // The path it was opened with.
  const std::string& GetPath() const { return fPath; }

 protected:
  VQ7DocumentFile(int descriptor, const std::string& path) : fDescriptor(descriptor), fPath(path) {}
  ~VQ7DocumentFile() override;

 private:
  int fDescriptor;         // owned, closed with the document
  std::string fPath;
  int64_t fPosition = 0;
};

namespace kelp {
class VFolder;
}

// The open documents of a process (or of every cooperative process of a database) by document
// reference, and the folders the folder dialogs remember by memory number.
class VQ7FileManager : public kelp::IRefCountable {
 public:
  VQ7FileManager();
  // The open document with that number, or null (the manager keeps its reference).
  VQ7OpenDocument* GetFileByID(int32_t id);
  // Keeps document (retained) under the smallest free number (1 or more), which it answers; a
  // document already kept answers its own number. A closed document's number is given out again.
  int32_t AddFile(VQ7OpenDocument* document);
  // Removes the document with that number (closing it); false when there is none.
  bool RemoveFileByID(int32_t id);

  // Remembers the folder path (a full system path) under memory number, replacing what was there.
  void UpdatePath(int32_t number, const std::string& folderPath);
  // A new folder object for what number remembers; null when nothing or no folder path is.
  kelp::VFolder* RetainFolderByID(int32_t number);

 protected:
  ~VQ7FileManager() override;

 private:
  std::mutex fLock;
  std::map<int32_t, kelp::IRefCountable*> fFiles;  // retained documents by number
  std::map<int32_t, std::string> fFolders;         // remembered folder paths by memory number
};

class VDBLanguageContext;
// Removes the channel document of context's process from the file manager that holds it and sets the
// channel document to 0; nothing when it is 0.
void CloseOpenedFile(VDBLanguageContext* context);
