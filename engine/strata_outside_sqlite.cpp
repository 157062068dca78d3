// Values kept outside the data file: the cells that name their files, and the store that checks
// where those files may be, reads them and writes them.
#include "engine/strata_outside_sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/strata_impl_sqlite.h"
#include "engine/strata_outside.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_outside.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

constexpr std::string_view kMarker = "q7-outside:";

VError Refuse(const VString& path) {
  StThrowError error(VE_FILE_ACCESS_DENIED);
  error.SetParameter("path", path);
  return VE_FILE_ACCESS_DENIED;
}

VError Missing(const VString& path) {
  StThrowError error(VE_FILE_NOT_FOUND);
  error.SetParameter("path", path);
  return VE_FILE_NOT_FOUND;
}

VError Failed(VError code, const VString& path) {
  StThrowError error(code);
  error.SetParameter("path", path);
  return code;
}

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The physical form of a folder that exists, or empty.
std::string RealFolder(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::string();
  struct stat info;
  if (::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) return std::string();
  return resolved;
}

class OutsideStore final : public VValueOutsideStore {
 public:
  // dataFile: the data file's path (absolute).
  explicit OutsideStore(const VFilePath& dataFile) {
    VFilePath folder = dataFile;
    folder.ToParent();
    std::string real = RealFolder(folder.GetPath().ToUTF8());
    VFilePath canonical(VString(real.empty() ? folder.GetPath().ToUTF8() : real + "/"));
    fDataFolder = canonical.IsFolder() ? canonical : folder;
    dataFile.GetFileName(fDataName, false);
    dataFile.GetName(fDataFileName);
    fExternal = fDataFolder;
    fExternal.ToSubFolder(VString(fDataName.ToUTF8() + ".ExternalData"));
  }

  VError CheckOutsidePath(const VString& path) const override {
    if (path == VString("*")) return VE_OK;
    std::string physical;
    return Resolve(path, physical);
  }

  bool GetFullOutsidePath(const VString& path, VString& outFullPath) const override {
    VFilePath full;
    if (!Lexical(path, full)) return false;
    outFullPath = full.GetPath();
    return true;
  }

  VError LoadFromOutsidePath(VValue& value, const VString& path) const override {
    std::string physical;
    if (VError error = Resolve(path, physical)) return error;
    int fd = ::open(physical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Missing(path) : errno == ELOOP ? Refuse(path) : Failed(VE_FILE_CANNOT_OPEN, path);
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return Refuse(path);
    }
    std::string bytes;
    bool ok = kelp::ReadDescriptor(fd, bytes) == 0;
    ::close(fd);
    if (!ok) return Failed(VE_FILE_IO, path);
    return SetContent(value, bytes);
  }

