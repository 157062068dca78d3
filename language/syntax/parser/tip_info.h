// Completion tips: the names (or constant choices) the code editor may offer for the word being
// typed, each with the text to show, the text to insert and a colour class (the classes of the
// token colouring: 1 field, 2 table, 4 method, 5 command, 6 keyword, 7 plug-in command, 13 constant).
#pragma once

#include <cstdint>
#include <vector>

#include "language/syntax/parser/bg_string.h"
#include "platform/basalt/vobject.h"

// One tip, reference-counted.
class ITipInfo : public kelp::IRefCountable {
 public:
  // A new tip with the same texts, macro, class and separator mark (one reference for the caller).
  virtual ITipInfo* Clone() const = 0;
  // The style of the tip's colour class in the code editor.
  virtual void GetStyle(bool& bold, bool& italic, bool& underline, uint16_t& red, uint16_t& green,
                        uint16_t& blue) const = 0;
  virtual const BGString& GetDisplayText() const = 0;
  virtual const BGString& GetContentText() const = 0;
  virtual void SetContentText(const BGString& text) = 0;
  virtual void SetDisplayText(const BGString& text) = 0;
  virtual bool IsSeparator() const = 0;
  virtual bool IsMacro() const = 0;
  virtual int32_t MacroID() const = 0;
  virtual int16_t StyleID() const = 0;
  // Releases one reference.
  virtual void SelfDelete() = 0;
  // The view of the editor's tip list that shows the tip; not owned.
  virtual void SetUIView(kelp::VObject* view) = 0;
  virtual kelp::VObject* GetUIView() const = 0;
};

class CTipInfo : public kelp::VObject, public ITipInfo {
 public:
  // Content and display text = text, not a macro, no separator, no view.
  CTipInfo(int16_t colourClass, const BGString& text);

  ITipInfo* Clone() const override;
  // Stand-in until the editor's token styles exist: every class answers the plain style.
  void GetStyle(bool& bold, bool& italic, bool& underline, uint16_t& red, uint16_t& green,
                uint16_t& blue) const override;
  const BGString& GetDisplayText() const override { return fDisplayText; }
  const BGString& GetContentText() const override { return fContentText; }
  void SetContentText(const BGString& text) override { fContentText = text; }
  void SetDisplayText(const BGString& text) override { fDisplayText = text; }
  bool IsSeparator() const override { return fSeparator; }
  bool IsMacro() const override { return fMacroID >= 0; }
  int32_t MacroID() const override { return fMacroID; }
  int16_t StyleID() const override { return fColourClass; }
  void SelfDelete() override { Release(); }
  void SetUIView(kelp::VObject* view) override { fView = view; }
  kelp::VObject* GetUIView() const override { return fView; }

 protected:
  ~CTipInfo() override;

 private:
  BGString fContentText;          // inserted
  BGString fDisplayText;          // shown
  int32_t fMacroID = -1;          // -1: not a macro
  int16_t fColourClass;
  bool fSeparator = false;
  kelp::VObject* fView = nullptr;  // not owned
};

// A list of tips, each holding one reference.
class ITipInfoArray {
 public:
  virtual ~ITipInfoArray() = default;
  // A new array of clones (the caller owns it).
  virtual ITipInfoArray* Clone() const = 0;
  // Appends tip, taking over the caller's reference.
  virtual void AddTip(ITipInfo* tip) = 0;
  // Releases and removes tip i (nothing outside 0..count-1).
  virtual void RemoveTip(int32_t i) = 0;
  // Tip i; null outside 0..count-1.
  virtual ITipInfo* operator[](int32_t i) const = 0;
  // Releases every tip, last first.
  virtual void Clear() = 0;
  virtual int32_t GetCount() const = 0;
  // Whether a tip's display text equals text (accents significant with diacritical; case never).
  virtual bool Contains(const BGString& text, bool diacritical) const = 0;
  // Ascending by display text, case and accents ignored; tips that compare equal keep their order.
  virtual void Sort() = 0;
  // Drops every tip whose display text is the same as the previous one's.
  virtual void Unique() = 0;
};

class CTipInfoArray : public kelp::VObject, public ITipInfoArray {
 public:
  CTipInfoArray() = default;
  CTipInfoArray(const CTipInfoArray&) = delete;
  CTipInfoArray& operator=(const CTipInfoArray&) = delete;
  ~CTipInfoArray() override;

  ITipInfoArray* Clone() const override;
  void AddTip(ITipInfo* tip) override;
  void RemoveTip(int32_t i) override;
  ITipInfo* operator[](int32_t i) const override;
  void Clear() override;
  int32_t GetCount() const override { return int32_t(fTips.size()); }
  bool Contains(const BGString& text, bool diacritical) const override;
  void Sort() override;
  void Unique() override;

 private:
  std::vector<ITipInfo*> fTips;  // each holds one reference
};
