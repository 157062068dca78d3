// The design resources every new structure starts with.
#pragma once

class CPseudoResContainer;

// Adds to container, each as number 0 without a name: the parameters record 'PRQ7' (94 bytes: the
// signature 4444, format version 22, the default options), 'LIBA' (4 zero bytes), 'VGLO' (3 zero
// bytes), an empty project method list 'TPQ7' and 'LiHe' (1 zero byte). The users and groups are
// written by the security manager once it exists. True; false when a resource could not be added.
bool SetNewBasePrefs(CPseudoResContainer* container);
