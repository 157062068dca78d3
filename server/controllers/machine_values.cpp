// The machine's values: local time, identity, disk, memory, processors and network.
#include "server/controllers/machine_values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vsystem.h"
#include "server/controllers/monitor_stream.h"
#include "server/controllers/server_data_controller.h"
#include "server/monitor.h"
#include "structure/q7_database.h"

using kelp::VError;
using kelp::VStream;
using kelp::VString;
using kelp::VSystem;

// =============================================================================================
// Local time

VValueController_LocalTime::VValueController_LocalTime() { _Init(); }

VValueController_LocalTime::VValueController_LocalTime(const VString& name) : VStreamedValueController(name) {
  _Init();
}

// Both constructors share this. The time starts at the current moment, so a formatted read before
// the first refresh already gives text. The 499 interval is the half-second rate the header names,
// and the other intervals in this file use the same scale.
void VValueController_LocalTime::_Init() {
  fTime = kelp::VTime::Now();
  SetMinimumIntervalUpdate(499);
}

// Answers true on every call, because each call stores a new moment; the value therefore counts as
// changed at every refresh it gets.
bool VValueController_LocalTime::_UpdateValue(uint32_t /*now*/) {
  fTime = kelp::VTime::Now();
  return true;
}

void VValueController_LocalTime::GetFormattedString(VString& out) const {
  out.Clear();
  // A null time gives empty text rather than formatting its fields.
  if (fTime.IsNull()) return;
  kelp::sLONG year, month, day, hour, minute, second, millisecond;
  fTime.GetLocalTime(year, month, day, hour, minute, second, millisecond);
  char text[64];
  // Each field is zero-padded, in year-month-day hour:minute:second order. The milliseconds read
  // above are dropped from the text.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", int(year), int(month), int(day), int(hour),
                int(minute), int(second));
  out = VString(text);
}

VError VValueController_LocalTime::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  return PutMonitorTime(stream, fTime);
}

VError VValueController_LocalTime::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  // The stored time is whatever GetMonitorTime reads, and its error is returned unchanged.
  return GetMonitorTime(stream, fTime);
}

// =============================================================================================
// Machine identity

VString GetIPAddressStringFromList(const std::vector<VString>& addresses) {
  // An empty list gives empty text, and a single address gives it with no separator. For example,
  // two addresses A and B give "A, B".
  VString text;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text += VString(", ");
    text += addresses[i];
  }
  return text;
}

VValueController_MachineInfoProxy::VValueController_MachineInfoProxy(int32_t type) : fType(type) { _Init(); }

VValueController_MachineInfoProxy::VValueController_MachineInfoProxy(const VString& name, int32_t type)
    : VStreamedValueController(name), fType(type) {
  _Init();
}

// Addresses refresh every 10000 and the shadow copy figure every 30000, on the same scale as the
// local time's 499. Every other type is read once.
void VValueController_MachineInfoProxy::_Init() {
  switch (fType) {
    case eVVC_IPAddresses: SetMinimumIntervalUpdate(10000); break;
    case eVVC_VolumeShadowCopy: SetMinimumIntervalUpdate(30000); break;
    default: SetMinimumIntervalUpdate(-1); break;  // read once
  }
}

// Types outside the six listed answer -1; the other switches in this class match that by doing
// nothing for them.
int32_t VValueController_MachineInfoProxy::GetValueType() const {
  switch (fType) {
    case eVVC_MachineName:
    case eVVC_SystemVersion:
    case eVVC_ProcessorType:
    case eVVC_IPAddresses: return eVVT_Text;
    case eVVC_AllowedToGetSystemInfo:
    case eVVC_VolumeShadowCopy: return eVVT_Long;
    default: return -1;
  }
}

// The identity types answer true after every read, even when the figure is unchanged. The shadow
// copy figure is set to 0 and answers false. Unknown types touch nothing.
bool VValueController_MachineInfoProxy::_UpdateValue(uint32_t /*now*/) {
  switch (fType) {
    case eVVC_MachineName: VSystem::GetHostName(fHostName); return true;
    case eVVC_SystemVersion: VSystem::GetOSVersionString(fSystemVersion); return true;
    case eVVC_ProcessorType: VSystem::GetProcessorTypeString(fProcessor, true); return true;
    case eVVC_IPAddresses: {
      // The list is rebuilt from scratch, so an address the machine no longer has is dropped. Each
      // std::string becomes a VString.
      fIPAddresses.clear();
      for (const std::string& address : VSystem::GetHostIPAddresses(false)) fIPAddresses.emplace_back(address);
      return true;
    }
    case eVVC_AllowedToGetSystemInfo: fAllowed = VSystem::AllowedToGetSystemInfo() ? 1 : 0; return true;
    case eVVC_VolumeShadowCopy: fShadowCopy = 0; return false;
    default: return false;
  }
}

