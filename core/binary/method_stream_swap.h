// Byte swapping of method token streams (design resources 'CCQ7') and of the token lines inside them,
// token by token, between the two byte orders.
#pragma once

#include <cstdint>

// Converts a method token stream of length bytes in place: the five 16-bit units of its header, then
// each line record (its 16-bit size, its 16-byte token line header by layout 31, its token area by
// SwapLine). toNative: true for a stream arriving in the foreign order, false for one leaving. Counts
// and sizes are read in their native value. A stream too short for its header, a record that is
// negative or runs past the data, or a token line that SwapLine refuses stops the walk with errSwap
// set; what follows stays unconverted. No byte outside data is read or written.
void SwapProcQ7(bool toNative, int32_t length, void* data);

// Converts the token area of one line (n bytes at tokens) in place, token by token. Answers true (an
// error, errSwap set) unless the walk ends exactly at n: a negative n, a token of an invalid kind or
// constant type, or a token that runs past n. n = 0 is an empty line.
bool SwapLine(bool toNative, int32_t n, void* tokens);
