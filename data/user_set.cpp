// VNamedSet and VUserSet: a set's identity and stamp, and the user set of a table.
#include "data/user_set.h"

std::atomic<uint32_t> VNamedSet::sSequence{0};

VNamedSet::VNamedSet(int16_t table, const kelp::VString& name)
    : fTableNumber(table), fName(name), fStamp((sSequence.fetch_add(1, std::memory_order_relaxed) + 1) << 16) {}

VNamedSet::~VNamedSet() = default;

const kelp::VString VUserSet::Name("UserSet");

VUserSet::VUserSet(int16_t table) : VNamedSet(table, Name) { SetUserSetFlag(1); }

VUserSet::~VUserSet() = default;

VUserSet* VUserSet::Create(int16_t table) { return new VUserSet(table); }
