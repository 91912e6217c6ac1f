// The start page "/": the built-in page ROOT_PAGE with the start stamp in
// place of every "$$", and the script block that tells the front end who is
// signed in and which applications the menu offers ("<#menujson>").
//
// The page text is made once by module initialisation (main thread) and
// only read afterwards; BuildUserData runs on any thread.
#pragma once

#include <string>

#include "foundation/IpFilters.h"
#include "server/AccessList.h"

namespace morvanta {

struct THttpResponseInfo;

// Sets the start stamp (whole seconds of now) and loads the root page.
void InitializeStartPage();
// Loads ROOT_PAGE with every "$$" replaced by the start stamp.
void LoadRootPage();
// The page as loaded; the start stamp as decimal text.
const std::string& RootPageText();
const std::string& StartStamp();

// The script block for the signed-in user (an empty userId: anonymous):
// the user data, the start stamp and the screen-lock time.
std::string BuildUserData(const std::string& userId, const std::string& userName, int level,
                          const std::string& userLinkedOrgId, const std::string& refName,
                          const std::string& autoload, TIpZoneType zone, bool mustChangePassword,
                          const TAccessList& accessList);

// The root page with every "<#menujson>" replaced by userData, sent as
// UTF-8 HTML that browsers do not store (it carries the user's data).
void AnswerRootPage(THttpResponseInfo& response, const std::string& userData);

// Tests: a page text of their own (the stamp stays).
void TEST_SetRootPage(const std::string& pageText);

}  // namespace morvanta
