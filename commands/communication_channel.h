// The byte operations of a process's communication channel: a document opened as channel, or the
// serial port (the process's channel document is then 0), both kept on the process's host language
// context. Numbers go big-endian; on a serial port every byte of a number is sent through the nibble
// encoding, two bytes 0x40-0x4F per byte. Failures raise their language errors on the call's block.
#pragma once

#include <cstdint>

struct runtimeq7Link;

// The most bytes a serial peer may announce for one message unless the setting says otherwise.
inline constexpr int64_t kDefaultChannelMaxMessageSize = int64_t(64) * 1024 * 1024;
// The most bytes one message (a record, a variable, a packet) read from a serial line may announce
// or fill: a setting of the program, 64 MiB until set. Anything longer ends the receive before
// anything is allocated.
int64_t GetChannelMaxMessageSize();
void SetChannelMaxMessageSize(int64_t bytes);

// Writes count bytes to document docref, or, for docref 0, to the channel (its document, else its
// serial port). Neither: error -28.
bool puttab(int32_t docref, const void* bytes, int32_t count, runtimeq7Link* link);
// Sends a longint on the channel.
bool putlong(int32_t value, runtimeq7Link* link);
// Reads a longint from the channel: four bytes from a document (fewer fail), eight encoded bytes from
// the serial port.
bool getlong(runtimeq7Link* link, int32_t* out);
// Reads up to count bytes at the position of document docref (fewer at its end, none past it, which
// still succeeds); *read receives the count read. An unknown document: error -51.
bool gettab_file(runtimeq7Link* link, int32_t docref, void* buffer, int32_t count, int32_t* read);
// Whether the person at the keyboard asks to interrupt a transfer (Command, Option and Shift held).
bool interruptcom();
// Fills exactly count bytes from the serial port, waiting for them within the channel's time-out
// (exceeded: -9990); no port: -28.
bool gettab_serial(runtimeq7Link* link, void* buffer, int32_t count);
