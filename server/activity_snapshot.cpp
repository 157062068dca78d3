// The activity snapshot command: what runs now, read from this program's progress sessions or from a
// remote client's server, written into the caller's arrays.
#include "server/activity_snapshot.h"

#include <cmath>

#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/syntax/definition/command_table.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vprogress_manager.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtime.h"
#include "structure/q7_request.h"

using kelp::VJSONArray;
using kelp::VJSONObject;
using kelp::VJSONValue;
using kelp::VProgressIndicatorInfo;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Request code that do_GetActivitySnapshot sends when a remote client asks its server for the
// snapshot.
constexpr int16_t kRequestActivitySnapshot = 96;
// Language error raised when, after any trailing star, the command has a parameter count other
// than 1, 4 or 5.
constexpr int16_t kErrWrongParameterCount = 48;
// Language error raised when an array can't be resized, appended to or flushed, or when the
// server's reply is not JSON.
constexpr int16_t kErrConversionFailed = 54;

// Reports code (when not 0) for kind on the link's block and answers it.
EDataSourceError Report(runtimeq7Link* link, EDataSourceError code, uint8_t kind) {
  // Only a failure is reported; kDS_OK passes through unchanged, which lets callers chain appends
  // as "if (code == kDS_OK) code = Report(...)" and stop at the first failure.
  if (code != kDS_OK) ReportDataSourceError(link->fBlock, code, kind, false, 0);
  return code;
}

// The JSON forms of the sessions after the first, in order.
VRefPtr<VJSONArray> SubOperations(const std::vector<VProgressIndicatorInfo>& infos) {
  // Element 0 is the session's own operation, which goes into the top-level arrays, so a session
  // with one info gives an empty array here.
  auto array = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  for (size_t i = 1; i < infos.size(); ++i) {
    auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    infos[i].GetJSONObject(*object);
    array->Push(VJSONValue(object.Get()));
  }
  return array;
}

// Answers false and leaves out untouched when the key is missing or its value is not a string.
bool ReadString(const VJSONObject& object, const char* key, VString& out) {
  VJSONValue value = object.GetProperty(VString(key));
  if (!value.IsString()) return false;
  value.GetString(out);
  return true;
}

// The property key of operation when it is an object, copied into details.
void CopyObjectProperty(const VJSONObject& operation, const char* key, VJSONObject& details) {
  VJSONValue value = operation.GetProperty(VString(key));
  if (value.IsObject()) details.SetProperty(VString(key), value);
}

// Whether the calling method's host database is a remote client's (its database, or its language
// root, which the client connection marks).
bool HostIsRemoteClient(runtimeq7Link* link) {
  // The link's own host database is checked first; the language root is the fallback, and a
  // missing context or root counts as local.
  if (link->IsHostDatabaseRemote()) return true;
  VDBLanguageContext* context = GetLinkContext(link);
  return context && context->GetRoot() && context->GetRoot()->IsHostDatabaseRemote();
}

}  // namespace

EDataSourceError ConvertProgressInfoToArrays(runtimeq7Link* link, const VProgressIndicatorInfo& info,
                                             VDataSource_array& identifiers, VDataSource_array& startTimes,
                                             VDataSource_array& durations, VDataSource_array& messages) {
  // The subtraction is done in unsigned 32 bits, so a counter that wrapped still gives the right
  // gap: start 4294967000 and now 296 give 592 ms.
  const kelp::sLONG elapsed = kelp::sLONG(kelp::uLONG(kelp::VSystem::GetCurrentTime()) - info.GetStartTime());
  kelp::VDuration duration;
  duration.FromNbMilliseconds(elapsed);
  // The four appends run in a chain that stops at the first failure, so the arrays after the
  // failing one get nothing for this info.
  EDataSourceError code = Report(link, durations.AddLong(int32_t(duration.GetLong8())), kCV_LongintArray);
  if (code == kDS_OK) code = Report(link, messages.AddString(info.GetMessage()), kCV_UnicodeArray);
  if (code == kDS_OK) {
    // The start time is rebuilt as now minus the elapsed time, because the info's start is on the
    // same counter as GetCurrentTime rather than a clock time: 1500 ms elapsed at 10:00:01.500
    // gives 10:00:00.000.
    kelp::VTime start = kelp::VTime::Now();
    start.AddMilliseconds(-duration.GetLong8());
    VString text;
    start.GetXMLString(text, kelp::XML_TIME_LOCAL | kelp::XML_TIME_WITH_MILLISECONDS);
    code = Report(link, startTimes.AddString(text), kCV_UnicodeArray);
  }
  if (code == kDS_OK) {
    VString uuid;
    info.GetUUID().GetString(uuid);
    code = Report(link, identifiers.AddString(uuid), kCV_UnicodeArray);
  }
  return code;
}

