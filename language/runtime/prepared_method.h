// VPreparedMethod: what the interpreter derives from a method's lines once and keeps with the shared
// lines (VQ7Tokens::KeepPrepared), so that every call of every process reads it instead of decoding
// the lines again: the kind of each line's first token, where the forward scan of each control line
// lands (the line that ends or continues its structure), whether a statement line is an object path,
// the slot of each variable token (one per scope and name as written: a call keeps the variable found
// for a slot, cctLink) and the method each call site names.
//
// The lines of a shared token object never change, so neither does what is derived from them. A scan
// result is found by the first call that needs it and kept; two processes finding it at once find the
// same line, so its slot needs no lock. A call site's method holds while the method list it was found
// in has not changed (its change stamp); calls read the sites without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <mutex>

#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vobject.h"
#include "structure/method_list.h"

class VFastLine;
class VQ7Tokens;

class VPreparedMethod : public kelp::IRefCountable {
 public:
  // The prepared form kept with tokens, made and kept at the first call; null for null tokens or when
  // memory runs out (the caller reads the lines as they are). Borrowed: it lives as long as tokens.
  static VPreparedMethod* Get(const VQ7Tokens* tokens);

  int32_t GetLineCount() const { return int32_t(fFirstKinds.size()); }
  // The kind of the first token of line (from 1); the end token's kind outside the method.
  uint8_t FirstKind(int32_t line) const {
    return line >= 1 && line <= GetLineCount() ? fFirstKinds[size_t(line - 1)] : kEndKind;
  }
  // The scan result kept for line (from 1), or kUnknown when no call has made it yet.
  static constexpr int32_t kUnknown = -1;
  int32_t GetScan(int32_t line) const {
    return line >= 1 && line <= GetLineCount() ? fScans[size_t(line - 1)].load(std::memory_order_relaxed)
                                               : kUnknown;
  }
  void SetScan(int32_t line, int32_t result) const {
    if (line >= 1 && line <= GetLineCount()) fScans[size_t(line - 1)].store(result, std::memory_order_relaxed);
  }

  // Whether the statement of line is an object path (kShapeObjectPath) or not (kShapePlain), once a
  // call has found out; kUnknown before.
  static constexpr int8_t kShapePlain = 0;
  static constexpr int8_t kShapeObjectPath = 1;
  int8_t GetShape(int32_t line) const {
    return line >= 1 && line <= GetLineCount() ? fShapes[size_t(line - 1)].load(std::memory_order_relaxed)
                                               : int8_t(kUnknown);
  }
  void SetShape(int32_t line, int8_t shape) const {
    if (line >= 1 && line <= GetLineCount()) fShapes[size_t(line - 1)].store(shape, std::memory_order_relaxed);
  }

  // The number of variable slots (locals, process and interprocess variables), the slot of the
  // variable token at position of line (-1 when there is none there) and the scope of a slot's
  // variable (0 local, 1 process, 2 interprocess).
  int32_t GetSlotCount() const { return fSlotCount; }
  uint8_t SlotScope(int32_t slot) const { return fSlotScopes[size_t(slot)]; }
  int32_t SlotAt(int32_t line, int32_t position) const {
    if (line < 1 || line > GetLineCount()) return -1;
    for (int32_t i = fSlotBegin[size_t(line - 1)], end = fSlotBegin[size_t(line)]; i < end; ++i)
      if (fSlotTokens[size_t(i)].position == position) return fSlotTokens[size_t(i)].slot;
    return -1;
  }

  // The fast form of line (VFastLine, fast_lines.h) as a statement, or as the condition of a control
  // line, prepared by the first call that asks (from the line it runs, one of these shared lines);
  // null when the line runs the general way only.
  const VFastLine* GetFastLine(int32_t line, calcrec** tokens, bool condition) const;

  // The fast form of the arguments of the call site at position of line (VFastLine::PrepareArguments),
  // prepared by the first call that asks; null when its arguments are read the general way.
  const VFastLine* GetFastArguments(int32_t line, int32_t position, calcrec** tokens) const;

