// The channel variable format (one record per variable: a type tag, a big-endian length, the
// payload; the length and payload nibble-encoded on a serial line) and the older variables document
// (a kind byte and 0, the payload of the kind, ended by 5, 0). Values are read from and written to
// data sources; the bytes come from whatever source the caller hands in, so that the same reader
// serves documents, serial lines and random streams.
#pragma once

#include <cstdint>
#include <string>

class VDataSource;

// The writer option of the binary JSON stream that objects and collections travel in.
inline constexpr int32_t kChannelJSONBinaryOptions = 64;

// ------------------------------------------------------------------------------------------------
// Channel records

// Whether a tag carries a length and a payload, and the width of its length field (2 or 4 bytes).
bool ChannelTagHasPayload(uint8_t tag);
int32_t ChannelTagLengthWidth(uint8_t tag);

// The record of the value source holds: *tag and the payload. False when the value's kind is not
// sent at all (no record); *failed is set when the value could not be read or written out (the send
// then fails). *pictureUnsaved is set when a picture could not be saved (sent with length 0).
bool EncodeChannelRecord(VDataSource* source, uint8_t* tag, std::string& payload, bool* failed);

// Where a receive reads its bytes from.
class IChannelByteSource {
 public:
  virtual ~IChannelByteSource() = default;
  // Reads a record's tag byte (never encoded); false when it cannot be read.
  virtual bool ReadTag(uint8_t* tag) = 0;
  // Reads exactly count bytes of a length or a payload (decoded from the nibble encoding on a serial
  // line); false when they cannot all be read.
  virtual bool ReadExactly(void* buffer, int64_t count) = 0;
  // Whether lengths come nibble-encoded (a serial line): they then count encoded bytes.
  virtual bool IsEncoded() const = 0;
  // The most payload bytes a length may announce now: what is left of a document, the maximum
  // message size on a line.
  virtual int64_t MaxPayload() = 0;
};

// What one record read gives.
enum class EChannelRead {
  kValue,    // a tag with its payload
  kSkipped,  // a tag without payload: the variable is left as it is
  kFailed,   // nothing more could be read, or a length was refused
};
EChannelRead ReadChannelRecord(IChannelByteSource& source, uint8_t* tag, std::string& payload);

// Assigns a record's payload to target by its tag. Answers the data source's error (0 when
// assigned); *ok is false when the payload is too short for its tag or a stream inside it cannot be
// read (a binary JSON stream that cannot be read answers -2).
int32_t AssignChannelRecord(uint8_t tag, const std::string& payload, VDataSource* target, bool* ok);

// ------------------------------------------------------------------------------------------------
// The variables document

// The entry of the value source holds (header and payload) appended to out. False when the value
// cannot be read.
bool EncodeVariablesDocumentEntry(VDataSource* source, std::string& out);

// Reads one entry from bytes at *position (advanced past it). Answers 1 with the value assigned to
// target (null: read and dropped), 0 at the end marker, -1 when the bytes end early or are refused;
// *assignError receives the data source's error of the assignment.
int32_t ReadVariablesDocumentEntry(const std::string& bytes, size_t* position, VDataSource* target,
                                   int32_t* assignError);
