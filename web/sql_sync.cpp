// Authentication and synchronisation of the SQL server's replication clients over the web server.
#include "web/sql_sync.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "components/http/http_server_component.h"
#include "components/sqls/sql_server.h"
#include "core/value/champvar.h"
#include "engine/strata_base.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/nuvo/vhttp_header.h"
#include "platform/nuvo/vhttp_server.h"
#include "process/q7_task.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_items.h"
#include "structure/security_token.h"
#include "structure/virtual_structure.h"
#include "web/url_handler.h"

using namespace kelp;

namespace {

// The database method a database defines to check the users of replication clients.
constexpr int16_t kDBMethod_OnSQLAuthentication = 12;

// The length of "/q7sync/".
constexpr size_t kSyncPrefixLength = 8;

// The charset number for UTF-8, looked up by name on each call.
sLONG UTF8() { return VTextConverters::GetCharSetFromName("UTF-8"); }

// What every successful answer carries: stale at once, never cached, its length and body.
void Answer(IHTTPResponse* response, std::string body, const VString& type, sLONG charset) {
  // Every 200 reply of this file goes through here, including authentication failures whose body
  // starts with "ERROR"; binary bodies pass charset 0.
  response->SetResponseStatusCode(200);
  response->SetExpiresHeader();
  response->AddResponseHeader(HEADER_CACHE_CONTROL, VString("no-cache"));
  response->SetContentTypeHeader(type, charset);
  // The length must be read before the body is moved into the response.
  response->SetContentLengthHeader(VSize(body.size()));
  response->SetResponseBody(std::move(body));
}

VQ7Database* ApplicationDatabase() { return VQ7Database::GetApplicationDatabase(); }

// Only A-Z in the text are lowered and the prefix is compared as given, so the prefix must be
// lowercase ASCII: "$STAMP=5" matches "$stamp=".
bool BeginsWithIgnoringCase(const std::u16string_view text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != char16_t(prefix[i])) return false;
  }
  return true;
}

// The text percent-decoded ("+" stays); false for a "%" that two hex digits do not follow.
bool Decode(const VString& text, VString& out) {
  std::string bytes;
  if (!DecodePercentEscapes(text.ToUTF8(), false, bytes)) return false;
  // On success out holds the decoded text read back from UTF-8, e.g. "My%20Table" gives "My
  // Table"; on failure out is left untouched.
  out.FromUTF8(bytes);
  return true;
}

