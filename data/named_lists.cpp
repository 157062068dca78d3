// The named set list: empty until sets are stored in it.
#include "data/named_lists.h"

VNamedSetList::VNamedSetList(bool shared) : fShared(shared) {}
VNamedSetList::~VNamedSetList() = default;
