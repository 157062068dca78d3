// The base of the monitored values: update rules, histories, variable names, brothers, the stream form
// and the factory by type.
#include "server/controllers/value_controller.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/basalt/vstream.h"
#include "server/controllers/monitor_stream.h"
#include "server/controllers/object_controller.h"
#include "server/monitor.h"

using kelp::VError;
using kelp::VStream;
using kelp::VString;

namespace {

constexpr uint32_t kMinimumHistoryDuration = 60000;
constexpr int32_t kLastValueControllerType = 97;

// The makers of the factory, by type; guarded by sFactoryMutex.
std::mutex sFactoryMutex;
std::array<VValueController::Creator, kLastValueControllerType + 1> sCreators;

// The automatic history steps: one sample a second over one minute widening to one a minute over
// four hours.
constexpr std::array<std::array<uint32_t, 3>, 7> kHistorySteps{{
    {1000, 0, 60000},
    {10000, 60000, 900000},
    {30000, 900000, 1800000},
    {60000, 1800000, 3600000},
    {60000, 3600000, 7200000},
    {60000, 7200000, 10800000},
    {60000, 10800000, 14400000},
}};

// The parsed form of a series: what _ReadHistoryFromStream applies once the whole series is read.
struct SeriesUpdate {
  int32_t fNew = 0;    // entries sent
  int32_t fTotal = 0;  // entries of the whole series
  std::vector<VHistoryEntry> fEntries;
};

VError ParseSeries(VStream* stream, SeriesUpdate& out) {
  // Our counts are 32-bit: a 16-bit count overflows past 32,767 entries.
  out.fNew = stream->GetLong();
  out.fTotal = stream->GetLong();
  if (VError err = stream->GetLastError()) return err;
  if (out.fNew < 1) return kelp::VE_OK;
  if (out.fTotal < out.fNew || out.fTotal > kMaxHistoryEntries) return stream->SetError(kelp::VE_STREAM_BAD_DATA);
  uint32_t base = uint32_t(stream->GetLong());
  bool compact = stream->GetByte() == 1;
  // Entries are added as they are read, so a forged count in a short stream allocates little.
  for (int32_t i = 0; i < out.fNew && stream->GetLastError() == kelp::VE_OK; ++i) {
    uint32_t time = compact ? base + uint16_t(stream->GetWord()) : uint32_t(stream->GetLong());
    float value = GetMonitorFloat(stream);
    out.fEntries.push_back({time, value});
  }
  return stream->GetLastError();
}

// Keeps the last (total - n) entries of series, sizes it to total and puts the n entries read last.
void ApplySeries(const SeriesUpdate& update, VHistorySeries& series) {
  if (update.fNew < 1) return;
  size_t keep = size_t(update.fTotal - update.fNew);
  while (series.size() > keep) series.pop_front();
  series.resize(size_t(update.fTotal), VHistoryEntry{0, 0.0f});
  std::copy(update.fEntries.begin(), update.fEntries.end(), series.end() - update.fNew);
}

}  // namespace

// ======== construction

VValueController::VValueController() : fMonitor(VQ7Monitor::Get()), fID(VQ7Monitor::GetNewID()) {}

VValueController::VValueController(const VString& name) : VValueController() { _SetName(name); }

VValueController::~VValueController() {
  kelp::ReleaseRefCountable(fAssociated);
  if (fMainBrother != this) kelp::ReleaseRefCountable(fMainBrother);
}

void VValueController::_SetName(const VString& name) {
  if (name.IsEmpty()) return;
  fName = name;
  if (fNeedsDirtyVariable) _DefineDirtyVariableName();
}

void VValueController::SetAssociatedDirtyDialQ7VarController(VValueController* controller) {
  if (controller == fAssociated) return;
  kelp::RetainRefCountable(controller);
  kelp::ReleaseRefCountable(fAssociated);
  fAssociated = controller;
}

// ======== factory