EDataSourceError ConvertLocalSnapshotToArrays(runtimeq7Link* link, const VSnapshotSessions& sessions,
                                              VDataSource_array& identifiers, VDataSource_array& startTimes,
                                              VDataSource_array& durations, VDataSource_array& messages,
                                              VDataSource_array* details) {
  for (const auto& session : sessions) {
    const auto& infos = session->GetInfos();
    // A session without infos adds nothing to any array, so the arrays stay the same length.
    if (infos.empty()) continue;
    EDataSourceError code = ConvertProgressInfoToArrays(link, infos[0], identifiers, startTimes, durations, messages);
    // Details are built only when a fifth array was given and the session's four values were
    // appended.
    if (code == kDS_OK && details) {
      auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
      // Attached properties are copied first, so the subOperations set below replaces an attached
      // property of that name.
      if (VJSONObject* attached = infos[0].GetAttachedJSONObject()) {
        for (kelp::VIndex i = 0; i < attached->GetCount(); ++i) {
          object->SetProperty(attached->GetNthName(i), attached->GetNthValue(i));
        }
      }
      // Unlike the object-array form, subOperations is always present here, empty when the session
      // has one info.
      object->SetProperty(VString("subOperations"), VJSONValue(SubOperations(infos).Get()));
      code = Report(link, details->AddObject(object.Get()), kCV_ObjectArray);
    }
    if (code != kDS_OK) return code;
  }
  return kDS_OK;
}

EDataSourceError ConvertJSProgressInfoToArrays(runtimeq7Link* link, const VJSONObject& operation,
                                               VDataSource_array& identifiers, VDataSource_array& messages,
                                               VDataSource_array& startTimes, VDataSource_array& durations,
                                               VDataSource_array* details) {
  VString uuid, message, startTime;
  // The parameter order here puts messages before startTimes, unlike the other converters; the
  // caller below passes them in this order.
  VJSONValue duration = operation.GetProperty(VString("duration"));
  // Any missing or mistyped field rejects the operation before anything is appended, and the
  // caller then stops the whole conversion.
  if (!ReadString(operation, "uuid", uuid) || !ReadString(operation, "message", message) ||
      !ReadString(operation, "startTime", startTime) || !duration.IsNumber()) {
    return Report(link, kDS_Invalid, kCV_Object);
  }
  // The fraction is dropped; a number beyond 32 bits is held at the nearest end.
  const double number = std::trunc(duration.GetNumber());
  // For example, 1234.9 becomes 1234, -3.7 becomes -3, and 1e10 is held at 2147483647.
  const int32_t milliseconds = number >= 2147483647.0 ? 2147483647 : number <= -2147483648.0 ? INT32_MIN : int32_t(number);
  EDataSourceError code = Report(link, identifiers.AddString(uuid), kCV_UnicodeArray);
  if (code == kDS_OK) code = Report(link, messages.AddString(message), kCV_UnicodeArray);
  if (code == kDS_OK) code = Report(link, startTimes.AddString(startTime), kCV_UnicodeArray);
  if (code == kDS_OK) code = Report(link, durations.AddLong(milliseconds), kCV_LongintArray);
  if (code == kDS_OK && details) {
    auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    // Only object values are copied; a missing or differently typed property is left out of
    // details.
    CopyObjectProperty(operation, "dbContextInfo", *object);
    CopyObjectProperty(operation, "dbOperationDetails", *object);
    VJSONValue subOperations = operation.GetProperty(VString("subOperations"));
    // Non-array subOperations are replaced by an empty array, so every details object has the key,
    // as in the local form.
    if (subOperations.IsArray()) {
      object->SetProperty(VString("subOperations"), subOperations);
    } else {
      auto empty = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
      object->SetProperty(VString("subOperations"), VJSONValue(empty.Get()));
    }
    code = Report(link, details->AddObject(object.Get()), kCV_ObjectArray);
  }
  return code;
}