void VValueController_MachineInfoProxy::GetFormattedString(VString& out) const {
  out.Clear();
  switch (fType) {
    case eVVC_MachineName: out = fHostName; break;
    case eVVC_SystemVersion: out = fSystemVersion; break;
    case eVVC_ProcessorType: out = fProcessor; break;
    // The addresses are joined at each call rather than kept as one text.
    case eVVC_IPAddresses: out = GetIPAddressStringFromList(fIPAddresses); break;
    default: break;
  }
}

int32_t VValueController_MachineInfoProxy::GetLong() const {
  // The permission is answered as 0 or 1 only; types with no whole-number figure answer 0.
  if (fType == eVVC_AllowedToGetSystemInfo) return fAllowed ? 1 : 0;
  if (fType == eVVC_VolumeShadowCopy) return fShadowCopy;
  return 0;
}

VError VValueController_MachineInfoProxy::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  // Layout per type: the three text types as one string each, and the addresses as a 32-bit count
  // followed by each string. The permission is one byte and the shadow copy figure is 32 bits;
  // unknown types write nothing. Puts are not checked one by one; the stream's last error after
  // all of them is the answer. ReadValueFromStream must read in exactly this order.
  switch (fType) {
    case eVVC_MachineName: stream->PutString(fHostName); break;
    case eVVC_SystemVersion: stream->PutString(fSystemVersion); break;
    case eVVC_ProcessorType: stream->PutString(fProcessor); break;
    case eVVC_IPAddresses:
      stream->PutLong(int32_t(fIPAddresses.size()));
      for (const VString& address : fIPAddresses) stream->PutString(address);
      break;
    case eVVC_AllowedToGetSystemInfo: stream->PutByte(fAllowed ? 1 : 0); break;
    case eVVC_VolumeShadowCopy: stream->PutLong(fShadowCopy); break;
    default: break;
  }
  return stream->GetLastError();
}

VError VValueController_MachineInfoProxy::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  // Each case reads into locals and stores them only once the stream reports no error, so a short
  // or broken stream leaves the previous value in place.
  switch (fType) {
    case eVVC_MachineName:
    case eVVC_SystemVersion:
    case eVVC_ProcessorType: {
      VString text;
      stream->GetString(text);
      if (VError err = stream->GetLastError()) return err;
      (fType == eVVC_MachineName ? fHostName : fType == eVVC_SystemVersion ? fSystemVersion : fProcessor) = text;
      break;
    }
    case eVVC_IPAddresses: {
      int32_t count = 0;
      // Each address takes at least the four bytes of its length.
      if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, 4), count)) return err;
      std::vector<VString> addresses;
      for (int32_t i = 0; i < count; ++i) {
        VString address;
        stream->GetString(address);
        if (VError err = stream->GetLastError()) return err;
        addresses.push_back(address);
      }
      // The new list replaces the old only after every address has been read, so a failure midway
      // keeps the previous list.
      fIPAddresses = std::move(addresses);
      break;
    }
    case eVVC_AllowedToGetSystemInfo: {
      // Written as one byte by WriteValueToStream and read back through GetMonitorFlag.
      bool allowed = GetMonitorFlag(stream);
      if (VError err = stream->GetLastError()) return err;
      fAllowed = allowed ? 1 : 0;
      break;
    }
    case eVVC_VolumeShadowCopy: {
      int32_t figure = stream->GetLong();
      if (VError err = stream->GetLastError()) return err;
      fShadowCopy = figure;
      break;
    }
    default: break;
  }
  // Unknown types read nothing and succeed, which matches the write side writing nothing for them.
  return kelp::VE_OK;
}

// =============================================================================================
// Disk of the data file

VValueController_HardDrive::VValueController_HardDrive() { SetMinimumIntervalUpdate(10000); }

VValueController_HardDrive::VValueController_HardDrive(const VString& name) : VStreamedValueController(name) {
  SetMinimumIntervalUpdate(10000);
}

