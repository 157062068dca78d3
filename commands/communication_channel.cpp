// The byte operations of the communication channel: documents through the process's open-document
// table, the serial port through VSerialPort, waiting in rounds so that a cooperative process lets the
// others run while it waits.
#include "commands/communication_channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "commands/file_manager.h"
#include "commands/serial_port.h"
#include "core/text/byte_strings.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vtask.h"

namespace {

// Language errors of the channel and the actions their messages name.
constexpr int16_t kErrNoChannel = -28;
// Each action code below is paired with an error at the procerr7 calls: read with -51 and -36,
// write with -43 and -36, serial with -28, -9990 and -9994.
constexpr int16_t kErrTimeout = -9990;
constexpr int16_t kErrInterrupted = -9994;
constexpr int16_t kErrUnknownDocument = -51;
constexpr int16_t kErrMissingDocument = -43;
constexpr int16_t kErrIOFailure = -36;
constexpr int32_t kActionRead = 41;
constexpr int32_t kActionWrite = 42;
constexpr int32_t kActionSerial = 52;
// The most bytes a serial port is handed in one write.
constexpr int32_t kSerialWriteChunk = 1024;
// How long a round waits for the port before it looks again.
constexpr int32_t kSerialPollMs = 166;

using Clock = std::chrono::steady_clock;

// Each helper below falls back when the link yields no language context: no document, no time-out,
// no port.
VDBLanguageContext* Context(runtimeq7Link* link) { return GetLinkContext(link); }

calcblock* Block(runtimeq7Link* link) { return link ? link->fBlock : nullptr; }

// Resolves a reference through the process's file manager; gives null when there is no context, no
// file manager or no such document, and each caller turns that into its own language error.
VQ7OpenDocument* Document(runtimeq7Link* link, int32_t docref) {
  VDBLanguageContext* context = Context(link);
  VQ7FileManager* files = context ? context->GetQ7FileManager() : nullptr;
  return files ? files->GetFileByID(docref) : nullptr;
}

// Whether the channel's time-out (ticks, 0 none) has passed since start.
bool TimedOut(runtimeq7Link* link, Clock::time_point start) {
  VDBLanguageContext* context = Context(link);
  int32_t ticks = context ? context->GetChannelTimeout() : 0;
  if (ticks <= 0) return false;
  // Ticks are sixtieths of a second: 120 ticks give 120 * 1000 / 60 = 2000 ms. The product is
  // taken in 64 bits so a large tick count does not overflow before the division.
  return Clock::now() - start > std::chrono::milliseconds(int64_t(ticks) * 1000 / 60);
}

// Hands the port at most kSerialWriteChunk bytes per call: 2500 bytes go as 1024, 1024 and 452
// when the port takes whole chunks. The time-out counts from the first call and covers the whole
// transfer. A negative count from the port ends it without a language error.
bool WriteSerial(runtimeq7Link* link, VSerialPort* port, const uint8_t* bytes, int32_t count) {
  Clock::time_point start = Clock::now();
  int32_t written = 0;
  while (written < count) {
    int32_t put = port->Write(bytes + written, std::min(kSerialWriteChunk, count - written));
    if (put < 0) return false;
    written += put;
    // Checked before the time-out so that a transfer which has just completed is not reported as
    // timed out.
    if (written == count) break;
    if (TimedOut(link, start)) {
      procerr7(Block(link), kActionSerial, kErrTimeout);
      return false;
    }
    if (interruptcom()) {
      procerr7(Block(link), kActionSerial, kErrInterrupted);
      return false;
    }
    // Only a round that moved nothing sleeps; a partial write retries at once with the rest.
    if (put == 0) kelp::VTask::Sleep(kSerialPollMs);
  }
  return true;
}

// Atomic so that processes on different threads can read and set the limit without a data race.
std::atomic<int64_t> gMaxMessageSize{kDefaultChannelMaxMessageSize};

}  // namespace

int64_t GetChannelMaxMessageSize() { return gMaxMessageSize.load(); }
// A negative setting is kept as 0.
void SetChannelMaxMessageSize(int64_t bytes) { gMaxMessageSize.store(bytes < 0 ? 0 : bytes); }

// No keyboard state reaches the program (headless, or a display whose modifiers are not tracked
// between events), so a transfer is never interrupted from the keyboard; the time-out ends waits.
bool interruptcom() { return false; }

