/*
 * Keeps one treatment per service kind in a file-local table. InstallServiceKind fills the table,
 * and GetServiceKind reads it, stopping the program with the kind's name when a kind was never
 * installed. Each VServiceSlot method looks up its kind's treatment on each call and keeps the
 * object in one atomic pointer.
 */
#include "language/runtime/service_slots.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kKindNames[] = {
    "file manager",  "XML manager",   "XML settings",   "serial port",     "LDAP client",
    "window stack",  "menu stack",    "current form",   "tree commands",   "SQL session",
    "ODBC bindings", "HTTP response", "SOAP client",    "SOAP context",    "PHP caller",
    "HTTP authentication",            "report controllers",                "graph settings",
    "named sets",    "interprocess named sets",         "named selections", "semaphore list",
    "debug log",     "debug log state",
};
// The names are looked up by kind, so they must follow the enum's order; the assertion checks only
// their number.
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == size_t(EServiceKind::kCount));

// Written at start-up, before any holder exists; read only afterwards.
VServiceKind sKinds[size_t(EServiceKind::kCount)];
bool sInstalled[size_t(EServiceKind::kCount)];

}  // namespace

void InstallServiceKind(EServiceKind kind, const VServiceKind& how) {
  sKinds[size_t(kind)] = how;
  sInstalled[size_t(kind)] = true;
}

const VServiceKind& GetServiceKind(EServiceKind kind) {
  if (!sInstalled[size_t(kind)]) {
    std::fprintf(stderr, "Q7: the %s is used before its subsystem was installed\n", kKindNames[size_t(kind)]);
    std::abort();
  }
  return sKinds[size_t(kind)];
}

void* VServiceSlot::GetOrMake() {
  void* current = fObject.load(std::memory_order_acquire);
  if (current) return current;
  const VServiceKind& how = GetServiceKind(fKind);
  if (!how.make) return nullptr;
  void* made = how.make();
  // When the exchange fails, compare_exchange loads the object another thread installed into
  // current; the one made here is released and the installed one is returned instead.
  if (fObject.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
  how.release(made);
  return current;
}

void VServiceSlot::Set(void* object) {
  const VServiceKind& how = GetServiceKind(fKind);
  // For a kind without retain, release deletes, so setting the held object again must return
  // before it would be exchanged out and released.
  if (!how.retain && object == Get()) return;
  if (object && how.retain) how.retain(object);
  if (void* previous = fObject.exchange(object, std::memory_order_acq_rel)) how.release(previous);
}

void VServiceSlot::Reset() {
  if (void* previous = Take()) GetServiceKind(fKind).release(previous);
}

void* VServiceSlot::Retain() const {
  void* object = Get();
  if (object) GetServiceKind(fKind).retain(object);
  return object;
}
