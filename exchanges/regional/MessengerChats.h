// What the two messenger chat exchanges (VK Sferum and MAX) share: their
// access window, the API error text, stored chat values, the institution's
// chat settings and the statements both run on the school database.
//
// Stateless apart from the shared access window (guarded inside
// PassAccessWindow); any thread, each with its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/DateUtils.h"

namespace morvanta {

class TXmlDocument;
class TXmlNode;
class TZConnection;

// Both exchanges refuse a run less than 3 minutes after the last start of
// either one, unless the run is a one-off; target names the exchange in
// the refusal ("Сферум", "Макс").
void PassMessengerWindow(bool runOnce, const std::string& target);

// The text of an API reply's `error` object: "#" + code (or the network
// level text for -1), the description of a known code, then error_msg and
// " (" + error_text + ")". code receives error_code's text ("" without it).
std::string MessengerApiErrorText(const TXmlNode& error, std::string& code);

// An API reply read with DecodeJson (malformed JSON raises), with the text
// and code of its `error` object when it has one.
class TMessengerReply {
 public:
  explicit TMessengerReply(const std::string& text);
  ~TMessengerReply();
  TMessengerReply(const TMessengerReply&) = delete;
  TMessengerReply& operator=(const TMessengerReply&) = delete;

  bool Failed() const { return error_ != nullptr; }
  const std::string& ErrorText() const { return errorText_; }
  const std::string& ErrorCode() const { return errorCode_; }
  // `response`, or response.<name>; null when missing.
  const TXmlNode* Response() const;
  const TXmlNode* Response(std::string_view name) const;

 private:
  std::unique_ptr<TXmlDocument> doc_;
  const TXmlNode* error_ = nullptr;
  std::string errorText_;
  std::string errorCode_;
};

// A stored chat value is the chat id, optionally followed by "," and its
// invite link: the id part.
std::string_view ChatIdOf(std::string_view stored);
inline bool HasInviteLink(std::string_view stored) {
  return stored.find(',') != std::string_view::npos;
}

// The run's database time ("select CURRENT_TIMESTAMP from RDB$DATABASE").
TDateTime DatabaseTime(TZConnection& connection);

// The institution's messenger settings: OrgID, the Sferum group id (only
// when withSchoolId), OGRN, academic year ("-" as "/"), access token and the
// stored teachers' room. Raises missingMessage when the institution row or
// one of the values is missing or empty.
struct TChatSettings {
  int64_t orgId = 0;
  std::string schoolId;
  std::string ejdSchoolId;
  std::string academicYear;
  std::string accessToken;
  std::string teachersChat;
};
TChatSettings ReadChatSettings(TZConnection& connection, bool withSchoolId,
                               const std::string& missingMessage);

// "select 1 from VAL_ADD(<paramId>, :OBJ_ID, :VAL)"; an empty value is
// written as NULL when nullWhenEmpty.
void WriteObjectValue(TZConnection& connection, int paramId, int64_t objId,
                      const std::string& value, bool nullWhenEmpty = false);

// "update CJ2_JOURNAL set CHAT_ID = :VAL, CHAT_TIMEMARK = :TM where
// OBJ_ID = :OBJ_ID"; an empty value is written as NULL.
void WriteJournalChat(TZConnection& connection, int64_t journalId, const std::string& value,
                      TDateTime stamp);

// Clears the reference to a chat dropped for a DC_SFERUM_DELETE row, by
// its TYPE_ID: CJ2_JOURNAL, CJ2_JOURNAL_HST or GRADE (others: nothing).
void ClearDeletedChat(TZConnection& connection, const std::string& typeId, int64_t objId,
                      const std::string& storedValue);

// A lesson whose call was finished: INST_STATUS 1 becomes 2.
void MarkLessonFinished(TZConnection& connection, int64_t lessonId);
// A lesson whose call started: its call id, join link and INST_STATUS 1.
void MarkLessonStarted(TZConnection& connection, int64_t lessonId, const std::string& callId,
                       const std::string& joinLink);

// Commits the stage and opens the next one's transaction.
void CommitStage(TZConnection& connection);

// Tests: forgets the shared last start.
void TEST_ResetMessengerWindow();

}  // namespace morvanta
