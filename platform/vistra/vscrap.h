// VScrap: the clipboard. For now one public clipboard inside the process, holding a text, a picture,
// a list of file paths and data under kinds of the caller's naming; the window layer will connect it
// to the desktop's clipboard when a display exists.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

namespace kelp {

// How the line ends of a text are written (PutText, the document commands). The language's end-of-line
// parameters give these numbers (1 to 4) for its own values.
enum ECarriageReturnMode : sLONG {
  eCRM_NONE = 1,    // as they are
  eCRM_CRLF = 2,    // every line end (CR, LF or CR LF) becomes CR LF
  eCRM_NATIVE = 3,  // ... becomes the system's line end, LF
  eCRM_LF = 4,      // ... becomes LF
  eCRM_CR = 5,      // ... becomes CR
};

// The text with every line end (CR LF, CR or LF) written as mode says; eCRM_NONE (or any other
// value) leaves the text as it is.
VString ConvertCarriageReturns(const VString& text, ECarriageReturnMode mode);

class VScrap {
 public:
  VScrap() = default;
  VScrap(const VScrap&) = delete;
  VScrap& operator=(const VScrap&) = delete;

  // The public clipboard, shared by every task of the process.
  static VScrap* GetPublicScrap();

  // Empties the clipboard of every kind of data.
  void ClearAllData();

  // Replaces the text (the picture stays).
  void PutText(const VString& text, ECarriageReturnMode mode = eCRM_NATIVE);
  // The text; false, out emptied, when the clipboard holds none.
  bool GetText(VString& out) const;
  bool HasText() const;

  // Replaces the picture with a copy of picture (the text stays).
  void PutPicture(const VPicture& picture);
  // A copy of the picture; false, out unchanged, when the clipboard holds none.
  bool GetPicture(VPicture& out) const;
  bool HasPicture() const;

  // Data by kind. The kind "TEXT" is the text (as UTF-8) and "4PCT" the picture's bytes; any other
  // kind is kept as given, next to the kinds already there (replacing its own earlier data).
  void PutData(const VString& kind, std::string_view bytes);
  // The data of the kind; false, out emptied, when there is none.
  bool GetData(const VString& kind, std::string& out) const;
  bool HasData(const VString& kind) const;

  // The list of file paths (full POSIX paths), in the order added.
  void AddFile(const VString& path);
  std::vector<VString> GetFiles() const;
  bool HasFiles() const;

  // What the clipboard holds, one entry a kind in three parallel lists: the kind as PutData names
  // it, the platform's (MIME) type, and a description.
  void GetAvailableKinds(std::vector<VString>& outKinds, std::vector<VString>& outPlatformTypes,
                         std::vector<VString>& outDescriptions) const;

 private:
  mutable std::mutex fMutex;           // guards the fields below
  std::optional<VString> fText;        // the text, when one was put
  std::unique_ptr<VPicture> fPicture;  // the picture, when one was put
  std::vector<std::pair<VString, std::string>> fData;  // other kinds, in the order put
  std::vector<VString> fFiles;                         // file paths, in the order added
};

}  // namespace kelp
