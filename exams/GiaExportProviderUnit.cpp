/*
 * Moves exam years and exam dates between installations as an encrypted zip of two XML data sets,
 * and answers a separate query for exam data. Export turns each query into a document with
 * WriteDataset and zips both; import takes the uploaded file part, parses both entries and feeds
 * their records to stored procedures inside one transaction. The two directions meet in the XML
 * shape: lower-case column names as attributes, empty text for NULL and one date format. The three
 * services check for the web administrator before they connect to the database.
 */
#include "exams/GiaExportProviderUnit.h"

#include <array>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "foundation/Morvanta.JSON.h"
#include "foundation/MultipartFormReader.h"
#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/ZipKit.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/db/ZFields.h"
#include "platform/db/ZParam.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerSettings.h"

namespace morvanta {
namespace {

constexpr const char* kYearEntry = "GIA_EXAM_YEAR.XML";
constexpr const char* kDateEntry = "GIA_EXAM_DATE.XML";
// Gives 15 January 2024, 9:30 as 15.01.2024 09:30:00.000. The import reads dates back with
// ParseDateTimeText, so a new format must be one that function accepts.
constexpr const char* kDateFormat = "dd.mm.yyyy hh:nn:ss.zzz";

using TFieldSpec = std::pair<const char*, const char*>;
// Name and type code pairs that WriteDataset copies unchanged into the fields block. Records take
// their attribute names from the query, so editing this list changes the declared fields but not
// the data.
constexpr std::array<TFieldSpec, 7> kYearFields{{{"link_id", "8"},
                                                 {"obj_id", "8"},
                                                 {"data_ins", "11"},
                                                 {"data_del", "11"},
                                                 {"listval_id", "8"},
                                                 {"val", "24"},
                                                 {"file_id", "8"}}};
constexpr std::array<TFieldSpec, 10> kDateFields{{{"link_id", "8"},
                                                  {"parent_id", "8"},
                                                  {"obj_id", "8"},
                                                  {"data_ins", "11"},
                                                  {"data_del", "11"},
                                                  {"exam_code", "3"},
                                                  {"exam_stage_id", "8"},
                                                  {"exam_type_id", "8"},
                                                  {"exam_subject_id", "8"},
                                                  {"exam_date", "9"}}};

void CheckWebAdmin(const TContentProvider& provider) {
  if (!IsWebAdminId(provider.Context.UserID))
    throw Exception("Работа с файлами экзамен разрешена только веб-администратору");
}

// Called while another error is being rethrown: a rollback that fails must not replace that error,
// and under noexcept an escaping exception would end the process, so everything is swallowed here.
void RollbackQuietly(TZConnection* connection) noexcept {
  try {
    if (connection->Connected() && connection->InTransaction()) connection->Rollback();
  } catch (...) {
  }
}

// The first part that carries a file name, copied whole; the parts before
// it are read and dropped. False when no part carries one.
bool ReadFirstFilePart(TStream& body, TStream& out) {
  body.Seek(0, TSeekOrigin::soBeginning);
  TMultipartFormReader reader(body);
  TStringList fields;
  for (;;) {
    fields.Clear();
    if (!reader.ReadFields(fields)) return false;
    if (!fields.Values("filename").empty()) {
      reader.ReadFile(out);
      return true;
    }
    // Consumes the value of a plain form field; without it the next ReadFields would not stand at
    // the next part's headers.
    reader.ReadString();
  }
}

// The caller's scratch buffer serves several entries. It is emptied first so that a shorter entry
// cannot keep the tail of the previous one, and rewound after extraction because the parser reads
// from the current position.
void LoadEntry(TZipStream& zip, const char* name, TMemoryStream& scratch, TXmlDocument& doc) {
  scratch.Clear();
  zip.ExtractToStream(name, scratch);
  scratch.SetPosition(0);
  doc.LoadFromStream(scratch);
  // A missing entry extracts nothing.
  if (doc.Root() == nullptr || doc.Root()->Name().empty())
    throw Exception(std::string("В архиве не найден файл ") + name);
}

// Sets each parameter from the record attribute of its name in lower case.
void SetImportParams(TZReadOnlyQuery& statement, const TXmlNode& record) {
  // Every parameter is assigned for every record, as the prepared statement is reused and a
  // skipped one would carry over the previous record's value.
  for (int i = 0; i < statement.ParamCount(); ++i) {
    TZParam& param = statement.Params(i);
    const std::string name = LowerAscii(param.Name());
    const std::string_view value = record.GetAttribute(name);
    if (value.empty()) {
      param.Clear();
    } else if (name.find("id") != std::string::npos && name != "file_id") {
      // The type is chosen by the name alone, with id tested before date: LINK_ID "15" is bound as
      // the integer 15, EXAM_DATE as a date-time, while FILE_ID, VAL and EXAM_CODE stay text. A
      // new parameter whose name merely contains id would also be parsed as an integer.
      param.SetAsInt64(StrToInt(value));
    } else if (name.find("date") != std::string::npos) {
      param.SetAsDateTime(ParseDateTimeText(value));
    } else {
      param.SetAsString(std::string(value));
    }
  }
}

// Prepares the statement once and runs it for each record under the document's data node. A
// document without data or records is accepted and gives 0. The count is of records sent to the
// procedure; its result columns are not read, so OPR has no influence on it.
int ImportRecords(TZConnection* connection, const std::string& sql, const TXmlDocument& doc) {
  TZReadOnlyQuery statement;
  statement.SetConnection(connection);
  statement.SetSQL(sql);
  statement.Prepare();
  int count = 0;
  const TXmlNode* data = doc.Root() ? doc.Root()->FindNode("data") : nullptr;
  const TXmlNode* record = data ? data->FindNode("record") : nullptr;
  for (; record != nullptr; record = record->NextSibling()) {
    SetImportParams(statement, *record);
    statement.Open();
    statement.Close();
    ++count;
  }
  return count;
}

// One data set document of the rows of sql, with the fixed field list.
void WriteDataset(TZConnection* connection, const char* sql, std::span<const TFieldSpec> fields,
                  TStream& out) {
  TZReadOnlyQuery query;
  query.SetConnection(connection);
  query.SetForwardOnly(true);
  query.SetSQL(sql);
  query.Open();
  // Names and the date test are worked out once per column rather than per cell. A column counts
  // as dated when its name contains date, a rule SetImportParams also applies after its id test,
  // so the date format is written where the import looks for it.
  std::vector<std::string> names;
  std::vector<bool> dated;
  for (int i = 0; i < query.FieldCount(); ++i) {
    names.push_back(LowerAscii(query.Fields(i).FieldName()));
    dated.push_back(names.back().find("date") != std::string::npos);
  }
  TXmlDocument doc;
  doc.Version = "1.0";
  doc.Encoding = "UTF-8";
  TXmlMemoryWriter2 writer(&doc);
  writer.OpenTag("dataset");
  writer.OpenTag("fields");
  for (const auto& [name, type] : fields) {
    writer.OpenTag("field");
    writer.WriteAttribute("name", name);
    writer.WriteAttribute("type", type);
    writer.CloseTag("field");
  }
  writer.CloseTag("fields");
  writer.OpenTag("data");
  for (; !query.Eof(); query.Next()) {
    writer.OpenTag("record");
    for (int i = 0; i < query.FieldCount(); ++i) {
      const TField& field = query.Fields(i);
      if (field.IsNull())
        writer.WriteAttribute(names[i], "");
      else if (dated[i])
        writer.WriteAttribute(names[i], FormatDateTime(kDateFormat, field.AsDateTime()));
      else
        writer.WriteAttribute(names[i], field.AsString());
    }
    writer.CloseTag("record");
  }
  writer.CloseTag("data");
  writer.CloseTag("dataset");
  writer.Finish();
  doc.SaveToStream(out, false);
}

}  // namespace

std::string GiaArchivePassword() {
  TIniFile ini(GetSettingsFileName());
  std::string password = ini.ReadString("System", "GiaArchivePassword", "");
  if (password.empty()) throw Exception("Не задан пароль архива файлов ГИА");
  return password;
}

void TGiaFileImportProvider::Execute() {
  CheckWebAdmin(*this);
  if (PostData == nullptr || PostData->Size() == 0)
    throw Exception("Нет файла с данными во входном потоке");
  const std::string password = GiaArchivePassword();
  EnsureConnected(this, Connection);
  try {
    TMemoryStream archive;
    if (!ReadFirstFilePart(*PostData, archive))
      throw Exception("Нет файла с данными во входном потоке");
    archive.SetPosition(0);
    TZipStream zip(&archive, "");
    zip.SetPassword(password);
    TMemoryStream scratch;
    TXmlDocument years;
    TXmlDocument dates;
    LoadEntry(zip, "gia_exam_year.xml", scratch, years);
    LoadEntry(zip, "gia_exam_date.xml", scratch, dates);
    scratch.Clear();

    // Both entries are parsed by now, so a damaged or incomplete archive fails before any row is
    // written. Years and dates then share one transaction: an error in the dates also takes back
    // the years.
    if (!Connection->InTransaction()) Connection->StartTransaction();
    LogMessage("Загружаем учебные годы экзаменов");
    int count = ImportRecords(Connection,
                              "SELECT OPR FROM GIA_EXAM_YEAR_IMPORT(:LINK_ID, :OBJ_ID, :DATE_INS, "
                              ":DATE_DEL, :LISTVAL_ID, :VAL, :FILE_ID)",
                              years);
    LogMessage("Загружено " + std::to_string(count) + " записей");
    LogMessage("Загружаем даты экзаменов");
    count = ImportRecords(Connection,
                          "SELECT OPR, VAL FROM GIA_EXAM_DATE_IMPORT(:LINK_ID, :PARENT_ID, "
                          ":OBJ_ID, :DATE_INS, :DATE_DEL, :EXAM_CODE, :EXAM_STAGE_ID, "
                          ":EXAM_TYPE_ID, :EXAM_SUBJECT_ID, :EXAM_DATE)",
                          dates);
    LogMessage("Загружено " + std::to_string(count) + " записей");
    Writer->OpenTag("data");
    // By now count holds the number of dates; the number of years appears in the log only.
    Writer->WriteAttribute("count", std::to_string(count));
    Writer->CloseTag("data");
    while (Connection->InTransaction()) Connection->Commit();
  } catch (...) {
    RollbackQuietly(Connection);
    throw;
  }
}

void TGiaFileExportProvider::Execute() {
  CheckWebAdmin(*this);
  const std::string password = GiaArchivePassword();
  EnsureConnected(this, Connection);
  // The archive outlives the zip object that writes into it and is then handed to the response.
  // The inner scope ends the zip before the stream is rewound and moved.
  auto archive = std::make_unique<TMemoryStream>();
  {
    TZipStream zip(archive.get(), "");
    zip.SetPassword(password);
    while (Connection->InTransaction()) Connection->Commit();
    TMemoryStream scratch;
    WriteDataset(Connection, "SELECT * FROM GIA_EXAM_YEAR_EXPORT", kYearFields, scratch);
    zip.AddFromStream(kYearEntry, scratch);
    scratch.Clear();
    WriteDataset(Connection, "SELECT * FROM GIA_EXAM_DATE_EXPORT", kDateFields, scratch);
    zip.AddFromStream(kDateEntry, scratch);
    zip.Save();
  }
  archive->SetPosition(0);
  ContentType = "application/octet-stream";
  ContentData = std::move(archive);
}

void TGiaSelectionProvider::Execute() {
  const std::string year = Params ? Params->Values("year") : "";
  const std::string from = Params ? Params->Values("from") : "";
  std::string description;
  if (!year.empty()) description = "за учебный год " + year;
  if (!year.empty() && !from.empty()) description += ", ";
  if (!from.empty()) description += "начиная с даты " + from;
  if (description.empty()) description = "Без параметров (текущий учебный год, все данные)";
  // Logged before the access checks, so refused requests leave a trace too. With year 2024 and
  // from 01.09.2024 the text reads: за учебный год 2024, начиная с даты 01.09.2024.
  LogMessage("Входящий запрос данных РИС ГИА: " + description);

  if (!IsWebAdminId(Context.UserID)) throw Exception("Отказано в доступе, сеанс не авторизован");
  if (Context.Zone == ztBlack) throw Exception("Отказано в доступе из черной зоны");

  EnsureConnected(this, Connection);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  query.SetForwardOnly(true);
  if (!Connection->InTransaction()) Connection->StartTransaction();
  query.SetSQL("select * from GIA_EXPORT_DATA(:YEAR, :DATE_FROM)");
  if (year.empty()) {
    query.ParamByName("YEAR").Clear();
  } else {
    const int64_t value = StrToInt(year);
    // StrToInt yields 64 bits but the parameter takes 32. Without the check 3000000000 would be
    // cut to another number instead of being refused; 2024 passes.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
      throw EConvertError("'" + year + "' is not a valid integer value");
    query.ParamByName("YEAR").SetAsInteger(static_cast<int32_t>(value));
  }
  if (from.empty())
    query.ParamByName("DATE_FROM").Clear();
  else
    query.ParamByName("DATE_FROM").SetAsDateTime(ParseDateTimeText(from));
  query.Open();
  SerializeQuery(query, *Writer);
  query.Close();
  LogMessage("Обработка запроса РИС ГИА завершенна");
}

void InitializeGiaExportProviderUnit() {
  RegisterContentProvider<TGiaFileImportProvider>();
  RegisterContentProvider<TGiaFileExportProvider>();
  RegisterContentProvider<TGiaSelectionProvider>();
}

}  // namespace morvanta
