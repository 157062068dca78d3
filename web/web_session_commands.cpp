// The commands a method sees and ends web sessions and web processes with.
#include "web/web_session_commands.h"

#include <vector>

#include "data/web_session_manager.h"
#include "language/runtime/language_data_sources.h"
#include "language/syntax/definition/command_table.h"
#include "platform/basalt/vjson_value.h"
#include "process/q7_task.h"
#include "web/web_command_support.h"

using kelp::sLONG;
using kelp::VRefPtr;
using kelp::VString;

// Returns empty text when the link has no language context or the context holds no session
// identifier.
void do_WebGetCurrentSessionID(runtimeq7Link* link) {
  VString id;
  if (VDBLanguageContext* context = GetLinkContext(link)) context->GetWebSessionID(id);
  returnString(link, id);
}

void do_WebGetSessionExpiration(runtimeq7Link* link) {
  VString id;
  // Parameter 1 is the session identifier; parameters 2 and 3 receive the date and the time of
  // day.
  GetStringParam(link, 1, id);
  kelp::VTime expires;
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  // A session object with this identifier wins. Otherwise a web process using the identifier means
  // the caller's own session, whose expiry comes from the link's context. With no manager or an
  // empty identifier, expires stays null.
  if (VRefPtr<VQ7WebSession> session = manager && !id.IsEmpty() ? manager->FindSessionUsingID(id) : VRefPtr<VQ7WebSession>()) {
    expires = session->GetExpiration();
  } else if (manager && !id.IsEmpty()) {
    // A process using the identifier without a session object: the caller's own session is meant.
    auto process = VRefPtr<VQ7WebProcess>::Adopt(manager->RetainProcessUsingSessionID(id));
    // Adopt takes over the reference returned by RetainProcessUsingSessionID and releases it at
    // the end of the branch; only the process's existence is tested.
    if (process)
      if (VDBLanguageContext* context = GetLinkContext(link)) context->GetWebSessionExpires(expires);
  }
  // A null expiry returns the date 0/0/0 and time 0.
  datum date{0, 0, 0};
  int32_t seconds = 0;
  if (!expires.IsNull()) {
    sLONG year, month, day, hour, minute, second, milliseconds;
    expires.GetLocalTime(year, month, day, hour, minute, second, milliseconds);
    // datum is ordered day, month, year. The time is seconds since local midnight: 14:05:30 gives
    // 14*3600 + 5*60 + 30 = 50730.
    date = datum{int16_t(day), int16_t(month), int16_t(year)};
    seconds = hour * 3600 + minute * 60 + second;
  }
  SetDateParam(link, 2, date);
  SetTimeParam(link, 3, seconds);
}

void do_WebCloseSession(runtimeq7Link* link) {
  VString id;
  GetStringParam(link, 1, id);
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  // Nothing closes without a manager or an identifier, or when the settings do not use automatic
  // sessions.
  if (!manager || id.IsEmpty() || !VWebSettings::Get().GetUseAutomaticSessions()) return;
  if (VRefPtr<VQ7WebSession> session = manager->FindSessionUsingID(id)) {
    // Reusable sessions are left open, and the command does nothing for them.
    if (session->IsReusable()) return;
    // When there is a current response, its session identifier is reset before the session is
    // asked to exit.
    if (VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link)) manager->ResetResponseSessionID(response.Get());
    session->AskToExit(-1);
    return;
  }
  // Without a session object, every web process using the identifier is asked to close instead.
  manager->CloseProcessesUsingSessionID(id);
}

void do_WebCountSessionProcesses(runtimeq7Link* link) {
  VString id;
  GetStringParam(link, 1, id);
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  int32_t count = 0;
  // A session object counts as exactly one process; otherwise the manager counts the processes
  // using the identifier. Without a manager or an identifier the result is 0.
  if (manager && !id.IsEmpty()) count = manager->FindSessionUsingID(id) ? 1 : manager->CountProcessesUsingSessionID(id);
  returnLong(link, count);
}

void do_GetWebProcessesList(runtimeq7Link* link) {
  // Parameters 1 to 3 are array links. All three kinds are checked before anything is read, and a
  // wrong kind is reported and ends the command.
  VDataSource_array_link tasks(link, 1), sessions(link, 2), expiries(link, 3);
  if (!tasks.CompatibleKindAndReport(kCV_Longint) || !sessions.CompatibleKindAndReport(kCV_Text) ||
      !expiries.CompatibleKindAndReport(kCV_Text))
    return;
  std::vector<int32_t> ids;
  std::vector<VString> sessionIDs;
  std::vector<kelp::VTime> times;
  // Without a manager the three lists stay empty, and the arrays are resized to zero elements.
  if (VQ7WebSessionManager* manager = VQ7WebSessionManager::Get()) manager->GetProcessesList(ids, sessionIDs, times);
  int32_t count = int32_t(ids.size());
  if (!tasks.ResizeForKindAndReport(count, kCV_Longint, 0, true) || !sessions.ResizeForKindAndReport(count, kCV_Text, 0, true) ||
      !expiries.ResizeForKindAndReport(count, kCV_Text, 0, true))
    return;
  // The arrays are 1-based, so vector entry i goes to element i + 1. Each expiry is written as RFC
  // 822 text.
  for (int32_t i = 0; i < count; ++i) {
    VString expiry;
    times[size_t(i)].GetRfc822String(expiry);
    tasks.SetLong(i + 1, ids[size_t(i)]);
    sessions.SetString(i + 1, sessionIDs[size_t(i)]);
    expiries.SetString(i + 1, expiry);
  }
  // Each array is flushed and its error reported on its own, so one failed flush does not skip the
  // others.
  ReportDataSourceError(link->fBlock, tasks.Flush(), kCV_LongintArray, false, 0);
  ReportDataSourceError(link->fBlock, sessions.Flush(), kCV_TextArray, false, 0);
  ReportDataSourceError(link->fBlock, expiries.Flush(), kCV_TextArray, false, 0);
}

void do_GetConnectionInfos(runtimeq7Link* link) {
  // The object is adopted so that its one reference is released when info goes out of scope.
  auto info = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  VQ7TaskConcrete* task = GetCurrentQ7Task();
  // Without a current task, clientId and PID read 0 and clientIP is empty.
  info->SetProperty(VString("clientId"), kelp::VJSONValue(double(task ? task->GetClientID() : 0)));
  VQ7Connection* connection = task ? task->GetClientConnection() : nullptr;
  // The connection object is named by a number of its own; the program's connections have no TLS end
  // point of their own yet.
  info->SetProperty(VString("clientConnectionId"),
                    kelp::VJSONValue(double(connection ? (reinterpret_cast<uintptr_t>(connection) & 0x7fffffff) : 0)));
  // clientIsSSL is present only when the task has a client connection, and then it is always
  // false.
  if (connection) info->SetProperty(VString("clientIsSSL"), kelp::VJSONValue(false));
  info->SetProperty(VString("clientIP"), kelp::VJSONValue(task ? task->GetClientIP() : VString()));
  info->SetProperty(VString("PID"), kelp::VJSONValue(double(task ? task->GetProcessNumber() : 0)));
  returnJSONObject(link, info.Get());
}

// Registers the six command routines of this file as one table.
void RegisterWebSessionCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_WebGetCurrentSessionID),   Q7_ROUTINE(do_WebGetSessionExpiration), Q7_ROUTINE(do_WebCloseSession),
      Q7_ROUTINE(do_WebCountSessionProcesses), Q7_ROUTINE(do_GetWebProcessesList),     Q7_ROUTINE(do_GetConnectionInfos),
  };
  RegisterCommandRoutines(kRoutines);
}
