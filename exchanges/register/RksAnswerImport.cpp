/*
 * Applies the register server's answers to the institution's database and then clears the warnings
 * those answers no longer mention. ApplyAnswer walks the sections under the answer's return
 * element, reads each value through Need and binds it to a stored procedure with the Set helpers.
 * It opens no transaction of its own, so its caller must hold one and roll back when it throws.
 * WarningIds and EnrolmentWarningIds link the two methods: ApplyAnswer takes out the persons who
 * are warned again, and CleanupWarnings deletes the warnings of those left. CleanupWarnings
 * therefore belongs after the last answer.
 */
#include "exchanges/register/RksUpdateRun.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/common/ServiceNamespace.h"
#include "exchanges/regional/RegionHandlerUnit.h"
#include "exchanges/register/RksInternal.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/ServerUtils.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/db/ZParam.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/DataTasks.h"
#include "server/ServerSettings.h"
#include "server/ServiceQueues.h"
#include "server/SignIn.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

// The value of child `name` of element; raises the answer's text naming
// the path without it.
std::string Need(const TXmlNode& element, const std::string& path, const char* name) {
  // Only a missing child raises. One that is present but empty comes back as "", and the Set
  // helpers decide whether that becomes NULL.
  const TXmlNode* child = element.FindNode(name);
  if (child == nullptr)
    throw Exception("Ответ сервера РК не содержит секции " + path + " > " + name);
  return std::string(child->Value());
}

// With nullWhenEmpty false an empty value is stored as an empty string, not as NULL, which matters
// to procedures that tell the two apart.
void SetText(TZParam& param, const std::string& value, bool nullWhenEmpty) {
  if (nullWhenEmpty && value.empty())
    param.Clear();
  else
    param.SetAsString(value);
}

// With nullWhenEmpty false an empty value is not caught here but handed to StrToInt as it is, so
// that form is for fields the answer has to fill.
void SetInt(TZParam& param, const std::string& value, bool nullWhenEmpty) {
  if (nullWhenEmpty && value.empty())
    param.Clear();
  else
    param.SetAsInt64(StrToInt(value));
}

// Follows the same rule as SetInt: NULL stands in for an empty date only where the caller allows
// it, otherwise the text goes to ParseDateTimeText.
void SetDate(TZParam& param, const std::string& value, bool nullWhenEmpty) {
  if (nullWhenEmpty && value.empty())
    param.Clear();
  else
    param.SetAsDate(ParseDateTimeText(value));
}

// The elements named `name` among parent's children, in order.
std::vector<const TXmlNode*> ChildrenNamed(const TXmlNode& parent, std::string_view name) {
  // The result points into the parsed document, so it may be used only while that document lives.
  // A section that is absent gives an empty list, and the loops over it in ApplyAnswer then do
  // nothing.
  std::vector<const TXmlNode*> found;
  for (const TXmlNode* child : parent.Children())
    if (SameTextAscii(child->Name(), name)) found.push_back(child);
  return found;
}

}  // namespace