  // GetFastArguments and RetainCallee in one look-up: the fast arguments, and in *callee the method
  // kept for list at listStamp (null when none), borrowed: what a site kept stays as long as this.
  const VFastLine* LookUpCallSite(int32_t line, int32_t position, calcrec** tokens, const VMethodList_resource* list,
                                  uint64_t listStamp, VMethodInfo_resource** callee) const;

  // The method the call site at position of line named, retained for the caller, when it was found
  // in list at listStamp; else null.
  VMethodInfo_resource* RetainCallee(int32_t line, int32_t position, const VMethodList_resource* list,
                                     uint64_t listStamp) const;
  // Keeps method (retained) as what the call site names in list at listStamp.
  void KeepCallee(int32_t line, int32_t position, VMethodInfo_resource* method, const VMethodList_resource* list,
                  uint64_t listStamp) const;

 protected:
  ~VPreparedMethod() override;

 private:
  static constexpr uint8_t kEndKind = 8;
  explicit VPreparedMethod(const VQ7Tokens& tokens);

  std::vector<uint8_t> fFirstKinds;                // line i + 1's first token kind
  std::unique_ptr<std::atomic<int32_t>[]> fScans;  // line i + 1's scan result, or kUnknown
  std::unique_ptr<std::atomic<int8_t>[]> fShapes;  // line i + 1's statement shape, or kUnknown
  struct SlotToken {
    int32_t position;  // of a local variable token in its line
    int32_t slot;
  };
  // Line i + 1's fast form: null before a call asked, NoFastLine() when it has none. Two processes
  // preparing one line at once keep the first one published.
  mutable std::unique_ptr<std::atomic<const VFastLine*>[]> fFastLines;
  static const VFastLine* NoFastLine();
  std::vector<SlotToken> fSlotTokens;  // line by line, in the order of the tokens
  std::vector<int32_t> fSlotBegin;     // line i + 1's tokens are fSlotTokens[fSlotBegin[i], fSlotBegin[i + 1])
  std::vector<uint8_t> fSlotScopes;    // slot i's scope
  int32_t fSlotCount = 0;

  // A call site's method as found in one method list at one change stamp. Never changed once
  // published; a record replaced by a newer one is kept until the end (a call may have just read it),
  // so a reader needs no lock to retain its method.
  struct Callee {
    kelp::VRefPtr<VMethodInfo_resource> method;
    kelp::VRefPtr<const VMethodList_resource> list;  // retained, so that no other list takes its address
    uint64_t listStamp = 0;
  };
  // One call site: found by its line and position, its fast arguments (null before a call prepared
  // them, NoFastLine() when it has none) and the callee record kept last (null before any).
  struct CallSite {
    int32_t position = 0;
    std::atomic<const VFastLine*> fast{nullptr};
    std::atomic<const Callee*> callee{nullptr};
    int32_t replaced = 0;  // records this site published; under fCallLock
    CallSite* next = nullptr;  // the line's next site; set before the site is published
  };
  // The site at position of line; null when no call made it yet. Lock-free.
  CallSite* FindSite(int32_t line, int32_t position) const;
  // The site at position of line, made and published when missing; null when memory runs out.
  CallSite* MakeSite(int32_t line, int32_t position) const;
  // The site's fast arguments, prepared by the first call that asks.
  const VFastLine* SiteFastArguments(CallSite& site, int32_t line, int32_t position, calcrec** tokens) const;
  // The method the site kept for list at listStamp, borrowed; null when none.
  static VMethodInfo_resource* SiteCallee(const CallSite& site, const VMethodList_resource* list,
                                          uint64_t listStamp);
  // A site whose method moved this often keeps no more: a program that changes the method list in
  // a loop would otherwise pile up kept records.
  static constexpr int32_t kMaxCalleeRecords = 64;
  // Line i + 1's call sites (a list, newest first): sites are added under fCallLock, read without it.
  mutable std::unique_ptr<std::atomic<CallSite*>[]> fSites;
  mutable std::mutex fCallLock;
  mutable std::vector<std::unique_ptr<const Callee>> fCallees;  // every record published; under fCallLock
};
