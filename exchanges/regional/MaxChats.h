// The MAX chat exchange: one procedure (DC_MAX_CHATS) lists every chat with
// its wanted members; a run compares them with each chat's actual members
// through the MAX API relay (System/MaxApiBase) and adds, re-roles and
// removes users, at most every 3 hours, and starts the lesson calls at
// every run.
//
// A task object serves one run on its task thread; only StopPending is set
// from another thread. The process-wide values (the last chat work, the
// relay address) are read and set under one lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TZReadOnlyQuery;

// A chat's actual member: messenger id (trimmed) and administrator mark.
struct TMaxMember {
  std::string id;
  bool admin = false;
};

class TMaxUpdateTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TMaxUpdateTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.dnevnik2018/max"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  void Execute() override;

  // Filled at the start of each run.
  int64_t OrgID = 0;
  std::string AcademicYear;
  std::string EjdSchoolID;
  std::string AccessToken;

 private:
  // A chat header of DC_MAX_CHATS.
  struct TChat {
    std::string type;
    std::string storedValue;
    std::string id;  // the part of storedValue before ","
    int64_t classId = 0;
    std::string title;
    std::string parallel;
    std::string litera;
    std::string ejdClassId;
    std::string subject;
    std::string chatTitle;
  };
  enum class TUpdateResult { Updated, Failed, ReferenceCleared };

  // Posts the form to the relay at path; returns the reply text. A status
  // other than 200 fails with statusText + "#" + the status, a transfer
  // that got no answer with exceptionText + its message; the failure is
  // journalled when logFailure, and raised.
  std::string Post(const std::string& path, const std::string& body, const char* statusText,
                   const char* exceptionText, bool logFailure) const;
  // The chat fields every create and edit sends.
  std::string ChatFields(const TChat& chat) const;

  std::string CreateChat(const TChat& chat);
  void EditChat(const TChat& chat);
  void DropChat(const std::string& chatId);
  bool AddUser(const std::string& chatId, const std::string& userId, const std::string& role,
               const std::string& memberRole);
  bool RemoveUser(const std::string& chatId, const std::string& userId, const std::string& reason);
  bool StartCall(const std::string& chatId, const std::string& userId,
                 const std::string& lessonName, std::string& callId, std::string& joinLink);

  // Reads the chat and edits it when its title differs; fails with the
  // bare code when the API reports the chat lost.
  void UpdateChat(const TChat& chat);
  TUpdateResult UpdateChatWrapped(const TChat& chat);
  // The chat's members, page by page.
  void ReadMembers(const TChat& chat, std::vector<TMaxMember>& members);
  bool ReadMembersWrapped(const TChat& chat, std::vector<TMaxMember>& members);
  // Forgets the stored reference of a chat the API reports lost.
  void ClearReference(const TChat& chat);
  // Stores a new chat's "id,link" and its change stamp.
  void StoreNewChat(const TChat& chat, const std::string& value);

  void ChatWork();
  void OverdueLessons();
  void LessonCalls();

  TDateTime runTime_ = 0;  // the database time of the run's start
  // The register task's parameters, which replace the borrowed Params.
  TStringList registerParams_;
};

// The index of id among members: trimmed, without regard to letter case;
// -1 when missing.
int FindMaxMember(const std::vector<TMaxMember>& members, std::string_view id);

// Tests: the last chat work back to never and the relay to its setting.
void TEST_ResetMaxState();

}  // namespace morvanta
