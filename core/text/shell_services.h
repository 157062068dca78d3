// Shell services: opening a URL or a file with the system's launcher (optionally with an application
// named by the caller), and the program's one shell-services object through which other components ask
// for that.
//
// The launcher is started through the process launcher with an argument vector: the URL is one
// argument, never a piece of a command line, so nothing in it is ever interpreted by a shell.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
}

// Results of the open operations.
constexpr int16_t kShellOpened = 0;
// The text or file could not be turned into a URL the launcher takes (no text, a scheme other than
// http, https, mailto or file, a control character, a URL too long for an argument vector).
constexpr int16_t kShellBadURL = -108;
// The launcher could not be started, or it ended with a failure.
constexpr int16_t kShellLauncherFailed = -43;

// The longest URL handed to the launcher, in UTF-8 bytes: one argument of an argument vector.
constexpr size_t kShellMaxURLLength = 128 * 1024 - 1;

// The clipboard kind of picture proxies: the vendor domain prefix and ".private.pictureproxy".
extern const kelp::VString SCRAP_KIND_VPICTURE_PROXY;

// Opens text as a URL. With encode, the characters that URLs do not allow (blanks, controls, quotes,
// angle brackets, braces, '|', '\', '^', '`' and every non-ASCII character, as UTF-8) are
// percent-encoded first. A text that begins with "mailto:" stays as it is; a text without a scheme
// (a host name and a path, "example.com:8080/path") gets "http://" in front. Only the schemes http, https,
// mailto and file are opened: any other gives kShellBadURL. application may be null or empty.
int16_t DoOpenURL(const kelp::VString& text, bool encode, const kelp::VString* application);

// Hands url to the system launcher ("xdg-open"), or to the named application when one is given and
// found as a program on the PATH (".app" is appended to the name as the older callers expect, and
// taken off again to find the program). Answers kShellOpened, kShellBadURL when the argument vector
// cannot be built (an empty URL, one with a control character or too long), kShellLauncherFailed.
int16_t OpenWithLaunchServices(const kelp::VString& url, const kelp::VString* application);

// Opens a file through its "file" URL; kShellBadURL for a null file or one without an absolute path.
int16_t DoOpenFileInBrowser(const kelp::VFile* file, const kelp::VString* application);

// The application name as the launcher looks it up: ".app" appended unless it already ends with it.
kelp::VString MakeLaunchApplicationName(const kelp::VString& name);

// What other components call to open URLs and files.
class IShellServices {
 public:
  virtual ~IShellServices() = default;
  // True when DoOpenURL(text, encode, none) gave kShellOpened.
  virtual bool OpenURL(const kelp::VString& text, bool encode) = 0;
  // DoOpenFileInBrowser(file, none).
  virtual int16_t OpenFileInBrowser(const kelp::VFile* file) = 0;
};

// The program's shell services: created on first use, deleted at quit. Init, Get and DeInit run on the
// main thread.
class VShellServices : public IShellServices {
 public:
  bool OpenURL(const kelp::VString& text, bool encode) override;
  int16_t OpenFileInBrowser(const kelp::VFile* file) override;

  // At application start: no instance yet.
  static void Init();
  // The instance, made on first use.
  static VShellServices* Get();
  // At quit: deletes the instance.
  static void DeInit();

 private:
  static VShellServices* sInstance;
};
