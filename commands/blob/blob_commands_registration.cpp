// Registers the routines of the BLOB commands in the language's command table.
#include "commands/blob/blob_commands.h"

#include "language/syntax/definition/command_table.h"

void RegisterBlobCommands() {
  // Twenty entries, one for each routine declared in blob_commands.h, each named once. Because the
  // table is static constexpr, it is built at compile time and has static storage, so it outlives
  // this call.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_CompressBlob), Q7_ROUTINE(do_ExpandBlob),  Q7_ROUTINE(do_GetBlobInfo),
      Q7_ROUTINE(do_blobsize),     Q7_ROUTINE(do_setblobsize), Q7_ROUTINE(do_FileToBlob),
      Q7_ROUTINE(do_BlobToFile),   Q7_ROUTINE(do_VarToBlob),   Q7_ROUTINE(do_BlobToVar),
      Q7_ROUTINE(do_IntToBlob),    Q7_ROUTINE(do_BlobToInt),   Q7_ROUTINE(do_LongToBlob),
      Q7_ROUTINE(do_BlobToLong),   Q7_ROUTINE(do_RealToBlob),  Q7_ROUTINE(do_BlobToReal),
      Q7_ROUTINE(do_TextToBlob),   Q7_ROUTINE(do_BlobToText),  Q7_ROUTINE(do_CopyBlob),
      Q7_ROUTINE(do_InsertInBlob), Q7_ROUTINE(do_DeleteInBlob),
  };
  RegisterCommandRoutines(kRoutines);
}
