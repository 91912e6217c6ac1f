/*
 * Collects the meal benefits changed since the last accepted upload as an XML tree, turns it into
 * JSON, posts it and checks the XML answer. Execute runs these steps in order and moves
 * LastTimemark at the very end, so a run that stops or raises earlier leaves its period to the
 * next one. Disk copies carry a masked password: one lies in htdata-out during the post and, once
 * the answer is accepted, gives way to one in htdata-sent.
 */
#include "exchanges/register/SOPUploadHandlerUnit.h"

#include <cmath>
#include <filesystem>
#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/ServerUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "foundation/qvStreamUtils.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServiceQueues.h"

namespace morvanta {
namespace {

constexpr const char* kApp = "food_benefits";
constexpr const char* kService = "default";

// The school is the root link of type 2 that is not deleted; the COST of its list value for
// parameter 1236 goes out as the year. Both joins are inner, so a school without that value yields
// no row at all.
constexpr const char* kSchoolQuery =
    "select first 1 L2.OBJ_ID, LV.COST from LINKS L2\n"
    "join VALL V1236 on V1236.OBJ_ID = L2.OBJ_ID and V1236.PARAM_ID = 1236 and V1236.IS_DEL = 0\n"
    "join LISTVALS LV on LV.LISTVAL_ID = V1236.LISTVAL_ID\n"
    "where L2.PARENT_ID is null and L2.OBJ_TYPE_ID = 2 and L2.DATE_DEL is null";

void WriteElement(TXmlCustomWriter& writer, std::string_view name, std::string_view value) {
  writer.OpenTag(name);
  writer.WriteValue(value);
  writer.CloseTag(name);
}

}  // namespace

bool CheckMealServiceReply(std::string_view answer) {
  // A reply that does not open with an XML declaration, such as an HTML page, counts as a refusal
  // here and does not reach the parser.
  if (!StartsWithTextAscii(answer, "<?xml")) return false;
  TXmlDocument document;
  document.LoadFromString(answer);
  const TXmlNode* root = document.Root();
  if (root == nullptr || root->Name() != "Response") return false;
  for (int k = 0; k < root->AttributeCount(); ++k)
    if (root->GetAttributeName(k) == "StatusMessage")
      return root->GetAttributeValue(k) == "ERROR_SUCCESS";
  return false;
}

std::string MaskMealBodyPassword(std::string_view json) {
  constexpr std::string_view kKey = "\"password\":\"";
  const size_t start = json.find(kKey);
  if (start == std::string_view::npos) return std::string(json);
  const size_t value = start + kKey.size();
  // The scan steps over a backslash together with the character after it, so in a\"b the escaped
  // quote does not end the value. A lone backslash at the end can push the index past the text,
  // hence the test with >= below.
  size_t end = value;
  while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
  if (end >= json.size()) return std::string(json);
  std::string out(json.substr(0, value));
  out += kFileMask;
  out += json.substr(end);
  return out;
}

void SaveSentFile(TStream& json, const std::string& path) {
  const std::string folder = EnsureServiceFolder("htdata-sent", kApp, kService);
  // Never raises: a failed clean-up is journalled and the copy still kept.
  TContentProvider::CleanupServiceFolders(TSOPUploadTask::ServiceName(), false);
  json.SetPosition(0);
  const std::string name = std::filesystem::path(path).filename().string();
  WritePackageFile(folder, name, json.ReadRest());
}

void TSOPUploadTask::Execute() {
  PrepareQueueFolders(std::string(kApp) + ":" + kService);
  EnsureConnected(this, Connection);
  const std::string task = std::to_string(Context.TaskID);
  LogMessage("Задача " + task + ", формируем файл для отправки СОП");
  SetTaskProgress(this, Context.TaskID, "Формируем файл для отправки", 0);

  TStringList params;
  if (Params) params.SetText(Params->Text());
  auto xml = std::make_unique<TMemoryStream>();
  TDateTime toTime = 0;
  try {
    TXmlWriter writer(xml.get());
    writer.OpenTag("data");
    WriteElement(writer, "login", "velistrum");
    WriteElement(writer, "password", params.Values("data_password"));

    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    query.SetSQL("select CURRENT_TIMESTAMP from RDB$DATABASE");
    query.Open();
    // The database's own clock closes the period. The same value later becomes LastTimemark, so
    // the next period starts where this one ended and changes made during the post fall into it.
    toTime = query.Fields(0).AsDateTime();
    query.Close();

    query.SetSQL(kSchoolQuery);
    query.Open();
    // Without the row the service gets an empty school and year 0 and refuses.
    WriteElement(writer, "school", query.Eof() ? "" : query.FieldByName("OBJ_ID").AsString());
    const double cost = query.Eof() ? 0 : query.FieldByName("COST").AsFloat();
    WriteElement(writer, "year", std::to_string(static_cast<int64_t>(std::trunc(cost))));
    query.Close();

    writer.OpenTag("pupils");
    writer.WriteAttribute("json:array", "1");
    TZReadOnlyQuery benefits;
    benefits.SetConnection(Connection);
    benefits.SetForwardOnly(true);
    benefits.SetSQL("select * from DG_FOOD_BENEFITS(:LAST_TIME, :TO_TIME, 1)");
    // Without an earlier accepted upload the lower bound is null rather than a zero date.
    if (LastTimemark > 0)
      benefits.ParamByName("LAST_TIME").SetAsDateTime(LastTimemark);
    else
      benefits.ParamByName("LAST_TIME").Clear();
    benefits.ParamByName("TO_TIME").SetAsDateTime(toTime);
    benefits.Open();
    SerializeQuery(benefits, writer);
    benefits.Close();
    writer.CloseTag("pupils");
    writer.CloseTag("data");
    writer.Finish();
    if (Connection->InTransaction()) Connection->Commit();
  } catch (...) {
    RollbackOpenTransaction(*Connection);
    throw;
  }

  // A stop is honoured before anything is posted; LastTimemark stays, so the next run gathers the
  // same changes again.
  if (StopPending) return;

  LogMessage("Задача " + task + ", отправляем данные на сервер СОП");
  SetTaskProgress(this, Context.TaskID, "Отправляем данные на сервер СОП", 50);
  const std::string folder = EnsureServiceFolder("htdata-out", kApp, kService);
  xml->SetPosition(0);
  TJsonEncodeFileStream json(*xml);
  xml.reset();
  // What is kept on disk carries the mask; only the post has the password.
  const std::string masked = MaskMealBodyPassword(json.ReadRest());
  const std::string file = WritePackageFile(folder, MakeGuid(), masked);
  // Reading the text for the mask left the stream at its end; the post has to start from the first
  // byte.
  json.SetPosition(0);

  TJsonClientInterfaceHandler client;
  std::string reply;
  if (!client.SendPackage(params, &json, reply)) throw Exception("Ошибка при отправке данных");
  if (!CheckMealServiceReply(reply)) {
    throw Exception(
        "Ошибка при отправке данных, ответ сервера не соответствует требуемому, или содержит "
        "сообщение об ошибке");
  }
  LogMessage("Задача " + task + ", Данные успешно отправлены");
  // A file that cannot be removed must not fail an upload the service has accepted, so the error
  // is dropped.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  TMemoryStream kept;
  kept.WriteString(masked);
  SaveSentFile(kept, file);
  LastTimemark = toTime;
}

void InitializeSOPUploadHandlerUnit() {
  RegisterContentProvider<TSOPUploadTask>();
}

}  // namespace morvanta
