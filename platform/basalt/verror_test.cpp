/*
 * Tests of the per-task error stack and task data. Each error test clears the current task's base
 * context before and after it, so counts start at zero. The tests check that _ThrowError pushes
 * and returns codes and that StThrowError replaces parameters, pushes at scope end and can be
 * cancelled. They check the signed number and POSIX text in descriptions, nested contexts that
 * keep or drop their errors, contexts that start empty after others end, and that each thread's
 * task has its own stack and keyed data.
 */
#include "platform/basalt/verror.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/basalt/vtask.h"

using namespace kelp;

namespace {
// Each test starts from an empty base context on the current task.
class ErrorStack : public ::testing::Test {
 protected:
  // Without clearing, errors left on this thread's stack by an earlier test would change the
  // counts below.
  void SetUp() override { GetCurrentErrorContext().Clear(); }
  void TearDown() override { GetCurrentErrorContext().Clear(); }
};
}  // namespace

TEST_F(ErrorStack, ThrowPushesAndReturnsTheCode) {
  EXPECT_EQ(_ThrowError(VE_OK), VE_OK);
  EXPECT_TRUE(GetCurrentErrorContext().IsEmpty());
  EXPECT_EQ(_ThrowError(VE_FILE_NOT_FOUND), VE_FILE_NOT_FOUND);
  EXPECT_EQ(_ThrowError(VE_MEMORY_FULL), VE_MEMORY_FULL);
  EXPECT_EQ(GetLastError(), VE_MEMORY_FULL);
  EXPECT_EQ(GetCurrentErrorContext().GetCount(), 2u);
  EXPECT_TRUE(GetCurrentErrorContext().Contains(VE_FILE_NOT_FOUND));
  EXPECT_EQ(ComponentOfError(VE_MEMORY_FULL), MakeOsType("kelp"));
  // VE_MEMORY_FULL is number 100 of the "kelp" component, so the code splits back into those two
  // parts.
  EXPECT_EQ(NumberOfError(VE_MEMORY_FULL), 100u);
}

TEST_F(ErrorStack, StThrowErrorCarriesParametersAndCanBeCancelled) {
  {
    StThrowError err(VE_FILE_CANNOT_OPEN);
    // Setting "path" a second time replaces the first value, so the error ends up with one
    // parameter.
    err.SetParameter("path", "/tmp/x").SetParameter("path", "/tmp/y");
  }
  VErrorBase* last = GetCurrentErrorContext().GetLast();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->GetParameter("path"), VString("/tmp/y"));
  EXPECT_EQ(last->GetParameters().size(), 1u);
  EXPECT_EQ(last->GetDescription().ToUTF8(), "error 503 of component 'kelp', path: /tmp/y");
  {
    StThrowError err(VE_FILE_IO);
    err.Cancel();
  }
  EXPECT_EQ(GetCurrentErrorContext().GetCount(), 1u);
}

TEST_F(ErrorStack, ReportsGiveTheTextTheSignedNumberAndTheComponent) {
  // Numbers are written signed, as the program's own codes are.
  auto negative = VRefPtr<VErrorBase>::Adopt(new VErrorBase(MakeVError(MakeOsType("Q7RT"), uLONG(-10509))));
  EXPECT_EQ(negative->GetDescription().ToUTF8(), "error -10509 of component 'Q7RT'");
  // A system error reads as the system's text, then what it is.
  auto posix = VRefPtr<VErrorBase>::Adopt(new VErrorBase(MakeVError(kCOMPONENT_POSIX, 17)));
  posix->SetParameter("path", "/tmp/x");
  VString text;
  posix->GetErrorDescription(text);
  // Errno 17 is EEXIST on Linux, whose system text this is, given that no localizer is registered
  // for the POSIX component.
  EXPECT_EQ(text.ToUTF8(), "File exists");
  EXPECT_EQ(posix->GetReport().ToUTF8(), "File exists (error 17 of component 'POSX', path: /tmp/x)");
  // Without any text, the technical description alone.
  EXPECT_EQ(negative->GetReport().ToUTF8(), "error -10509 of component 'Q7RT'");
}

