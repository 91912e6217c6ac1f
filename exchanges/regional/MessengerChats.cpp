// What the VK Sferum and MAX chat exchanges share.
#include "exchanges/regional/MessengerChats.h"

#include <array>
#include <utility>

#include "exchanges/common/ExchangeCommon.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Exceptions.h"

namespace morvanta {
namespace {

constexpr int kWindowMinutes = 3;

// Codes are compared as text, because an API code arrives as a node's value. The 6 in the type
// must match the entries: one too few would leave an empty pair, which an empty code would then
// match. Code -1 is absent because MessengerApiErrorText words it itself.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKnownCodes{{
    {"100", "Один или более параметров запроса не указан или содержит недопустимое значение."},
    {"15", "Токен авторизации некорректный, либо не относится к данной организации."},
    {"1116", "В систему внесено неверное значение токена авторизации."},
    {"5", "В систему не внесен токен авторизации."},
    {"10", "Неизвестная ошибка API Макс"},
    {"927", "Чат с указанным идентификатором не найден."},
}};

}  // namespace

// The fixed key is what joins both exchanges in one window; a key made from target would give each
// its own.
void PassMessengerWindow(bool runOnce, const std::string& target) {
  PassAccessWindow("messenger-chats", kWindowMinutes, runOnce, target);
}

// For code 15 with error_msg "m" and error_text "d" the result is "#15", the known description,
// "m" and "(d)", parted by blanks. An unknown code simply gets no description, and without
// error_code the text starts with a bare "#".
std::string MessengerApiErrorText(const TXmlNode& error, std::string& code) {
  const TXmlNode* codeNode = error.FindNode("error_code");
  code = codeNode ? std::string(codeNode->Value()) : "";
  std::string text = code == "-1" ? "Ошибка сетевого уровня (смотри детали в логе)" : "#" + code;
  for (const auto& [known, description] : kKnownCodes) {
    if (code == known) {
      text += " ";
      text += description;
    }
  }
  if (const TXmlNode* message = error.FindNode("error_msg")) {
    text += " ";
    text += message->Value();
  }
  if (const TXmlNode* detail = error.FindNode("error_text")) {
    text += " (" + std::string(detail->Value()) + ")";
  }
  return text;
}

TMessengerReply::TMessengerReply(const std::string& text) : doc_(std::make_unique<TXmlDocument>()) {
  DecodeJson(text, doc_->Root());
  // The node belongs to the tree that doc_ owns, so it must not be used after the reply is gone.
  error_ = doc_->Root()->FindNode("error");
  // An error reply may echo the request, access token included.
  if (error_) errorText_ = MaskExcerpt(MessengerApiErrorText(*error_, errorCode_));
}

// Defined here because the header only declares TXmlDocument, and unique_ptr needs the complete
// type to delete it.
TMessengerReply::~TMessengerReply() = default;

const TXmlNode* TMessengerReply::Response() const {
  return doc_->Root()->FindNode("response");
}

const TXmlNode* TMessengerReply::Response(std::string_view name) const {
  const TXmlNode* response = Response();
  return response ? response->FindNode(name) : nullptr;
}

// "77,link" gives "77"; without a comma find returns npos and substr keeps the whole text. The
// result is a view into the caller's string, which must outlive it.
std::string_view ChatIdOf(std::string_view stored) {
  return stored.substr(0, stored.find(','));
}

TDateTime DatabaseTime(TZConnection& connection) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL("select CURRENT_TIMESTAMP from RDB$DATABASE");
  q.Open();
  return q.Fields(0).AsDateTime();
}

TChatSettings ReadChatSettings(TZConnection& connection, bool withSchoolId,
                               const std::string& missingMessage) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  // The inner joins make parameters 9, 1236 and 3351 mandatory: without one of them no row comes
  // back. Parameters 3366 and 3357 are subselects, so their absence leaves a null column instead
  // of dropping the row. Fields are read by position, so the column order must match the reads
  // below.
  q.SetSQL(
      "select first 1 L.OBJ_ID, O.SVAL, "
      "(select first 1 T.VAL from LISTVAL_TEXT(Y.LISTVAL_ID) T), K.VAL, "
      "(select first 1 S.VAL from VALS S where S.OBJ_ID = L.OBJ_ID and S.PARAM_ID = 3366 and "
      "S.IS_DEL = 0), "
      "(select first 1 C.VAL from VALS C where C.OBJ_ID = L.OBJ_ID and C.PARAM_ID = 3357 and "
      "C.IS_DEL = 0) "
      "from LINKS L "
      "join VALS O on O.OBJ_ID = L.OBJ_ID and O.PARAM_ID = 9 and O.IS_DEL = 0 "
      "join VALL Y on Y.OBJ_ID = L.OBJ_ID and Y.PARAM_ID = 1236 and Y.IS_DEL = 0 "
      "join VALS K on K.OBJ_ID = L.OBJ_ID and K.PARAM_ID = 3351 and K.IS_DEL = 0 "
      "where L.PARENT_ID is null and L.OBJ_TYPE_ID = 2 and L.DATE_DEL is null");
  q.Open();
  if (q.Eof()) throw Exception(missingMessage);
  TChatSettings s;
  s.orgId = q.Fields(0).AsInt64();
  s.ejdSchoolId = q.Fields(1).AsString();
  s.academicYear = q.Fields(2).AsString();
  s.accessToken = q.Fields(3).AsString();
  if (withSchoolId) s.schoolId = q.Fields(4).AsString();
  s.teachersChat = q.Fields(5).AsString();
  // teachersChat is not tested and may come back empty, and schoolId counts only when the caller
  // asked for it.
  if (s.ejdSchoolId.empty() || s.academicYear.empty() || s.accessToken.empty() ||
      (withSchoolId && s.schoolId.empty())) {
    throw Exception(missingMessage);
  }
  // "2023-2024" becomes "2023/2024".
  for (char& c : s.academicYear) {
    if (c == '-') c = '/';
  }
  return s;
}

