// The compiler bridge as the language sees it so far: the compiler object that collects the errors
// found while methods are prepared for compilation, and one such error.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "language/syntax/tokens/preparation_errors.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// One compiler error: the object (method) it belongs to, its line, the compiler's context text when it
// was found, its message, and whether it is an error (true) or a warning (false).
class ACompilerError : public kelp::VObject {
 public:
  ACompilerError(int32_t objectId, int32_t line, const kelp::VString& contextText, const kelp::VString& message,
                 bool isError);

  int32_t GetObjectId() const { return fObjectId; }
  int32_t GetLine() const { return fLine; }
  const kelp::VString& GetContextText() const { return fContextText; }
  const kelp::VString& GetMessage() const { return fMessage; }
  bool IsError() const { return fIsError; }

 private:
  int32_t fObjectId;
  int32_t fLine;
  kelp::VString fContextText;
  kelp::VString fMessage;
  bool fIsError;
};

// The compiler: it keeps the errors added to it, in order. The preparation of methods reports an
// unreadable method to it as an error with the message of kCompilerStringObjectSyntax.
class ACompiler : public kelp::VObject, public IQ7PreparationErrors {
 public:
  ACompiler() = default;
  ~ACompiler() override;
  ACompiler(const ACompiler&) = delete;
  ACompiler& operator=(const ACompiler&) = delete;

  // Takes the error over (null is ignored).
  virtual void AddError(ACompilerError* error);
  void AddUnreadableMethod(int32_t methodId, int32_t line) override;
  const std::vector<std::unique_ptr<ACompilerError>>& GetErrors() const { return fErrors; }

  // Whether the compiler is available for compiling (not while it is busy, or switched off).
  virtual bool CanCompile() const { return fCanCompile; }
  void SetCanCompile(bool can) { fCanCompile = can; }

  // What the compiler is working on (the text given with every error it is told of).
  const kelp::VString& GetContextText() const { return fContextText; }
  void SetContextText(const kelp::VString& text) { fContextText = text; }

 private:
  std::vector<std::unique_ptr<ACompilerError>> fErrors;
  kelp::VString fContextText;
  bool fCanCompile = true;
};

// A numbered string of the compiler's messages (group 519: preparing methods for compilation). The
// compiler's strings are the application's localized strings; when missing, "STR# group,index".
kelp::VString GetCompilerString(int32_t group, int32_t index);

// The numbered strings of the compiler.
constexpr int32_t kCompilerStringsPreparation = 519;
constexpr int32_t kCompilerStringObjectSyntax = 1;  // a method that cannot be read for compilation
