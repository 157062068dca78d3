// Method token streams: a method in memory is a VQ7Tokens object owning one token line per line of
// the method; stored (design resource 'CCQ7', numbered by the method's id) and sent over the network
// it is one block of bytes, the method token stream, in the byte order of the machine that wrote it:
//
//   0  int16 0x5645, int16 0x5253, int16 0x494F  the markers (bytes 45 56 53 52 4F 49)
//   6  int16 version                            13: names and texts in UTF-8; 12: in the application's script
//   8  int16 -(number of lines)                 readers take its absolute value
//  10  one record per line: int16 n = token length + 18, then n bytes: the line's header (bytes 0-7
//      as in memory, the markers, the version), its token area and an end token 08 00.
//
// Streams of older versions lack the markers (the count and the records are where they are above)
// and hold their names in the application's script.
//
// The stream operations live in language/syntax/tokens; the conversions between method text and
// token lines (CreateTokens from text, textToTabcalchandle, tabcalchandleToText) need the parser and
// the tokens-to-text converter and live in language/syntax/parser.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/basalt/vobject.h"

namespace kelp {
class VMemoryBuffer;
class VString;
}  // namespace kelp
class VLegacyLanguage;
class VQ7Database;
class VStrataTableProxy;
struct calcrec;

// The design resource type of method token streams.
constexpr uint32_t kMethodTokensResType = 0x43435137;  // 'CCQ7'
// The header of a stream and the fixed part of a line record.
constexpr int32_t kMethodStreamHeaderSize = 10;
constexpr int32_t kMethodRecordOverhead = 18;  // n - token length: header (16) and end token (2)
// Stream versions: names and texts in UTF-8, or in the application's script.
constexpr int16_t kMethodStreamUnicode = 13;
constexpr int16_t kMethodStreamScript = 12;
// The most lines a method text gives.
constexpr int32_t kMaxMethodLines = 32000;

// A method's token lines. Created with one reference; the last Release destroys it and every line.
// The lines belong to the object: a handle given to AddLine or SetLine belongs to it from then on,
// also when the call fails.
class VQ7Tokens : public kelp::VObject, public kelp::IRefCountable {
 public:
  // An empty object (count 0, version 13, room for one line); null when memory runs out.
  static VQ7Tokens* Create();
  // An object from the size bytes of a stream at data. Every record is checked before anything is
  // kept: a stream shorter than its header, a record whose length is below 18 or that runs past the
  // data, a record whose markers or version differ from the stream's, a token area that does not fit
  // its record, holds a token of an invalid kind or size, or is not followed by the end token gives
  // error -1 and null; memory gives -108 and null. A stream of zero lines gives null and error 0.
  // Lines of a stream without markers or of version 12 or less are converted to UTF-8. The error is
  // also left in the calling task's last-error word (erreure).
  static VQ7Tokens* CreateTokens(const void* data, int32_t size, int16_t& error);
  // An object from method text for table (may be null), tokenized for the application database by
  // the program's language (version 13); null when no line could be allocated.
  static VQ7Tokens* CreateTokens(VStrataTableProxy* table, const kelp::VString& text);
  // The same for database (may be null) and language (null: the program's). webOnly: only methods
  // published to the web may be called.
  static VQ7Tokens* CreateTokens(VQ7Database* database, VLegacyLanguage* language, bool webOnly,
                                 VStrataTableProxy* table, const kelp::VString& text);

  // Appends line, which the object takes. False for a null line (nothing changes) or when the slots
  // cannot grow (the line is disposed).
  bool AddLine(calcrec** line);
  // Replaces line index (from 1) with line, disposing the previous handle unless it is the same. False,
  // leaving the line with the caller, for an index outside 1 to the count or a null line.
  bool SetLine(int32_t index, calcrec** line);

  // Writes the stream into out, replacing its content: with unicode the names in UTF-8 (version 13),
  // else converted to the application's script (version 12); with swap in the other byte order. The
  // object does not change. False (out empty) when memory runs out.
  bool Pack(kelp::VMemoryBuffer& out, bool unicode, bool swap) const;
  // Packs in UTF-8 as the database's setting says, without swap, and stores the stream as resource
  // ('CCQ7', id) of the current container of the database's resources. The container's error, or
  // -108 when packing failed (nothing written).
  int16_t WriteResource(VQ7Database* database, int32_t id) const;
  // The same under a new resource number, given in *id (0 on failure).
  int16_t AddResource(VQ7Database* database, int32_t* id) const;

  int32_t GetCount() const { return fCount; }
  // 13 for objects made in memory; for loaded ones the stream's version, or 0 without markers.
  int16_t GetVersion() const { return fVersion; }
  // Line index (from 1), still owned by the object; null outside 1 to the count.
  calcrec** GetLine(int32_t index) const;
  // The slot handle: GetCount() line handles, 8 bytes each.
  char** GetLines() const { return fLines; }

  // What the interpreter derives from the lines once and keeps with them for every call that shares
  // them (an object of the runtime floor, counted); null until the first call sets it. Changing a
  // line drops it.
  kelp::IRefCountable* GetPrepared() const { return fPrepared.load(std::memory_order_acquire); }
  // Keeps prepared (retained) unless another call set one first; answers the one kept, which lives as
  // long as the object or until a line changes.
  kelp::IRefCountable* KeepPrepared(kelp::IRefCountable* prepared) const;