void WriteObjectValue(TZConnection& connection, int paramId, int64_t objId,
                      const std::string& value, bool nullWhenEmpty) {
  TZQuery q;
  q.SetConnection(&connection);
  // paramId is an int, so it can be joined into the statement; the value itself is bound. The
  // procedure is called through a select, hence Open and not ExecSQL.
  q.SetSQL("select 1 from VAL_ADD(" + std::to_string(paramId) + ", :OBJ_ID, :VAL)");
  q.ParamByName("OBJ_ID").SetAsInt64(objId);
  if (nullWhenEmpty && value.empty()) {
    q.ParamByName("VAL").Clear();
  } else {
    q.ParamByName("VAL").SetAsString(value);
  }
  q.Open();
  q.Close();
}

void WriteJournalChat(TZConnection& connection, int64_t journalId, const std::string& value,
                      TDateTime stamp) {
  TZQuery q;
  q.SetConnection(&connection);
  q.SetSQL(
      value.empty()
          ? "update CJ2_JOURNAL set CHAT_ID = NULL, CHAT_TIMEMARK = :TM where OBJ_ID = :OBJ_ID"
          : "update CJ2_JOURNAL set CHAT_ID = :VAL, CHAT_TIMEMARK = :TM where OBJ_ID = :OBJ_ID");
  // The NULL form of the statement has no :VAL, so this test must stay the same as the one that
  // chose the SQL.
  if (!value.empty()) q.ParamByName("VAL").SetAsString(value);
  q.ParamByName("TM").SetAsDateTime(stamp);
  q.ParamByName("OBJ_ID").SetAsInt64(journalId);
  q.ExecSQL();
}

void ClearDeletedChat(TZConnection& connection, const std::string& typeId, int64_t objId,
                      const std::string& storedValue) {
  TZQuery q;
  q.SetConnection(&connection);
  // For CJ2_JOURNAL_HST objId is matched against HST_ID. GRADE rows are flagged as deleted, not
  // removed, and only where SVAL still equals storedValue, so a chat stored since then stays. An
  // unknown type returns before anything is bound or run.
  if (typeId == "CJ2_JOURNAL") {
    q.SetSQL("update CJ2_JOURNAL set CHAT_ID = NULL where OBJ_ID = :OBJ_ID");
  } else if (typeId == "CJ2_JOURNAL_HST") {
    q.SetSQL("update HISTVALS set USER_ID = 0 where HST_ID = :OBJ_ID");
  } else if (typeId == "GRADE") {
    q.SetSQL(
        "update VALS set IS_DEL = 1 where OBJ_ID = :OBJ_ID and PARAM_ID in (3336, 3359) and "
        "IS_DEL = 0 and SVAL = :VAL");
    q.ParamByName("VAL").SetAsString(storedValue);
  } else {
    return;
  }
  q.ParamByName("OBJ_ID").SetAsInt64(objId);
  q.ExecSQL();
}

void MarkLessonFinished(TZConnection& connection, int64_t lessonId) {
  TZQuery q;
  q.SetConnection(&connection);
  // The test for status 1 makes a second call harmless and leaves lessons in another status alone.
  q.SetSQL(
      "update CJ2_JOURNAL_LESSONS set INST_STATUS = 2 where OBJ_ID = :OBJ_ID and INST_STATUS = 1");
  q.ParamByName("OBJ_ID").SetAsInt64(lessonId);
  q.ExecSQL();
}

void MarkLessonStarted(TZConnection& connection, int64_t lessonId, const std::string& callId,
                       const std::string& joinLink) {
  TZQuery q;
  q.SetConnection(&connection);
  // There is no status test here: a new call replaces the id and link of an earlier one, even on a
  // finished lesson.
  q.SetSQL(
      "update CJ2_JOURNAL_LESSONS set INST_ID = :CALL_ID, INST_LINK = :INST_LINK, INST_STATUS = 1 "
      "where OBJ_ID = :OBJ_ID");
  q.ParamByName("CALL_ID").SetAsString(callId);
  q.ParamByName("INST_LINK").SetAsString(joinLink);
  q.ParamByName("OBJ_ID").SetAsInt64(lessonId);
  q.ExecSQL();
}

void CommitStage(TZConnection& connection) {
  // The test lets the first stage run with no transaction open. One is always open on normal
  // return, so the caller must end the last one.
  if (connection.InTransaction()) connection.Commit();
  connection.StartTransaction();
}

void TEST_ResetMessengerWindow() {
  TEST_ResetAccessWindows();
}

}  // namespace morvanta