VValueController* VValueController::Factory(int32_t type) {
  if (type < 0 || type > kLastValueControllerType) return nullptr;
  Creator creator;
  {
    std::lock_guard<std::mutex> lock(sFactoryMutex);
    creator = sCreators[size_t(type)];
  }
  return creator ? creator(type) : nullptr;
}

VValueController::Creator VValueController::SetFactoryCreator(int32_t first, int32_t last, Creator creator) {
  first = std::max(first, 0);
  last = std::min(last, kLastValueControllerType);
  if (first > last) return nullptr;
  std::lock_guard<std::mutex> lock(sFactoryMutex);
  Creator previous = sCreators[size_t(first)];
  for (int32_t type = first; type <= last; ++type) sCreators[size_t(type)] = creator;
  return previous;
}

// ======== update rules

// A value is read when its interval has passed (strictly) or when it is not up to date; a read of a
// value that was not up to date counts as a change whatever the subclass says. A change, or a change
// pending from outside _UpdateValue, stamps the controller with version.
bool VValueController::UpdateIfNeeded(uint32_t now, int64_t version) {
  bool changed = false;
  if ((fMinimumIntervalUpdate > 0 && fNextUpdateTime < now) || !fUpToDate) {
    changed = _UpdateValue(now) || !fUpToDate;
    if (fMinimumIntervalUpdate > 0) fNextUpdateTime = now + uint32_t(fMinimumIntervalUpdate);
  }
  if (!changed && !fPendingChange) return false;
  fVersion = version;
  fUpToDate = true;
  fPendingChange = false;
  return true;
}

void VValueController::ForceNextUpdate(bool forced) {
  fUpToDate = false;
  if (forced) fForced = true;
}

void VValueController::CancelForceNextUpdate() {
  fUpToDate = false;
  fForced = false;
}

// ======== history

void VValueController::ActivateValuesHistory(uint32_t duration) {
  fHistoryActive = true;
  fHistoryDuration = std::max(duration, kMinimumHistoryDuration);
  fHistoryStartTime = 0;
}

void VValueController::SetHistoryDuration(uint32_t duration) {
  fHistoryDuration = std::max(duration, kMinimumHistoryDuration);
}

void VValueController::InsertNewValueInHistoryNow(uint32_t now, double value, bool merged, bool autoUpdate) {
  _InsertNewValueInHistoryNow(now, value, merged ? fMergedSeries : fMainSeries, autoUpdate);
}

void VValueController::_InsertNewValueInHistoryNow(uint32_t now, double value, VHistorySeries& series,
                                                   bool autoUpdate) {
  // The window's arithmetic is 32-bit unsigned, like the clock it is measured on.
  while (!series.empty() && uint32_t(series.front().fTime + fHistoryDuration) < now) series.pop_front();
  // A long manual duration with a short interval must not grow the series without bound.
  while (series.size() >= size_t(kMaxHistoryEntries)) series.pop_front();
  series.push_back({now, float(value)});
  if (fHistoryStartTime == 0) fHistoryStartTime = series.front().fTime;
  if (autoUpdate) _DoAutoUpdateHistoryFrequency();
}

void VValueController::_ApplyHistoryStep(int32_t step) {
  fCurrentStep = step;
  const VHistoryUpdateInfos& infos = fHistorySteps[size_t(step)];
  fMinimumIntervalUpdate = int32_t(infos.fUpdateInterval);
  fHistoryDuration = std::max(infos.fUpperBound, kMinimumHistoryDuration);
}

