// The web-application registry: app.xml loading and the entry access check.
#include "server/ApplicationRegistry.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/http/HttpServer.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/ContentCache.h"
#include "server/ErrorReply.h"

namespace morvanta {
namespace {

// Written on the main thread before the servers start, read-only afterwards.
TApplicationRegistry Registry;

// Element names of app.xml compare exactly, unlike the document model's
// own lookup.
const TXmlNode* ChildNamed(const TXmlNode* node, std::string_view name) {
  // Only direct children are searched, in document order, so the first match wins when an element
  // is repeated.
  for (const TXmlNode* child : node->Children())
    if (child->Name() == name) return child;
  return nullptr;
}

// Calls fn at once for each matching direct child, in document order, so lambdas may capture
// locals by reference. An exception thrown by fn ends the walk and reaches the caller; the loader
// relies on this to stop at the first bad element.
template <typename Fn>
void ForEachChildNamed(const TXmlNode* node, std::string_view name, Fn&& fn) {
  for (const TXmlNode* child : node->Children())
    if (child->Name() == name) fn(child);
}

// The attribute's value, or "" when absent; present tells which.
std::string Attribute(const TXmlNode* node, std::string_view name, bool* present = nullptr) {
  const TXmlAttribute* a = node->FindAttribute(name);
  // Absent and empty both return "", so a caller that must tell them apart has to pass present.
  if (present) *present = a != nullptr;
  return a ? std::string(a->Value()) : std::string();
}

// A 32-bit integer, -1 when the text is not one.
int32_t IndexValue(std::string_view text) {
  // Parsed as 64 bits first, so a number too large for 32 bits is caught by the range test instead
  // of being cut by the cast: "3000000000" gives -1, the same as "abc".
  int64_t value = 0;
  if (!TryStrToInt(text, value) || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    return -1;
  return static_cast<int32_t>(value);
}

// emplace leaves an existing key alone and reports it, so a repeat raises instead of replacing the
// earlier value. The key is the app attribute, "" when absent, so two name elements without it
// also collide.
template <typename Map, typename Value>
void AddUnique(Map& map, const std::string& key, Value value, const std::string& path) {
  if (!map.emplace(key, std::move(value)).second)
    throw EListError("Повторное значение атрибута app \"" + key + "\" элемента name в файле " +
                     path);
}

// The scheme list of a "restict" attribute: items separated by commas or
// spaces, compared without regard to case.
void ReadSchemeList(std::string_view list, bool& http, bool& https) {
  // Both flags are cleared first, so the list names everything that is allowed; an empty list
  // leaves both schemes refused.
  http = https = false;
  size_t start = 0;
  // For "http, https" the items are "http" (0 to 4), an empty one between comma and space (5 to
  // 5), and "https" (6 to 11); start then becomes 12, past the size of 11, and the loop ends.
  // Empty items match neither name, so doubled separators do no harm.
  while (start <= list.size()) {
    size_t end = list.find_first_of(", ", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    if (SameTextAscii(item, "http")) http = true;
    if (SameTextAscii(item, "https")) https = true;
    start = end + 1;
  }
}

// Expects lower-case text, which ReadService has prepared. The answer only decides whether a line
// is journalled; the service is loaded either way.
bool IsKnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 6> kKnown = {"get",         "post",   "get+handle",
                                                             "post+handle", "handle", "send"};
  return std::find(kKnown.begin(), kKnown.end(), method) != kKnown.end();
}

void ReadAuthorization(TWebServiceEntry& entry, const TXmlNode* node, const std::string& folder,
                       const std::string& path) {
  bool present = false;
  // The value is compared with its case, unlike type and method: "Default" matches no branch and
  // raises.
  const std::string auth = Attribute(node, "auth", &present);
  if (auth == "default") {
    entry.Authorization = seaDefault;
  } else if (auth == "internal" || auth == "none" || auth.empty()) {
    entry.Authorization = seaInternal;
    // Open on purpose or by omission: an omission should be visible.
    if (auth.empty())
      LogMessage("Сервис " + entry.Name + " в файле " + path +
                 " доступен без авторизации (атрибут auth не задан)");
  } else if (auth == "logged-in") {
    entry.Authorization = seaLoggedIn;
  } else if (auth.starts_with("fixed(")) {
    // "fixed(" has 6 characters, so "fixed()" with 7 is the shortest valid form. The 7 subtracted
    // from the size below is that prefix plus the closing parenthesis.
    if (!auth.ends_with(")") || auth.size() < 7)
      throw Exception("Неверный формат атрибута auth для сервиса " + folder);
    entry.Authorization = seaFixed;
    std::string inner = auth.substr(6, auth.size() - 7);
    // Only the first comma separates: "fixed(a,b,c)" has the inner text "a,b,c", which gives the
    // login "a" and the password "b,c". Without a comma, substr takes the whole text as the login
    // and the password stays empty.
    size_t comma = inner.find(',');
    entry.FixedLogin = inner.substr(0, comma);
    if (comma != std::string::npos) entry.FixedPassword = inner.substr(comma + 1);
  } else {
    throw Exception("Неверное задание атрибута auth для сервиса " + folder);
  }
}

std::unique_ptr<TWebServiceEntry> ReadService(TWebServiceApplication& application,
                                              const TXmlNode* node, bool allowBlackZone,
                                              const std::string& path) {
  const std::string& folder = application.Folder;
  // The entry keeps a plain pointer to its application, so the application must outlive it and
  // stay at its address; the registry holds applications by unique_ptr, which keeps that true when
  // the map is moved.
  auto entry = std::make_unique<TWebServiceEntry>(&application);
  entry->Name = Attribute(node, "name");
  // The type is mandatory: an absent attribute reads as "", fits neither branch and raises.
  const std::string type = LowerAscii(Attribute(node, "type"));
  if (type == "online") {
    entry->EntryType = setOnline;
  } else if (type == "offline") {
    entry->EntryType = setOffline;
  } else {
    throw Exception("Неверное задание атрибута type для сервиса " + folder);
  }
  entry->Title = Attribute(node, "title");
  entry->Method = LowerAscii(Attribute(node, "method"));
  entry->OutputFormat = LowerAscii(Attribute(node, "outputformat"));
  entry->IsDefault = Attribute(node, "default") == "true";
  entry->Fp = Attribute(node, "fp") == "true";
  entry->AllowBlackZone = allowBlackZone;
  ReadAuthorization(*entry, node, folder, path);
  bool restricted = false;
  const std::string schemes = Attribute(node, "restict", &restricted);
  // Presence matters here, not content: without the attribute both schemes keep their default of
  // true, while an empty one reaches ReadSchemeList and turns both off.
  if (restricted) ReadSchemeList(schemes, entry->AllowHttp, entry->AllowHttps);
  ForEachChildNamed(node, "param", [&](const TXmlNode* param) {
    entry->ParamsText +=
        Attribute(param, "id") + ";" + Attribute(param, "name") + ";" + Attribute(param, "type");
    entry->ParamsText += '\r';
  });
  if (!IsKnownMethod(entry->Method))
    LogMessage("Сервис " + entry->Name + " в файле " + path + ": неизвестный метод \"" +
               entry->Method + "\"");
  return entry;
}

void ReadDocument(TXmlDocument& doc, const std::string& path, const std::string& folder) {
  try {
    // The cache is asked by tree key, the disk by a path rebuilt from folder. item stays in scope
    // for the whole parse, so the text behind View() is held meanwhile.
    if (TCacheItemPtr item = FindCacheItem(path)) {
      doc.LoadFromString(item->View());
    } else {
      doc.LoadFromFile(WorkingPath() + "htdocs/webservice/" + folder + "/app.xml");
    }
  } catch (const EXmlException& e) {
    // The parser does not know which file it reads.
    throw EXmlException(e.Message() + " в файле " + path);
  }
}

// Only the start of a body is searched for credentials.
constexpr size_t kCredentialWindow = 511;

// One credential in a body, in the first of three forms found:
// name="value", <name>value< (not the closing "/name>"), <name attrs>value<.
// A form found but not closed gives "".
std::string FindBodyCredential(std::string_view text, const std::string& name) {
  // Returns the text up to the end character, or "" when it never comes. A value cut off by the
  // credential window is therefore dropped, not compared in part.
  auto upTo = [&](size_t from, char end) -> std::string {
    size_t stop = text.find(end, from);
    return stop == std::string_view::npos ? std::string()
                                          : std::string(text.substr(from, stop - from));
  };
  const std::string quoted = name + "=\"";
  // The first form found settles the result, even when it yields ""; later forms are not tried.
  if (size_t p = text.find(quoted); p != std::string_view::npos)
    return upTo(p + quoted.size(), '"');
  const std::string element = name + ">";
  for (size_t p = text.find(element); p != std::string_view::npos; p = text.find(element, p + 1)) {
    // In `<login id="1">bob</login>` the first "login>" belongs to the closing tag. Skipping it
    // lets the search reach the third form, which finds "<login ", then the next ">", and returns
    // "bob".
    if (p > 0 && text[p - 1] == '/') continue;
    return upTo(p + element.size(), '<');
  }
  const std::string open = "<" + name + " ";
  if (size_t p = text.find(open); p != std::string_view::npos) {
    size_t gt = text.find('>', p + open.size());
    return gt == std::string_view::npos ? std::string() : upTo(gt + 1, '<');
  }
  return std::string();
}

// The common way out of a refusal: why goes to the journal, text to the client. It returns false
// so that a check can pass its result straight on.
bool Refuse(const THttpRequestInfo& request, THttpResponseInfo& response, int code,
            const std::string& why, std::string_view text) {
  LogMessage("Ошибка доступа " + request.Document + ", " + why);
  ErrorReply(request, response, code, text);
  return false;
}

// The first bytes of the body, in memory or spooled; a spooled body is left
// at its start for the handler.
std::string BodyHead(const THttpRequestInfo& request) {
  // substr shortens the count to what is there, so a body below the window size comes back whole.
  if (!request.PostStream) return request.Body.substr(0, kCredentialWindow);
  std::string head(kCredentialWindow, '\0');
  TStream& body = *request.PostStream;
  body.SetPosition(0);
  size_t got = 0;
  // A stream may deliver fewer bytes than asked, so reading repeats until the window is full or
  // Read returns zero or less.
  for (int64_t n;
       got < head.size() && (n = body.Read(head.data() + got, int64_t(head.size() - got))) > 0;)
    got += size_t(n);
  body.SetPosition(0);
  // Cuts off the zero bytes that filled the buffer beyond what was read.
  head.resize(got);
  return head;
}

bool CheckFixedCredentials(const TWebServiceEntry& entry, const THttpRequestInfo& request,
                           THttpResponseInfo& response) {
  // Request parameters come first. A non-empty login that does not match is refused at once,
  // without a look at the body.
  const std::string login = request.Param("login");
  const std::string password = request.Param("password");
  const bool match = login == entry.FixedLogin && password == entry.FixedPassword;
  // The password given is never journalled, right or wrong.
  if (!login.empty() && !match)
    return Refuse(request, response, 403, "указаны реквизиты \"" + login + "\"",
                  "Неверные реквизиты доступа");
  if (match) return true;
  // Reached only when the login parameter is empty and the parameters did not match, so the body
  // is read just in that case.
  const std::string head = BodyHead(request);
  if (head.empty())
    return Refuse(request, response, 403, "нет реквизитов авторизации",
                  "Не указаны реквизиты доступа");
  // A credential that is not found arrives as "" and is compared like any other value.
  const std::string bodyLogin = FindBodyCredential(head, "login");
  const std::string bodyPassword = FindBodyCredential(head, "password");
  if (bodyLogin != entry.FixedLogin || bodyPassword != entry.FixedPassword)
    return Refuse(request, response, 403, "указаны реквизиты XML \"" + bodyLogin + "\"",
                  "Неверные реквизиты доступа");
  return true;
}

// The access list grants the folder: an entry of exactly that name, else the
// first "folder(...)" entry with a role, and the role is at least 1.
bool AccessListGrants(const TAccessList& accessList, const std::string& folder) {
  // An exact entry ends the search whatever its role: with role 0 it refuses the folder, even if a
  // "folder(...)" entry with a role follows.
  const TAccessListItem* found = nullptr;
  for (const TAccessListItem& item : accessList) {
    if (item.Name == folder) {
      found = &item;
      break;
    }
  }
  if (!found) {
    for (const TAccessListItem& item : accessList) {
      // For "app.cj(x)" the parenthesis is at 6, so the first 6 characters, "app.cj", are compared
      // with the folder.
      if (item.Role > 0 && std::string_view(item.Name).substr(0, item.Name.find('(')) == folder) {
        found = &item;
        break;
      }
    }
  }
  // The second pass accepts only positive roles, so this test matters for the exact match.
  return found && found->Role >= 1;
}

}  // namespace

const TWebServiceEntry* TWebServiceApplication::FindService(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

const TWebServiceEntry* TWebServiceApplication::DefaultService() const {
  for (const auto& entry : services_)
    if (entry->IsDefault) return entry.get();
  return nullptr;
}

void TWebServiceApplication::AddService(std::unique_ptr<TWebServiceEntry> entry) {
  // The index stores a raw pointer before ownership moves to services_; moving the unique_ptr does
  // not move the entry, so the pointer stays valid. On a repeated name nothing is added and the
  // rejected entry is destroyed with the parameter.
  if (!byName_.emplace(entry->Name, entry.get()).second)
    throw EListError("Повторное описание сервиса \"" + entry->Name + "\" приложения " + Folder);
  services_.push_back(std::move(entry));
}

// The prefix has 12 characters and "/app.xml" 8, together the 20 below.
// "/webservice/app.cj/app.xml" has 26, so substr(12, 6) gives "app.cj". The prefix is not
// verified: path must be a key of the web-service tree.
void LoadApplication(TWebServiceApplication& application, const std::string& path) {
  // "/webservice/" + folder + "/app.xml"
  std::string folder = path.size() > 20 ? path.substr(12, path.size() - 20) : std::string();
  // The folder serves as registry key and as the name looked up in access lists, so it has to be
  // one path level: "/webservice/a/b/app.xml" gives "a/b" and raises.
  if (folder.find('/') != std::string::npos)
    throw Exception("Недопустимые вложения в пути к файлу \"" + path + "\"");
  // Set before any service is read, because ReadService and AddService put it into their error
  // texts.
  application.Folder = folder;

  TXmlDocument doc;
  ReadDocument(doc, path, folder);
  const TXmlNode* root = doc.Root();
  if (root->Name().empty()) throw Exception("Сервис не определен в файле " + path);
  if (root->Name() != "app") throw Exception("Неверное описание сервиса в файле " + path);
  const TXmlNode* firstName = ChildNamed(root, "name");
  if (!firstName) throw Exception("Имя сервиса не определено в файле " + path);
  application.Name = std::string(firstName->Value());

  // Runs over every name element, including the first, whose text has already become
  // application.Name. Titles always gets an entry; the other maps only when their attribute is not
  // empty.
  ForEachChildNamed(root, "name", [&](const TXmlNode* name) {
    const std::string key = Attribute(name, "app");
    AddUnique(application.Titles, key, std::string(name->Value()), path);
    if (std::string category = Attribute(name, "category"); !category.empty())
      AddUnique(application.Categories, key, std::move(category), path);
    if (std::string color = Attribute(name, "color"); !color.empty())
      AddUnique(application.Colors, key, std::move(color), path);
    if (std::string index = Attribute(name, "index"); !index.empty())
      AddUnique(application.Indexes, key, IndexValue(index), path);
  });

  // Index and color may stand as a root attribute or as a child element, and the child wins:
  // index="5" with a child index of 7 gives 7. A child that is no number still overrides, with -1.
  bool present = false;
  std::string rootIndex = Attribute(root, "index", &present);
  if (present) application.Index = IndexValue(rootIndex);
  if (const TXmlNode* index = ChildNamed(root, "index"))
    application.Index = IndexValue(index->Value());
  application.Color = Attribute(root, "color");
  if (const TXmlNode* color = ChildNamed(root, "color")) application.Color = color->Value();
  if (const TXmlNode* category = ChildNamed(root, "category"))
    application.Category = category->Value();
  // Without a type element the application stays visible, the default of Hidden.
  if (const TXmlNode* type = ChildNamed(root, "type"))
    application.Hidden = type->Value() == "master-hidden" || type->Value() == "internal";
  if (const TXmlNode* restrict = ChildNamed(root, "restrict")) {
    // A scheme is refused only by a value that is there and is not "1".
    std::string http = Attribute(restrict, "http"), https = Attribute(restrict, "https");
    application.AllowHttp = http.empty() || http == "1";
    application.AllowHttps = https.empty() || https == "1";
    application.AllowBlackZone = Attribute(restrict, "allow_blackzone") == "1";
  }

  if (const TXmlNode* services = ChildNamed(root, "services")) {
    bool hasFlag = false;
    const std::string flag = Attribute(services, "allow_blackzone", &hasFlag);
    // The default differs from the application's own flag: absent on services means allowed, while
    // on restrict it means not allowed. The value is copied into each service of the list.
    const bool allowBlackZone = !hasFlag || flag == "1";
    ForEachChildNamed(services, "service", [&](const TXmlNode* service) {
      application.AddService(ReadService(application, service, allowBlackZone, path));
    });
  }
}

void LoadAllApplications() {
  // Built aside and put in place whole, so a failure leaves no half registry.
  TApplicationRegistry loaded;
  for (const auto& [key, folder] : WebServiceTree()) {
    // Folders and other files of the tree are passed over. An app.xml nested deeper is not: it
    // goes to LoadApplication, which raises.
    if (folder || !key.ends_with("/app.xml")) continue;
    auto application = std::make_unique<TWebServiceApplication>();
    LoadApplication(*application, key);
    // Copied first, because the error text needs the name after application has been handed over.
    std::string name = application->Folder;
    if (!loaded.emplace(name, std::move(application)).second)
      throw EListError("Повторное описание приложения " + name);
  }
  // The applications held before are destroyed here, and pointers obtained from FindApplication or
  // FindService die with them.
  Registry = std::move(loaded);
}

const TApplicationRegistry& ApplicationRegistry() {
  return Registry;
}

// The pointer belongs to the registry and holds until the registry is replaced or cleared.
const TWebServiceApplication* FindApplication(std::string_view folder) {
  auto it = Registry.find(folder);
  return it == Registry.end() ? nullptr : it->second.get();
}

bool CheckEntryAccess(const TWebServiceEntry& entry, const THttpRequestInfo& request,
                      THttpResponseInfo& response, bool signedIn, const TAccessList& accessList) {
  // Only the authorization kind is judged here; the scheme and black-zone flags of the entry are
  // not consulted.
  switch (entry.Authorization) {
    case seaInternal:
      return true;
    case seaLoggedIn:
      if (signedIn) return true;
      return Refuse(request, response, 401, "пользователь не авторизован",
                    "Пользователь не авторизован");
    case seaFixed:
      return CheckFixedCredentials(entry, request, response);
    case seaDefault:
      break;
  }
  // The access list alone decides for seaDefault. signedIn then only picks the refusal: 403 for a
  // known user without the application, 401 for an unknown one.
  if (AccessListGrants(accessList, entry.Owner->Folder)) return true;
  if (signedIn)
    return Refuse(request, response, 403, "нет доступа к приложению", "Нет доступа к приложению");
  return Refuse(request, response, 401, "пользователь не авторизован",
                "Пользователь не авторизован");
}

void TEST_ResetApplicationRegistry() {
  Registry.clear();
}

}  // namespace morvanta