// The user a synchronisation request acts for: a session ticket's, when the request brings one
// (false for a ticket that is unknown or expired), else the process's login (-1 without).
bool RequestUser(IHTTPResponse* response, CSQLServer* server, int32_t& outUser) {
  VString ticket;
  // A ticket header, even an empty one, must name a valid ticket; there is no fallback to the
  // process login.
  if (response->GetRequestHeader().GetHeaderValue(VString(kSQLSessionTicketHeader), ticket)) {
    sLONG user = 0;
    // Without a server no ticket can be checked, so the request is refused.
    if (!server || !server->CheckSessionTicket(ticket, user)) return false;
    outUser = int32_t(user);
    return true;
  }
  // -1 stands for no user; MayUseTable lets it in only through free access or the schema grant
  // check.
  outUser = -1;
  if (VQ7TaskConcrete* process = GetCurrentQ7Task()) {
    auto token = VRefPtr<VSecurityToken>::Adopt(process->GetLoginToken());
    if (token) outUser = token->GetUserID();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// The catalog and a table's definition

void ReplyCatalog(IHTTPResponse* response, CSQLServer* server, VQ7Database* database) {
  // A missing database or engine base is answered like a catalog failure.
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  std::vector<sWORD> tables;
  std::vector<VString> names;
  std::vector<sLONG8> stamps;
  // tables, names and stamps are read as parallel lists, entry i describing one table.
  if (!base || server->GetReplicationCatalog(base, tables, names, stamps) != VE_OK) {
    // A failure is never an empty catalog.
    SQLSyncReplyWithError(response, VString("Failed to replicate table."));
    return;
  }
  VVirtualStructure* virtualStructure = database->GetVirtualStructure(false);
  std::string body;
  for (size_t i = 0; i < tables.size(); ++i) {
    VStrataTableProxy* proxy = GetCritHandle(database, tables[i]);
    // Tables without a handle in this database are left out of the catalog.
    if (!proxy) continue;
    VString name = names[i];
    if (virtualStructure) {
      // A virtual table name, when there is one, replaces the engine's name, the name later
      // requests use to find the table.
      if (auto entry = VRefPtr<VVirtualTable>::Adopt(virtualStructure->RetainVirtualTable(proxy))) entry->GetTableName(name);
    }
    // Two CRLF-ended lines per table, name then stamp, e.g. table "Clients" at stamp 42 gives
    // "Clients\r\n42\r\n"; no tables give an empty body.
    body += name.ToUTF8() + "\r\n" + std::to_string(stamps[i]) + "\r\n";
  }
  Answer(response, std::move(body), VString("text/html"), UTF8());
}

void ReplyDefinition(IHTTPResponse* response, VQ7Database* database, const VString& rest) {
  // The rest as received: "/" and the table's name, still encoded.
  if (rest.IsEmpty() || rest.View().front() != u'/') return SQLSyncReplyWithError(response, VString("Malformed URL."));
  VString name;
  // E.g. rest "/My%20Table" is decoded to "My Table"; a bad escape is a malformed URL.
  if (!Decode(VString(rest.View().substr(1)), name)) return SQLSyncReplyWithError(response, VString("Malformed URL."));
  VVirtualStructure* virtualStructure = database ? database->GetVirtualStructure(false) : nullptr;
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  // Tables are found by virtual name; a number below 1 means none, and without a virtual structure
  // the number is 0, so the table is reported missing.
  const sWORD number = virtualStructure ? virtualStructure->FindTableNoByVirtualName(name) : 0;
  if (number < 1 || !base) return SQLSyncReplyWithError(response, VString("Table does not exist."));
  auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(number));
  if (!table) return SQLSyncReplyWithError(response, VString("Table does not exist."));
  // Only tables with replication enabled are described.
  if (!table->IsReplicationEnabled()) return SQLSyncReplyWithError(response, VString("Replication is not enabled."));
  auto definition = VRefPtr<VValueBag>::Adopt(table->RetainDefinition());
  if (!definition) return SQLSyncReplyWithError(response, VString("Table does not exist."));
  // Renaming the fields needs the table's handle; without one the definition goes out with its own
  // names.
  if (VStrataTableProxy* proxy = GetCritHandle(database, number)) {
    if (const VBagArray* fields = definition->GetElements(VString("field"))) {
      for (const VRefPtr<VValueBag>& field : *fields) {
        sLONG id = 0;
        field->GetLong(VString("id"), id);
        VString virtualName;
        GetVirtualFieldName(proxy, sWORD(id), virtualName, false);
        // A field keeps its engine name when it has no virtual name and is then marked not
        // visible; e.g. a field whose virtual name is "City" gets name "City" and visible true.
        if (!virtualName.IsEmpty()) field->SetAttribute(VString("name"), virtualName);
        field->SetAttribute(VString("visible"), !virtualName.IsEmpty());
      }
    }
  }
  VString xml;
  // The decoded table name is passed as the root name of the XML dump.
  definition->DumpXML(xml, name, true);
  Answer(response, xml.ToUTF8(), VString("text/html"), UTF8());
}

// ---------------------------------------------------------------------------------------------------
// A table's changes and their integration

}  // namespace

