// The resource service of the host: read-only access to files in the classic resource-map layout
// (everything in the data fork), with the calls that legacy code makes of it. Files are opened under a
// reference number; one of them is the current file, which the Get1/Count1 calls search. The current
// file is process-wide: a caller that switches it and switches it back holds StResFileLocker around
// the whole sequence. Every resource read is put into this machine's byte order by the flipper of its
// type (byte_order_flippers.h). Files are never written.
//
// Layout (every number big-endian):
//   header (16 bytes): data offset, map offset, data length, map length (uint32 each);
//   data: each resource is a uint32 length followed by its bytes;
//   map: 16 reserved bytes, 4 bytes (next map), 2 bytes (file reference), uint16 file attributes,
//        uint16 offset of the type list from the map, uint16 offset of the name list from the map;
//   type list: uint16 count of types minus one, then 8 bytes a type: the type, uint16 count of its
//        resources minus one, uint16 offset of its reference list from the type list;
//   reference list: 12 bytes a resource: int16 id, uint16 offset of its name in the name list
//        (0xFFFF: no name), uint8 attributes, uint24 offset of its data from the data start, 4 reserved;
//   name list: length-prefixed names.
// A file whose header, map, type or reference lists, or names do not lie inside the file is refused
// when opened (mapReadErr), as is one with more than 32767 types or resources of a type; a resource whose data do not lie inside the data area reads as none.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/handles.h"

namespace os {

using ResType = uint32_t;

// The errors of the resource service.
constexpr OSErr ioErr = -36;         // the file could not be read
constexpr OSErr tmfoErr = -42;       // every reference number is taken
constexpr OSErr fnfErr = -43;        // no such file
constexpr OSErr wrPermErr = -61;     // the file is read-only: nothing is ever written
constexpr OSErr resNotFound = -192;  // no such resource, or not a resource handle
constexpr OSErr resFNotFound = -193; // the reference number names no open file
constexpr OSErr mapReadErr = -199;   // not a resource file, or its map points outside it

// Resource attributes (GetResAttrs).
constexpr int16_t resSysHeap = 64;
constexpr int16_t resPurgeable = 32;
constexpr int16_t resLocked = 16;
constexpr int16_t resProtected = 8;
constexpr int16_t resPreload = 4;
constexpr int16_t resChanged = 2;

// Holds the service's lock (recursive): the current file stays what the holder makes it.
class StResFileLocker {
 public:
  StResFileLocker();
  ~StResFileLocker();
  StResFileLocker(const StResFileLocker&) = delete;
  StResFileLocker& operator=(const StResFileLocker&) = delete;
};

// Opens the file at path read-only and makes it current. Answers its reference number (positive), or
// -1 with ResError set: fnfErr, ioErr, tmfoErr, or mapReadErr for a file that is not a resource file.
int16_t OpenResFile(const std::string& path);
// The reference number under which the file at path (as given to OpenResFile) was opened first
// among those still open; 0 when it is not open. The current file and ResError are unchanged.
int16_t FindOpenResFile(const std::string& path);
// Makes an open file current; resFNotFound (current file unchanged) when refNum is not open.
void UseResFile(int16_t refNum);
// The current file's reference number; 0 when no file is open.
int16_t CurResFile();
// Closes an open file: every handle read from it is freed. When it was current, the file opened last
// among those still open becomes current. resFNotFound when refNum is not open.
void CloseResFile(int16_t refNum);
// Files are never written: wrPermErr for an open file, resFNotFound otherwise.
void UpdateResFile(int16_t refNum);

// In the current file only. A handle stays the file's: the same handle is answered again until it is
// released (ReleaseResource) or the file closed; callers never dispose of it. Null with ResError
// resNotFound when there is no such resource (resFNotFound without a current file, mapReadErr when its
// data lie outside the file).
Handle Get1Resource(ResType type, int16_t id);
// name: a length-prefixed string (its bytes compared exactly).
Handle Get1NamedResource(ResType type, const uint8_t* name);
// index from 1, in the order of the file's reference list.
Handle Get1IndResource(ResType type, int16_t index);
// The index-th type of the current file (from 1); 0 and resNotFound when out of range.
void Get1IndType(ResType* type, int16_t index);
int16_t Count1Types();
int16_t Count1Resources(ResType type);

// The id, type and name (length-prefixed, 256 bytes) of a resource handle; each output may be null.
// resNotFound, outputs untouched, for a handle that is not a resource.
void GetResInfo(Handle resource, int16_t* id, ResType* type, uint8_t* name);
// The resource's attribute byte; 0 and resNotFound for a handle that is not a resource.
int16_t GetResAttrs(Handle resource);
// Frees a resource's handle; the next Get answers a new one. resNotFound for another handle.
void ReleaseResource(Handle resource);
// Files are never written: wrPermErr for a resource handle, resNotFound otherwise.
void RemoveResource(Handle resource);

// The error of the calling task's last resource call (noErr after a success).
OSErr ResError();
// With false, the Get calls answer empty handles (size 0) without reading the data; the next Get of
// the resource with loading on fills the same handle. On by default; process-wide.
void SetResLoad(bool load);

}  // namespace os
