// The VK Sferum chat exchange: keeps the school's teachers' room, class,
// parents' and subject chats, their members and the lesson calls in step
// with what the DC_SFERUM_* procedures ask, through the VK API relay at
// System/SferumApiBase.
//
// A task object serves one run on its task thread; only StopPending is set
// from another thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/ContentProviderUnit.h"

namespace morvanta {

class TXmlDocument;

class TVKSferumUpdateTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TVKSferumUpdateTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.dnevnik2018/sferum"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  void Execute() override;

  // Filled at the start of each run.
  int64_t OrgID = 0;
  std::string SchoolID;
  std::string AcademicYear;
  std::string EjdSchoolID;
  std::string AccessToken;
  std::string TeachersChat;

 private:
  // The optional fields of a chat, each sent only when not empty; with
  // bare, none at all, the institution's academic year and id included.
  struct TChatFields {
    std::string parallel;
    std::string ejdClassId;
    std::string subject;
    std::string chatTitle;
    bool bare = false;
  };
  // A chat of the current class or journal: its id ("" when not known)
  // and whether a call changed it.
  struct TChatState {
    std::string id;
    bool changed = false;
  };

  // An empty POST to SferumApiBase + pathAndQuery; a transport failure
  // raises failText + the client's error, or exceptionText + the message
  // (journalled too when logFailure). Returns the reply text.
  std::string CallApi(const std::string& pathAndQuery, const char* failText,
                      const char* exceptionText, bool logFailure = false) const;
  // The chat's type, title and optional fields as a query.
  std::string ChatQuery(int chatType, const std::string& title, const TChatFields& fields,
                        const char* wrongType) const;
  std::string CreateChat(const std::string& title, int chatType, const TChatFields& fields);
  void EditChat(const std::string& chatId, const std::string& title, int chatType,
                const TChatFields& fields);
  std::string InviteLink(const std::string& chatId);
  void DropChat(const std::string& storedValue);
  bool AddUser(const std::string& chatId, const std::string& userId, const std::string& role);
  bool RemoveUser(const std::string& chatId, const std::string& userId, const std::string& reason);
  bool StartCall(const std::string& chatId, const std::string& lessonName,
                 const std::string& userId, std::string& callId, std::string& joinLink);
  void FinishCall(const std::string& callId);

  // A new chat stored as "id,link"; returns the value.
  std::string CreateWithLink(const std::string& title, int chatType, const TChatFields& fields);
  // The chat id of a stored value; a bare id gets its link, and the
  // completed value is written where the chat is kept (store).
  template <class Store>
  std::string ResolveChat(const std::string& stored, const std::string& logTitle, Store store);

  void FullReset();
  void TeachersRoom();
  void ClassChats();
  void SubjectChats();
  void OverdueCalls();
  void CallsToStart();
  void Deletions();

  // A member row's add or remove on one chat; true when the call succeeded.
  bool MemberCall(const std::string& chatId, const std::string& addId, const std::string& delId,
                  const std::string& reason, const std::string& role);

  TDateTime runTime_ = 0;  // the database time of the run's start
};

}  // namespace morvanta