  // The lines of method text as a new slot handle of line handles (the caller owns both), count set to
  // the number of lines; null when the first allocation fails. A line ending in a backslash continues
  // on the next (the tokens before each break carry flag 2); lines between Begin SQL and End SQL are
  // SQL code; at most kMaxMethodLines lines.
  static char** textToTabcalchandle(VQ7Database* database, VLegacyLanguage* language, bool webOnly,
                                    VStrataTableProxy* table, const kelp::VString& text, int32_t& count);
  // Appends the text of |count| lines of a slot handle to out, separated by carriage returns, each
  // written for table; line-break marks become continuation lines when version is above 11.
  static void tabcalchandleToText(char** lines, int32_t count, VStrataTableProxy* table, int16_t version,
                                  kelp::VString& out);

 protected:
  ~VQ7Tokens() override;

 private:
  VQ7Tokens(char** lines, int32_t count, int16_t version);
  // The slot of line index (from 0).
  calcrec** GetSlot(int32_t index) const;
  void PutSlot(int32_t index, calcrec** line);

  char** fLines;     // handle of 8-byte slots: slot i holds line i + 1; capacity = size / 8
  int32_t fCount;    // lines in use
  int16_t fVersion;  // 13 in memory; a loaded stream's version, or 0 without markers
  mutable std::atomic<kelp::IRefCountable*> fPrepared{nullptr};  // retained; null until prepared
  void DropPrepared();
};

// Disposes count line handles of the slot handle *lines and the slot handle, then sets both to
// null and 0.
void effcalc(char*** lines, int32_t* count);
// True when the data holds at least 10 bytes, begins with the markers and its version is above 12.
bool IsCCQ7Unicode(const void* data, int32_t size);

// ======== the method token streams of a database
// Listeners told after the tokens of method id were written into the resources of database
// (WriteResource, AddResource), such as the code editor whose suggestions read the declaration
// methods. Installed from above; a listener is added once.
using MethodTokensWrittenListener = void (*)(VQ7Database* database, int32_t id);
void AddMethodTokensWrittenListener(MethodTokensWrittenListener listener);
// The token stream of method id of database (its 'CCQ7' resource, from the structure's container,
// else the current one) as a new token object with one reference, or null; error as
// VQ7Database::LoadTokens says. The database object reads its methods through it.
VQ7Tokens* LoadMethodTokens(const VQ7Database* database, int32_t id, int16_t* error);
// The token lines of method id of database shared by every call of every process, with one reference
// for the caller, who must not change them: read and decoded once, then kept on the database
// (VQ7Database::GetMethodCodeCache) until the stamp of the method's 'CCQ7' resource changes; a call
// that holds them keeps them whatever changes. Null and error as LoadMethodTokens.
VQ7Tokens* RetainSharedMethodTokens(const VQ7Database* database, int32_t id, int16_t* error);
// What a caller may keep of one method's shared code between calls: the code (retained) with the
// cache, the container and the container's database stamp it was confirmed at. While that stamp has
// not moved nothing was written, so the code still holds without a look in the shared cache. A memo
// lent to running calls (BorrowSharedMethodTokens) is pinned: it is neither replaced nor forgotten
// until the last of them gives it back.
struct VSharedTokensMemo {
  VQ7Tokens* tokens = nullptr;  // retained; null when nothing is kept
  uint64_t cacheSerial = 0;
  const void* source = nullptr;
  uint32_t databaseStamp = 0;
  int32_t id = 0;
  int32_t pins = 0;  // calls running on the tokens borrowed from the memo
  // Releases the code kept, if any; nothing while pinned.
  void Forget();
  // Gives back tokens that BorrowSharedMethodTokens lent with *pinned true.
  void Unpin() { --pins; }
};
// RetainSharedMethodTokens, answered from memo while it holds, and remembering in memo what the
// shared cache confirmed (code read on every call, without a stamp to check, is never kept).
VQ7Tokens* RetainSharedMethodTokens(const VQ7Database* database, int32_t id, int16_t* error, VSharedTokensMemo& memo);
// The same, but while memo holds, its tokens are lent without a reference and memo is pinned
// (*pinned true): the caller gives them back with memo.Unpin(). Otherwise *pinned is false and the
// tokens carry one reference for the caller, as with RetainSharedMethodTokens.
VQ7Tokens* BorrowSharedMethodTokens(const VQ7Database* database, int32_t id, int16_t* error, VSharedTokensMemo& memo,
                                    bool* pinned);
// Writes the tokens of a repaired method, one comment line ("automatically repaired method"), as
// the 'CCQ7' resource id of database, or when id is 0 as a new one whose id goes to *newID; 0, or the
// error (-108 when the tokens cannot be made).
int16_t WriteRepairTokens(VQ7Database* database, int32_t id, int32_t* newID);
// The code of a new method: tokens stored under a free 'CCQ7' number of the database's current
// container (the structure's own once it is open). The number, or 0 with nothing written and the
// error pushed on the task's stack. Installed as the database objects' maker of method code.
int32_t CreateNewCalc(VQ7Database* database, const VQ7Tokens* tokens);
// Installs LoadMethodTokens as the database objects' loader of method tokens (VQ7Database::
// SetMethodTokensLoader) and WriteRepairTokens as the method lists' writer of repaired methods
// (VMethodList_resource::SetRepairTokensWriter), and CreateNewCalc as their maker of new method code
// (VQ7Database::SetMethodCodeCreator). The program and the test harness call it at
// start-up; linking this file installs it too.
void InstallMethodTokensLoader();
// The token lines of method methodNumber of database as new handles (the caller frees them). False
// when there is no such method or its lines cannot be read; outByteOrderError is set when a line
// could not be brought to the machine's byte order.
bool LoadMethodTokenLines(const VQ7Database* database, int32_t methodNumber, std::vector<char**>& outLines,
                          bool& outByteOrderError);
