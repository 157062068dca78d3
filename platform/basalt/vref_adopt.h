// Taking over the reference that a new or a Retain call just made, the type told by the pointer.
#pragma once

#include "platform/basalt/vobject.h"

namespace kelp {

template <class T>
VRefPtr<T> AdoptRef(T* object) {
  return VRefPtr<T>::Adopt(object);
}

}  // namespace kelp
