// The inline form of a string: 20 bytes that a fixed-size record (the language's value cell, an
// array element) holds in place, sharing the character buffer of a VString.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// Layout, byte-packed and unaligned wherever the holder puts it:
//   0  signed 32-bit length in UTF-16 code units
//   4  8-byte reference to the character buffer (null when the string has no buffer)
//  12  signed 32-bit capacity of that buffer
//  16  32-bit tag
// Every time an inline string is emptied or initialised it takes a fresh tag from one process-wide
// counter, so two inline strings with the same tag share one buffer (one was byte-copied from the
// other). The functions below take the address of the 20 bytes; none of them requires alignment.
namespace VInlineString {

constexpr VSize kSize = 20;

// A fresh tag from the process-wide counter (thread-safe).
uLONG NewTag();

// Initialisers: the previous content is ignored, not released.
void InitEmpty(void* at);
void InitFromString(void* at, const VString& text);
void InitFromInline(void* at, const void* source);

// Releases the buffer reference; the bytes must be initialised again before use.
void Dispose(void* at);
// Releases the buffer and leaves an empty string with a fresh tag.
void Clear(void* at);
// Takes the text's buffer (the old one is released unless it is the same); the tag stays.
void Assign(void* at, const VString& text);
void AssignInline(void* at, const void* source);

VIndex GetLength(const void* at);
VStringBuffer* GetBuffer(const void* at);
uLONG GetTag(const void* at);
// The text, sharing the buffer.
VString ToString(const void* at);

}  // namespace VInlineString

}  // namespace kelp
