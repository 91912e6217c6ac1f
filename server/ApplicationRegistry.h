// The web-application registry: one TWebServiceApplication per folder
// htdocs/webservice/<app> that holds an app.xml, with its service entries
// (how each runs, which method and scheme it takes, which credentials it
// needs), and the entry credential check of the request road.
//
// Loaded once on the main thread before the servers start; afterwards
// applications and entries are read by any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/AccessList.h"

namespace morvanta {

struct THttpRequestInfo;
struct THttpResponseInfo;

enum TWebServiceEntryType { setOnline = 0, setOffline = 1 };

enum TWebServiceEntryAuthorization {
  seaDefault = 0,   // the signed-in user's access list must grant the application
  seaFixed = 1,     // a fixed login and password from app.xml
  seaInternal = 2,  // no check
  seaLoggedIn = 3,  // any signed-in user
};

class TWebServiceApplication;

class TWebServiceEntry {
 public:
  explicit TWebServiceEntry(TWebServiceApplication* owner) : Owner(owner) {}
  TWebServiceEntry(const TWebServiceEntry&) = delete;
  TWebServiceEntry& operator=(const TWebServiceEntry&) = delete;

  TWebServiceApplication* Owner;  // not owned
  std::string Name;
  TWebServiceEntryType EntryType = setOnline;
  bool AllowHttp = true;
  bool AllowHttps = true;
  std::string Method;        // lower case: "get", "post", "get+handle", "send", ...
  std::string OutputFormat;  // lower case
  TWebServiceEntryAuthorization Authorization = seaInternal;
  std::string FixedLogin;
  std::string FixedPassword;
  bool IsDefault = false;
  bool Fp = false;
  bool AllowBlackZone = true;
  std::string ParamsText;  // "id;name;type" + CR per param, in document order
  std::string Title;
};

class TWebServiceApplication {
 public:
  TWebServiceApplication() = default;
  TWebServiceApplication(const TWebServiceApplication&) = delete;
  TWebServiceApplication& operator=(const TWebServiceApplication&) = delete;

  // The entry of that service name (exact, with case), or null.
  const TWebServiceEntry* FindService(std::string_view name) const;
  // The first service of the file marked default, or null.
  const TWebServiceEntry* DefaultService() const;
  // The entries in the order of the file.
  const std::vector<std::unique_ptr<TWebServiceEntry>>& ServiceList() const { return services_; }
  // Takes the entry; EListError when its name is already taken.
  void AddService(std::unique_ptr<TWebServiceEntry> entry);

  std::string Folder;
  std::string Name;
  std::map<std::string, std::string> Titles;
  std::string Category;
  std::map<std::string, std::string> Categories;
  int32_t Index = -1;
  std::map<std::string, int32_t> Indexes;
  std::string Color;
  std::map<std::string, std::string> Colors;
  bool AllowHttp = true;
  bool AllowHttps = true;
  bool AllowBlackZone = false;
  bool Hidden = false;

 private:
  std::vector<std::unique_ptr<TWebServiceEntry>> services_;
  std::map<std::string, TWebServiceEntry*, std::less<>> byName_;
};

using TApplicationRegistry =
    std::map<std::string, std::unique_ptr<TWebServiceApplication>, std::less<>>;

// Loads every ".../app.xml" of the web-service tree. Any error (the texts
// below, a malformed document, a repeated service or title key) raises and
// leaves the registry as it was: the caller ends start-up. A service without
// credentials journals one line naming it; a method no runner knows, too.
void LoadAllApplications();
// Fills application from the app.xml whose tree key is path
// ("/webservice/app.cj/app.xml"): the cached text, else the file.
void LoadApplication(TWebServiceApplication& application, const std::string& path);

// The registry, by folder name (exact, with case).
const TApplicationRegistry& ApplicationRegistry();
const TWebServiceApplication* FindApplication(std::string_view folder);

// Decides whether the request may use entry. On refusal it journals why,
// answers the error reply itself (401 or 403) and returns false. signedIn:
// a user id is known for the request; accessList: that user's modules.
// A fixed-credentials check that passes leaves the request body untouched.
[[nodiscard]] bool CheckEntryAccess(const TWebServiceEntry& entry, const THttpRequestInfo& request,
                                    THttpResponseInfo& response, bool signedIn,
                                    const TAccessList& accessList);

// Tests: an empty registry.
void TEST_ResetApplicationRegistry();

}  // namespace morvanta
