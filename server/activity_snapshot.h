// The activity snapshot command: the long operations running at the moment of the call (this
// program's progress sessions, or a server's through request 96) into parallel arrays or an array of
// objects, and the conversions it is made of.
#pragma once

#include <vector>

#include "language/runtime/data_source.h"
#include "platform/basalt/vobject.h"

struct runtimeq7Link;
class VDataSource_array;

namespace kelp {
class VJSONObject;
class VJSONValue;
class VProgressIndicatorInfo;
class VRefCountedSessionInfo;
}  // namespace kelp

using VSnapshotSessions = std::vector<kelp::VRefPtr<kelp::VRefCountedSessionInfo>>;

// The command (number 1277): (operations) | (identifiers; start times; durations; messages
// [; details]), each form with an optional trailing star that asks a remote client's server.
void do_GetActivitySnapshot(runtimeq7Link* link);

// Local sessions or a remote snapshot (a JSON array of operation objects) into the four or five arrays
// (details may be null) or into the object array. 0, or the data-source error that stopped them.
EDataSourceError ConvertLocalSnapshotToArrays(runtimeq7Link* link, const VSnapshotSessions& sessions,
                                              VDataSource_array& identifiers, VDataSource_array& startTimes,
                                              VDataSource_array& durations, VDataSource_array& messages,
                                              VDataSource_array* details);
EDataSourceError ConvertRemoteSnapshotToArrays(runtimeq7Link* link, const kelp::VJSONValue& snapshot,
                                               VDataSource_array& identifiers, VDataSource_array& startTimes,
                                               VDataSource_array& durations, VDataSource_array& messages,
                                               VDataSource_array* details);
EDataSourceError ConvertLocalSnapshotToJSObjArray(const VSnapshotSessions& sessions, VDataSource_array& operations);
EDataSourceError ConvertRemoteSnapshotToJSObjArray(const kelp::VJSONValue& snapshot, VDataSource_array& operations);
// One local operation, or one remote operation object (note: messages second), appended to the arrays;
// each failure is reported on the link's block.
EDataSourceError ConvertProgressInfoToArrays(runtimeq7Link* link, const kelp::VProgressIndicatorInfo& info,
                                             VDataSource_array& identifiers, VDataSource_array& startTimes,
                                             VDataSource_array& durations, VDataSource_array& messages);
EDataSourceError ConvertJSProgressInfoToArrays(runtimeq7Link* link, const kelp::VJSONObject& operation,
                                               VDataSource_array& identifiers, VDataSource_array& messages,
                                               VDataSource_array& startTimes, VDataSource_array& durations,
                                               VDataSource_array* details);

// Registers the server commands' routines in the language's command table.
void RegisterServerCommands();