EDataSourceError ConvertRemoteSnapshotToArrays(runtimeq7Link* link, const VJSONValue& snapshot,
                                               VDataSource_array& identifiers, VDataSource_array& startTimes,
                                               VDataSource_array& durations, VDataSource_array& messages,
                                               VDataSource_array* details) {
  // A reply that is not an array adds nothing and succeeds, and elements that are not objects are
  // skipped.
  VJSONArray* operations = snapshot.GetArray();
  if (!operations) return kDS_OK;
  for (kelp::VIndex i = 0; i < operations->GetCount(); ++i) {
    VJSONObject* operation = operations->GetNthRef(i).GetObject();
    if (!operation) continue;
    EDataSourceError code =
        ConvertJSProgressInfoToArrays(link, *operation, identifiers, messages, startTimes, durations, details);
    if (code != kDS_OK) return code;
  }
  return kDS_OK;
}

EDataSourceError ConvertLocalSnapshotToJSObjArray(const VSnapshotSessions& sessions, VDataSource_array& operations) {
  // The array is emptied before the sessions are added, so no earlier contents remain.
  EDataSourceError code = operations.ResizeForKind(0, kCV_ObjectArray, 0, true);
  if (code != kDS_OK) return code;
  for (const auto& session : sessions) {
    const auto& infos = session->GetInfos();
    if (infos.empty()) continue;
    auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    infos[0].GetJSONObject(*object);
    // Here subOperations is set only when the session has more than one info.
    if (infos.size() > 1) object->SetProperty(VString("subOperations"), VJSONValue(SubOperations(infos).Get()));
    code = operations.AddObject(object.Get());
    if (code != kDS_OK) return code;
  }
  return kDS_OK;
}

EDataSourceError ConvertRemoteSnapshotToJSObjArray(const VJSONValue& snapshot, VDataSource_array& operations) {
  // Null or undefined adds nothing, but any other non-array value is a kind mismatch.
  if (snapshot.IsNull() || snapshot.IsUndefined()) return kDS_OK;
  VJSONArray* array = snapshot.GetArray();
  if (!array) return kDS_KindMismatch;
  for (kelp::VIndex i = 0; i < array->GetCount(); ++i) {
    VJSONObject* operation = array->GetNthRef(i).GetObject();
    if (!operation) continue;
    // The server's operation objects are added as they arrived, with no check of their fields.
    EDataSourceError code = operations.AddObject(operation);
    if (code != kDS_OK) return code;
  }
  return kDS_OK;
}