void VValueController::SetHistoryAutoUpdateInfos(bool on) {
  fHistorySteps.clear();
  fStepCount = 0;
  if (!on) return;
  for (const auto& step : kHistorySteps) fHistorySteps.emplace_back(step[0], step[1], step[2]);
  fStepCount = int32_t(fHistorySteps.size());
  if (fHistoryActive) {
    int32_t chosen = 0;
    if (fMainSeries.size() >= 2) {
      uint32_t span = fMainSeries.back().fTime - fMainSeries.front().fTime;
      int32_t found = -1;
      for (int32_t i = 0; i < fStepCount && found < 0; ++i) {
        const VHistoryUpdateInfos& s = fHistorySteps[size_t(i)];
        if (s.fLowerBound <= span && s.fUpperBound >= span) found = i;
      }
      if (found >= 0) chosen = found;
      else if (span > fHistorySteps.back().fUpperBound) chosen = fStepCount - 1;
    }
    fCurrentStep = chosen;
  }
  // A current step left from before that lies beyond the table falls back to the first.
  if (fCurrentStep < 0 || fCurrentStep >= fStepCount) fCurrentStep = 0;
  _ApplyHistoryStep(fCurrentStep);
}

// Widens the window once the history has lasted longer than the current step covers. The span runs
// from the start of the history, not from the oldest entry still kept.
void VValueController::_DoAutoUpdateHistoryFrequency() {
  if (fStepCount == 0 || fCurrentStep >= fStepCount - 1 || fMainSeries.empty()) return;
  uint32_t span = fMainSeries.back().fTime - fHistoryStartTime;
  if (span <= fHistorySteps[size_t(fCurrentStep)].fUpperBound) return;
  for (int32_t i = fCurrentStep + 1; i < fStepCount; ++i) {
    if (fHistorySteps[size_t(i)].fUpperBound >= span) {
      _ApplyHistoryStep(i);
      return;
    }
  }
}

void VValueController::CopyValuesHistory(VHistorySeries& out) const {
  out = MustReturnMergedValues() ? fMergedSeries : fMainSeries;
}

void VValueController::ClearHistory() {
  fMainSeries.clear();
  fMergedSeries.clear();
}

// ======== streams

VError VValueController::WriteToStream(VStream* stream, int32_t /*param*/) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  stream->PutString(fName);
  stream->PutLong(fID);
  stream->PutLong(fMainBrotherID);
  stream->PutLong(fMinimumIntervalUpdate);
  stream->PutByte(fNeedsDirtyVariable ? 1 : 0);
  WriteHistoryToStream(stream, 0);
  return stream->GetLastError();
}

// The fields are applied only once the base form and the history were read whole, so a malformed
// stream leaves the controller as it was.
VError VValueController::ReadFromStream(VStream* stream, int32_t /*param*/) {
  if (!stream) return kVE_MonitorNullStreamRead;
  VString name;
  stream->GetString(name);
  int32_t id = stream->GetLong();
  int32_t brotherID = stream->GetLong();
  int32_t interval = stream->GetLong();
  bool needsDirty = stream->GetByte() > 0;
  if (VError err = stream->GetLastError()) return err;

  bool active = stream->GetByte() == 1;
  uint32_t duration = fHistoryDuration;
  SeriesUpdate main, merged;
  if (active) {
    duration = std::max(uint32_t(stream->GetLong()), kMinimumHistoryDuration);
    ParseSeries(stream, main);
    if (stream->GetByte() == 1) ParseSeries(stream, merged);
  }
  if (VError err = stream->GetLastError()) return err;

  fID = id;
  // The ID of a brother means something only inside the object that holds both; a controller read on
  // its own gets it again with the value entries of later replies.
  if (fParentObject) SetMainBrotherForID(brotherID);
  fMinimumIntervalUpdate = interval;
  fNeedsDirtyVariable = needsDirty;
  _SetName(name);
  fHistoryActive = active;
  if (active) {
    fHistoryDuration = duration;
    ApplySeries(main, fMainSeries);
    ApplySeries(merged, fMergedSeries);
  }
  return kelp::VE_OK;
}

VError VValueController::WriteHistoryToStream(VStream* stream, uint32_t since) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  stream->PutByte(fHistoryActive ? 1 : 0);
  if (!fHistoryActive) return stream->GetLastError();
  stream->PutLong(int32_t(fHistoryDuration));
  _WriteHistoryToStream(stream, since, fMainSeries);
  stream->PutByte(fMergedSeries.empty() ? 0 : 1);
  if (!fMergedSeries.empty()) _WriteHistoryToStream(stream, since, fMergedSeries);
  return stream->GetLastError();
}

