// ILDAPClient and ILDAPEntry: the directory component's client (one connection, its login and its
// searches) and the entries a search answers.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// One entry of a search's answer: its attributes in the order the server sent them, each with its
// values read as text (a value that is no UTF-8 text comes as its Base64 text).
class ILDAPEntry : public kelp::IRefCountable {
 public:
  virtual int32_t CountAttributes() const = 0;
  // The name of attribute i, from 1; false (out emptied) outside 1..CountAttributes().
  virtual bool GetAttributeName(int32_t i, kelp::VString& outName) const = 0;
  // The number of values of the attribute named name (0 when the entry lacks it).
  virtual int32_t CountValues(const kelp::VString& name) const = 0;
  // Value j (from 1) of the attribute; false (out emptied) when there is none.
  virtual bool GetValue(const kelp::VString& name, int32_t j, kelp::VString& outValue) const = 0;

 protected:
  ~ILDAPEntry() override = default;
};

// A client of one directory server. Failures are pushed on the task's error stack as 'LDQ7' errors
// carrying the server's diagnostic text.
class ILDAPClient : public kelp::IRefCountable {
 public:
  enum LdapScopeSearch : int32_t { kScopeBase = 0, kScopeOneLevel = 1, kScopeSubtree = 2 };

  // Binds as dn with password: 0 on success, else the failure's code (already pushed). The client
  // keeps no copy of the password.
  virtual int32_t Login(const kelp::VString& dn, const kelp::VString& password) = 0;
  // Searches below base with filter (empty: every entry) in scope for the attributes named (none:
  // every user attribute). 0 on success with outEntries filled, each entry holding one reference
  // that the caller releases; else the failure's code (already pushed) and no entry.
  virtual int32_t Search(const kelp::VString& base, const kelp::VString& filter, LdapScopeSearch scope,
                         const std::vector<kelp::VString>& attributes, std::vector<ILDAPEntry*>& outEntries) = 0;

 protected:
  ~ILDAPClient() override = default;
};
