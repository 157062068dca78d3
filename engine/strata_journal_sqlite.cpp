// The journal file: its format, the writer that appends to it and the parser that reads it.
#include "engine/strata_journal_sqlite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

constexpr char kMagic[8] = {'Q', '7', 'J', 'O', 'U', 'R', 'N', 'L'};
constexpr uLONG kVersion = 1;

// Builds the 256-entry lookup table for Crc32 on first call; the function-local static is
// initialized only once, even when first calls run concurrently.
const std::array<uLONG, 256>& CrcTable() {
  static const std::array<uLONG, 256> table = [] {
    std::array<uLONG, 256> t{};
    for (uLONG i = 0; i < 256; ++i) {
      uLONG c = i;
      // Eight shift-and-xor steps per byte value give that value's entry, so Crc32 later handles a
      // whole byte with one lookup.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// All integers go to the file little-endian: 0x01020304 is written as the bytes 04 03 02 01,
// whatever the machine's byte order.
void PutU32(std::string& out, uLONG value) {
  for (int i = 0; i < 4; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}
// Stores the two's-complement bits, so -1 becomes eight 0xFF bytes and GetI64 turns them back into
// -1.
void PutI64(std::string& out, sLONG8 value) {
  auto bits = uLONG8(value);
  for (int i = 0; i < 8; ++i) out.push_back(char((bits >> (8 * i)) & 0xFF));
}
// A four-byte length, then the bytes, so an empty string takes four zero bytes;
// PayloadReader::Bytes reads this shape back.
void PutBytes(std::string& out, std::string_view bytes) {
  PutU32(out, uLONG(bytes.size()));
  out.append(bytes);
}
void PutUUID(std::string& out, const VUUID& id) {
  out.append(reinterpret_cast<const char*>(id.GetBytes().data()), VUUID::kSize);
}
uLONG GetU32(const char* p) {
  uLONG value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | uBYTE(p[i]);
  return value;
}
sLONG8 GetI64(const char* p) {
  uLONG8 value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | uBYTE(p[i]);
  return sLONG8(value);
}

// Reads a payload from front to back; every Take fails once the bytes run out.
struct PayloadReader {
  std::string_view fRest;
  // Once false it stays false, so a decoder can read a whole run of values and check fOK once at
  // the end; values read after a failure come back as zeros or empty.
  bool fOK = true;
  const char* Take(size_t size) {
    if (!fOK || fRest.size() < size) {
      fOK = false;
      return nullptr;
    }
    const char* at = fRest.data();
    fRest.remove_prefix(size);
    return at;
  }
  uBYTE Byte() {
    const char* p = Take(1);
    return p ? uBYTE(*p) : 0;
  }
  uLONG U32() {
    const char* p = Take(4);
    return p ? GetU32(p) : 0;
  }
  sLONG8 I64() {
    const char* p = Take(8);
    return p ? GetI64(p) : 0;
  }
  VUUID UUID() {
    VUUID id;
    if (const char* p = Take(VUUID::kSize)) id.FromBuffer(p);
    return id;
  }
  // A failed length read leaves fOK false, so the Take of the contents also fails and an empty
  // view comes back.
  std::string_view Bytes() {
    uLONG size = U32();
    const char* p = Take(size);
    return p ? std::string_view(p, size) : std::string_view();
  }
};

// Attaches the path and a reason to the thrown error and returns its code, so callers can write
// return Damaged(...).
VError Damaged(const VFilePath& path, const char* reason) {
  StThrowError error(VE_DB_FILE_DAMAGED);
  error.SetParameter("path", path.GetPath());
  error.SetParameter("reason", VString(reason));
  return VE_DB_FILE_DAMAGED;
}

// Reads errno for the reason, so it must run right after the failing system call, before anything
// else can change errno.
VError ThrowErrno(VError code, const VFilePath& path) {
  StThrowError error(code);
  error.SetParameter("path", path.GetPath());
  error.SetParameter("reason", VString(std::strerror(errno)));
  return code;
}

// pread may return fewer bytes than asked, so the loop reads on until size is filled; an
// interrupted call is retried, while end of file (0) or any other error gives false.
bool ReadAt(int fd, sLONG8 offset, void* buffer, size_t size) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = pread(fd, at, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    offset += n;
    size -= size_t(n);
  }
  return true;
}

// Writes at the descriptor's current position, so callers seek first; a short write continues from
// where it stopped.
bool WriteAll(int fd, const std::string& bytes) {
  const char* at = bytes.data();
  size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The format

uLONG Crc32(const void* data, size_t size, uLONG crc) {
  // Inverting before and after lets calls chain: Crc32(b, nb, Crc32(a, na)) equals the CRC of a
  // followed by b, and the default crc of 0 gives a one-shot CRC.
  const auto& table = CrcTable();
  crc = ~crc;
  const auto* p = static_cast<const uBYTE*>(data);
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The header comes to kJournalHeaderSize bytes. ScanJournal reads the version at 8, the header
// size at 12, the link at 16, the first number at 32 and the CRC at 60, computed over the 60 bytes
// before it.
std::string EncodeJournalHeader(const VUUID& link, sLONG8 first, sLONG8 time) {
  std::string out(kMagic, sizeof kMagic);
  PutU32(out, kVersion);
  PutU32(out, kJournalHeaderSize);
  PutUUID(out, link);
  PutI64(out, first);
  PutI64(out, time);
  out.append(12, '\0');
  PutU32(out, Crc32(out.data(), out.size()));
  return out;
}

// Several frames can go into one string: head marks where this frame starts, so the placeholder,
// the length and the CRC refer to this frame only.
void AppendJournalFrame(const JournalOperation& op, std::string& out) {
  size_t head = out.size();
  // Eight zero bytes hold the place of the length and CRC, which are only known once the payload
  // is written.
  out.append(kJournalFrameHead, '\0');
  PutI64(out, op.fNumber);
  out.push_back(char(op.fAction));
  PutI64(out, op.fTime);
  out.push_back(char(op.fItems));
  // Only items whose bit is set in fItems are written; DecodeJournalPayload tests the same bits in
  // the same order, so the two must change together.
  if (op.fItems & kJournalHasTable) PutUUID(out, op.fTable);
  if (op.fItems & kJournalHasRecord) PutI64(out, op.fRecord);
  PutI64(out, op.fInfoA);
  // Written as its unsigned bits; the decoder casts back to sLONG, so negative values survive the
  // round trip.
  PutU32(out, uLONG(op.fInfoB));
  if (op.fItems & kJournalHasExtra) {
    PutU32(out, uLONG(op.fExtra.size()));
    for (const auto& [name, text] : op.fExtra) {
      PutBytes(out, name);
      PutBytes(out, text);
    }
  }
  if (op.fItems & kJournalHasCounters) {
    PutI64(out, op.fNextRecord);
    PutI64(out, op.fNextSequence);
  }
  if (op.fItems & kJournalHasValues) {
    PutU32(out, uLONG(op.fFields.size()));
    for (const JournalField& field : op.fFields) {
      PutUUID(out, field.fField);
      PutU32(out, uLONG(field.fType));
      out.push_back(char(field.fFlags));
      out.push_back(char(field.fCell.fKind));
      // Null cells carry only their kind byte; reals are stored as their raw 64-bit pattern, so
      // NaN and -0.0 come back unchanged.
      if (field.fCell.fKind == Cell::kInt)
        PutI64(out, field.fCell.fInt);
      else if (field.fCell.fKind == Cell::kReal)
        PutI64(out, std::bit_cast<sLONG8>(field.fCell.fReal));
      else if (field.fCell.fKind != Cell::kNull)
        PutBytes(out, field.fCell.fBytes);
    }
  }
  size_t length = out.size() - head - kJournalFrameHead;
  std::string lengthAndCrc;
  PutU32(lengthAndCrc, uLONG(length));
  PutU32(lengthAndCrc, Crc32(out.data() + head + kJournalFrameHead, length));
  out.replace(head, kJournalFrameHead, lengthAndCrc);
}

bool DecodeJournalPayload(std::string_view payload, JournalOperation& out) {
  PayloadReader in{payload};
  // Resetting first means an absent item keeps its default, such as fRecord -1, rather than a
  // value from an earlier call.
  out = JournalOperation();
  out.fNumber = in.I64();
  out.fAction = in.Byte();
  out.fTime = in.I64();
  out.fItems = in.Byte();
  // 31 is the five item bits together; any higher bit means the payload cannot be read as an
  // operation.
  if (out.fItems & ~uBYTE(31)) return false;
  if (out.fItems & kJournalHasTable) out.fTable = in.UUID();
  if (out.fItems & kJournalHasRecord) out.fRecord = in.I64();
  out.fInfoA = in.I64();
  out.fInfoB = sLONG(in.U32());
  if (out.fItems & kJournalHasExtra) {
    uLONG count = in.U32();
    // Every entry takes 8 bytes at least: a count past the bytes left is a damaged payload.
    if (count > in.fRest.size() / 8) return false;
    for (uLONG i = 0; i < count && in.fOK; ++i) {
      std::string_view name = in.Bytes();
      std::string_view text = in.Bytes();
      out.fExtra.emplace_back(std::string(name), std::string(text));
    }
  }
  if (out.fItems & kJournalHasCounters) {
    out.fNextRecord = in.I64();
    out.fNextSequence = in.I64();
  }
  if (out.fItems & kJournalHasValues) {
    uLONG count = in.U32();
    // A field takes at least its UUID, a four-byte type, a flags byte and a kind byte before any
    // cell data; bounding count by that keeps a damaged count from reserving a huge vector.
    if (count > in.fRest.size() / 22) return false;
    out.fFields.reserve(count);
    for (uLONG i = 0; i < count && in.fOK; ++i) {
      JournalField& field = out.fFields.emplace_back();
      field.fField = in.UUID();
      field.fType = sLONG(in.U32());
      field.fFlags = in.Byte();
      uBYTE kind = in.Byte();
      // Kinds run up to Cell::kBlob; anything larger cannot be decoded, so the payload is refused
      // rather than guessed at.
      if (kind > Cell::kBlob) return false;
      field.fCell.fKind = Cell::Kind(kind);
      if (kind == Cell::kInt)
        field.fCell.fInt = in.I64();
      else if (kind == Cell::kReal)
        field.fCell.fReal = std::bit_cast<double>(in.I64());
      else if (kind != Cell::kNull)
        field.fCell.fBytes = std::string(in.Bytes());
    }
  }
  // Trailing bytes fail too: the payload must be exactly one operation.
  return in.fOK && in.fRest.empty();
}

// Taking a reader function rather than a file lets the check run over any byte source. A true
// result with fValidEnd below size means an incomplete last frame was found and left outside the
// scan.
bool ScanJournal(const JournalReader& read, sLONG8 size, JournalScan& out) {
  out = JournalScan();
  out.fSize = size;
  char header[kJournalHeaderSize];
  if (size < sLONG8(kJournalHeaderSize) || !read(0, header, sizeof header)) return false;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || GetU32(header + 8) != kVersion ||
      GetU32(header + 12) != kJournalHeaderSize || GetU32(header + 60) != Crc32(header, 60))
    return false;
  out.fLink.FromBuffer(header + 16);
  out.fFirst = GetI64(header + 32);
  // Numbers start at 1, so a first number of 0 or below marks the header as damaged.
  if (out.fFirst < 1) return false;
  sLONG8 pos = kJournalHeaderSize;
  // Frames must carry consecutive numbers from fFirst: with fFirst 5, the frames must be 5, 6, 7,
  // and Last() is then 7.
  sLONG8 expected = out.fFirst;
  std::string payload;
  JournalOperation op;
  while (pos < size) {
    char head[kJournalFrameHead];
    if (size - pos < sLONG8(sizeof head)) break;  // an incomplete last frame
    if (!read(pos, head, sizeof head)) return false;
    sLONG8 length = GetU32(head);
    if (length == 0 || length > kStrataJournalMaxPayload) {
      // A frame whose length was never written is all zeros to the end: an incomplete last frame.
      // Anything else is damage.
      std::string rest(size_t(std::min<sLONG8>(size - pos, 1 << 16)), '\0');
      for (sLONG8 at = pos; at < size; at += sLONG8(rest.size())) {
        size_t chunk = size_t(std::min<sLONG8>(size - at, sLONG8(rest.size())));
        if (!read(at, rest.data(), chunk)) return false;
        for (size_t i = 0; i < chunk; ++i)
          if (rest[i] != 0) return false;
      }
      // pos stays at the start of the zeros, so fValidEnd excludes them and Reopen cuts them off.
      break;
    }
    if (length > size - pos - sLONG8(sizeof head)) break;  // cut short: an incomplete last frame
    payload.resize(size_t(length));
    if (!read(pos + sLONG8(sizeof head), payload.data(), payload.size())) return false;
    // Only a frame ending exactly at the file's end can have been the one being written when the
    // process stopped.
    bool last = pos + sLONG8(sizeof head) + length == size;
    if (Crc32(payload.data(), payload.size()) != GetU32(head + 4)) {
      if (last) break;  // written in part before a crash
      return false;
    }
    // A frame whose CRC matches but which does not decode, or whose number is out of sequence, is
    // damage even as the last frame.
    if (!DecodeJournalPayload(payload, op) || op.fNumber != expected) return false;
    out.fOffsets.push_back(pos);
    ++expected;
    pos += sLONG8(sizeof head) + length;
  }
  out.fValidEnd = pos;
  return true;
}

// Any fstat or read failure, not only bad content, is reported as damaged with the reason "not a
// whole journal"; only a failed open gets its own error.
VError ScanJournalFile(const VFilePath& path, JournalScan& out) {
  std::string system = GetSystemPath(path);
  int fd = open(system.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ThrowErrno(errno == ENOENT ? VE_FILE_NOT_FOUND : VE_FILE_CANNOT_OPEN, path);
  struct stat info;
  bool ok = fstat(fd, &info) == 0 &&
            ScanJournal([fd](sLONG8 offset, void* buffer, size_t size) { return ReadAt(fd, offset, buffer, size); },
                        sLONG8(info.st_size), out);
  close(fd);
  return ok ? VE_OK : Damaged(path, "not a whole journal");
}

// ---------------------------------------------------------------------------------------------
// The writer

JournalWriter::~JournalWriter() {
  if (fFD >= 0) close(fFD);  // the flock goes with the descriptor
}

// On failure fFD may still be open; the destructor closes it when the unfinished writer is
// dropped.
VError JournalWriter::Open(bool create) {
  std::string system = GetSystemPath(fPath);
  fFD = open(system.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fFD < 0) return ThrowErrno(errno == ENOENT ? VE_FILE_NOT_FOUND : VE_FILE_CANNOT_OPEN, fPath);
  // LOCK_NB makes a second writer fail at once with VE_DB_FILE_BUSY instead of waiting for the
  // first to let go.
  if (flock(fFD, LOCK_EX | LOCK_NB) != 0) {
    StThrowError busy(VE_DB_FILE_BUSY);
    busy.SetParameter("path", fPath.GetPath());
    return VE_DB_FILE_BUSY;
  }
  return VE_OK;
}

VError JournalWriter::Create(const VFilePath& path, const VUUID& link, sLONG8 first,
                             std::unique_ptr<JournalWriter>& out) {
  out.reset();
  std::unique_ptr<JournalWriter> writer(new JournalWriter);
  writer->fPath = path;
  writer->fLink = link;
  writer->fNext = first;
  if (VError error = writer->Open(true)) return error;
  struct stat info;
  if (fstat(writer->fFD, &info) != 0) return ThrowErrno(VE_FILE_IO, path);
  // The size is checked only after the lock is held, so no other writer can be adding to the file
  // at that moment.
  if (info.st_size != 0) {
    // Never over another file: a journal is only started in an empty one.
    StThrowError exists(VE_FILE_ALREADY_EXISTS);
    exists.SetParameter("path", path.GetPath());
    return VE_FILE_ALREADY_EXISTS;
  }
  std::string header = EncodeJournalHeader(link, first, VTime::Now().GetUnixMilliseconds());
  if (!WriteAll(writer->fFD, header) || fdatasync(writer->fFD) != 0) {
    VError error = ThrowErrno(VE_FILE_IO, path);
    // The result is dropped: the write error is the one reported, and the cut only tries to leave
    // the file empty again.
    if (ftruncate(writer->fFD, 0) != 0) {}
    return error;
  }
  // The new name must last too: the folder holds it.
  VFilePath folder = path;
  // Best effort: if the folder cannot be opened or synced, the journal is still returned.
  if (folder.ToParent()) {
    int dir = open(GetSystemPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  writer->fEnd = sLONG8(header.size());
  out = std::move(writer);
  return VE_OK;
}

// scan must come from ScanJournalFile on the same path; numbering carries on after its last
// complete operation.
VError JournalWriter::Reopen(const VFilePath& path, const JournalScan& scan, std::unique_ptr<JournalWriter>& out) {
  out.reset();
  std::unique_ptr<JournalWriter> writer(new JournalWriter);
  writer->fPath = path;
  writer->fLink = scan.fLink;
  writer->fNext = scan.Last() + 1;
  if (VError error = writer->Open(false)) return error;
  struct stat info;
  if (fstat(writer->fFD, &info) != 0) return ThrowErrno(VE_FILE_IO, path);
  // The scan ran before the lock was taken; a different size means another process wrote in
  // between, so the scan's offsets cannot be relied on.
  if (sLONG8(info.st_size) != scan.fSize) return Damaged(path, "the journal changed while it was opened");
  // The incomplete last frame of a crash was never acknowledged: it goes.
  if (scan.fValidEnd < scan.fSize && (ftruncate(writer->fFD, off_t(scan.fValidEnd)) != 0 || fdatasync(writer->fFD) != 0))
    return ThrowErrno(VE_FILE_IO, path);
  writer->fEnd = scan.fValidEnd;
  out = std::move(writer);
  return VE_OK;
}

// ops is changed in place: with fNext 10, three ops become 10, 11 and 12 and fNext moves to 13. On
// failure the ops keep those numbers but fNext stays 10, so the next call reuses them.
VError JournalWriter::Append(std::vector<JournalOperation>& ops) {
  if (ops.empty()) return VE_OK;
  // All frames go into one buffer, so one write and one fdatasync cover the whole batch.
  std::string bytes;
  sLONG8 number = fNext;
  for (JournalOperation& op : ops) {
    op.fNumber = number++;
    AppendJournalFrame(op, bytes);
  }
  // Seeking to fEnd rather than trusting the current position puts frames back in place after an
  // earlier failed write moved the position.
  if (lseek(fFD, off_t(fEnd), SEEK_SET) < 0 || !WriteAll(fFD, bytes) || fdatasync(fFD) != 0) {
    VError error = ThrowErrno(VE_FILE_IO, fPath);
    // What went in of the frames would be read as an unacknowledged tail; it goes at once.
    if (ftruncate(fFD, off_t(fEnd)) != 0) {}
    return error;
  }
  // Advanced only after the sync succeeded, so fEnd marks data already synced.
  fEnd += sLONG8(bytes.size());
  fNext = number;
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Operations as the program reads them

JournalDataImpl::JournalDataImpl(JournalOperation op) : fOp(std::move(op)) {
  // Each UTF-8 name and text pair becomes an attribute of a value bag; without the extra item
  // fExtra stays null, and GetExtraData returns null.
  if (fOp.fItems & kJournalHasExtra) {
    fExtra = VRefPtr<VValueBag>::Adopt(new VValueBag);
    for (const auto& [name, text] : fOp.fExtra) {
      VString key, value;
      key.AppendUTF8(name);
      value.AppendUTF8(text);
      fExtra->SetAttribute(key, value);
    }
  }
}

bool JournalDataImpl::GetTableID(VUUID& outTable) const {
  if (!(fOp.fItems & kJournalHasTable)) return false;
  outTable = fOp.fTable;
  return true;
}

bool JournalDataImpl::GetRecordNumber(sLONG8& outRecord) const {
  if (!(fOp.fItems & kJournalHasRecord)) return false;
  outRecord = fOp.fRecord;
  return true;
}

// Every payload carries both numeric infos, so these two getters return true without a test,
// unlike the table and record getters.
bool JournalDataImpl::GetNumericInfoA(sLONG8& outValue) const {
  outValue = fOp.fInfoA;
  return true;
}

bool JournalDataImpl::GetNumericInfoB(sLONG& outValue) const {
  outValue = fOp.fInfoB;
  return true;
}

// Returns null when the stored type has no storage or no column type; otherwise rebuilds just
// enough of a column for DecodeCell, flag bit 1 meaning stored as a UUID and bit 2 never null.
VValueSingle* DecodeJournalField(const JournalField& field) {
  const StrataFieldStorage* storage = GetStrataFieldStorage(field.fType);
  if (!storage || !storage->fColumnType) return nullptr;
  ColumnInfo column;
  column.fType = field.fType;
  column.fValueKind = storage->fValueKind;
  column.fAsUUID = (field.fFlags & 1) != 0;
  column.fNeverNull = (field.fFlags & 2) != 0;
  return DecodeCell(column, field.fCell);
}

bool JournalDataImpl::GetFieldValues(std::vector<std::unique_ptr<VValueSingle>>& outValues) const {
  outValues.clear();
  if (!(fOp.fItems & kJournalHasValues)) return false;
  // A field that cannot be decoded still gets its null entry, so outValues lines up index for
  // index with GetFieldIDs.
  for (const JournalField& field : fOp.fFields) outValues.emplace_back(DecodeJournalField(field));
  return true;
}

void JournalDataImpl::GetFieldIDs(std::vector<VUUID>& outFields) const {
  outFields.clear();
  for (const JournalField& field : fOp.fFields) outFields.push_back(field.fField);
}

// ---------------------------------------------------------------------------------------------
// The parser

VError JournalParserImpl::Open(const VFile* journal, sLONG8& outCount, VProgressIndicator*, sLONG) {
  // Closing first means a failed Open leaves the parser closed with outCount 0; the progress
  // indicator and the last argument are not used.
  outCount = 0;
  CloseJournal();
  if (!journal) return _ThrowError(VE_INVALID_PARAMETER);
  JournalScan scan;
  if (VError error = ScanJournalFile(journal->GetPath(), scan)) return error;
  // The file is opened again after the scan; ReadOperation rechecks each frame's CRC and number,
  // so a change in between shows up as damage rather than wrong data.
  int fd = open(GetSystemPath(journal->GetPath()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ThrowErrno(VE_FILE_CANNOT_OPEN, journal->GetPath());
  fPath = journal->GetPath();
  fFD = fd;
  fScan = std::move(scan);
  outCount = sLONG8(fScan.fOffsets.size());
  return VE_OK;
}

bool JournalParserImpl::IsValidForData(const VUUID& dataLink) const {
  // A null link never matches, even when the journal's own link is null.
  return IsOpen() && !dataLink.IsNull() && fScan.fLink == dataLink;
}

// n counts from 1 within this file: with fFirst 5, n = 2 reads fOffsets[1] and requires operation
// number 6.
VError JournalParserImpl::ReadOperation(sLONG8 n, JournalOperation& out) {
  if (!IsOpen() || n < 1 || n > sLONG8(fScan.fOffsets.size())) return _ThrowError(VE_INVALID_PARAMETER);
  sLONG8 offset = fScan.fOffsets[size_t(n - 1)];
  char head[kJournalFrameHead];
  std::string payload;
  bool ok = ReadAt(fFD, offset, head, sizeof head);
  if (ok) {
    payload.resize(GetU32(head));
    ok = ReadAt(fFD, offset + sLONG8(sizeof head), payload.data(), payload.size()) &&
         Crc32(payload.data(), payload.size()) == GetU32(head + 4) && DecodeJournalPayload(payload, out) &&
         out.fNumber == fScan.fFirst + n - 1;
  }
  return ok ? VE_OK : Damaged(fPath, "the journal changed while it was read");
}

// On success the caller receives a new JournalDataImpl in outData; on any failure outData is left
// null.
VError JournalParserImpl::RetainNthOperation(sLONG8 n, CStrataJournalData** outData) {
  if (outData) *outData = nullptr;
  JournalOperation op;
  if (VError error = ReadOperation(n, op)) return error;
  if (outData) *outData = new JournalDataImpl(std::move(op));
  return VE_OK;
}

void JournalParserImpl::CloseJournal() {
  if (fFD >= 0) close(fFD);
  fFD = -1;
}

// Cuts the file to keep only operations up to number to, then closes. With operations 5 to 8, to =
// 6 gives keep 2 and cuts at fOffsets[2], where 7 starts; to = 3 keeps only the header. A to of 0
// or below, or at least the last number, leaves the file unchanged.
VError JournalParserImpl::Close(sLONG8 to) {
  VError error = VE_OK;
  if (to > 0 && IsOpen() && to < fScan.Last()) {
    sLONG8 keep = to < fScan.fFirst ? 0 : to - fScan.fFirst + 1;
    sLONG8 end = keep < sLONG8(fScan.fOffsets.size()) ? fScan.fOffsets[size_t(keep)] : fScan.fValidEnd;
    int fd = open(GetSystemPath(fPath).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(end)) != 0 || fdatasync(fd) != 0)
      error = ThrowErrno(VE_FILE_IO, fPath);
    if (fd >= 0) close(fd);
  }
  // The read descriptor is closed whether or not the cut worked; the cut's error is what gets
  // returned.
  CloseJournal();
  return error;
}

}  // namespace strata_sqlite

namespace strata_sqlite {

// The parser starts closed; Open must succeed before its operations can be read.
CStrataJournalParser* ManagerImpl::NewJournalParser() { return new JournalParserImpl; }

}  // namespace strata_sqlite
