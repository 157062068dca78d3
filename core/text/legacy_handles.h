// The legacy handle functions the whole program calls, and their last-error word `erreure`.
#pragma once

#include <cstdint>

#include "platform/os/handles.h"

// The error of the calling task's last handle function (0 for success, negative for a failure,
// -108 when memory is exhausted). Legacy callers test it right after an allocation; it is kept per
// task so that a preemptive process never sees another task's result: a thread-local variable that
// the task layer saves and restores when fibers switch, so that it follows cooperative processes too.
extern thread_local int16_t erreure;

// A new handle of size bytes (content undefined); null when size is negative or memory is short.
char** nouvhandle(int64_t size);
char** nouv2handle(int64_t size);
// The same, every byte set to fill.
char** nouvhandle(int64_t size, char fill);
char** nouv2handle(int64_t size, char fill);

// Resizes; returns the error code (also stored in erreure).
int16_t sethsize(char** handle, int64_t size);
// Resizes; bytes added at the end are set to fill. Nothing is done (error 0) when the size is already
// size.
int16_t sethsize(char** handle, int64_t size, char fill);
// As sethsize, but nothing is done (error 0) when the size is already size.
int16_t set2hsize(char** handle, int64_t size);
int16_t set2hsize(char** handle, int64_t size, char fill);

// The size of the block; 0 for a null handle.
int64_t gethsize(char** handle);

// Frees the handle (null is allowed and gives erreure 0).
void effhandle(char** handle);
// Sets the variable to null, then frees what it held.
void effhandle(char*** handle);

// A duplicate of handle in *copy (null for a null handle); returns the error code.
int16_t handletohandle(char** handle, char*** copy);
// A duplicate made by allocation and copy; true on success (a null handle gives a null copy and true).
bool handle3handle(char** handle, char*** copy);

// Blocks never move or get purged here: these do nothing.
inline void purgeres(char**) {}
inline void unpurgeres(char**) {}
inline void wlock(char**) {}
inline void wunlock(char**) {}