VError VValueController::ReadHistoryFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  bool active = stream->GetByte() == 1;
  if (VError err = stream->GetLastError()) return err;
  if (!active) {
    fHistoryActive = false;
    return kelp::VE_OK;
  }
  uint32_t duration = std::max(uint32_t(stream->GetLong()), kMinimumHistoryDuration);
  SeriesUpdate main, merged;
  ParseSeries(stream, main);
  if (stream->GetByte() == 1) ParseSeries(stream, merged);
  if (VError err = stream->GetLastError()) return err;
  fHistoryActive = true;
  fHistoryDuration = duration;
  ApplySeries(main, fMainSeries);
  ApplySeries(merged, fMergedSeries);
  return kelp::VE_OK;
}

// Sends the entries newer than since (all of them for since 0, an entry at time 0 included), counted
// back from the end, with the size of the whole series so that the reader keeps what it already has.
// Times are 16-bit offsets when the entries sent span less than 65536 ms.
VError VValueController::_WriteHistoryToStream(VStream* stream, uint32_t since, const VHistorySeries& series) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  size_t n = 0;
  for (auto it = series.rbegin(); it != series.rend() && (since == 0 || it->fTime > since); ++it) ++n;
  stream->PutLong(int32_t(n));
  stream->PutLong(int32_t(series.size()));
  if (n == 0) return stream->GetLastError();
  auto first = series.end() - ptrdiff_t(n);
  uint32_t base = first->fTime;
  bool compact = series.back().fTime - base < 0x10000;
  stream->PutLong(int32_t(base));
  stream->PutByte(compact ? 1 : 0);
  for (auto it = first; it != series.end(); ++it) {
    if (compact) stream->PutWord(int16_t(uint16_t(it->fTime - base)));
    else stream->PutLong(int32_t(it->fTime));
    PutMonitorFloat(stream, it->fValue);
  }
  return stream->GetLastError();
}

VError VValueController::_ReadHistoryFromStream(VStream* stream, VHistorySeries& series) {
  if (!stream) return kVE_MonitorNullStreamRead;
  SeriesUpdate update;
  if (VError err = ParseSeries(stream, update)) return err;
  ApplySeries(update, series);
  return kelp::VE_OK;
}

VError VValueController::WriteWithType(VStream* stream, const VValueController& controller) {
  if (!stream) return kVE_MonitorNullStreamWrite;
  return PutMonitorTypedItem(stream, controller.GetControllerType(),
                             [&controller](VStream* item) { return controller.WriteToStream(item, 0); });
}

VError VValueController::ReadWithType(VStream* stream, VValueController*& out) {
  out = nullptr;
  if (!stream) return kVE_MonitorNullStreamRead;
  return GetMonitorTypedItem(stream, [&out](int32_t type, VStream* item) {
    kelp::VRefPtr<VValueController> made = kelp::VRefPtr<VValueController>::Adopt(Factory(type));
    if (!made) return kelp::VE_OK;  // a type without class here: skipped
    if (VError err = made->ReadFromStream(item, 0)) return err;
    out = made.Forget();
    return kelp::VE_OK;
  });
}

// ======== family

void VValueController::SetMainBrother(VValueController* brother) {
  if (brother == fMainBrother) return;
  if (fMainBrother != this) kelp::ReleaseRefCountable(fMainBrother);
  fMainBrother = brother;
  if (brother && brother != this) brother->Retain();
  fMainBrotherID = brother ? brother->GetID() : 0;
  fMainBrotherChanged = true;
}