// Used is the data file's bytes plus its index file's bytes. Other is the volume total minus used
// minus free, floored at 0. For example, a total of 1000, data of 300, an index of 100 and 500
// free give used 400, other 100 and free 500.
bool VValueController_HardDrive::_UpdateValue(uint32_t /*now*/) {
  VQ7Monitor* monitor = VQ7Monitor::Get();
  // With no monitor, no open database or no data file, nothing is read and the value stays as it
  // was.
  VQ7Database* database = monitor ? monitor->GetQ7DatabaseApplication() : nullptr;
  kelp::VFile* dataFile = database ? database->GetDataFile() : nullptr;
  if (!dataFile) return false;

  kelp::sLONG8 dataSize = 0;
  // A data file that does not exist counts as 0 bytes rather than stopping the read.
  if (dataFile->Exists()) dataFile->GetSize(dataSize);
  kelp::sLONG8 indexSize = 0;
  kelp::VFilePath indexPath = dataFile->GetPath();
  VString baseName;
  indexPath.GetFileName(baseName, false);
  // The index file is looked for beside the data file, named by the data file's name without its
  // extension plus ".Q7Indx". If that path cannot be built or the file is missing, its size stays
  // 0.
  if (indexPath.ToParent() && indexPath.ToSubFile(baseName + VString(".Q7Indx"))) {
    auto index = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(indexPath));
    if (index->Exists()) index->GetSize(indexSize);
  }
  // A volume that has gone away gives no figures: the value stays as it was.
  kelp::sLONG8 free = 0, total = 0;
  {
    kelp::StErrorContextInstaller quiet(false);
    if (VSystem::GetVolumeFreeSpace(dataFile->GetPath(), &free, &total, true) != kelp::VE_OK) return false;
  }
  const int64_t used = dataSize + indexSize;
  fFree = free;
  fOther = std::max<int64_t>(total - used - free, 0);
  // fFree and fOther are stored before this test, yet only a change in used bytes makes the answer
  // true. A change in free space alone is therefore kept but not reported as a change.
  if (used < 0 || used == fUsed) return false;
  // The backup's needed and available space follow the size of the data.
  if (fUsed != 0) {
    if (VQ7ServerDataController* data = monitor->GetDataController()) {
      data->ForceValuesUpdate({eVVC_BackupNeededSpace, eVVC_BackupAvailableSpace});
    }
  }
  fUsed = used;
  return true;
}

void VValueController_HardDrive::GetRealList(std::vector<double>& out) const {
  out = {double(fUsed), double(fOther), double(fFree)};
}

VError VValueController_HardDrive::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  stream->PutByte(fFlag ? 1 : 0);
  stream->PutLong8(fUsed);
  stream->PutLong8(fOther);
  stream->PutLong8(fFree);
  return stream->GetLastError();
}

// Reads the flag byte, then used, other and free as 64-bit figures, the order WriteValueToStream
// puts them. Fields are stored only after the stream reports no error.
VError VValueController_HardDrive::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  bool flag = GetMonitorFlag(stream);
  int64_t used = stream->GetLong8();
  int64_t other = stream->GetLong8();
  int64_t free = stream->GetLong8();
  if (VError err = stream->GetLastError()) return err;
  fFlag = flag ? 1 : 0;
  fUsed = used;
  fOther = other;
  fFree = free;
  return kelp::VE_OK;
}

// =============================================================================================
// Memory

VValueController_Memory::VValueController_Memory(int32_t type) : fType(type) { _Init(); }

VValueController_Memory::VValueController_Memory(const VString& name, int32_t type)
    : VStreamedValueController(name), fType(type) {
  _Init();
}

void VValueController_Memory::_Init() {
  fApplication = fOther = fFree = fTotal = fVirtualUsed = 0;
  fCounter = 0;
  // The graph maximum starts at twice the current virtual size, but never below 0x7FFFFFFF. For
  // example, 1.5e9 bytes gives 3e9, while 5e8 gives 0x7FFFFFFF.
  if (fType == eVVC_VirtualMemory) fGraphMaximum = std::max<int64_t>(2 * VSystem::VirtualMemoryUsedSize(), 0x7FFFFFFF);
  bool known = fType == eVVC_PhysicalMemory || fType == eVVC_VirtualMemory;
  // Physical and virtual memory refresh at 1000 on the 499-per-half-second scale; any other type
  // is read once.
  SetMinimumIntervalUpdate(known ? 1000 : -1);
}

int32_t VValueController_Memory::GetValueType() const {
  if (fType == eVVC_PhysicalMemory) return eVVT_RealList;
  if (fType == eVVC_VirtualMemory) return eVVT_Real;
  return -1;
}

