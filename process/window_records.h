// The records the processes hold of the window layer: a window is a record of what was asked of it
// (frame, title, kind, level, options, visibility, proxy icon) with no view, and the state the window
// manager keeps of it; the menu bar controller of a process is a record of its process, and the drag
// context what a drag over a process's forms carries. They need nothing of the window layer, which
// makes, manages and draws them (ui/window_record.h, ui/window_manager.h).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VScrap;
}
class VQ7Task;
class VQ7WindowManager;
struct saisierec;

// A rectangle in global coordinates, top-left inclusive, bottom-right exclusive.
struct VWindowRect {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
  int32_t GetWidth() const { return right - left; }
  int32_t GetHeight() const { return bottom - top; }
  bool operator==(const VWindowRect&) const = default;
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(int32_t v, int32_t h) const { return v >= top && v < bottom && h >= left && h < right; }
  // The smallest rectangle holding both (an empty one adds nothing).
  VWindowRect Union(const VWindowRect& other) const;
};

// What the program keeps of one window it manages: the process that owns it, the form that runs in
// it, its update suspension and drawing counts, and the part of it that needs drawing.
class VQ7WindowState {
 public:
  int32_t fOwner = -1;              // the owning process's number; -1: none
  saisierec* fForm = nullptr;       // the form execution record shown in it; null: none
  int32_t fUpdateEventsDisabled = 0;  // while above 0 the window is not drawn
  int16_t fDrawingCount = 0;        // raised while a form draws in the window
  int16_t fKind = 0;                // the window kind stored by SetQ7WindowKind
  VWindowRect fUpdateRegion;        // what needs drawing; empty: the window is clean
  bool fHiddenWithProcess = false;  // hidden by hiding its process: showing the process shows it
  bool IsDirty() const { return !fUpdateRegion.IsEmpty(); }
};

class VWindowRecord : public kelp::IRefCountable {
 public:
  VWindowRecord(const VWindowRect& frame, const kelp::VString& title, int16_t type, int32_t level,
                VWindowRecord* parent, uint32_t options, int32_t options2);

  const VWindowRect& GetFrame() const { return fFrame; }
  const kelp::VString& GetTitle() const { return fTitle; }
  void SetTitle(const kelp::VString& title) { fTitle = title; }
  int16_t GetType() const { return fType; }
  int32_t GetLevel() const { return fLevel; }
  VWindowRecord* GetParent() const { return fParent; }
  uint32_t GetOptions() const { return fOptions; }
  int32_t GetOptions2() const { return fOptions2; }
  bool IsVisible() const { return fVisible; }
  void Show() { fVisible = true; }
  void Hide() { fVisible = false; }
  int16_t GetProxyIcon() const { return fProxyIcon; }
  void SetProxyIcon(int16_t icon) { fProxyIcon = icon; }
  void SetFrame(const VWindowRect& frame) { fFrame = frame; }
  // The reference number the window manager gave the window; 0 while it manages it not.
  int32_t GetID() const { return fID; }
  // The window's state; only meaningful while the window manager manages the window.
  VQ7WindowState& GetState() { return fState; }
  const VQ7WindowState& GetState() const { return fState; }

 protected:
  ~VWindowRecord() override;

 private:
  VWindowRect fFrame;
  kelp::VString fTitle;
  int16_t fType;
  int32_t fLevel;
  VWindowRecord* fParent;  // retained; may be null
  uint32_t fOptions;
  int32_t fOptions2;
  bool fVisible = true;
  int16_t fProxyIcon = 0;
  int32_t fID = 0;
  VQ7WindowState fState;
  friend class VQ7WindowManager;
};

// The menu bar of one process.
class VTaskMenuBarController {
 public:
  explicit VTaskMenuBarController(VQ7Task* process) : fProcess(process) {}
  VQ7Task* GetProcess() const { return fProcess; }

 private:
  VQ7Task* fProcess;  // borrowed: the process owns its controller
};

// The drag in progress over a process's forms (its behaviour comes with drag and drop): the
// pasteboard of what is dragged.
class VDragContext : public kelp::IRefCountable {
 public:
  VDragContext();
  kelp::VScrap* GetScrap() { return fScrap.get(); }

 protected:
  ~VDragContext() override;

 private:
  std::unique_ptr<kelp::VScrap> fScrap;  // what the drag carries; never null
};