void TRksUpdateTask::ApplyAnswer(const TXmlDocument& answer, bool last) {
  const TXmlNode* body = FindLocalChild(*answer.Root(), "Body");
  if (body == nullptr) throw Exception("Ответ сервера РК не содержит секции Body");
  const TXmlNode* result = FindLocalChild(*body, "return");
  if (result == nullptr) throw Exception("Ответ сервера РК не содержит секции return");
  // One query object serves nearly all the sections. Whatever a section needs from its row must be
  // copied out before the next run, because run closes the query and replaces its SQL.
  TZReadOnlyQuery q;
  q.SetConnection(Connection);
  // The parameters exist only once the SQL is set, so bind is called between SetSQL and Open. Open
  // is what makes the selected procedure do its work, also where the row is not looked at.
  auto run = [&](const std::string& sql, const std::function<void()>& bind) {
    q.Close();
    q.SetSQL(sql);
    bind();
    q.Open();
  };
  // Leaves value untouched when there is no row or the first column is NULL, so callers go by the
  // result and not by the number.
  auto firstColumn = [&](int64_t& value) {
    const bool found = !q.Eof() && !q.Fields(0).IsNull();
    if (found) value = q.Fields(0).AsInt64();
    return found;
  };
  // Removes every occurrence of the id; an id that is not in the list changes nothing.
  auto drop = [](std::vector<int64_t>& list, int64_t id) {
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
  };

  // Only the answer to the last package moves the stored time mark. A missing or empty mark raises
  // before any section is written. The mark is stored in the caller's transaction, so a section
  // failing further down takes it back as well.
  if (last) {
    const TXmlNode* timemark = result->FindNodeRecursive("timemark");
    if (timemark == nullptr || timemark->Value().empty())
      throw Exception("Ответ сервера РК не содержит секции return > timemark");
    TZQuery apply;
    apply.SetConnection(Connection);
    apply.SetSQL("execute procedure RKS_APPLY_TIMEMARK(:TM)");
    apply.ParamByName("TM").SetAsDateTime(ParseDateTimeText(timemark->Value()));
    apply.ExecSQL();
  }

  // The number logged counts all children of the section, so a count element beside two persons is
  // logged as 3 although two persons are saved.
  for (const TXmlNode* persons : ChildrenNamed(*result, "persons")) {
    LogMessage("Сохраняем результаты, всего " + std::to_string(persons->ChildCount()) +
               " записей ответа");
    // Only the person elements: a count or any other sibling is no person.
    for (const TXmlNode* person : ChildrenNamed(*persons, "person")) {
      const std::string path = "return > persons > person";
      const std::string id = Need(*person, path, "person_id");
      const std::string status = Need(*person, path, "status");
      const std::string regId = Need(*person, path, "reg_id");
      const std::string message = Need(*person, path, "message");
      // The status decides only about the log line; the procedure below is called for status 0 as
      // well.
      if (status != "0") LogMessage("Изменились реквизиты РК для " + id + ", статус " + status);
      TZQuery apply;
      apply.SetConnection(Connection);
      apply.SetSQL("execute procedure RKS_APPLY_PERSON(:OBJ_ID, :STATUS, :REG_ID, :MSG)");
      apply.ParamByName("OBJ_ID").SetAsInt64(StrToInt(id));
      apply.ParamByName("STATUS").SetAsInt64(StrToInt(status));
      // An empty registration id or message is passed as NULL, not as an empty string.
      SetText(apply.ParamByName("REG_ID"), regId, true);
      SetText(apply.ParamByName("MSG"), message, true);
      apply.ExecSQL();
    }
  }

  for (const TXmlNode* w : ChildrenNamed(*result, "ver_warning")) {
    const std::string regId = Need(*w, "return > ver_warning", "reg_id");
    const std::string text = Need(*w, "return > ver_warning", "text");
    LogMessage("Предупреждение РК для " + regId + ", текст " + text);
    run("select * from RKS_APPLY_WARNING(:REG_ID, :MSG)", [&] {
      q.ParamByName("REG_ID").SetAsString(regId);
      q.ParamByName("MSG").SetAsString(text);
    });
    // The procedure answers with the person it set the warning for. Taking that person out of
    // WarningIds keeps CleanupWarnings from deleting the warning just written; without a row the
    // list stays as it is.
    int64_t person = 0;
    if (firstColumn(person)) drop(WarningIds, person);
  }

  for (const TXmlNode* a : ChildrenNamed(*result, "accept_queue")) {
    const std::string path = "return > accept_queue";
    auto need = [&](const char* name) { return Need(*a, path, name); };
    const std::string regId = need("reg_id");
    LogMessage("РК: Добавляем зачисляемого " + regId);
    run("select * from RKS_ACCEPT_QUEUE(:REG_ID, :STAGE, :NAME_LAST, :NAME_FIRST, :NAME_MID, "
        ":BIRTH_DATE, :SNILS, :SEX, :PASS_TYPE, :PASS_SERIE, :PASS_NUM, :PASS_DATE, :PASS_ISSUER, "
        ":CITIZENSHIP, :BIRTH_PLACE, :REG_TYPE, :REQUEST_DATE)",
        [&] {
          // The flag after each value says whether it may be missing: the middle name, the
          // identity document and the address of birth may be NULL, while the name, birth date,
          // sex, stage and registration type are passed on even when empty. A child element that
          // is absent altogether raises in either case.
          SetText(q.ParamByName("REG_ID"), regId, false);
          SetInt(q.ParamByName("STAGE"), need("stage_id"), false);
          SetText(q.ParamByName("NAME_LAST"), need("name_last"), false);
          SetText(q.ParamByName("NAME_FIRST"), need("name_first"), false);
          SetText(q.ParamByName("NAME_MID"), need("name_mid"), true);
          SetDate(q.ParamByName("BIRTH_DATE"), need("birth_date"), false);
          SetText(q.ParamByName("SNILS"), need("snils"), true);
          SetInt(q.ParamByName("SEX"), need("sex"), false);
          SetInt(q.ParamByName("PASS_TYPE"), need("pass_type"), true);
          SetText(q.ParamByName("PASS_SERIE"), need("pass_serie"), true);
          SetText(q.ParamByName("PASS_NUM"), need("pass_number"), true);
          SetDate(q.ParamByName("PASS_DATE"), need("pass_date"), true);
          SetText(q.ParamByName("PASS_ISSUER"), need("pass_issuer"), true);
          SetText(q.ParamByName("CITIZENSHIP"), need("citizenship"), true);
          SetText(q.ParamByName("BIRTH_PLACE"), need("birth_place"), true);
          SetInt(q.ParamByName("REG_TYPE"), need("reg_type"), false);
          SetDate(q.ParamByName("REQUEST_DATE"), need("request_date"), true);
        });
    int64_t person = 0;
    // An applicant the procedure returns no person for is logged and skipped, so the rest of the
    // answer is still applied. Without the person's id there is nothing to attach the addresses
    // to.
    if (!firstColumn(person)) {
      LogMessage("Не удалось внести зачисляемого");
      continue;
    }
    LogMessage("Зачисляемый внесен, ID " + std::to_string(person));
    // The address comes as one line of text. It is stored whole in REGION, cut to 255, and the
    // finer parts are set to NULL explicitly, because the procedure takes a value for each of
    // them. An address without text is not stored.
    for (const auto& [element, paramId] : {std::pair<const char*, int>{"addr_reg", 111},
                                           std::pair<const char*, int>{"addr_act", 103}}) {
      const std::string text = ChildText(a->FindNode(element), "text");
      if (text.empty()) continue;
      run("select * from ADR_ADD(:PARAM_ID, :OBJ_ID, :REGION, :DISTRICT, :TOWN, :SETTLEMENT, "
          ":STREET, :HOUSE, :LITER, :CORP, :FLAT, :POST_INDEX, :OCATD, :HOUSEGUID, :STREETGUID)",
          [&] {
            q.ParamByName("PARAM_ID").SetAsInteger(paramId);
            q.ParamByName("OBJ_ID").SetAsInt64(person);
            q.ParamByName("REGION").SetAsString(std::string(Utf8Left(text, 255)));
            for (const char* name :
                 {"DISTRICT", "TOWN", "SETTLEMENT", "STREET", "HOUSE", "LITER", "CORP", "FLAT",
                  "POST_INDEX", "OCATD", "HOUSEGUID", "STREETGUID"})
              q.ParamByName(name).Clear();
          });
    }
  }

  for (const TXmlNode* d : ChildrenNamed(*result, "dn_queue")) {
    const std::string path = "return > dn_queue";
    const std::string regId = Need(*d, path, "reg_id");
    LogMessage("РК: Добавляем в дневник " + regId);
    run("select * from RKS_DN_QUEUE(:REG_ID, :REL_NAME, :PERSON_CODE, :REL_CODE)", [&] {
      q.ParamByName("REG_ID").SetAsString(regId);
      q.ParamByName("REL_NAME").SetAsString(Need(*d, path, "rel_name"));
      q.ParamByName("PERSON_CODE").SetAsString(Need(*d, path, "person_code"));
      q.ParamByName("REL_CODE").SetAsString(Need(*d, path, "rel_code"));
    });
    // No row means that no pupil or parent matched; this is logged and is not an error.
    if (!q.Eof())
      LogMessage("РК: Подключили дневник для " + q.Fields(0).AsString());
    else
      LogMessage("РК: Ученика или родителя не нашли");
  }

  for (const TXmlNode* o : ChildrenNamed(*result, "od")) {
    const std::string path = "return > od";
    const std::string uuid = Need(*o, path, "obj_uuid");
    LogMessage("РК: Вносим данные ОД по " + uuid);
    run("select * from RKS_OD_EVENT(:REG_ID, :ID, :event_date, :stage_id, :level_id, :subject_id, "
        ":pre_val, :pre_custom_val, :res_val, :res_custom_val, :result_id)",
        [&] {
          q.ParamByName("REG_ID").SetAsString(uuid);
          q.ParamByName("ID").SetAsString(Need(*o, path, "id"));
          // The event date is the one value here that may not be empty; the stage, level and
          // result turn into NULL.
          SetDate(q.ParamByName("event_date"), Need(*o, path, "event_date"), false);
          SetInt(q.ParamByName("stage_id"), Need(*o, path, "stage_id"), true);
          SetInt(q.ParamByName("level_id"), Need(*o, path, "level_id"), true);
          SetInt(q.ParamByName("result_id"), Need(*o, path, "result_id"), true);
          // These five have no source in the answer's section and are always sent as NULL.
          for (const char* name :
               {"subject_id", "pre_val", "pre_custom_val", "res_val", "res_custom_val"})
            q.ParamByName(name).Clear();
        });
  }

  for (const TXmlNode* o : ChildrenNamed(*result, "do")) {
    const std::string path = "return > do";
    const std::string uuid = Need(*o, path, "obj_uuid");
    LogMessage("РК: Вносим данные ДО по " + uuid);
    run("select * from RKS_DO_EVENT(:REG_ID, :ID, :ORG_NAME, :DATE_FROM, :DATE_TO, :STAGE_NAME, "
        ":DO_NAME, :TYPE_ID, :DIR_ID)",
        [&] {
          // Every value of this section may be empty and is then stored as NULL, but each element
          // must be present.
          SetText(q.ParamByName("REG_ID"), uuid, true);
          SetText(q.ParamByName("ID"), Need(*o, path, "id"), true);
          SetText(q.ParamByName("ORG_NAME"), Need(*o, path, "org_name"), true);
          SetDate(q.ParamByName("DATE_FROM"), Need(*o, path, "date_from"), true);
          SetDate(q.ParamByName("DATE_TO"), Need(*o, path, "date_to"), true);
          SetText(q.ParamByName("STAGE_NAME"), Need(*o, path, "stage_name"), true);
          SetText(q.ParamByName("DO_NAME"), Need(*o, path, "do_name"), true);
          SetInt(q.ParamByName("TYPE_ID"), Need(*o, path, "type_id"), true);
          SetInt(q.ParamByName("DIR_ID"), Need(*o, path, "dir_id"), true);
        });
  }

  for (const TXmlNode* w : ChildrenNamed(*result, "acptwarn")) {
    const std::string path = "return > acptwarn";
    const std::string uuid = Need(*w, path, "obj_uuid");
    LogMessage("РК: Вносим конфликт зачисления по " + uuid);
    run("select * from RKS_ACCEPT_WARNING(:REG_ID, :ORG_NAME, :ORG_PHONE, :ORG_EMAIL, :ORG_AREA, "
        ":GRADE_NAME)",
        [&] {
          SetText(q.ParamByName("REG_ID"), uuid, true);
          SetText(q.ParamByName("ORG_NAME"), Need(*w, path, "org_name"), true);
          SetText(q.ParamByName("ORG_PHONE"), Need(*w, path, "org_phone"), true);
          SetText(q.ParamByName("ORG_EMAIL"), Need(*w, path, "org_email"), true);
          SetText(q.ParamByName("ORG_AREA"), Need(*w, path, "org_area"), true);
          SetText(q.ParamByName("GRADE_NAME"), Need(*w, path, "grade_name"), true);
        });
    // Works as for ver_warning, but on the enrolment list: the person the conflict was stored for
    // is kept out of the later clean-up.
    int64_t person = 0;
    if (firstColumn(person)) drop(EnrolmentWarningIds, person);
  }

  for (const TXmlNode* u : ChildrenNamed(*result, "uls_ret")) {
    const std::string uuid = Need(*u, "return > uls_ret", "obj_uuid");
    LogMessage("РК: Вносим номер УЛС по " + uuid);
    // Counting the rows makes the procedure run to its end, where a plain select could stop at the
    // first row fetched.
    run("select COUNT(*) from RKS_SAVE_ULS(:REG_ID, :VAL)", [&] {
      q.ParamByName("REG_ID").SetAsString(uuid);
      q.ParamByName("VAL").SetAsString(Need(*u, "return > uls_ret", "uls"));
    });
  }

  for (const TXmlNode* k : ChildrenNamed(*result, "kim_coding")) {
    const std::string path = "return > kim_coding";
    run("select OBJ_ID from UT_KIM_CODING_SYNC(:ID, :NAME, :LEVELS, :SUBJECTS, :STAGES)", [&] {
      q.ParamByName("ID").SetAsInt64(StrToInt(Need(*k, path, "id")));
      q.ParamByName("NAME").SetAsString(Need(*k, path, "name"));
      q.ParamByName("LEVELS").SetAsInt64(StrToInt(Need(*k, path, "levels")));
      q.ParamByName("SUBJECTS").SetAsString(Need(*k, path, "subjects"));
      q.ParamByName("STAGES").SetAsString(Need(*k, path, "stages"));
    });
    // The id is copied before the items are handled, since their calls to run replace this result.
    // Without a row it is "" and the items are sent with a NULL CODING_ID.
    const std::string codingId = q.Eof() ? "" : q.Fields(0).AsString();
    const TXmlNode* items = k->FindNode("items");
    if (items == nullptr) continue;
    bool started = false;
    for (const TXmlNode* item : items->Children()) {
      // Children ahead of the first item, such as a count, are skipped. From the first item on
      // each sibling is taken as an item whatever its name, so one without an id raises.
      if (!started && !SameTextAscii(item->Name(), "item")) continue;
      started = true;
      const std::string itemPath = path + " > items > item";
      const std::string id = Need(*item, itemPath, "id");
      LogMessageParts({"РК: Обновляем строку КИМ ", id});
      run("select OBJ_ID from UT_KIM_CDLEVEL_SYNC(:CODING_ID, :ID, :PARENT_ID, :NAME, :LEVEL, "
          ":ORDER)",
          [&] {
            SetInt(q.ParamByName("CODING_ID"), codingId, true);
            q.ParamByName("ID").SetAsInt64(StrToInt(id));
            SetInt(q.ParamByName("PARENT_ID"), Need(*item, itemPath, "parent_id"), true);
            q.ParamByName("NAME").SetAsString(Need(*item, itemPath, "name"));
            q.ParamByName("LEVEL").SetAsInt64(StrToInt(Need(*item, itemPath, "level")));
            q.ParamByName("ORDER").SetAsInt64(StrToInt(Need(*item, itemPath, "sort_order")));
          });
    }
  }
  // The last result set is closed here, before the caller commits.
  q.Close();
}

