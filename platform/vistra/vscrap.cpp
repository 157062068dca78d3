// The in-process clipboard.
#include "platform/vistra/vscrap.h"

namespace kelp {

namespace {

// The text with every line end (CR LF, CR or LF) replaced by lineEnd.
VString WithLineEnds(const VString& text, std::u16string_view lineEnd) {
  VString out;
  std::u16string_view in = text.View();
  // Each CR, LF or CR LF becomes one lineEnd: "a\rb\nc\r\nd" with CR LF gives "a\r\nb\r\nc\r\nd",
  // three line ends, not four.
  for (size_t k = 0; k < in.size(); ++k) {
    UniChar c = in[k];
    if (c == u'\r' || c == u'\n') {
      // The pair CR LF is consumed as one end; the bounds check keeps a final CR from reading past
      // the text.
      if (c == u'\r' && k + 1 < in.size() && in[k + 1] == u'\n') ++k;
      out.AppendUniChars(lineEnd.data(), VIndex(lineEnd.size()));
    } else {
      out.AppendUniChar(c);
    }
  }
  return out;
}

}  // namespace

VString ConvertCarriageReturns(const VString& text, ECarriageReturnMode mode) {
  switch (mode) {
    case eCRM_CR: return WithLineEnds(text, u"\r");
    case eCRM_CRLF: return WithLineEnds(text, u"\r\n");
    // The system's line end is LF, so the native and LF modes write the same text.
    case eCRM_NATIVE:
    case eCRM_LF: return WithLineEnds(text, u"\n");
    default: return text;
  }
}

// One instance, built on first use and shared by every caller for the life of the process.
VScrap* VScrap::GetPublicScrap() {
  static VScrap scrap;
  return &scrap;
}

void VScrap::ClearAllData() {
  std::lock_guard lock(fMutex);
  fText.reset();
  fPicture.reset();
  fData.clear();
  fFiles.clear();
}

void VScrap::PutText(const VString& text, ECarriageReturnMode mode) {
  // The conversion runs before the lock, so the lock covers only the assignment.
  VString stored = ConvertCarriageReturns(text, mode);
  std::lock_guard lock(fMutex);
  fText = std::move(stored);
}

bool VScrap::GetText(VString& out) const {
  std::lock_guard lock(fMutex);
  if (!fText) {
    out.Clear();
    return false;
  }
  out = *fText;
  return true;
}

bool VScrap::HasText() const {
  std::lock_guard lock(fMutex);
  return fText.has_value();
}

void VScrap::PutPicture(const VPicture& picture) {
  // The copy is made outside the lock, as the text conversion is in PutText.
  auto copy = std::make_unique<VPicture>(picture);
  std::lock_guard lock(fMutex);
  fPicture = std::move(copy);
}

bool VScrap::GetPicture(VPicture& out) const {
  std::lock_guard lock(fMutex);
  if (!fPicture) return false;
  out = *fPicture;
  return true;
}

bool VScrap::HasPicture() const {
  std::lock_guard lock(fMutex);
  return fPicture != nullptr;
}

namespace {

const VString kTextKind("TEXT");
const VString kPictureKind("4PCT");

}  // namespace

void VScrap::PutData(const VString& kind, std::string_view bytes) {
  // TEXT and 4PCT do not go into the list of other kinds: they replace the text and the picture,
  // so GetText and GetPicture see data put this way.
  if (kind == kTextKind) {
    VString text;
    text.FromUTF8(bytes);
    std::lock_guard lock(fMutex);
    fText = std::move(text);
    return;
  }
  if (kind == kPictureKind) {
    auto picture = std::make_unique<VPicture>(bytes);
    std::lock_guard lock(fMutex);
    fPicture = std::move(picture);
    return;
  }
  std::lock_guard lock(fMutex);
  // A kind put again keeps its place and takes the new bytes: putting A, B, then A again leaves A
  // before B, with A's latest data.
  for (auto& [known, data] : fData) {
    if (known == kind) {
      data.assign(bytes);
      return;
    }
  }
  fData.emplace_back(kind, std::string(bytes));
}

bool VScrap::GetData(const VString& kind, std::string& out) const {
  // Emptied before anything else, so every false return leaves out empty.
  out.clear();
  std::lock_guard lock(fMutex);
  if (kind == kTextKind) {
    if (!fText) return false;
    // The text is given back as UTF-8, the same form PutData takes for TEXT.
    out = fText->ToUTF8();
    return true;
  }
  if (kind == kPictureKind) {
    if (!fPicture) return false;
    out = fPicture->GetBytes();
    return true;
  }
  for (const auto& [known, data] : fData) {
    if (known == kind) {
      out = data;
      return true;
    }
  }
  return false;
}

bool VScrap::HasData(const VString& kind) const {
  std::lock_guard lock(fMutex);
  if (kind == kTextKind) return fText.has_value();
  if (kind == kPictureKind) return fPicture != nullptr;
  for (const auto& entry : fData)
    if (entry.first == kind) return true;
  return false;
}

void VScrap::AddFile(const VString& path) {
  std::lock_guard lock(fMutex);
  fFiles.push_back(path);
}

std::vector<VString> VScrap::GetFiles() const {
  std::lock_guard lock(fMutex);
  return fFiles;
}

bool VScrap::HasFiles() const {
  std::lock_guard lock(fMutex);
  return !fFiles.empty();
}

void VScrap::GetAvailableKinds(std::vector<VString>& outKinds, std::vector<VString>& outPlatformTypes,
                               std::vector<VString>& outDescriptions) const {
  // The three lists are emptied together and grown by the same lambda, so index i names one kind
  // in all of them.
  outKinds.clear();
  outPlatformTypes.clear();
  outDescriptions.clear();
  auto add = [&](const VString& kind, const char* platformType, const char* description) {
    outKinds.push_back(kind);
    outPlatformTypes.push_back(VString(platformType));
    outDescriptions.push_back(VString(description));
  };
  std::lock_guard lock(fMutex);
  // Entries come in a fixed order: text, picture, files, then the other kinds in the order they
  // were first put.
  if (fText) add(kTextKind, "text/plain;charset=utf-8", "Text");
  if (fPicture) add(kPictureKind, "image/*", "Picture");
  if (!fFiles.empty()) add(VString("FILE"), "text/uri-list", "Files");
  for (const auto& entry : fData) add(entry.first, "application/octet-stream", "");
}

}  // namespace kelp