TEST_F(ErrorStack, NestedContextsKeepOrDropTheirErrors) {
  _ThrowError(VE_FILE_IO);
  {
    StErrorContextInstaller keep;
    EXPECT_EQ(GetLastError(), VE_OK);  // a fresh context sees none of the outer errors
    _ThrowError(VE_STREAM_EOF);
    {
      StErrorContextInstaller drop(false);
      _ThrowError(VE_MEMORY_FULL);
      // The installer's GetLastError reads the task's current context, which is the dropping one
      // here.
      EXPECT_EQ(drop.GetLastError(), VE_MEMORY_FULL);
    }
    // The inner context dropped VE_MEMORY_FULL, so the keeping context still has only
    // VE_STREAM_EOF.
    EXPECT_EQ(keep.GetContext().GetCount(), 1u);
  }
  // The outer context had VE_FILE_IO, and the keeping installer appended VE_STREAM_EOF after it,
  // which leaves two.
  EXPECT_EQ(GetCurrentErrorContext().GetCount(), 2u);
  EXPECT_EQ(GetLastError(), VE_STREAM_EOF);
}

TEST_F(ErrorStack, AContextPushedAfterOthersEndedStartsEmpty) {
  // Every way a context ends: dropped, kept, grown large, and popped with the ones above it.
  auto error = VRefPtr<VErrorBase>::Adopt(new VErrorBase(VE_FILE_IO));
  // The second pass adds 40 errors so that the dropped context grows large before it ends.
  for (int extra : {0, 40}) {
    {
      StErrorContextInstaller drop(false);
      _ThrowError(error.Get());
      for (int i = 0; i < extra; ++i) _ThrowError(VE_MEMORY_FULL);
    }
    // A count of 1 means only the local error holds the object, so the dropped context released
    // it.
    EXPECT_EQ(error->GetRefCount(), 1);  // a dropped context lets go of its errors when it ends
    {
      StErrorContextInstaller keep;
      EXPECT_TRUE(keep.GetContext().IsEmpty());
      _ThrowError(VE_STREAM_EOF);
    }
    StErrorContextInstaller fresh;
    EXPECT_TRUE(fresh.GetContext().IsEmpty());
    EXPECT_EQ(GetLastError(), VE_OK);
  }
  // Each of the two passes appended one VE_STREAM_EOF from a keeping context to the base context.
  EXPECT_EQ(GetCurrentErrorContext().GetCount(), 2u);
  VTask* task = VTask::GetCurrent();
  size_t depth = task->PushErrorContext();
  _ThrowError(VE_FILE_IO);
  task->PushErrorContext();
  _ThrowError(VE_MEMORY_FULL);
  // Popping to the first depth ends both contexts at once and keeps their errors, so the base
  // context grows from 2 to 4.
  task->PopErrorContext(depth, true);
  EXPECT_EQ(GetCurrentErrorContext().GetCount(), 4u);
  EXPECT_EQ(GetLastError(), VE_MEMORY_FULL);
  // Contexts pushed after that double pop must also start empty, each time.
  for (int i = 0; i < 3; ++i) {
    StErrorContextInstaller again(false);
    EXPECT_TRUE(again.GetContext().IsEmpty());
  }
}

TEST_F(ErrorStack, EachTaskHasItsOwnStack) {
  _ThrowError(VE_FILE_IO);
  VTaskID mainID = VTask::GetCurrentID();
  VTaskID otherID = 0;
  VError seenByOther = VE_FILE_IO;
  // The thread is another task, so it sees none of this task's errors, and its VE_MEMORY_FULL
  // never reaches this task's stack.
  std::thread t([&] {
    otherID = VTask::GetCurrentID();
    seenByOther = GetLastError();
    _ThrowError(VE_MEMORY_FULL);
  });
  t.join();
  EXPECT_NE(otherID, mainID);
  EXPECT_EQ(seenByOther, VE_OK);
  EXPECT_EQ(GetLastError(), VE_FILE_IO);
  EXPECT_EQ(GetCurrentErrorContext().GetCount(), 1u);
}

TEST(Task, KeyedDataIsPerTask) {
  // The key is static, so it is created once however often the test runs.
  static const VTaskDataKey key = VTask::CreateDataKey();
  int mine = 1, theirs = 2;
  VTask::GetCurrent()->SetData(key, &mine);
  void* seen = &theirs;
  std::thread t([&] {
    seen = VTask::GetCurrent()->GetData(key);
    VTask::GetCurrent()->SetData(key, &theirs);
  });
  t.join();
  // A key this task set reads as null on the other task, and the other task's SetData left this
  // task's value as it was.
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(VTask::GetCurrent()->GetData(key), &mine);
  // A key that was never set reads as null.
  EXPECT_EQ(VTask::GetCurrent()->GetData(key + 1000), nullptr);
}
