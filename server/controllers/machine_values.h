// The values that describe the machine a server runs on: the local time, the machine's identity (host
// name, system, processor, addresses), the disk of the data file, the memory, the processor load and
// the network traffic. Each reads its figures from kelp::VSystem and the file system; a figure the
// machine does not give reads as 0, never as a fault.
#pragma once

#include <vector>

#include "platform/basalt/vtime.h"
#include "server/controllers/value_controller.h"

// The local time (type 0), read every half second.
class VValueController_LocalTime : public VStreamedValueController {
 public:
  VValueController_LocalTime();
  explicit VValueController_LocalTime(const kelp::VString& name);

  int32_t GetControllerType() const override { return eVVC_LocalTime; }
  int32_t GetValueType() const override { return eVVT_Text; }
  // The time as local date and time text.
  void GetFormattedString(kelp::VString& out) const override;
  // The time's milliseconds, cut to 32 bits.
  int32_t GetLong() const override { return int32_t(fTime.GetMilliseconds()); }
  void GetTime(kelp::VTime& out) const override { out = fTime; }
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  void _Init();
  kelp::VTime fTime;
};

// The machine's identity: host name (2), system version (3), processor (4), addresses (5), whether
// the program may read the machine's figures (13) and the volume shadow copy figure (15, always 0:
// no such service here).
class VValueController_MachineInfoProxy : public VStreamedValueController {
 public:
  explicit VValueController_MachineInfoProxy(int32_t type);
  VValueController_MachineInfoProxy(const kelp::VString& name, int32_t type);

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override;
  void GetFormattedString(kelp::VString& out) const override;
  int32_t GetLong() const override;
  const std::vector<kelp::VString>& GetIPAddresses() const { return fIPAddresses; }
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  void _Init();
  int32_t fType;
  kelp::VString fHostName;
  kelp::VString fSystemVersion;
  kelp::VString fProcessor;
  std::vector<kelp::VString> fIPAddresses;
  uint8_t fAllowed = 0;
  int32_t fShadowCopy = 0;
};

// The addresses as one text, joined with ", ".
kelp::VString GetIPAddressStringFromList(const std::vector<kelp::VString>& addresses);

// The disk of the data file (16): the bytes of the data file and its index file, the rest of the
// volume in use, and the free bytes.
class VValueController_HardDrive : public VStreamedValueController {
 public:
  VValueController_HardDrive();
  explicit VValueController_HardDrive(const kelp::VString& name);

  int32_t GetControllerType() const override { return eVVC_HardDrive; }
  int32_t GetValueType() const override { return eVVT_RealList; }
  // Used, other, free (bytes).
  void GetRealList(std::vector<double>& out) const override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  int64_t fUsed = 0;
  int64_t fOther = 0;
  int64_t fFree = 0;
  uint8_t fFlag = 0;
};

// The memory: physical (17: the program's, the rest in use, the free; the total as the graph's
// maximum) or virtual (18: the program's virtual size).
class VValueController_Memory : public VStreamedValueController {
 public:
  explicit VValueController_Memory(int32_t type);
  VValueController_Memory(const kelp::VString& name, int32_t type);

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override;
  void GetRealList(std::vector<double>& out) const override;
  double GetReal() const override;
  double GetHistoryMinimumLimit() const override { return 0.0; }
  double GetHistoryMaximumLimit() const override;
  void GetHistoryUnity(kelp::VString& out) const override;
  int64_t GetTotalMemory() const { return fTotal; }
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  void _Init();
  // Counts a read of the total; reads it again every 30th time or while it is unknown.
  void _PaceTotal() const;
  int32_t fType;
  bool fAllowed = false;
  int64_t fApplication = 0;
  int64_t fOther = 0;
  int64_t fFree = 0;
  mutable int64_t fTotal = 0;
  mutable int32_t fCounter = 0;
  int64_t fVirtualUsed = 0;
  int64_t fGraphMaximum = 0;
};

// The processor load (19): the program's share and the other processes' share, fractions of 1.
class VValueController_Processors : public VStreamedValueController {
 public:
  VValueController_Processors();
  explicit VValueController_Processors(const kelp::VString& name);

  int32_t GetControllerType() const override { return eVVC_Processors; }
  int32_t GetValueType() const override { return eVVT_RealList; }
  void GetRealList(std::vector<double>& out) const override;
  double GetHistoryMinimumLimit() const override { return 0.0; }
  double GetHistoryMaximumLimit() const override { return 100.0; }
  void GetHistoryUnity(kelp::VString& out) const override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  double fApplication = 0;
  double fOther = 0;
  bool fAllowed = false;
};

// The network traffic (20): bytes received and sent per second.
class VValueController_Network : public VStreamedValueController {
 public:
  VValueController_Network();
  explicit VValueController_Network(const kelp::VString& name);

  int32_t GetControllerType() const override { return eVVC_Network; }
  int32_t GetValueType() const override { return eVVT_RealList; }
  void GetRealList(std::vector<double>& out) const override;
  void GetHistoryUnity(kelp::VString& out) const override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  double fIn = 0;
  double fOut = 0;
  bool fAllowed = false;
};
