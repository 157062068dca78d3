// The access log of a project: the four line formats, their fields, and rotation.
#include "components/http/http_server_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "components/http/http_server_component.h"
#include "platform/nuvo/vhttp_header.h"

using namespace kelp;

namespace {

// Log tokens (the values of the settings' token list).
enum : sLONG {
  // Each value indexes kFieldNames, so the order here and the order of the names there must stay
  // in step. kTokenCount sizes that table and bounds the valid tokens.
  kDATE, kTIME, kHOST_NAME, kURL, kPATH_ARGS, kSEARCH_ARGS, kMETHOD, kCS_URI, kBYTES_SENT, kTIME_TAKEN, kAGENT,
  kUSER, kREFERER, kCONNECTION_ID, kSC_STATUS, kC_IP, kCS_CDNS, kCS_URI_STEM, kCS_URI_QUERY, kCS_HOST,
  kCS_REFERER, kCS_USER_AGENT, kCS_COOKIE, kCS_SIP, kBYTES_RECEIVED, kRFC_931, kHTTP_REQUEST, kTokenCount
};

constexpr const char* kFieldNames[kTokenCount] = {
    "date", "time", "host-name", "url", "path_args", "search_args", "method", "cs-uri", "bytes_sent",
    "time-taken", "agent", "user", "referer", "connection_id", "sc-status", "c-ip", "cs-cdns", "cs-uri-stem",
    "cs-uri-query", "cs(host)", "cs(referer)", "cs(user-agent)", "cs(cookie)", "cs-sip", "bytes_received",
    "rfc-931", "http-request"};

// A value can never end a line or forge another: control characters become "?".
std::string Clean(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

std::string Header(const IHTTPRequest& request, HTTPCommonHeaderCode code) {
  VString value;
  // An absent header gives an empty string. The extended formats later print it as "-" and the
  // combined format as "".
  return request.GetHTTPHeaders().GetHeaderValue(code, value) ? Clean(value.ToUTF8()) : std::string();
}

// The Cookie header with the session cookie's value replaced: a logged session id would let whoever
// reads the log take over the session.
std::string RedactedCookies(const IHTTPRequest& request, const std::string& sessionCookie) {
  // The header is split on ';' only, and each pair is written back as it came, leading space
  // included. "a=1; b=2" is rebuilt as "a=1; b=2", so the separators round-trip unchanged.
  std::string cookies = Header(request, HEADER_COOKIE), out;
  size_t start = 0;
  while (start < cookies.size()) {
    size_t semicolon = cookies.find(';', start);
    std::string pair = cookies.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start);
    start = semicolon == std::string::npos ? cookies.size() : semicolon + 1;
    size_t equal = pair.find('=');
    std::string name = pair.substr(0, equal);
    std::string trimmed = name;
    // Only the copy used for comparison is trimmed. An all-space name trims to empty, because
    // find_last_not_of gives npos and npos + 1 is 0.
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    // A pair without '=' is never redacted, and an empty sessionCookieName matches nothing. With
    // session name S, the pair " S=abc" is written as " S=[redacted]", keeping its original
    // spacing.
    if (equal != std::string::npos && !sessionCookie.empty() && trimmed == sessionCookie) pair = name + "=[redacted]";
    if (!out.empty()) out += ";";
    out += pair;
  }
  return out;
}

struct LineParts {
  std::string date, time, clfTime;
};

// Renders one instant in UTC in three forms: "YYYY-MM-DD", "HH:MM:SS" and the common-log
// "dd/Mon/YYYY:HH:MM:SS +0000". The offset can be fixed because gmtime_r is used.
LineParts TimesOf(sLONG8 unixSeconds) {
  std::time_t seconds = std::time_t(unixSeconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char date[16], time[16], clf[40];
  strftime(date, sizeof date, "%Y-%m-%d", &utc);
  strftime(time, sizeof time, "%H:%M:%S", &utc);
  strftime(clf, sizeof clf, "%d/%b/%Y:%H:%M:%S +0000", &utc);
  return {date, time, clf};
}

// Gives one token's raw text; the caller turns empty text into "-" and replaces separators. The
// target is split at its first '?', so "/a.html?x=1?y" gives stem "/a.html" and query "x=1?y".
// Without a '?' the query is empty.
std::string TokenValue(sLONG token, const VHTTPLogSettings& settings, const VHTTPLogRecord& record) {
  const IHTTPRequest& request = *record.request;
  std::string target = Clean(request.GetURL().ToUTF8());
  size_t question = target.find('?');
  std::string stem = target.substr(0, question);
  std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
  switch (token) {
    case kDATE: return TimesOf(record.unixSeconds).date;
    case kTIME: return TimesOf(record.unixSeconds).time;
    case kHOST_NAME:
    case kC_IP:
    case kCS_CDNS: return Clean(request.GetPeerIP().ToUTF8());  // no name lookups on the serving thread
    case kURL:
    case kCS_URI_STEM: return stem;
    case kPATH_ARGS: {
      // path_args is whatever follows the first '$' of the stem: "/app$id/7" gives "id/7". A stem
      // without '$' gives empty text, logged as "-".
      size_t dollar = stem.find('$');
      return dollar == std::string::npos ? std::string() : stem.substr(dollar + 1);
    }
    case kSEARCH_ARGS:
    case kCS_URI_QUERY: return query;
    case kMETHOD: return Clean(request.GetRequestMethodName().ToUTF8());
    case kCS_URI: return target;
    case kBYTES_SENT: return std::to_string(record.bytesSent);
    case kTIME_TAKEN: return std::to_string(record.timeTakenMs);
    case kAGENT:
    case kCS_USER_AGENT: return Header(request, HEADER_USER_AGENT);
    case kUSER: return Clean(request.GetAuthenticationInfos().GetUserName().ToUTF8());
    case kREFERER:
    case kCS_REFERER: return Header(request, HEADER_REFERER);
    case kCONNECTION_ID: return std::to_string(record.connectionID);
    case kSC_STATUS: return std::to_string(record.status);
    case kCS_HOST: return Header(request, HEADER_HOST);
    case kCS_COOKIE: return RedactedCookies(request, settings.sessionCookieName);
    case kCS_SIP: return Clean(request.GetLocalIP().ToUTF8());
    // Counts the body as held by the request, so a GET without a body gives 0.
    case kBYTES_RECEIVED: return std::to_string(request.GetRequestBody().size());
    // rfc-931 is always empty, so it is always logged as "-".
    case kRFC_931: return std::string();
    case kHTTP_REQUEST: return Clean(request.GetRequestLine().ToUTF8());
    // A token with no case here gives empty text, logged as "-".
    default: return std::string();
  }
}

// Wraps text in double quotes and puts a backslash before each '"' and '\', so a quoted field
// cannot end early: a"b becomes "a\"b".
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

VHTTPServerLog::~VHTTPServerLog() { Close(); }

std::string VHTTPServerLog::FormatLine(const VHTTPLogSettings& settings, const VHTTPLogRecord& record) {
  // Without a request there is nothing to describe, so the result is an empty string.
  if (!record.request) return std::string();
  const IHTTPRequest& request = *record.request;
  switch (settings.format) {
    case 1:
    case 2: {
      std::string user = Clean(request.GetAuthenticationInfos().GetUserName().ToUTF8());
      // Common log layout, in order: peer address, "-" for the ident field, the user or "-", the
      // bracketed UTC time, the quoted request line, the status, and the bytes sent or "-" when
      // there were none.
      std::string line = OrDash(Clean(request.GetPeerIP().ToUTF8())) + " - " + OrDash(user) + " [" +
                         TimesOf(record.unixSeconds).clfTime + "] " + Quoted(Clean(request.GetRequestLine().ToUTF8())) +
                         " " + std::to_string(record.status) + " " +
                         (record.bytesSent > 0 ? std::to_string(record.bytesSent) : "-");
      // Format 2 appends the referer and the agent, always quoted, so an absent header appears as
      // "".
      if (settings.format == 2)
        line += " " + Quoted(Header(request, HEADER_REFERER)) + " " + Quoted(Header(request, HEADER_USER_AGENT));
      return line;
    }
    case 3:
    case 4: {
      std::string line;
      // Fields follow the settings' token order, the same order in which FormatHeader lists their
      // names.
      for (size_t i = 0; i < settings.tokens.size(); ++i) {
        std::string value = OrDash(TokenValue(settings.tokens[i], settings, record));
        // Extended lines separate fields by spaces (a space in a value becomes "+"), the tab-separated
        // format by tabs.
        char separator = settings.format == 3 ? ' ' : '\t';
        // In format 3 the agent "Test Agent/1.0" becomes "Test+Agent/1.0". In format 4 spaces
        // stay, and a tab would become a space.
        std::replace(value.begin(), value.end(), separator, settings.format == 3 ? '+' : ' ');
        if (i > 0) line.push_back(separator);
        line += value;
      }
      return line;
    }
    // Format 0, or any value with no case here, gives no line.
    default: return std::string();
  }
}

// Builds the preamble a new file starts with, for formats 3 and 4 only; formats 1 and 2 get an
// empty string. Tokens outside 0..kTokenCount-1 are left out of the names rather than read past
// the table.
std::string VHTTPServerLog::FormatHeader(const VHTTPLogSettings& settings, sLONG8 unixSeconds) {
  std::string names;
  for (sLONG token : settings.tokens) {
    if (token < 0 || token >= kTokenCount) continue;
    if (!names.empty()) names.push_back(settings.format == 3 ? ' ' : '\t');
    names += kFieldNames[token];
  }
  LineParts times = TimesOf(unixSeconds);
  if (settings.format == 3)
    return "#Version: 1.0\n#Date: " + times.date + " " + times.time + "\n#Fields: " + names + "\n";
  if (settings.format == 4) return "!!LOG_FORMAT\t" + names + "\n";
  return std::string();
}

// Works in local time with minutes and seconds zeroed. mktime normalizes overflowing fields such
// as hour 25 or day 32, and tm_isdst = -1 lets it decide daylight time. A frequency below 1 counts
// as 1, which also keeps the modulo below from dividing by zero.
sLONG8 VHTTPServerLog::NextRotationTime(const VHTTPLogSettings& settings, sLONG8 now) {
  if (settings.backupMode < 2 || settings.backupMode > 5) return 0;
  sLONG frequency = std::max<sLONG>(settings.frequency, 1);
  std::time_t seconds = std::time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  auto at = [](std::tm moment) { return sLONG8(std::mktime(&moment)); };
  switch (settings.backupMode) {
    case 2: {  // every frequency hours, at the hours counted from the starting hour
      // Tries each following whole hour for up to two days, reading the hour back through
      // localtime_r so daylight-saving jumps are counted. At 10:30 with frequency 4 and starting
      // hour 2, hours 11, 12 and 13 leave remainders 1, 2 and 3, and hour 14 leaves 0, so 14:00 is
      // returned.
      for (int step = 1; step <= 48; ++step) {
        std::tm candidate = local;
        candidate.tm_hour += step;
        sLONG8 when = at(candidate);
        std::tm check{};
        std::time_t whenSeconds = std::time_t(when);
        localtime_r(&whenSeconds, &check);
        // Adding frequency before the second modulo keeps negative differences positive. Hour 1
        // with start 2 and frequency 4 gives (-1 % 4 + 4) % 4 = 3.
        if (((check.tm_hour - settings.startingTime) % frequency + frequency) % frequency == 0) return when;
      }
      return now + 3600;
    }
    case 3: {  // at the starting hour, every frequency days
      std::tm candidate = local;
      // Today at the starting hour. At 10:30 with starting hour 3 that time is already past, so
      // the date moves frequency days ahead: tomorrow at 03:00 when frequency is 1.
      candidate.tm_hour = std::clamp<sLONG>(settings.startingTime, 0, 23);
      sLONG8 when = at(candidate);
      if (when <= now) {
        candidate.tm_mday += frequency;
        when = at(candidate);
      }
      return when;
    }
    default: {  // weekly (day of the week) or monthly (day of the month), at the day's hour
      sLONG8 best = 0;
      // Scans today and the next 62 days at local midnight. Mode 4 looks up daysHours by tm_wday
      // (0 is Sunday), mode 5 by day of the month. From a Tuesday at 10:30 with {1:8, 5:20},
      // offsets 0 to 2 miss and offset 3, a Friday, gives 20:00. A matching day whose hour has
      // passed is skipped, and no match at all returns 0, meaning no clock rotation.
      for (int offset = 0; offset <= 62; ++offset) {
        std::tm candidate = local;
        candidate.tm_hour = 0;
        candidate.tm_mday += offset;
        sLONG8 midnight = at(candidate);
        std::tm day{};
        std::time_t midnightSeconds = std::time_t(midnight);
        localtime_r(&midnightSeconds, &day);
        sLONG key = settings.backupMode == 4 ? day.tm_wday : day.tm_mday;
        auto it = settings.daysHours.find(key);
        if (it == settings.daysHours.end()) continue;
        day.tm_hour = std::clamp<sLONG>(it->second, 0, 23);
        day.tm_min = day.tm_sec = 0;
        day.tm_isdst = -1;
        sLONG8 when = at(day);
        if (when > now) {
          best = when;
          break;
        }
      }
      return best;
    }
  }
}

// Closing here makes the next Write reopen under the new folder and file name. The zeroed rotation
// time is recomputed by that _Open.
void VHTTPServerLog::Configure(const VHTTPLogSettings& settings) {
  std::lock_guard lock(fMutex);
  if (fFile) {
    fclose(fFile);
    fFile = nullptr;
  }
  fSettings = settings;
  fNextRotation = 0;
}

// Can run more than once, since fFile is null after the first call; the destructor also calls it.
void VHTTPServerLog::Close() {
  std::lock_guard lock(fMutex);
  if (fFile) fclose(fFile);
  fFile = nullptr;
}

// Returns true at once when a file is already open. Append mode keeps lines from earlier runs.
// Only an empty file, new or just rotated, gets the header, so reopening a file that has content
// adds no second header.
bool VHTTPServerLog::_Open(sLONG8 now) {
  if (fFile) return true;
  if (fSettings.folder.empty() || fSettings.fileName.empty()) return false;
  std::error_code error;
  // A failure to create the folder is not reported here; fopen then fails and the line is dropped.
  std::filesystem::create_directories(fSettings.folder, error);
  std::filesystem::path path = std::filesystem::path(fSettings.folder) / fSettings.fileName;
  fFile = fopen(path.c_str(), "ab");
  if (!fFile) return false;
  struct stat info {};
  // When fstat fails the size counts from 0, which also causes a header to be written.
  fSize = fstat(fileno(fFile), &info) == 0 ? info.st_size : 0;
  if (fSize == 0) {
    std::string header = FormatHeader(fSettings, now);
    fwrite(header.data(), 1, header.size(), fFile);
    fSize += sLONG8(header.size());
  }
  // Each open schedules the next clock rotation from the time of the record that caused the open.
  fNextRotation = NextRotationTime(fSettings, now);
  return true;
}

// Closes the current file and renames it to stem_YYYYmmdd_HHMMSS plus the extension, in local
// time: access.log becomes access_<stamp>.log. The next _Open then starts a fresh file. Filesystem
// failures land in error and are not reported.
void VHTTPServerLog::_Rotate(sLONG8 now) {
  if (fFile) fclose(fFile);
  fFile = nullptr;
  std::filesystem::path folder(fSettings.folder);
  std::filesystem::path current = folder / fSettings.fileName;
  std::string stem = current.stem().string(), extension = current.extension().string();
  std::time_t seconds = std::time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  std::error_code error;
  std::filesystem::path target;
  // When a file of that name already exists, as after two rotations within one second, _1, _2 and
  // so on are appended until the name is free.
  for (int n = 0;; ++n) {
    target = folder / (stem + "_" + stamp + (n ? "_" + std::to_string(n) : std::string()) + extension);
    if (!std::filesystem::exists(target, error)) break;
  }
  std::filesystem::rename(current, target, error);
  // Pruning counts every stem_*extension file in the folder, including those from earlier runs.
  // The names sort oldest first, so with a limit of 3 and five rotated files the first two are
  // deleted.
  if (fSettings.maxFilesToKeep > 0) {
    std::vector<std::filesystem::path> rotated;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(stem + "_") && name.ends_with(extension)) rotated.push_back(entry.path());
    }
    std::sort(rotated.begin(), rotated.end());  // the stamps sort by time
    while (rotated.size() > size_t(fSettings.maxFilesToKeep)) {
      std::filesystem::remove(rotated.front(), error);
      rotated.erase(rotated.begin());
    }
  }
}

