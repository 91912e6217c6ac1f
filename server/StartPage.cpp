// The start page and the user data of its menu.
#include "server/StartPage.h"

#include <array>
#include <cctype>
#include <cmath>

#include "foundation/Morvanta.JSON.h"
#include "foundation/ServerUtils.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/qvLogs.h"
#include "platform/http/HttpServer.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/TextUtils.h"
#include "server/ApplicationRegistry.h"
#include "server/ServerDispatcherUnit.h"
#include "server/ServerResources.h"
#include "server/ServerSettings.h"

namespace morvanta {
namespace {

// Written by the main thread before the servers start; read-only afterwards.
std::string Stamp;
// Still holds the "<#menujson>" marks: these are filled in for each request, in a copy.
std::string PageText;

// Module suffixes that the menu leaves out outside the "copp" edition.
constexpr std::array<std::string_view, 7> kHiddenSuffixes = {"171", "172", "218", "226",
                                                             "227", "251", "468"};

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as an empty one is found at every
// position.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string JsonString(std::string_view text) {
  return "\"" + EscapeJson(text) + "\"";
}

// What encodeURIComponent leaves as it is; everything else as %XX of its UTF-8 bytes.
std::string UriComponentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    // std::isalnum is undefined for negative values, which the bytes of non-ASCII UTF-8 are where
    // char is signed. Cyrillic "я", bytes D1 8F, comes out as "%D1%8F".
    const auto ch = static_cast<unsigned char>(c);
    if (std::isalnum(ch) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// The value of map for the edition code, else for the suffix, else fallback.
template <typename Map, typename Value>
Value Pick(const Map& map, const std::string& edition, const std::string& suffix,
           const Value& fallback) {
  // Edition codes and suffixes are keys of the same map, and the edition wins. A key that is
  // present with an empty value counts as found and does not fall through to the fallback.
  if (!edition.empty())
    if (auto it = map.find(edition); it != map.end()) return it->second;
  if (!suffix.empty())
    if (auto it = map.find(suffix); it != map.end()) return it->second;
  return fallback;
}

// The position of the next access-list entry "folder(...)" from start, or -1.
int FindSuffixed(const TAccessList& list, const std::string& folder, size_t start) {
  // The bracket is part of the prefix, so folder "app.a" does not match an entry "app.ab(171)".
  const std::string prefix = folder + "(";
  for (size_t i = start; i < list.size(); ++i)
    if (list[i].Name.starts_with(prefix)) return static_cast<int>(i);
  return -1;
}

// The text between the "(" after the folder name and the entry's last character.
std::string SuffixOf(const std::string& entry, const std::string& folder) {
  // For "app.odb(171)" and folder "app.odb", from is 8 and the length 12 - 8 - 1 = 3, giving
  // "171". The last character is dropped without a look at it, and "app.odb()" gives an empty
  // suffix.
  const size_t from = folder.size() + 1;
  return entry.size() > from ? entry.substr(from, entry.size() - from - 1) : std::string();
}

// Appends the menu item of one access-list entry, when it has one.
void AppendItem(std::string& items, const TWebServiceApplication& app, const std::string& suffix,
                int role) {
  const std::string& edition = Settings().EditionCode;
  std::string title = Pick(app.Titles, edition, suffix, app.Name);
  // An empty title in Titles is thus a way to take an application off the menu for one edition or
  // one suffix.
  if (title.empty()) return;
  const bool copp = edition == "copp";
  if (!copp && app.Folder != "app.odb" && !suffix.empty()) {
    for (std::string_view hidden : kHiddenSuffixes)
      if (suffix == hidden) return;
  }
  if (!copp) {
    // The longer phrase has to go first: with "ОООД" removed before it, the preposition "в" would
    // stay behind in the title. Spaces around the removed text are left as they are.
    ReplaceAll(title, "в ОООД", "");
    ReplaceAll(title, "ОООД", "");
    ReplaceAll(title, "Сотрудники", "Кадровые ресурсы");
  }
  const std::string category = Pick(app.Categories, edition, suffix, app.Category);
  const int32_t index = Pick(app.Indexes, edition, suffix, app.Index);
  const std::string color = Pick(app.Colors, edition, suffix, app.Color);
  const std::string name = suffix.empty() ? app.Folder : app.Folder + "(" + suffix + ")";
  if (!items.empty()) items += ',';
  // The id is made from the folder without its first four characters and without the suffix, so
  // the suffixed items of one application share an id and differ in name. A Folder shorter than
  // four characters would make substr throw.
  items += "{\"id\":" + JsonString(MD5Hex(app.Folder.substr(4))) + ",\"name\":" + JsonString(name) +
           ",\"title\":" + JsonString(title) + ",\"category\":" + JsonString(category) +
           ",\"index\":" + std::to_string(index) + ",\"color\":" + JsonString(color) +
           ",\"hidden\":0,\"role\":" + std::to_string(role) + "}";
}

std::string ModulesJson(const std::string& userId, TIpZoneType zone,
                        const TAccessList& accessList) {
  std::string items;
  if (userId.empty()) return items;
  const bool webAdmin = userId == GetWebAdminId();
  for (const auto& [folder, app] : ApplicationRegistry()) {
    if (!SameTextAscii(folder.substr(0, 4), "app.")) continue;
    if (zone == ztBlack && !app->AllowBlackZone) continue;
    int at = -1;
    std::string suffix;
    // The web administrator's plain "app.att" entry is passed over, so that application appears
    // for them only through an entry with a suffix.
    if (!(webAdmin && folder == "app.att")) {
      for (size_t i = 0; i < accessList.size() && at < 0; ++i)
        if (accessList[i].Name == folder) at = static_cast<int>(i);
    }
    if (at < 0) {
      at = FindSuffixed(accessList, folder, 0);
      if (at < 0) continue;
      suffix = SuffixOf(accessList[size_t(at)].Name, folder);
    }
    // A plain entry gives a single item and its suffixed entries are not looked at. Without a
    // plain entry each suffixed one gives an item in list order: "app.x(171)" and "app.x(226)"
    // make two. An entry with empty brackets ends the loop, as its suffix is empty.
    for (;;) {
      AppendItem(items, *app, suffix, accessList[size_t(at)].Role);
      if (suffix.empty()) break;
      at = FindSuffixed(accessList, folder, static_cast<size_t>(at) + 1);
      if (at < 0) break;
      suffix = SuffixOf(accessList[size_t(at)].Name, folder);
    }
  }
  return items;
}

}  // namespace

void InitializeStartPage() {
  // The stamp must be set before the page is loaded, because LoadRootPage writes it into the text.
  // Now() counts in days, hence the factor.
  Stamp = std::to_string(static_cast<int64_t>(std::trunc(Now() * kSecsPerDay)));
  LoadRootPage();
}

void LoadRootPage() {
  PageText = std::string(LoadServerResource("ROOT_PAGE"));
  ReplaceAll(PageText, "$$", Stamp);
}

const std::string& RootPageText() {
  return PageText;
}

const std::string& StartStamp() {
  return Stamp;
}

std::string BuildUserData(const std::string& userId, const std::string& userName, int level,
                          const std::string& userLinkedOrgId, const std::string& refName,
                          const std::string& autoload, TIpZoneType zone, bool mustChangePassword,
                          const TAccessList& accessList) {
  LogMessage("* userdata " + userId + " " + userName + ", " + std::to_string(accessList.size()) +
             " разрешений");
  const TServerSettings& s = Settings();
  // Levels below -1, such as the -9999 of a request without a signed-in user, are sent as null; -1
  // itself is sent as a number.
  std::string data = "{\"userid\":" + JsonString(userId) + ",\"username\":" + JsonString(userName) +
                     ",\"level\":" + (level < -1 ? std::string("null") : std::to_string(level)) +
                     ",\"ref_id\":" + JsonString(userLinkedOrgId) +
                     ",\"ref_name\":" + JsonString(refName) +
                     ",\"inst_name\":" + JsonString(InstallationName()) +
                     ",\"inst_ver\":" + JsonString(InstallationVersion()) +
                     ",\"appversion\":" + JsonString(s.EditionCode) +
                     ",\"server_version\":" + JsonString(s.ServerSoftware) +
                     ",\"autoload\":" + JsonString(autoload);
  if (mustChangePassword) data += ",\"chpwd\":1";
  data += ",\"public\":false,\"modules\":[" + ModulesJson(userId, zone, accessList) + "]}";

  // window.atob returns one character per byte, so the JSON is percent-encoded first and
  // decodeURIComponent rebuilds the UTF-8 text. Base64 has neither quotes nor "<", so a name in
  // the data cannot end the string or the script element.
  std::string block = "<script>var userdata = JSON.parse(decodeURIComponent(window.atob(\"" +
                      EncodeBase64(UriComponentEncode(data)) + "\"))); var bsgt = \"" + Stamp +
                      "\"; var locktime = " + std::to_string(s.ScreenLockTime) + ";";
  if (s.NoAnimation) block += "window.noanim = 1;";
  return block + "</script>";
}

void AnswerRootPage(THttpResponseInfo& response, const std::string& userData) {
  // Works on a copy, since the loaded text is shared by all requests and must keep its marks for
  // the next one.
  std::string page = PageText;
  ReplaceAll(page, "<#menujson>", userData);
  response.ContentType = "text/html";
  response.CharSet = "UTF-8";
  response.CustomHeaders.emplace_back("Cache-Control", "no-store");
  response.ContentText = std::move(page);
}

void TEST_SetRootPage(const std::string& pageText) {
  PageText = pageText;
  ReplaceAll(PageText, "$$", Stamp);
}

}  // namespace morvanta
