// The BLOB commands: compressing and expanding BLOBs and their compression properties; the size,
// documents, whole variables, integers, longints, reals and texts at offsets; copying, inserting and
// deleting bytes. Every read is checked against the BLOB's size before it is made.
#pragma once

struct runtimeq7Link;

void do_CompressBlob(runtimeq7Link* link);
void do_ExpandBlob(runtimeq7Link* link);
void do_GetBlobInfo(runtimeq7Link* link);

void do_blobsize(runtimeq7Link* link);
void do_setblobsize(runtimeq7Link* link);
void do_FileToBlob(runtimeq7Link* link);
void do_BlobToFile(runtimeq7Link* link);
void do_VarToBlob(runtimeq7Link* link);
void do_BlobToVar(runtimeq7Link* link);
void do_IntToBlob(runtimeq7Link* link);
void do_BlobToInt(runtimeq7Link* link);
void do_LongToBlob(runtimeq7Link* link);
void do_BlobToLong(runtimeq7Link* link);
void do_RealToBlob(runtimeq7Link* link);
void do_BlobToReal(runtimeq7Link* link);
void do_TextToBlob(runtimeq7Link* link);
void do_BlobToText(runtimeq7Link* link);
void do_CopyBlob(runtimeq7Link* link);
void do_InsertInBlob(runtimeq7Link* link);
void do_DeleteInBlob(runtimeq7Link* link);

// Lists the routines above in the language's command table.
void RegisterBlobCommands();