// Both _UpdateValue and the const GetHistoryMaximumLimit call this, which is why the counter and
// the total are mutable. The 30 counts calls from either place, not refresh rounds.
void VValueController_Memory::_PaceTotal() const {
  ++fCounter;
  if (fCounter % 30 == 0 || fTotal == 0) fTotal = VSystem::GetPhysicalMemSize();
}

bool VValueController_Memory::_UpdateValue(uint32_t now) {
  fAllowed = VSystem::AllowedToGetSystemInfo();
  if (fType == eVVC_VirtualMemory) {
    // Without permission, the size and the graph maximum drop to 0. The next permitted read lifts
    // the maximum to 1.2 times the size it finds.
    if (!fAllowed) {
      fGraphMaximum = fVirtualUsed = 0;
      return false;
    }
    fVirtualUsed = VSystem::VirtualMemoryUsedSize();
    // The maximum only grows. For example, 3e9 bytes over a 2.5e9 maximum lifts it to 3.6e9,
    // leaving room before the next rise.
    if (fVirtualUsed > fGraphMaximum) fGraphMaximum = int64_t(double(fVirtualUsed) * 1.2);
    // Virtual memory answers true and adds a history point at every refresh, even when the size is
    // unchanged.
    if (IsHistoryActive()) InsertNewValueInHistoryNow(now, double(fVirtualUsed), false, true);
    return true;
  }
  if (fType != eVVC_PhysicalMemory) return false;
  int64_t free = 0, application = 0, other = 0;
  // Without permission all three figures stay 0. The value changes once, to zeros, and afterwards
  // reports no change.
  if (fAllowed) {
    free = VSystem::GetPhysicalFreeMemSize();
    application = VSystem::GetApplicationPhysicalMemSize();
    _PaceTotal();
    // An unknown total (0) gives no "other" figure rather than a negative one.
    other = std::max<int64_t>(fTotal - free - application, 0);
    if (IsHistoryActive()) InsertNewValueInHistoryNow(now, double(application), false, true);
  }
  // Only these three figures decide the answer; a new total alone is not reported as a change.
  if (free == fFree && application == fApplication && other == fOther) return false;
  fFree = free;
  fApplication = application;
  fOther = other;
  return true;
}

void VValueController_Memory::GetRealList(std::vector<double>& out) const {
  if (fType != eVVC_PhysicalMemory) return;
  out = {double(fApplication), double(fOther), double(fFree)};
}

double VValueController_Memory::GetReal() const { return fType == eVVC_VirtualMemory ? double(fVirtualUsed) : 0.0; }

// Virtual memory uses its growing graph maximum, physical memory the paced total, and other types
// answer -1.
double VValueController_Memory::GetHistoryMaximumLimit() const {
  if (fType == eVVC_VirtualMemory) return double(fGraphMaximum);
  if (fType != eVVC_PhysicalMemory) return -1.0;
  _PaceTotal();
  return double(fTotal);
}

void VValueController_Memory::GetHistoryUnity(VString& out) const {
  // A function-local static, so the localized unit is looked up once, on the first call.
  static const VString sUnit = MonitorLocalizedText("Byte_Unity_Abbreviation", "B");
  out = sUnit;
}

VError VValueController_Memory::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  // Physical memory writes the flag byte, then application, other, free and total as 64-bit
  // figures; virtual memory writes the flag and its size. Other types write nothing. The total
  // travels here although GetRealList leaves it out.
  if (fType == eVVC_PhysicalMemory) {
    stream->PutByte(fAllowed ? 1 : 0);
    stream->PutLong8(fApplication);
    stream->PutLong8(fOther);
    stream->PutLong8(fFree);
    stream->PutLong8(fTotal);
  } else if (fType == eVVC_VirtualMemory) {
    stream->PutByte(fAllowed ? 1 : 0);
    stream->PutLong8(fVirtualUsed);
  }
  return stream->GetLastError();
}

VError VValueController_Memory::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  // Mirrors WriteValueToStream field for field. Fields are stored only after the stream reports no
  // error.
  if (fType == eVVC_PhysicalMemory) {
    bool allowed = GetMonitorFlag(stream);
    int64_t application = stream->GetLong8();
    int64_t other = stream->GetLong8();
    int64_t free = stream->GetLong8();
    int64_t total = stream->GetLong8();
    if (VError err = stream->GetLastError()) return err;
    fAllowed = allowed;
    fApplication = application;
    fOther = other;
    fFree = free;
    fTotal = total;
  } else if (fType == eVVC_VirtualMemory) {
    bool allowed = GetMonitorFlag(stream);
    int64_t used = stream->GetLong8();
    if (VError err = stream->GetLastError()) return err;
    fAllowed = allowed;
    fVirtualUsed = used;
  }
  return kelp::VE_OK;
}

