// VQ7Monitor: the activity monitor of a server, seen from a client database, and
// VQ7MonitorDialogTask, the task that shows its window. Only what the administration commands ask
// of them exists yet: who may use the monitor, and whether its window may open. Its window needs a
// connection to a server, which a database is not until client/server lands, so the window never
// opens and there is never one to close.
#pragma once

#include <cstdint>
#include <functional>

class VQ7Database;
class VQ7ServerDataController;

namespace kelp {
class VDuration;
class VTime;
}  // namespace kelp

class VQ7Monitor {
 public:
  // The monitor's work between events, called by the timer process.
  static void Idle();

  // Whether the monitor exists; with create, it is made when missing (and then exists).
  static bool Exists(bool create);
  // The monitor, made on first call; it lives until the program ends.
  static VQ7Monitor* Get();

  // The next identifier of a value controller, object controller or object array. A remote client
  // counts down (-1, -2 ...) so that its own controllers never share an identifier with those its
  // server sends; a local database counts up. The first call made while an application database
  // exists settles the direction; a program that counted up and then becomes a remote client turns
  // down and goes on from the negated last identifier.
  static int32_t GetNewID();

  // The database whose activity the monitor shows: the application database (null without one).
  VQ7Database* GetQ7DatabaseApplication() const;

  // The server data controller that holds the monitored values (borrowed; null until one is set).
  // Values that change others' reading (the maintenance and disk values) reach it through here.
  VQ7ServerDataController* GetDataController() const { return fDataController; }
  void SetDataController(VQ7ServerDataController* controller) { fDataController = controller; }

  // When the application database was opened (null time before) and how long ago. The application
  // installs the reader at start-up; without one, a null time and a zero duration.
  using OpeningTimeReader = std::function<void(VQ7Database*, kelp::VTime&, kelp::VDuration&)>;
  static void SetOpeningTimeReader(OpeningTimeReader reader);
  static void GetApplicationOpeningTime(VQ7Database* database, kelp::VTime& outTime, kelp::VDuration& outUptime);

  // Whether the user of the calling process may use the monitor: the Designer or the Administrator.
  bool IsCurrentUserAuthorized() const;
  // Asks again whether the current user may use the monitor of database (after a login, a change
  // of user), and closes its window when the user no longer may.
  void ForceUpdateIsCurrentUserAuthorized(VQ7Database* database);
  // Whether the monitor's window may open for database: a client database and an authorized user.
  bool MonitorDialogCanBeOpened(VQ7Database* database) const;

 private:
  VQ7Monitor() = default;

  VQ7ServerDataController* fDataController = nullptr;
};

class VQ7MonitorDialogTask {
 public:
  // Opens the monitor's window in its own task for the application database; false when it cannot
  // open, which is always so while no database is a client of a server.
  static bool StartTaskAndShow();
  // Closes the monitor's window when the current user may not use the monitor.
  static void CloseIfUserIsNotAuthorized();
};
