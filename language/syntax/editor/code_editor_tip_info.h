// VCodeEditorTipInfo: one entry of the code editor's suggestion lists: the text shown, the text
// inserted, the token class that decides how the entry is drawn (read from the document's class
// styles), and an optional macro.
#pragma once

#include <cstdint>

#include "language/syntax/parser/tip_info.h"
#include "platform/basalt/vobject.h"

class ICodeEditorDocument;

class VCodeEditorTipInfo : public kelp::VObject, public ITipInfo {
 public:
  // Display and content text = text, not a macro. doc is not owned (may be null: plain black).
  VCodeEditorTipInfo(ICodeEditorDocument* doc, const BGString& text, int16_t styleClass);
  VCodeEditorTipInfo(ICodeEditorDocument* doc, const BGString& display, const BGString& content, int16_t styleClass,
                     int32_t macro = -1);

  ITipInfo* Clone() const override;
  void GetStyle(bool& bold, bool& italic, bool& underline, uint16_t& red, uint16_t& green,
                uint16_t& blue) const override;
  const BGString& GetDisplayText() const override { return fDisplayText; }
  const BGString& GetContentText() const override { return fContentText; }
  void SetContentText(const BGString& text) override { fContentText = text; }
  void SetDisplayText(const BGString& text) override { fDisplayText = text; }
  // A display text beginning with "-".
  bool IsSeparator() const override;
  bool IsMacro() const override { return fMacroID >= 0; }
  int32_t MacroID() const override { return fMacroID; }
  int16_t StyleID() const override { return fClass; }
  void SelfDelete() override { Release(); }
  void SetUIView(kelp::VObject* view) override { fView = view; }
  kelp::VObject* GetUIView() const override { return fView; }

 protected:
  ~VCodeEditorTipInfo() override = default;

 private:
  BGString fDisplayText;                // shown in the list
  BGString fContentText;                // inserted when chosen
  int16_t fClass;                       // token class
  int32_t fMacroID;                     // -1: not a macro
  ICodeEditorDocument* fDoc;            // not owned: the document the style is read from
  kelp::VObject* fView = nullptr;       // not owned
};
