// A language process for tests and fuzz targets that run methods without the process table: it names
// no process, base context or login, drops resource notifications, and answers the language context
// its subclass sets. Subclasses serve the line loop's requests (ServeRequests).
#pragma once

#include "language/runtime/current_process.h"
#include "platform/basalt/vstring.h"

class VStandInProcess : public VLanguageProcess {
 public:
  int32_t GetProcessNumber() const override { return 0; }
  void GetProcessName(kelp::VString& name) const override { name.Clear(); }
  VDBBaseContext* GetProcessBaseContext() const override { return nullptr; }
  VDBLanguageContext* GetProcessLanguageContext() const override { return fContext; }
  VSecurityToken* RetainProcessLoginToken() const override { return nullptr; }
  void PostResourceNotification(void (*)(uint32_t, int32_t, int16_t), uint32_t, int32_t, int16_t) override {}
  void ExecuteResourceNotifications() override {}

 protected:
  VDBLanguageContext* fContext = nullptr;  // borrowed
};