  // Writes bytes to the file of path, making the folders it needs below the data folder.
  VError Write(const VString& path, const std::string& bytes) const {
    std::string physical;
    if (VError error = Resolve(path, physical)) return error;
    // The folders that do not exist yet: Resolve made sure that they come below the data folder.
    std::string folder = Dirname(physical);
    std::vector<std::string> missing;
    for (std::string at = folder; !at.empty() && ::access(at.c_str(), F_OK) != 0; at = Dirname(at)) missing.push_back(at);
    for (size_t i = missing.size(); i-- > 0;) {
      if (::mkdir(missing[i].c_str(), 0777) != 0 && errno != EEXIST) return Failed(VE_FOLDER_CANNOT_CREATE, path);
      struct stat info;
      if (::lstat(missing[i].c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Refuse(path);
    }
    std::string temp = folder + "/.q7-outside-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return Failed(VE_FILE_CANNOT_CREATE, path);
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
      ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      ok = wrote > 0;
      if (ok) done += size_t(wrote);
    }
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    // The name is checked again at the last moment: it must still be no link, device or folder.
    struct stat info;
    if (ok && ::lstat(physical.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      ::unlink(temp.c_str());
      return Refuse(path);
    }
    if (!ok || ::rename(temp.c_str(), physical.c_str()) != 0) {
      ::unlink(temp.c_str());
      return Failed(ok ? VE_FILE_CANNOT_RENAME : VE_FILE_IO, path);
    }
    return VE_OK;
  }

 private:
  ~OutsideStore() override = default;

  // The path as written, made full and normalised (no "..") without looking at the disk.
  bool Lexical(const VString& path, VFilePath& out) const {
    if (path.IsEmpty() || path == VString("*") || path.FindUniChar(0) >= 0) return false;
    VString text = path;
    if (!path.BeginsWith(VString("/"))) {
      text = fExternal.GetPath();
      text += path;
    }
    return out.FromFullPath(text);
  }

  // The physical path of the file path names: every folder on the way that exists is resolved
  // (symbolic links included), and the file must come out below the data folder, be none of the
  // database's own files and, when it exists, be a plain file.
  VError Resolve(const VString& path, std::string& outPhysical) const {
    VFilePath full;
    if (!Lexical(path, full) || !full.IsFile()) return Failed(VE_INVALID_PATH, path);
    std::string lexical = full.GetPath().ToUTF8();
    std::string rest = lexical.substr(lexical.rfind('/'));  // "/name"
    std::string folder = Dirname(lexical);
    std::string real;
    while ((real = RealFolder(folder)).empty()) {
      if (folder == "/") return Refuse(path);
      struct stat info;
      // Something that exists but is no folder (or cannot be looked at) stops the walk.
      if (::lstat(folder.c_str(), &info) == 0 || errno != ENOENT) return Refuse(path);
      rest = folder.substr(folder.rfind('/')) + rest;
      folder = Dirname(folder);
    }
    outPhysical = (real == "/" ? std::string() : real) + rest;
    VFilePath physical;
    if (!physical.FromFullPath(VString(outPhysical)) || !physical.IsChildOf(fDataFolder)) return Refuse(path);
    // The database's own files: the data file and its companions beside it, and structure and data
    // files anywhere.
    VString name;
    physical.GetName(name);
    VFilePath parent = physical;
    parent.ToParent();
    if (parent == fDataFolder && (name == fDataFileName || name.BeginsWith(VString(fDataName.ToUTF8() + ".")) ||
                                  name.BeginsWith(VString(fDataFileName.ToUTF8() + "-"))))
      return Refuse(path);
    if (physical.MatchExtension(VString("Q7B")) || physical.MatchExtension(VString("Q7D"))) return Refuse(path);
    struct stat info;
    if (::lstat(outPhysical.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return Refuse(path);
    return VE_OK;
  }

  static VError SetContent(VValue& value, const std::string& bytes) {
    switch (value.GetValueKind()) {
      case VK_STRING: {
        VString text;
        text.FromUTF8(bytes);
        static_cast<VStringValue&>(value).Set(text);
        return VE_OK;
      }
      case VK_BLOB: {
        auto& blob = static_cast<VBlob&>(value);
        if (VError error = blob.SetSize(0)) return error;
        if (!bytes.empty()) return blob.PutData(bytes.data(), bytes.size());
        blob.SetNull(false);
        return VE_OK;
      }
      case VK_IMAGE:
        static_cast<VPicture&>(value).SetBytes(bytes);
        return VE_OK;
      default: return _ThrowError(VE_INVALID_PARAMETER);
    }
  }

  VFilePath fDataFolder;   // physical, a folder path
  VFilePath fExternal;     // "<data name>.ExternalData/" in it
  VString fDataName;       // the data file's name without extension
  VString fDataFileName;   // with it
};

std::string ValueBytes(const VValueSingle& value) {
  if (value.IsNull()) return std::string();
  switch (value.GetValueKind()) {
    case VK_STRING: return static_cast<const VStringValue&>(value).Get().ToUTF8();
    case VK_BLOB: {
      const auto& blob = static_cast<const VBlob&>(value);
      std::string bytes(blob.GetSize(), '\0');
      if (!bytes.empty() && blob.GetData(bytes.data(), bytes.size()) != VE_OK) bytes.clear();
      return bytes;
    }
    case VK_IMAGE: return static_cast<const VPicture&>(value).GetBytes();
    default: return std::string();
  }
}

const char* Extension(ValueKind kind) {
  switch (kind) {
    case VK_STRING: return "txt";
    case VK_IMAGE: return "pic";
    default: return "blob";
  }
}

}  // namespace

bool CanBeOutside(const ColumnInfo& column) {
  return (column.fValueKind == VK_STRING && !column.fAsUUID) || column.fValueKind == VK_BLOB ||
         column.fValueKind == VK_IMAGE;
}

bool IsOutsideCell(const ColumnInfo& column, const CellRef& cell, std::string_view* outPath) {
  if (!CanBeOutside(column)) return false;
  Cell::Kind other = column.fValueKind == VK_STRING ? Cell::kBlob : Cell::kText;
  if (cell.fKind != other || !cell.fBytes.starts_with(kMarker) || cell.fBytes.size() == kMarker.size()) return false;
  if (outPath) *outPath = cell.fBytes.substr(kMarker.size());
  return true;
}

VValueOutsideStore* RetainOutsideStore(BaseImpl* base) {
  if (!base) return nullptr;
  VString path;
  base->GetDataFilePath(path);
  VFilePath data(path);
  if (!data.IsFile()) return nullptr;
  return new OutsideStore(data);
}

void LoadOutsideValue(const ColumnInfo&, const CellRef& cell, VValueSingle& value, BaseImpl* base) {
  VString path;
  path.FromUTF8(cell.fBytes.substr(kMarker.size()));
  StErrorContextInstaller quiet(false);
  // The path as the data file names it, even one the store would refuse now: the store refuses to
  // read it then, and the value stays null.
  SetOutsidePath(value, path, false);
  VRefPtr<VValueOutsideStore> store = VRefPtr<VValueOutsideStore>::Adopt(RetainOutsideStore(base));
  SetOutsideStore(value, store.Get());
  if (ReloadFromOutsidePath(value) != VE_OK) value.SetNull(true);
}

VError SaveOutsideValue(const ColumnInfo& column, sWORD tableNumber, VValueSingle& value, BaseImpl* base, Cell& out) {
  out = Cell();
  VRefPtr<VValueOutsideStore> held = VRefPtr<VValueOutsideStore>::Adopt(RetainOutsideStore(base));
  auto* store = static_cast<OutsideStore*>(held.Get());
  VString path;
  bool relative = false;
  GetOutsidePath(value, path, &relative);
  if (!store) return Failed(VE_FOLDER_NOT_FOUND, path);
  bool chosen = path == VString("*");
  if (chosen) {
    VUUID id;
    id.Regenerate();
    VString name;
    id.GetString(name);
    path = VString("Table " + std::to_string(tableNumber) + "/Field " + std::to_string(column.fNumber) + "/");
    path += name;
    path += VString(std::string(".") + Extension(column.fValueKind));
  }
  if (VError error = store->Write(path, ValueBytes(value))) return error;
  if (chosen) {
    SetOutsideStore(value, store);
    SetOutsidePath(value, path, true);
  }
  out.fKind = column.fValueKind == VK_STRING ? Cell::kBlob : Cell::kText;
  out.fBytes = std::string(kMarker) + path.ToUTF8();
  return VE_OK;
}

}  // namespace strata_sqlite

bool PrepareOutsideValue(CStrataRecord* record, sLONG field) {
  auto* impl = dynamic_cast<strata_sqlite::RecordImpl*>(record);
  if (!impl) return false;
  int column = impl->Layout()->ColumnOf(field);
  if (column < 0 || !strata_sqlite::CanBeOutside(impl->Layout()->fColumns[size_t(column)])) return false;
  VRefPtr<VValueOutsideStore> store =
      VRefPtr<VValueOutsideStore>::Adopt(strata_sqlite::RetainOutsideStore(impl->Table().Owner()));
  VValueSingle* value = impl->GetFieldValue(field);
  if (!store || !value) return false;
  SetOutsideStore(*value, store.Get());
  return true;
}
