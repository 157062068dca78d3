// VCodeEditorTipInfo: one entry of the code editor's suggestion lists.
#include "language/syntax/editor/code_editor_tip_info.h"

#include "components/codeeditor/code_editor_interfaces.h"

// Display and content are the same text, and -1 means no macro.
VCodeEditorTipInfo::VCodeEditorTipInfo(ICodeEditorDocument* doc, const BGString& text, int16_t styleClass)
    : VCodeEditorTipInfo(doc, text, text, styleClass, -1) {}

VCodeEditorTipInfo::VCodeEditorTipInfo(ICodeEditorDocument* doc, const BGString& display, const BGString& content,
                                       int16_t styleClass, int32_t macro)
    : fDisplayText(display), fContentText(content), fClass(styleClass), fMacroID(macro), fDoc(doc) {}

// Makes a new heap object that also shares the view of this one.
ITipInfo* VCodeEditorTipInfo::Clone() const {
  auto* copy = new VCodeEditorTipInfo(fDoc, fDisplayText, fContentText, fClass, fMacroID);
  copy->fView = fView;
  return copy;
}

// The outputs start plain and black, which is what a tip without a document shows. The 8-bit
// channels are widened without scaling, so 255 stays 255.
void VCodeEditorTipInfo::GetStyle(bool& bold, bool& italic, bool& underline, uint16_t& red, uint16_t& green,
                                  uint16_t& blue) const {
  bold = italic = underline = false;
  red = green = blue = 0;
  if (!fDoc) return;
  uint8_t r = 0, g = 0, b = 0;
  fDoc->GetStyleColor(fClass, r, g, b);
  fDoc->GetStyleAttributes(fClass, bold, italic, underline);
  red = r;
  green = g;
  blue = b;
}

bool VCodeEditorTipInfo::IsSeparator() const {
  // The length check keeps an empty display text from being indexed.
  return fDisplayText.GetLength() > 0 && fDisplayText[0] == u'-';
}
