// The commands a method sees and ends web sessions and web processes with, and the description of the
// calling process's client connection. Sessions and web processes belong to the session manager;
// these commands only ask it.
#pragma once

struct runtimeq7Link;

void do_WebGetCurrentSessionID(runtimeq7Link* link);    // Web current session -> text
void do_WebGetSessionExpiration(runtimeq7Link* link);   // Web session expiry(id; date; time)
void do_WebCloseSession(runtimeq7Link* link);           // Web close session(id)
void do_WebCountSessionProcesses(runtimeq7Link* link);  // Web count session processes(id) -> longint
void do_GetWebProcessesList(runtimeq7Link* link);       // WEB GET PROCESSES LIST(tasks; sessions; expiries)
void do_GetConnectionInfos(runtimeq7Link* link);        // _Q7 Get Connection Infos -> object

void RegisterWebSessionCommands();