// The whole write runs under fMutex, so concurrent threads never interleave lines and a due
// rotation happens once.
void VHTTPServerLog::Write(const VHTTPLogRecord& record) {
  std::lock_guard lock(fMutex);
  if (fSettings.format < 1 || fSettings.format > 4 || !record.request) return;
  sLONG8 now = record.unixSeconds;
  std::string line = FormatLine(fSettings, record) + "\n";
  if (!_Open(now)) return;
  // Size rotation fires when the line would push the file past maxSizeBytes: at 1000 bytes, a
  // 60-byte line with a 1024 limit rotates first and starts the new file. fSize > 0 keeps an empty
  // file from rotating. Clock rotation fires once the record's time reaches fNextRotation, which
  // stays 0 in modes 0 and 1.
  bool rotate = (fSettings.backupMode == 1 && fSize > 0 && fSize + sLONG8(line.size()) > fSettings.maxSizeBytes) ||
                (fNextRotation > 0 && now >= fNextRotation);
  if (rotate) {
    _Rotate(now);
    // The reopened file gets its header and a fresh fNextRotation computed from now.
    if (!_Open(now)) return;
  }
  fwrite(line.data(), 1, line.size(), fFile);
  // Flushing each line makes every complete line visible to readers of the file at once.
  fflush(fFile);
  fSize += sLONG8(line.size());
}
