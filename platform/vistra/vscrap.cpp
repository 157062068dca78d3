// The in-process clipboard.
#include "platform/vistra/vscrap.h"

namespace kelp {

namespace {

// The text with every line end (CR LF, CR or LF) replaced by lineEnd.
VString WithLineEnds(const VString& text, std::u16string_view lineEnd) {
  VString out;
  std::u16string_view in = text.View();
  for (size_t k = 0; k < in.size(); ++k) {
    UniChar c = in[k];
    if (c == u'\r' || c == u'\n') {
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
    case eCRM_NATIVE:
    case eCRM_LF: return WithLineEnds(text, u"\n");
    default: return text;
  }
}

VScrap* VScrap::GetPublicScrap() {
  static VScrap scrap;
  return &scrap;
}

void VScrap::ClearAllData() {
  std::lock_guard lock(fMutex);
  fText.reset();
  fPicture.reset();
}

void VScrap::PutText(const VString& text, ECarriageReturnMode mode) {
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

}  // namespace kelp
