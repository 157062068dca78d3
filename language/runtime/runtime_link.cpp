// What a command's parameter block answers about the contexts of the calling block.
#include "language/runtime/runtime_link.h"

#include "structure/q7_database.h"
#include "language/runtime/base_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"

// Follows the block, its language context and the root to the database; a missing link anywhere
// gives null.
VQ7Database* runtimeq7Link::GetDatabase() const {
  VDBLanguageContext* context = fBlock ? fBlock->GetLanguageContext() : nullptr;
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  return root ? root->GetDatabase() : nullptr;
}

// Reaches the table context through the block's base context; a missing link gives null.
VDBTableContext* runtimeq7Link::GetTableContext(VStrataTableProxy* table) const {
  VDBLanguageContext* context = fBlock ? fBlock->GetLanguageContext() : nullptr;
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  return base ? base->GetTableContext(table, true) : nullptr;
}

VDBTableContext* runtimeq7Link::GetTableContext(int16_t tableNumber) const {
  // The table number is turned into a proxy with GetCritHandle on this block's database.
  return GetTableContext(GetCritHandle(GetDatabase(), tableNumber));
}

VQ7Database* runtimeq7Link::GetHostDatabase() const {
  VQ7Database* database = GetDatabase();
  return database ? database->GetHostDatabase() : nullptr;
}

// With no database, the answer is false.
bool runtimeq7Link::IsHostDatabaseRemote() const {
  VQ7Database* database = GetDatabase();
  return database && database->IsHostDatabaseRemote();
}

// Asks the host database, not this one; false when there is no host.
bool runtimeq7Link::HostDatabaseClientNeedsByteSwap() const {
  VQ7Database* host = GetHostDatabase();
  return host && host->ClientNeedsByteSwap();
}

bool runtimeq7Link::IsDialQ7() const {
  VQ7Database* database = GetDatabase();
  return database && database->IsDialQ7();
}

// Asks the host database, not this one; false when there is no host.
bool runtimeq7Link::IsHostDialQ7() const {
  VQ7Database* host = GetHostDatabase();
  return host && host->IsDialQ7();
}

// Same chain as GetDatabase, ending at the root's tree commands.
VTreeCommands* runtimeq7Link::GetTreeCommands() const {
  VDBLanguageContext* context = fBlock ? fBlock->GetLanguageContext() : nullptr;
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  return root ? root->GetTreeCommands() : nullptr;
}
