// VResourceChain: an ordered set of open legacy resource files searched as one, and VMacResourceMgr,
// the process-wide wrapper over the host's resource service (resource_files.h).
//
// A whole-chain lookup by type and id, by name, or of a string list walks the files from the one
// added last to the first and answers from the first file that has the resource; the n-th type
// counts files from the first added. Every operation saves the service's current file and restores
// it before returning. The current file is process-wide: each operation holds the service's lock
// (os::StResFileLocker) for its whole length, which also guards the chain's own list of files.
// What the files give is in this machine's byte order (the service runs the flipper of each type).
// Handles answered belong to their file, as with the service: release them through the chain or
// leave them to the file; never dispose of them.
#pragma once

#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/os/handles.h"

namespace kelp {

class VFilePath;

// The resource type of legacy string lists: a signed 16-bit count followed by that many
// length-prefixed byte strings, one after another.
constexpr OsType kRESOURCE_STRING_LIST = MakeOsType("STR#");

// The host's resource service as legacy code calls it. No state: one instance lives for the process.
class VMacResourceMgr : public VObject {
 public:
  // The process's instance, made on first use.
  static VMacResourceMgr* Get();

  // Nothing to prepare: the service needs no set-up on this host.
  void Init(const VFilePath& path);

  // Each forwards to the service's call of the same name.
  void UseResFile(sWORD refNum);
  sWORD CurResFile();
  void GetResInfo(os::Handle resource, sWORD* outID, OsType* outType, uBYTE* outName);
  os::Handle Get1Resource(OsType type, sWORD id);
  void ReleaseResource(os::Handle resource);
  os::OSErr ResError();
  sWORD GetResAttrs(os::Handle resource);
  void SetResLoad(bool load);

 private:
  VMacResourceMgr() = default;
};

class VResourceChain : public VObject, public IRefCountable {
 public:
  struct ResourceFile {
    sWORD refNum;   // the service's reference number of an open file
    bool ownsFile;  // the chain closes the file when it leaves the chain or the chain goes
  };

  VResourceChain();

  // ---- The files.
  // Appends an open file. -1 (a failed open) is ignored; a file already in the chain keeps its entry
  // and its flag.
  void AddRef(sWORD refNum, bool ownsFile);
  // Whether the file is in the chain; its flag in *outOwnsFile (may be null) when it is.
  bool GoodRef(sWORD refNum, bool* outOwnsFile = nullptr) const;
  // For a file in the chain: writes its pending changes, closes it when the chain owns it, and removes
  // it from the chain. Nothing for a file not in the chain.
  void CloseResFile(sWORD refNum);

  // ---- Searches over the whole chain: null, 0 or the empty string when nothing answers.
  // Files from the last added to the first; the first that has the resource answers.
  os::Handle GetResource(OsType type, sWORD id) const;
  // name: a length-prefixed string, compared byte for byte.
  os::Handle GetNamedResource(OsType type, const uBYTE* name) const;
  // The n-th resource of type (from 1), counting each file's resources of the type from the file
  // added last to the first.
  os::Handle GetIndResource(OsType type, sLONG n) const;
  // The n-th type (from 1), counting each file's types from the file added first; 0 when out of range.
  void GetIndType(OsType* outType, sLONG n) const;
  sLONG CountTypes() const;
  virtual sLONG CountResources(OsType type) const;
  // The n-th string (from 1) of the 'STR#' list listID as a length-prefixed string in out, which must
  // hold 256 bytes: the empty string when no file has the list, when n < 1, when n is above the list's
  // count, or when the list's bytes end before that string does.
  void GetIndString(uBYTE* out, sWORD listID, sWORD n) const;

  // ---- Searches in one file: a file not in the chain gives the whole-chain search of the same name.
  sLONG CountTypes(sWORD refNum) const;
  sLONG CountResources(sWORD refNum, OsType type) const;
  void GetIndType(sWORD refNum, OsType* outType, sLONG n) const;
  os::Handle GetResource(sWORD refNum, OsType type, sWORD id) const;
  os::Handle GetIndResource(sWORD refNum, OsType type, sLONG n) const;

  // ---- Handles.
  // The id, type and name (length-prefixed, 256 bytes) of a resource; each output may be null.
  // Answers the service's error (resNotFound for a handle that is not a resource).
  os::OSErr GetResInfo(os::Handle resource, sWORD* outID, OsType* outType, uBYTE* outName) const;
  void ReleaseResource(os::Handle resource) const;
  // Removes the resource from a file of the chain (-1: the file added last) and answers the service's
  // error: resFNotFound when the file is not in the chain. Files are read-only on this host, so a
  // resource of an open file answers wrPermErr.
  os::OSErr RemoveResource(sWORD refNum, os::Handle resource);

  // The files, in the order they were added.
  std::vector<ResourceFile> GetFiles() const;

  // ---- Resource bytes, copied out of the chain (what the localized-string and constants readers
  // use). Each follows the whole-chain search of the same name.
  // The bytes of resource (type, id); false, outData untouched, when no file has it.
  virtual bool GetResourceData(OsType type, sWORD id, std::string& outData) const;
  // The index-th resource of type (from 1) with its id, its name (script bytes) and its bytes; false,
  // outputs untouched, when there is none.
  virtual bool GetIndResource(OsType type, sLONG index, sWORD& outID, std::string& outName,
                              std::string& outData) const;
  // Every string of the 'STR#' list listID in order, as raw script bytes. False, outStrings empty, when
  // no file has the list. A list whose bytes end early gives the strings that are complete.
  bool GetIndStrings(sWORD listID, std::vector<std::string>& outStrings) const;

 protected:
  // Writes each file's pending changes and closes the files the chain owns, from the last added.
  ~VResourceChain() override;

 private:
  std::vector<ResourceFile> fFiles;  // in the order added; no reference number twice, never -1
};

// The strings of a 'STR#' list's bytes, in order; stops at the first string that the bytes do not
// hold completely. A negative count gives none.
void ParseStringList(const std::string& listData, std::vector<std::string>& outStrings);

}  // namespace kelp