// Items are split at "&"; "$stamp=", "$skip=", "$top=" and "$format=" are matched without case and
// anything else is ignored, e.g. "$STAMP=10&$top=5&x=1" sets fStamp to 10 and fTop to 5. Fields
// not named keep whatever values out already had.
bool ReadSQLSyncQuery(VString query, SQLSyncQuery& out) {
  while (!query.IsEmpty()) {
    VString item;
    GetSQLName(query, u'&', item);
    // An item that begins with "[" is never taken: the query would never end.
    if (item.IsEmpty() && !query.IsEmpty() && query.View().front() == u'[') return false;
    // An empty item, as between two "&", matches no prefix and is skipped.
    std::u16string_view view = item.View();
    // skip is the length of the matched prefix; the remainder is parsed as a 64-bit number.
    auto number = [&](size_t skip) { return VString(view.substr(skip)).GetLong8(); };
    if (BeginsWithIgnoringCase(view, "$stamp=")) {
      out.fStamp = number(7);
    } else if (BeginsWithIgnoringCase(view, "$skip=")) {
      out.fSkip = number(6);
    } else if (BeginsWithIgnoringCase(view, "$top=")) {
      out.fTop = number(5);
    } else if (BeginsWithIgnoringCase(view, "$format=")) {
      VString formats(view.substr(8));
      std::u16string_view list = formats.View();
      size_t start = 0;
      // The "<=" gives the text after the last comma its own pass; empty pieces from ",," or a
      // trailing comma trim to nothing and are dropped.
      while (start <= list.size()) {
        size_t end = list.find(u',', start);
        if (end == std::u16string_view::npos) end = list.size();
        std::u16string_view one = list.substr(start, end - start);
        while (!one.empty() && (one.front() == u' ' || one.front() == u'\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == u' ' || one.back() == u'\t')) one.remove_suffix(1);
        if (!one.empty()) {
          VString format(one);
          if (format.ToLowerCase() == VString("json")) out.fJSON = true;
          // Each format gets a leading dot unless it has one, e.g. "$format=json, csv" yields
          // ".json" and ".csv" and sets fJSON.
          if (one.front() != u'.') format = VString(".") + format;
          out.fFormats.push_back(format);
        }
        start = end + 1;
      }
    }
  }
  return true;
}

namespace {

// Reads check the table's schema as the first set passed to SQLSchemaAreGranted, writes as the
// second.
bool MayUseTable(VQ7Database* database, CStrataBase* base, int32_t user, sWORD number, bool write) {
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  // Without a security manager every user is refused.
  if (!security) return false;
  // The designer is never kept out of the data.
  if (security->IsFreeAccess() || user == 0 || user == 1) return true;
  auto table = VRefPtr<CStrataTable>::Adopt(base ? base->RetainNthTable(number) : nullptr);
  // A table number the base does not know is refused.
  if (!table) return false;
  const std::set<int32_t> schema{int32_t(table->GetSchemaID())};
  return write ? security->SQLSchemaAreGranted(user, {}, schema, {}) : security->SQLSchemaAreGranted(user, schema, {}, {});
}

// path is what follows "/q7sync/", e.g. "Clients/Name,City?$stamp=10&$format=json": table
// "Clients", fields Name and City, then the query.
void ReplyTable(IHTTPResponse* response, VDBLanguageContext* context, VQ7Database* database, VString path) {
  VString query;
  // The query is cut at the last "?" before decoding, so an encoded "%3F" in a name does not split
  // the path.
  if (size_t mark = path.View().rfind(u'?'); mark != std::u16string_view::npos) {
    query = VString(path.View().substr(mark + 1));
    path = VString(path.View().substr(0, mark));
  }
  if (!Decode(VString(path), path)) return SQLSyncReplyWithError(response, VString("Malformed URL."));
  VVirtualStructure* virtualStructure = database ? database->GetVirtualStructure(false) : nullptr;
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  VString tableName;
  // Cuts the table name at the first "/", leaving the comma-separated field list in path.
  GetSQLName(path, u'/', tableName);
  const sWORD number = virtualStructure && !tableName.IsEmpty() ? virtualStructure->FindTableNoByVirtualName(tableName) : 0;
  if (number < 1 || !base) return SQLSyncReplyWithError(response, VString("Table does not exist."));
  VStrataTableProxy* proxy = GetCritHandle(database, number);
  if (!proxy) return SQLSyncReplyWithError(response, VString("Table handle does not exist."));
  // A table alone, as "Clients" or "Clients/", is rejected: at least one field must be named.
  if (path.IsEmpty()) return SQLSyncReplyWithError(response, VString("Field list is missing."));
  std::vector<sLONG> fields;
  while (!path.IsEmpty()) {
    VString fieldName;
    GetSQLName(path, u',', fieldName);
    // Every listed field must resolve; an empty name, as in "Name,,City", gives 0 and fails the
    // whole request.
    const sWORD field = fieldName.IsEmpty() ? 0 : virtualStructure->FindFieldNoByVirtualName(proxy, fieldName);
    if (field < 1) return SQLSyncReplyWithError(response, VString("Field does not exist."));
    fields.push_back(field);
  }
  SQLSyncQuery sync;
  // The query is parsed only after the table and fields resolve, so URL errors in them are
  // reported first.
  if (!ReadSQLSyncQuery(query, sync)) return SQLSyncReplyWithError(response, VString("Malformed URL."));

  CSQLServer* server = GetSQLServerComponent();
  if (!server) return SQLSyncReplyWithError(response, VString("Failed to replicate table."));
  // GET reads changes; any other method integrates the request body into the table.
  const bool read = response->GetRequestMethod() == HTTP_GET;
  int32_t user = -1;
  // The grant checked is the write grant for integration and the read grant for GET.
  if (!RequestUser(response, server, user) || !MayUseTable(database, base, user, number, !read))
    return SQLSyncReplyWithError(response, VString("Access denied."));

  if (read) {
    VMemoryStream out;
    out.OpenWriting();
    VError error;
    {
      // The installer covers only the one replication call inside this block.
      StErrorContextInstaller quiet(false);
      error = server->ReplicateTable(base, number, fields, sync.fStamp, out, sync.fSkip, sync.fTop,
                                     sync.fFormats.empty() ? nullptr : &sync.fFormats);
    }
    out.CloseWriting();
    // A failure is never an empty list of changes.
    if (error) return SQLSyncReplyWithError(response, VString("Failed to replicate table."));
    // The stream's bytes are copied into the body before out goes out of scope.
    std::string body(reinterpret_cast<const char*>(out.GetDataPtr()), size_t(out.GetDataSize()));
    if (sync.fJSON) Answer(response, std::move(body), VString("application/json"), UTF8());
    else Answer(response, std::move(body), VString("application/octet-stream"), 0);
    return;
  }

  auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(number));
  VDBBaseContext* processContext = context->GetBaseContext();
  CStrataBaseContext* engineContext = processContext ? processContext->GetStrataBaseContext() : nullptr;
  if (!table || !engineContext) return SQLSyncReplyWithError(response, VString("Failed to integrate table."));
  const std::string& bytes = response->GetRequest()->GetRequestBody();
  // The stream reads straight from the request body's bytes, which stay in the request while it is
  // read.
  VMemoryStream body(bytes.data(), VSize(bytes.size()));
  body.OpenReading();
  // A negative stamp is raised to 1 before integration.
  sLONG8 stamp = sync.fStamp < 0 ? 1 : sync.fStamp;
  sLONG8 changed = 0;
  VError error;
  {
    StErrorContextInstaller quiet(false);
    // The last argument is !fJSON, the same choice that picks the reply format below.
    error = table->IntegrateReplication(body, engineContext, fields, nullptr, stamp, &changed, !sync.fJSON);
  }
  body.CloseReading();
  // Nothing was integrated: the client must know.
  if (error) return SQLSyncReplyWithError(response, VString("Failed to integrate table."));
  if (sync.fJSON) {
    // JSON clients get the stamp as decimal text, e.g. "57".
    Answer(response, std::to_string(stamp), VString("text/html"), 0);
  } else {
    // Other clients get the 8 raw bytes of stamp in this machine's byte order.
    std::string raw(sizeof stamp, '\0');
    std::memcpy(raw.data(), &stamp, sizeof stamp);
    Answer(response, std::move(raw), VString("application/octet-stream"), 0);
  }
}

}  // namespace

// Moves the text before the first separator into out and keeps the rest after it, e.g. "A,B,C" at
// "," gives "A" and leaves "B,C"; without a separator the whole text moves to out. A text starting
// with "[" is left as is with out empty. Always returns VE_OK.
VError GetSQLName(VString& text, UniChar separator, VString& out) {
  out.Clear();
  std::u16string_view view = text.View();
  if (!view.empty() && view.front() == u'[') return VE_OK;
  const size_t at = view.find(char16_t(separator));
  if (at == std::u16string_view::npos) {
    out = text;
    text.Clear();
  } else {
    out = VString(view.substr(0, at));
    text = VString(view.substr(at + 1));
  }
  return VE_OK;
}

void SQLSyncReplyWithError(IHTTPResponse* response, const VString& message) {
  // Every failure is status 409 with the UTF-8 message as the body; no content type is set here.
  response->ReplyWithStatusCode(409);
  response->SetExpiresHeader();
  response->AddResponseHeader(HEADER_CACHE_CONTROL, VString("no-cache"));
  std::string body = message.ToUTF8();
  response->SetContentLengthHeader(VSize(body.size()));
  response->SetResponseBody(std::move(body));
}

// ---------------------------------------------------------------------------------------------------
// "/q7sqlauth/"

int16_t do_SQLAuthenticate(VDBLanguageContext* context) {
  // Returns 1 only when there is no response, no request or no user header, and 0 once a reply has
  // been written.
  auto response = VRefPtr<IHTTPResponse>::Adopt(context ? context->RetainHTTPResponse() : nullptr);
  if (!response || !response->GetRequest()) return 1;
  VString user, password;
  if (!response->GetRequestHeader().GetHeaderValue(VString(kSQLAuthUserHeader), user)) return 1;
  // The password header is optional; a missing one leaves password empty.
  response->GetRequestHeader().GetHeaderValue(VString(kSQLAuthPasswordHeader), password);
  VQ7Database* database = ApplicationDatabase();
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;

  std::string body;
  bool accepted = false;
  int32_t userID = 0;
  if (database && database->IsDatabaseMethodDefined(kDBMethod_OnSQLAuthentication)) {
    // Slot 0 holds the Boolean answer and slots 1 to 3 the user, the password and the peer
    // address; 3 is passed as the count of inputs.
    VLanguageParameterList parameters(4, kCV_Boolean);
    parameters.SetText(1, user);
    parameters.SetText(2, password);
    parameters.SetText(3, response->GetRequest()->GetPeerIP());
    const int16_t error = ExecuteDatabaseMethod(database, context, kDBMethod_OnSQLAuthentication, 3, parameters.GetCells());
    // Any abort the method raised is cancelled before the context is used further.
    context->CancelAbort();
    if (error != 0) {
      // A failing method has its error cleared and is answered with an "ERROR" body under status
      // 200.
      context->SetError(0);
      body = "ERROR - On SQL Authentication failed.\r\n";
    } else if (parameters.GetBool(0)) {
      accepted = true;
      // The method accepted a name: the ticket acts for the user of that name, or for nobody's
      // rights (-1) when the program knows no such user.
      userID = -1;
      if (security) {
        if (auto known = VRefPtr<VUser>::Adopt(security->FindUserByName(user))) userID = known->GetID();
      }
    } else {
      body = "ERROR - Failed to authenticate.\r\n";
    }
  } else if (security) {
    VSecurityManager::ETokenError why = VSecurityManager::kTokenOK;
    auto token = VRefPtr<VSecurityToken>::Adopt(security->RetainToken(user, password, false, &why));
    // Free access is no password check for a client from elsewhere.
    if (token && (!security->IsFreeAccess() || security->IsFreeAccessForRemoteLogins())) {
      accepted = true;
      userID = token->GetUserID();
    } else {
      body = "ERROR - Failed to authenticate.\r\n";
    }
  } else {
    // Without a security manager no user can be checked.
    body = "ERROR - Failed to authenticate.\r\n";
  }

  if (accepted) {
    CSQLServer* server = GetSQLServerComponent();
    // Two separate tokens; if either is empty, authentication fails.
    const VString salt = MakeSQLSessionToken(), ticket = MakeSQLSessionToken();
    if (!server) {
      // Nobody could take the ticket: the client must not believe it has a session.
      SQLSyncReplyWithError(response.Get(), VString("SQL Server is not available."));
      return 0;
    }
    // The ticket is registered with both the name sent and the user id chosen above; RequestUser
    // later gets that id back from CheckSessionTicket.
    if (salt.IsEmpty() || ticket.IsEmpty() || server->RegisterSessionTicket(user, userID, salt, ticket) != VE_OK) {
      SQLSyncReplyWithError(response.Get(), VString("Failed to authenticate."));
      return 0;
    }
    // A success body has three CRLF-ended lines: the status, "SQLQ7-Salt:" with the salt, and
    // "SQLQ7-SessionTicket:" with the ticket that later requests send in the session ticket
    // header.
    body = "OK - Authentication successful.\r\nSQLQ7-Salt:" + salt.ToUTF8() + "\r\nSQLQ7-SessionTicket:" +
           ticket.ToUTF8() + "\r\n";
  }
  // Failed checks also end here with status 200 and an "ERROR" line, unlike the 409 replies above.
  Answer(response.Get(), std::move(body), VString("text/html"), UTF8());
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// "/q7sync/"

int16_t do_SQLSync(VDBLanguageContext* context) {
  auto response = VRefPtr<IHTTPResponse>::Adopt(context ? context->RetainHTTPResponse() : nullptr);
  if (!response || !response->GetRequest()) return 1;
  // The raw URL keeps its percent escapes; each reply function decodes its own part.
  const std::u16string_view url = response->GetRawRequestURL().View();
  // Drops the first eight units, e.g. "/q7sync/Clients/Name" gives "Clients/Name"; a URL of eight
  // units or fewer gives an empty path.
  VString path(url.size() > kSyncPrefixLength ? url.substr(kSyncPrefixLength) : std::u16string_view());
  VQ7Database* database = ApplicationDatabase();
  // "$catalog" is matched without case before anything else, so a table by that name can't be
  // reached.
  if (BeginsWithIgnoringCase(path.View(), "$catalog")) {
    CSQLServer* server = GetSQLServerComponent();
    if (!server) {
      SQLSyncReplyWithError(response.Get(), VString("SQL Server is not available."));
      return 0;
    }
    // "$catalog" is also eight units long, so rest is whatever follows it.
    const std::u16string_view rest = path.View().substr(8);
    // "$catalog" or "$catalog/" lists the tables and "$catalog/Clients" describes one; anything
    // else, e.g. "$catalogX", reaches ReplyDefinition and is a malformed URL.
    if (rest.empty() || rest == u"/") ReplyCatalog(response.Get(), server, database);
    else ReplyDefinition(response.Get(), database, VString(rest));
    return 0;
  }
  // Every other path is a table request, read or integrated according to the HTTP method.
  ReplyTable(response.Get(), context, database, path);
  return 0;
}

// Registers do_SQLSync and do_SQLAuthenticate with the URL handler, in that order.
void InstallSQLSyncActions() { VQ7URLHTTPRequestHandler::SetCooperativeActions(&do_SQLSync, &do_SQLAuthenticate); }
