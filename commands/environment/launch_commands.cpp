// Launching outside programs: the launch and environment-variable commands, the wait for a launched
// program, and opening a URL or a document with the system.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "commands/environment/environment_commands.h"
#include "commands/text/text_command_support.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "platform/quor/venvironment_variables.h"
#include "platform/quor/vprocess_launcher.h"

namespace {

constexpr char kOptionDirectory[] = "_Q7_OPTION_CURRENT_DIRECTORY";
constexpr char kOptionBlocking[] = "_Q7_OPTION_BLOCKING_EXTERNAL_PROCESS";
// What a text variable receives of the output in a language that does not run in Unicode.
constexpr size_t kByteModeTextLimit = 32000;
constexpr int32_t kDefaultWaitMs = 60000;
constexpr int32_t kWaitRoundMs = 10;

// Empties the environment set when the launch ends, whatever happened.
struct EmptiedAtEnd {
  kelp::VEnvironmentVariables* set;
  ~EmptiedAtEnd() {
    if (set) set->Clear();
  }
};

bool IsTextLike(uint8_t kind) { return IsAlphaKind(kind) || kind == kCV_Undefined || kind == kCV_Blob; }

bool IsVariableParam(runtimeq7Link* link, int32_t n) {
  VDataSource* source = CreateDataSource(link, n, false);
  if (!source) return false;
  source->Release();
  return true;
}

// How long a blocking launch waits for its child: the option's whole number of seconds, no limit for
// "true", any other text or no option. False: the launch does not wait.
bool ReadBlocking(const kelp::VEnvironmentVariables& set, kelp::sLONG& outTimeoutMs) {
  outTimeoutMs = kelp::kWaitForever;
  kelp::VString value;
  if (!set.Get(kelp::VString(kOptionBlocking), value)) return true;
  std::string text = value.ToUTF8();
  std::string lower;
  for (char c : text) lower.push_back(char(std::tolower(uint8_t(c))));
  if (lower == "false") return false;
  // Only a text that is exactly a whole number counts: "5s" or " 5" wait without limit.
  char* end = nullptr;
  long long seconds = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0' && std::to_string(seconds) == text) {
    long long ms = seconds <= 0 ? 0 : seconds * 1000;
    outTimeoutMs = ms >= 0x7FFFFFFF ? kelp::kWaitForever : kelp::sLONG(ms);
  }
  return true;
}

// Puts collected bytes into the variable parameter n: a BLOB unchanged; a text decoded as UTF-8, or
// in byte mode taken as the script's bytes and cut to what such a text holds.
void StoreCollected(runtimeq7Link* link, int32_t n, const std::string& bytes) {
  if (GetParamKind(link, n) == kCV_Blob) {
    SetBlobParam(link, n, bytes.data(), int64_t(bytes.size()));
  } else if (text_commands::IsByteMode(link)) {
    SetTextParamFromMacBytes(link, n, bytes.data(), int64_t(std::min(bytes.size(), kByteModeTextLimit)));
  } else {
    SetStringParam(link, n, kelp::VString(std::string_view(bytes)));
  }
}

bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// The URL with the bytes that cannot stand in one percent-encoded; reserved characters and escapes
// already made stay as they are.
std::string EncodeURL(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// Whether text starts with a URL scheme ("https:", "mailto:"): a scheme of two characters or more,
// so that no path is taken for one.
bool HasURLScheme(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon < 2 || !std::isalpha(uint8_t(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(uint8_t(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

void do_LaunchExternalProcess(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  kelp::VEnvironmentVariables* set = context ? context->GetEnvironmentVariables() : nullptr;
  EmptiedAtEnd emptied{set};
  SetOKVariable(link, false);
  if (!set) return;
  kelp::VString commandLine;
  if (!GetStringParam(link, 1, commandLine)) return;

  // Parameters 2 to 5 by kind: texts and BLOBs are the input, the output and the error in turn; a
  // longint receives the process id and ends the list.
  int32_t textParams[3] = {0, 0, 0};
  int texts = 0;
  int32_t pidParam = 0;
  int32_t last = std::min(link->fParameterCount, 5);
  for (int32_t n = 2; n <= last; ++n) {
    uint8_t kind = GetParamKind(link, n);
    if (kind == kCV_Longint) {
      pidParam = n;
      break;
    }
    if (!IsTextLike(kind)) {
      ReportDataSourceError(link->fBlock, kDS_KindMismatch, kCV_Text, false, 0);
      return;
    }
    if (texts < 3) textParams[texts] = n;
    ++texts;
  }

  kelp::VProcessLauncher launcher;
  // An empty line, or one that cannot be split (an unclosed quote), launches nothing.
  if (!launcher.CreateArgumentsFromFullCommandLine(commandLine)) return;
  kelp::VString directory;
  if (set->Get(kelp::VString(kOptionDirectory), directory)) launcher.SetDefaultDirectory(directory);
  kelp::sLONG timeoutMs = kelp::kWaitForever;
  bool blocking = ReadBlocking(*set, timeoutMs);
  launcher.SetEnvironmentVariables(set->GetAll());

  std::string input;
  if (textParams[0]) {
    if (GetParamKind(link, textParams[0]) == kCV_Blob) {
      kelp::VMemoryBuffer bytes;
      if (GetBlobParam(link, textParams[0], bytes))
        input.assign(reinterpret_cast<const char*>(bytes.GetDataPtr()), size_t(bytes.GetDataSize()));
    } else {
      kelp::VString text;
      GetStringParam(link, textParams[0], text);
      input = text.ToUTF8();
    }
  }
  launcher.SetRedirectStandardInput(!input.empty());
  // Only a blocking launch collects, and only into variables.
  bool collectOutput = blocking && textParams[1] && IsVariableParam(link, textParams[1]);
  bool collectError = blocking && textParams[2] && IsVariableParam(link, textParams[2]);
  launcher.SetRedirectStandardOutput(collectOutput);
  launcher.SetRedirectStandardError(collectError);
  if (!launcher.Start()) return;
  if (pidParam) SetLongParam(link, pidParam, launcher.GetPid());

  if (!blocking) {
    // The child is not waited for: it gets what its input pipe takes at once.
    launcher.Communicate(input, nullptr, nullptr, 0);
    launcher.Detach();
    SetOKVariable(link, true);
    return;
  }
  std::string output, error;
  kelp::VProcessLauncher::ECommunicate how =
      launcher.Communicate(input, collectOutput ? &output : nullptr, collectError ? &error : nullptr, timeoutMs);
  bool ended = how == kelp::VProcessLauncher::ECommunicate::kEnded;
  // A child still running once the time is up goes on alone; a reaper collects it when it ends.
  if (!ended) launcher.Detach();
  if (collectOutput) StoreCollected(link, textParams[1], output);
  if (collectError) StoreCollected(link, textParams[2], error);
  SetOKVariable(link, ended && launcher.GetExitStatus() == 0);
}

void do_SetEnvironmentVariable(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  kelp::VEnvironmentVariables* set = context ? context->GetEnvironmentVariables() : nullptr;
  kelp::VString name, value;
  if (!GetStringParam(link, 1, name) || !GetStringParam(link, 2, value) || !set) return;
  set->Set(name, value);
}

void do_WaitForExternalProcess(runtimeq7Link* link) {
  int32_t pid = GetLongParam(link, 1);
  int32_t timeoutMs = kDefaultWaitMs;
  GetLongOptParam(link, 2, &timeoutMs);
  kelp::sLONG8 start = kelp::VSystem::GetCurrentTime();
  int32_t status = 0;
  for (bool first = true;; first = false) {
    kelp::VProcessLauncher::EWait wait = kelp::VProcessLauncher::WaitForProcess(pid, kWaitRoundMs);
    kelp::VTask::Yield();
    switch (wait) {
      case kelp::VProcessLauncher::EWait::kEnded: status = 2; break;
      case kelp::VProcessLauncher::EWait::kRunning:
        status = timeoutMs > 0 && kelp::VSystem::GetCurrentTime() - start >= timeoutMs ? 3 : 1;
        break;
      case kelp::VProcessLauncher::EWait::kFailed: status = 4; break;
      // Unknown at the first look: no such process; later: it ended and went away.
      case kelp::VProcessLauncher::EWait::kNoProcess: status = first ? 0 : 2; break;
    }
    if (status != 1 || timeoutMs == 0 || kelp::VTask::GetCurrent()->IsDying()) break;
  }
  returnLong(link, status);
}

void do_OpenWebURL(runtimeq7Link* link) {
  kelp::VString target;
  if (!GetStringParam(link, 1, target)) return;
  kelp::VString application;
  bool encode = !IsStarParam(link, 2);
  if (IsParamPassed(link, 2) && encode) GetStringParam(link, 2, application);
  SetOKVariable(link, false);
  // Without a display there is nobody to show a browser or a document to: nothing is run.
  if (!HasDisplay() || target.IsEmpty()) return;
  std::string argument;
  kelp::VFile* file = nullptr;
  if (!HasURLScheme(target.ToUTF8()) && RetainVFileParam(link, 1, false, &file) && file && file->Exists()) {
    argument = file->GetPath().GetPath().ToUTF8();
  } else {
    argument = target.ToUTF8();
    if (encode) argument = EncodeURL(argument);
  }
  if (file) file->Release();
  // A text the opener would read as one of its options is no URL.
  if (argument.empty() || argument[0] == '-') return;
  kelp::VProcessLauncher launcher;
  launcher.SetPath(application.IsEmpty() ? kelp::VString("xdg-open") : application);
  launcher.AddArgument(kelp::VString(std::string_view(argument)));
  if (!launcher.Start()) return;
  launcher.Detach();
  SetOKVariable(link, true);
}