// =============================================================================================
// Processors

VValueController_Processors::VValueController_Processors() { SetMinimumIntervalUpdate(1000); }

VValueController_Processors::VValueController_Processors(const VString& name) : VStreamedValueController(name) {
  SetMinimumIntervalUpdate(1000);
}

bool VValueController_Processors::_UpdateValue(uint32_t now) {
  fAllowed = VSystem::AllowedToGetSystemInfo();
  // Without permission both shares go to 0, and the answer is true each time.
  if (!fAllowed) {
    fApplication = fOther = 0;
    return true;
  }
  double total = 0;
  // If either system figure cannot be read, the previous shares stay and no change is reported.
  if (!VSystem::GetProcessorsPercentageUse(total)) return false;
  double application = 0;
  // A negative share is rejected, and so is NaN, since !(application >= 0) holds for it.
  if (!VSystem::GetApplicationProcessorsPercentageUse(application) || !(application >= 0)) return false;
  fApplication = application;
  // For example, a total of 0.5 and a program share of 0.2 give 0.3 other. A program share of 0.6
  // against a total of 0.5 makes the total 0.6 and other 0.
  if (application <= total) {
    fOther = total - application;
  } else {
    // The two figures are measured over slightly different spans: the program's share wins.
    total = application;
    fOther = 0;
  }
  // History is kept in percent, so a total of 0.6 becomes 60, inside the 0-to-100 history limits;
  // GetRealList keeps fractions of 1.
  if (IsHistoryActive()) InsertNewValueInHistoryNow(now, total * 100.0, false, true);
  return true;
}

void VValueController_Processors::GetRealList(std::vector<double>& out) const { out = {fApplication, fOther}; }

void VValueController_Processors::GetHistoryUnity(VString& out) const { out = VString("%"); }

VError VValueController_Processors::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  stream->PutByte(fAllowed ? 1 : 0);
  stream->PutReal(fApplication);
  stream->PutReal(fOther);
  return stream->GetLastError();
}

VError VValueController_Processors::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  bool allowed = GetMonitorFlag(stream);
  double application = stream->GetReal();
  double other = stream->GetReal();
  if (VError err = stream->GetLastError()) return err;
  fAllowed = allowed;
  fApplication = application;
  fOther = other;
  return kelp::VE_OK;
}

// =============================================================================================
// Network

VValueController_Network::VValueController_Network() { SetMinimumIntervalUpdate(1000); }

VValueController_Network::VValueController_Network(const VString& name) : VStreamedValueController(name) {
  SetMinimumIntervalUpdate(1000);
}

bool VValueController_Network::_UpdateValue(uint32_t now) {
  fAllowed = VSystem::AllowedToGetSystemInfo();
  // Without permission both rates go to 0 and a change is reported.
  if (!fAllowed) {
    fIn = fOut = 0;
    return true;
  }
  double in = 0, out = 0;
  // A failed statistics read keeps the previous rates, yet the answer below is still true. Only
  // the received rate goes into the history.
  if (VSystem::GetInOutNetworkStats(in, out)) {
    fIn = in;
    fOut = out;
    if (IsHistoryActive()) InsertNewValueInHistoryNow(now, in, false, true);
  }
  return true;
}

void VValueController_Network::GetRealList(std::vector<double>& out) const { out = {fIn, fOut}; }

void VValueController_Network::GetHistoryUnity(VString& out) const {
  // A function-local static, so the unit text is looked up once.
  static const VString sUnit = MonitorLocalizedText("MONI_OVER_BSec", "B/s");
  out = sUnit;
}

VError VValueController_Network::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  stream->PutByte(fAllowed ? 1 : 0);
  stream->PutReal(fIn);
  stream->PutReal(fOut);
  return stream->GetLastError();
}

// Reads the flag byte and the two rates in the order WriteValueToStream puts them. Fields are
// stored only once the stream reports no error.
VError VValueController_Network::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  bool allowed = GetMonitorFlag(stream);
  double in = stream->GetReal();
  double out = stream->GetReal();
  if (VError err = stream->GetLastError()) return err;
  fAllowed = allowed;
  fIn = in;
  fOut = out;
  return kelp::VE_OK;
}