bool puttab(int32_t docref, const void* bytes, int32_t count, runtimeq7Link* link) {
  // A negative count fails before any channel is chosen, without a language error.
  if (count < 0) return false;
  VDBLanguageContext* context = Context(link);
  int32_t target = docref;
  // docref 0 means the channel: its document if one is set, else the serial port when that is also
  // 0.
  if (target == 0 && context) target = context->GetChannelDocument();
  if (target == 0) {
    VSerialPort* port = context ? context->GetSerialPort() : nullptr;
    if (!port) {
      procerr7(Block(link), kActionSerial, kErrNoChannel);
      return false;
    }
    return WriteSerial(link, port, static_cast<const uint8_t*>(bytes), count);
  }
  VQ7OpenDocument* document = Document(link, target);
  if (!document) {
    procerr7(Block(link), kActionWrite, kErrMissingDocument);
    return false;
  }
  if (document->Write(bytes, count) != kelp::VE_OK) {
    procerr7(Block(link), kActionWrite, kErrIOFailure);
    return false;
  }
  return true;
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04. Only a channel that is the serial
// port gets the eight-byte encoding. With neither a document nor a port the raw path runs, and
// puttab raises -28.
bool putlong(int32_t value, runtimeq7Link* link) {
  uint8_t bytes[4] = {uint8_t(uint32_t(value) >> 24), uint8_t(uint32_t(value) >> 16), uint8_t(uint32_t(value) >> 8),
                      uint8_t(value)};
  VDBLanguageContext* context = Context(link);
  if (context && context->GetChannelDocument() == 0 && context->GetSerialPort()) {
    char encoded[8];
    xtranstab(bytes, 4, encoded);
    return puttab(0, encoded, 8, link);
  }
  return puttab(0, bytes, 4, link);
}

bool getlong(runtimeq7Link* link, int32_t* out) {
  VDBLanguageContext* context = Context(link);
  int32_t channel = context ? context->GetChannelDocument() : 0;
  uint8_t bytes[4];
  // A short read from a channel document fails without a language error of its own. The serial
  // path reads the eight encoded bytes that putlong sends and decodes them back into four.
  if (channel != 0) {
    int32_t read = 0;
    if (!gettab_file(link, channel, bytes, 4, &read) || read != 4) return false;
  } else {
    char encoded[8];
    if (!gettab_serial(link, encoded, 8)) return false;
    xdetranstab(encoded, 4, bytes);
  }
  *out = int32_t(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]));
  return true;
}

bool gettab_file(runtimeq7Link* link, int32_t docref, void* buffer, int32_t count, int32_t* read) {
  *read = 0;
  if (count < 0) return false;
  VQ7OpenDocument* document = Document(link, docref);
  if (!document) {
    procerr7(Block(link), kActionRead, kErrUnknownDocument);
    return false;
  }
  int64_t got = 0;
  if (document->Read(buffer, count, &got) != kelp::VE_OK) {
    procerr7(Block(link), kActionRead, kErrIOFailure);
    return false;
  }
  *read = int32_t(got);
  return true;
}

bool gettab_serial(runtimeq7Link* link, void* buffer, int32_t count) {
  if (count < 0) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  Clock::time_point start = Clock::now();
  int32_t done = 0;
  while (done < count) {
    if (interruptcom()) {
      procerr7(Block(link), kActionSerial, kErrInterrupted);
      return false;
    }
    // The port is looked up again each round, so a port that goes away while waiting ends the read
    // with -28.
    VDBLanguageContext* context = Context(link);
    VSerialPort* port = context ? context->GetSerialPort() : nullptr;
    if (!port) {
      procerr7(Block(link), kActionSerial, kErrNoChannel);
      return false;
    }
    if (TimedOut(link, start)) {
      procerr7(Block(link), kActionSerial, kErrTimeout);
      return false;
    }
    int32_t available = port->CountAvailableBytes();
    // A negative count from the port ends the read without a language error.
    if (available < 0) return false;
    if (available == 0) {
      kelp::VTask::Sleep(kSerialPollMs);
      continue;
    }
    // Asks for at most what is available and still needed, so the loop never overfills the buffer.
    int32_t got = port->Read(out + done, std::min(available, count - done));
    if (got < 0) return false;
    done += got;
    // The time-out restarts after every read, so it bounds the wait since the port last had bytes,
    // not the whole transfer.
    start = Clock::now();
  }
  return true;
}
