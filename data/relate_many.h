// The search for a chain of many-to-one relations from one table to another, through the relations
// that the process's table contexts see (the quick report's automatic join).
#pragma once

#include <cstdint>

class AFieldDescArray;
class VDBBaseContext;

// Searches, depth first in field order, the many-to-one relations leading from table fromTable to
// table toTable, over the table contexts of the running process's base context (made when missing).
// The chain found goes into out (may be null) as two pairs per relation, the relation nearest the
// target first: (destination table, destination field), then (source table, source field). No table
// is explored twice, so cycles end; the first chain found wins, not necessarily the shortest. True
// when out then holds more than one pair.
bool MyFindRelateMany(int16_t fromTable, int16_t toTable, AFieldDescArray* out);
// The same over the table contexts of base (null: no chain).
bool MyFindRelateMany(VDBBaseContext* base, int16_t fromTable, int16_t toTable, AFieldDescArray* out);
