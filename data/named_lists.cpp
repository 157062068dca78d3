// The named set and selection lists: empty until sets and selections are stored in them.
#include "data/named_lists.h"

VNamedSetList::VNamedSetList(bool shared) : fShared(shared) {}
VNamedSetList::~VNamedSetList() = default;

VNamedSelectionList::VNamedSelectionList() = default;
VNamedSelectionList::~VNamedSelectionList() = default;