void do_GetActivitySnapshot(runtimeq7Link* link) {
  // The installer gathers errors thrown while the snapshot is fetched, and the check after
  // fetching returns early when any were gathered, leaving the caller's arrays untouched.
  kelp::StErrorContextInstaller errorContext(true);
  int32_t count = link->fParameterCount;
  // A trailing star is not one of the arrays: with four arrays and a star, count goes from 5 to 4.
  const bool star = count >= 1 && IsStarParam(link, count);
  if (star) --count;
  // Only a remote client asks its server, and only when the star says so.
  const bool remote = star && HostIsRemoteClient(link);

  VJSONValue snapshot;  // undefined until a reply is parsed
  VSnapshotSessions sessions;
  if (remote) {
    StQ7Request request(kRequestActivitySnapshot);
    request->Send();
    // A failed request raises the request's own error, and the caller's arrays are not touched.
    if (int16_t error = request->GetErrorQ7()) {
      zsyntax(error, link);
      return;
    }
    VString text;
    // When the reply string can't be read, snapshot stays undefined; because remote is set, the
    // local branch is skipped and the arrays are only emptied.
    if (request->GetInputStream()->GetString(text) == kelp::VE_OK) {
      if (kelp::VJSONImporter(text, 0).Parse(snapshot) != kelp::VE_OK) {
        // A reply that is no JSON changes nothing in the caller's arrays.
        zsyntax(kErrConversionFailed, link);
        return;
      }
    }
  } else {
    kelp::VProgressManager::sProgressManager->GetAllProgressInfo(sessions);
  }
  if (!errorContext.GetContext().IsEmpty()) return;

  if (count == 1) {
    VDataSource_array_link operations(link, 1);
    // With one parameter, that array receives one object per operation.
    EDataSourceError code = operations.ResizeForKind(0, kCV_Object, 0, true);
    if (code != kDS_OK) {
      Report(link, code, kCV_Object);
      zsyntax(kErrConversionFailed, link);
      return;
    }
    // A parsed reply means the server answered; remote with no parsed reply leaves the array
    // empty.
    if (!snapshot.IsUndefined()) {
      code = ConvertRemoteSnapshotToJSObjArray(snapshot, operations);
    } else if (!remote) {
      code = ConvertLocalSnapshotToJSObjArray(sessions, operations);
    }
    // Flush writes the array back to the caller's variable, and a failure there is also raised as
    // a conversion error.
    if (code == kDS_OK) code = operations.Flush();
    if (code != kDS_OK) zsyntax(kErrConversionFailed, link);
    return;
  }
  // Counts 0, 2, 3 and 6 or more, after the star is removed, are rejected here.
  if (count != 4 && count != 5) {
    zsyntax(kErrWrongParameterCount, link);
    return;
  }
  VDataSource_array_link identifiers(link, 1), startTimes(link, 2), durations(link, 3), messages(link, 4);
  std::unique_ptr<VDataSource_array_link> details;
  // Without a fifth parameter, details stays null and the converters skip the details objects.
  if (count == 5) details = std::make_unique<VDataSource_array_link>(link, 5);
  struct Reset {
    VDataSource_array* array;
    uint8_t kind;
  };
  // The table always has five entries, but the loops run only to count, so the null details entry
  // is never used when count is 4.
  const Reset resets[] = {{&identifiers, kCV_UnicodeArray},
                          {&startTimes, kCV_UnicodeArray},
                          {&durations, kCV_LongintArray},
                          {&messages, kCV_UnicodeArray},
                          {details.get(), kCV_Object}};
  // Every array is emptied before any is filled, and a failed resize stops the command before
  // anything is gathered into the arrays.
  for (int32_t i = 0; i < count; ++i) {
    EDataSourceError code = resets[i].array->ResizeForKind(0, resets[i].kind, 0, true);
    if (code != kDS_OK) {
      Report(link, code, resets[i].kind);
      zsyntax(kErrConversionFailed, link);
      return;
    }
  }
  EDataSourceError code = kDS_OK;
  if (!snapshot.IsUndefined()) {
    code = ConvertRemoteSnapshotToArrays(link, snapshot, identifiers, startTimes, durations, messages, details.get());
  } else if (!remote) {
    code = ConvertLocalSnapshotToArrays(link, sessions, identifiers, startTimes, durations, messages, details.get());
  }
  // What was appended before a failure stays in the arrays.
  for (int32_t i = 0; i < count; ++i) resets[i].array->Flush();
  if (code != kDS_OK) zsyntax(kErrConversionFailed, link);
}

void RegisterServerCommands() {
  // Table through which the snapshot command's routine is made known to the language's command
  // dispatch.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_GetActivitySnapshot),
  };
  RegisterCommandRoutines(kRoutines);
}