void TRksUpdateTask::CleanupWarnings() {
  // Runs body in a transaction, joining one that is already open, and rolls back before passing an
  // error on. The two lists below use it separately, so a failure in the second does not undo the
  // first.
  auto inTransaction = [&](const std::function<void()>& body) {
    try {
      if (!Connection->InTransaction()) Connection->StartTransaction();
      body();
      CommitOpenTransaction(*Connection);
    } catch (...) {
      RollbackOpenTransaction(*Connection);
      throw;
    }
  };
  if (!WarningIds.empty()) {
    inTransaction([&] {
      TZReadOnlyQuery q;
      q.SetConnection(Connection);
      // Called with no registration id and no message, the procedure is given the person directly
      // and clears the warning instead of setting one.
      q.SetSQL("select * from RKS_APPLY_WARNING(NULL, NULL, :OBJ_ID)");
      for (int64_t id : WarningIds) {
        LogMessage("Удаляем замечание по ПД для " + std::to_string(id));
        // The previous person's result is closed before the parameter changes; the SQL itself is
        // set once for the whole list.
        q.Close();
        q.ParamByName("OBJ_ID").SetAsInt64(id);
        q.Open();
      }
      q.Close();
    });
  }
  if (!EnrolmentWarningIds.empty()) {
    inTransaction([&] {
      TZQuery q;
      q.SetConnection(Connection);
      // The rows are marked as deleted and stay in the table. The IS_DEL = 0 condition keeps rows
      // marked earlier out of the update, so repeating it changes nothing.
      q.SetSQL(
          "update VALS set IS_DEL = 1 where OBJ_ID = :OBJ_ID and PARAM_ID = 3446 and IS_DEL = 0");
      for (int64_t id : EnrolmentWarningIds) {
        LogMessage("Удаляем замечание по зачислению для " + std::to_string(id));
        q.ParamByName("OBJ_ID").SetAsInt64(id);
        q.ExecSQL();
      }
    });
  }
}

}  // namespace morvanta