void VValueController::SetMainBrotherForID(int32_t id) {
  if (id == fMainBrotherID) return;
  fMainBrotherID = id;
  fMainBrotherChanged = true;
  if (id == 0) {
    SetMainBrother(nullptr);
    return;
  }
  if (!fParentObject) return;
  kelp::VRefPtr<VValueController> found =
      kelp::VRefPtr<VValueController>::Adopt(fParentObject->RetainValueControllerWithID(id));
  if (found) {
    SetMainBrother(found.Get());
  } else if (fMainBrother) {
    SetMainBrother(nullptr);
  }
  // Otherwise the ID stays for CheckAndUpdateMainBrotherWithID, once the brother exists.
}

void VValueController::CheckAndUpdateMainBrotherWithID() {
  if (fMainBrotherID != 0) {
    if (!fMainBrother || fMainBrother->GetID() != fMainBrotherID) {
      int32_t id = fMainBrotherID;
      fMainBrotherID = 0;
      SetMainBrotherForID(id);
    }
  } else if (fMainBrother) {
    SetMainBrother(nullptr);
  }
}

void VValueController::ReleaseRefToMainBrother() {
  if (fMainBrother || fMainBrotherID != 0) fMainBrotherChanged = true;
  if (fMainBrother != this) kelp::ReleaseRefCountable(fMainBrother);
  fMainBrother = nullptr;
  fMainBrotherID = 0;
}

bool VValueController::MustReturnMergedValues() const {
  if (!fParentObject || fParentObject->GetMainBrother() != fParentObject) return false;
  VObjectsArrayController* array = fParentObject->GetParentArrayController();
  return array && array->GetMergeSiblings();
}

// ======== variable names

VString VValueController::GetVariableName() const {
  if (fVariableName.IsEmpty()) {
    VString name;
    if (fParentObject) name = fParentObject->GetVariableName() + VString("_");
    fVariableName = name + fName;
  }
  return fVariableName;
}

VString VValueController::GetTimeVariableName() const {
  if (fTimeVariableName.IsEmpty()) fTimeVariableName = GetVariableName() + VString("_H");
  return fTimeVariableName;
}

VString VValueController::GetDateVariableName() const {
  if (fDateVariableName.IsEmpty()) fDateVariableName = GetVariableName() + VString("_D");
  return fDateVariableName;
}

void VValueController::SetNeedsIsDirtyQ7Variable(bool needs) {
  fNeedsDirtyVariable = needs;
  if (needs) _DefineDirtyVariableName();
}

// The dirty variable of "Moni_W_SOAPInfo_State" is "Moni_X_SOAPInfo_State_U": the marker of the
// name's kind (_C_, _W_ or _R_) becomes _X_, or one is inserted at the first "_".
void VValueController::_DefineDirtyVariableName() {
  VString name = fName;
  if (name.BeginsWith(VString("_"))) name.Remove(0, 1);
  const VString marker("_X_");
  bool replaced = false;
  for (const char* kind : {"_C_", "_W_", "_R_"}) {
    kelp::VIndex pos = name.Find(VString(kind));
    if (pos >= 0) {
      name.Replace(marker, pos, 3);
      replaced = true;
      break;
    }
  }
  if (!replaced && name.Find(marker) < 0) {
    kelp::VIndex pos = name.FindUniChar(u'_');
    if (pos >= 0) name.Replace(marker, pos, 1);
  }
  fDirtyVariableName = name + VString("_U");
}

VError VStreamedValueController::ReadFromStream(VStream* stream, int32_t param) {
  if (VError err = VValueController::ReadFromStream(stream, param)) return err;
  return ReadValueFromStream(stream);
}

VError VStreamedValueController::WriteToStream(VStream* stream, int32_t param) const {
  if (VError err = VValueController::WriteToStream(stream, param)) return err;
  return WriteValueToStream(stream);
}

void FunctorForVVC::operator()(VValueController*& controller) const {
  if (!controller) return;
  if (fMode == 0) {
    controller->ClearHistory();
  } else if (fMode == 1) {
    controller->Release();
    controller = nullptr;
  }
}
