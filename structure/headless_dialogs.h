// Alerts, confirmations and the error dialog of a program without a display: each writes its text
// to the standard error stream and to the process log, and a question takes the answer its caller
// gives for the headless case, which is written with it. A question answers no when yes would
// convert, replace or open a file otherwise than asked, and yes when yes only lets work go on.
#pragma once

#include "platform/basalt/vstring.h"

// The answer a question takes without a user.
enum class EHeadlessAnswer {
  kNo,      // yes would change or open files otherwise than asked
  kYes,     // yes only lets the work go on (a smaller cache, a warning)
  kCancel,  // the dialog's cancel button
};

// The standard alert with a text.
void attention(const kelp::VString& text);
// The standard alert with the localized numbered string (group, index); the reference itself when
// the string is missing.
void attention(int16_t group, int16_t index);
// A confirmation with the given texts (null: OK and Cancel): true when accepted, which is answer
// kYes here.
bool DoConfirm(const kelp::VString& message, const kelp::VString* accept, const kelp::VString* cancel,
               EHeadlessAnswer answer);
// The error dialog of an error text.
void ShowErrorDialog(const kelp::VString& text);

// Where the texts go besides the log: the standard error stream (null) or a test's string.
void SetHeadlessDialogsOutput(kelp::VString* capture);
