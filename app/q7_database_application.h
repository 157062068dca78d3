// VQ7Database_application: what the rest of the program asks of the application database, the one
// database the program opens for its user (locally, or as a client of a server). Its implementation,
// with the open sequence, is the shell's (app/shell/application_database.h).
#pragma once

#include <cstdint>

#include "structure/q7_database.h"

class VDatabaseStartupParameters;
namespace kelp {
class VDuration;
class VTime;
class VUUID;
}  // namespace kelp

class VQ7Database_application : public VQ7Database {
 public:
  explicit VQ7Database_application(bool remote) : VQ7Database(remote) {}

  // The start-up methods: 1 running, 2 done, 3 skipped (0 before).
  virtual void SetStartupStatus(int32_t status) = 0;
  virtual int32_t GetStartupStatus() const = 0;
  // Process 1 busy: a count of the methods that keep it busy (the start-up methods, a method run from
  // the design environment); true adds one, false takes one away.
  virtual void SetProcessOneIsBusy(bool busy) = 0;
  virtual bool IsProcessOneIsBusy() const = 0;
  // 1 closed, 2 while opening, 0 open.
  virtual void SetOpenStatus(int32_t status) = 0;
  virtual int32_t GetOpenStatus() const = 0;
  // Whether the maintenance tools opened the database.
  virtual void SetOpenedForTools(bool forTools) = 0;
  virtual bool GetOpenedForTools() const = 0;
  // Whether the data file was opened for writing.
  bool IsDataWritable() const override = 0;
  // What the database was opened with (borrowed).
  virtual VDatabaseStartupParameters* GetStartupParameters() const = 0;
  // The time the open succeeded (null before) and, when asked, the time since (cleared before).
  virtual void GetOpeningTime(kelp::VTime& outTime, kelp::VDuration* outSinceOpening) const = 0;
  VQ7Database* GetHostApplicationDatabase() override { return GetHostDatabase_application(); }
  // The record is reloaded from the structure when the lock is granted and written back at the end
  // (app/parameter_record.h).
  VQ7UserLock* BeginEditParam(uint32_t options) override;
  void EndEditParam(VQ7UserLock*& lock, bool write) override;

 protected:
  ~VQ7Database_application() override = default;
};
