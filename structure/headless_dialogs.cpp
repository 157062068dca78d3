// Alerts and questions without a display.
#include "structure/headless_dialogs.h"

#include <cstdio>

#include "core/text/localization_manager.h"
#include "platform/basalt/vprocess.h"

namespace {

// Replaces interactive dialogs with log lines: each alert, question and error goes to the process
// logger when one exists, then either into the capture string set through SetHeadlessDialogsOutput
// or to stderr. Questions are never asked; the answer passed in is written next to the offered
// choices and decides the result.
kelp::VString* sCapture = nullptr;

void Write(kelp::EMessageLevel level, const kelp::VString& text) {
  if (kelp::VProcess* process = kelp::VProcess::Get()) process->GetLogger()->Log(level, text);
  if (sCapture) {
    sCapture->AppendString(text).AppendUTF8("\n");
    return;
  }
  std::fprintf(stderr, "%s\n", text.ToUTF8().c_str());
}

const char* AnswerText(EHeadlessAnswer answer) {
  switch (answer) {
    case EHeadlessAnswer::kYes: return "yes";
    case EHeadlessAnswer::kNo: return "no";
    case EHeadlessAnswer::kCancel: return "cancel";
  }
  // Reached only for a value outside the enum, which reads as no.
  return "no";
}

}  // namespace

void SetHeadlessDialogsOutput(kelp::VString* capture) { sCapture = capture; }

void attention(const kelp::VString& text) { Write(kelp::kMessageWarning, text); }

void attention(int16_t group, int16_t index) {
  kelp::VString text;
  LocalizeQ7String(group, index, text);
  attention(text);
}

bool DoConfirm(const kelp::VString& message, const kelp::VString* accept, const kelp::VString* cancel,
               EHeadlessAnswer answer) {
  kelp::VString text(message);
  text.AppendUTF8(" [");
  text.AppendString(accept ? *accept : kelp::VString("OK")).AppendUTF8(" / ");
  text.AppendString(cancel ? *cancel : kelp::VString("Cancel")).AppendUTF8("] answered: ").AppendUTF8(AnswerText(answer));
  Write(kelp::kMessageWarning, text);
  // Only kYes confirms; kNo and kCancel both give false.
  return answer == EHeadlessAnswer::kYes;
}

void ShowErrorDialog(const kelp::VString& text) { Write(kelp::kMessageError, text); }
