// The vendor domain prefix: the reverse-domain text in front of the program's type identifiers,
// preference domains and private clipboard kinds. Defined once, here, for every part that names it.
#pragma once

// A compile-time constant, so that it may be read from any thread and from static initialisers.
inline constexpr char16_t kQ7VendorDomainPrefix[] = u"org.q7project";
