/*
 * Builds the JSON package files of one register update run. Export streams the rows of stored
 * procedures through one shared JSON writer, and a callback can cut that output into numbered
 * parts by giving the writer a new file. On the way it gathers the ids of attached files; once the
 * data is closed, their BLOBs go base64-encoded into further packages that repeat the
 * identification text taken from the data. Each new path joins PackageFiles, which fixes the
 * upload order. StartTime must be set and the id lists emptied before Export, since file names and
 * attachments depend on them.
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

// Upper bound in bytes for an attachment package, compared with the file's size plus the estimated
// base64 size of the next BLOB.
constexpr int64_t kAttachmentPackageLimit = 32000000;

// The task's parameter lines as the package carries them, masked as the
// journal masks them but with the file mask.
std::string MaskedTaskParams(const TStringList& params) {
  std::string out;
  for (int i = 0; i < params.Count(); ++i) {
    if (i > 0) out += "\n";
    out += MaskParameterLine(params.Strings(i), kFileMask);
  }
  return out;
}

std::string TaskTime(TDateTime value) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

void WriteText(TXmlCustomWriter& writer, std::string_view name, std::string_view value) {
  writer.OpenTag(name);
  writer.WriteValue(value);
  writer.CloseTag(name);
}

// The identification text of a package: after its opening brace up to and
// including the "}" (or "]") that closes the first nested member value
// back at the top level (brackets of deeper values and inside strings do
// not count), without CR, LF and TAB. It holds whole members only: without
// such a bracket it runs to the end of the text, or stops before the
// object's own closing brace.
std::string HeaderOf(std::string_view head, bool& complete) {
  // For {"a":"x","b":{"c":1},"d":2} the depth is 2 inside b and falls to 1 at its brace, so the
  // result is "a":"x","b":{"c":1}. For {"a":1} the depth falls to 0, and the end stays before that
  // brace.
  bool inString = false;
  bool escaped = false;
  int depth = 0;
  size_t end = head.size();
  complete = false;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 1) {
        end = depth == 1 ? i + 1 : i;
        complete = true;
        break;
      }
    }
  }
  std::string header;
  // Starts at 1 to leave out the opening brace, which the attachment packages write themselves; an
  // empty head gives an empty header.
  for (size_t i = 1; i < end; ++i)
    if (head[i] != '\r' && head[i] != '\n' && head[i] != '\t') header += head[i];
  return header;
}

}  // namespace

// Parts of one run share the StartTime stamp and differ only in PartNumber, so the number must be
// raised before each further call or the same name comes back. The path is recorded here, before
// the file exists.
std::string TRksUpdateTask::NewPackageFile() {
  const std::string folder = EnsureServiceFolder("htdata-out", "velistra.rks", "update");
  const std::string path = folder + "/rks-" + FormatDateTime("ddmmyyyyhhnnsszzz", StartTime) + "-" +
                           std::to_string(PartNumber) + ".json";
  PackageFiles.push_back(path);
  return path;
}

// Progress callback of the main data export: keeps each value whose path contains "file_id", once,
// in the order met. The path "profile_id" is excluded by name because it contains "file_id" too.
void TRksUpdateTask::CollectFileIds(TSerializeSource& source, int) {
  const std::optional<std::string_view> path = source.Path();
  const std::optional<std::string_view> value = source.Value();
  if (!path || !value || *path == "profile_id" || path->find("file_id") == std::string_view::npos)
    return;
  if (std::find(AttachmentIds.begin(), AttachmentIds.end(), *value) == AttachmentIds.end())
    AttachmentIds.emplace_back(*value);
}

// Division callback: closes the current part as a complete JSON document and lets the same writer
// go on in a new file. It works only for writer_, because file_ is the stream belonging to that
// writer. A pending stop is turned into EAbort here, which leaves Export through the serializer
// and makes Execute end the snapshot as failed.
void TRksUpdateTask::StartNextPackageFile(TXmlCustomWriter& writer) {
  if (&writer != writer_.get())
    throw Exception("Функция разбивки на пакеты файлов поддерживается только для TJSONWriter");
  if (StopPending) throw EAbort("Operation aborted");
  writer_->Finish();
  writer_->Flush();
  LogMessage("Файл РК пакет [" + std::to_string(PartNumber) + "], успешно сформирован");
  ++PartNumber;
  const std::string path = NewPackageFile();
  SetTaskProgress(this, Context.TaskID,
                  "Выгружаем блок данных: data (часть " + std::to_string(PartNumber) + ")", 25);
  auto next = std::make_unique<TFileStream>(path, fmCreate, 0600);
  // The writer gets the new stream before file_ lets go of the old one, so it never points at a
  // destroyed stream.
  writer_->SetStream(next.get());
  file_ = std::move(next);
}

// Puts BlobQuery on the row of this id and tells whether there is one. A query already open for
// the same id is reused, so its BLOB must not have been read yet: the query is forward-only. An id
// that is not a number counts as not found.
bool TRksUpdateTask::OpenBlob(const std::string& id) {
  if (BlobQuery->Active() && blobQueryId_ == id) return !BlobQuery->Eof();
  BlobQuery->Close();
  // Cleared before the query is reopened, so that an Open that raises leaves no id behind that
  // claims to match the rows.
  blobQueryId_.clear();
  int64_t number = 0;
  if (!TryStrToInt(id, number)) return false;
  BlobQuery->ParamByName("BLOB_ID").SetAsInt64(number);
  BlobQuery->Open();
  blobQueryId_ = id;
  return !BlobQuery->Eof();
}

// Value callback of the OODATA export: an id under a "file_data" path that has no BLOB row is
// replaced by "lost". Empty values and ids that are found stay as they are.
void TRksUpdateTask::MarkLostBlob(TSerializeSource&, std::string_view path, int,
                                  std::string& value) {
  if (path.find("file_data") == std::string_view::npos || value.empty()) return;
  if (!OpenBlob(value)) value = "lost";
}

// Reads the identification text back from the file being written. The flush makes the writer's
// buffered text visible to the read, and the position returns to the end so that later output does
// not overwrite the start.
void TRksUpdateTask::CaptureHeader() {
  writer_->Flush();
  const int64_t end = file_->Size();
  file_->SetPosition(0);
  std::string head;
  char buffer[4096];
  bool complete = false;
  while (!complete) {
    const int64_t n = file_->Read(buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
    // The scan restarts from the first byte with each 4096-byte chunk, because the closing
    // bracket, or a string around it, may straddle two chunks.
    Header = HeaderOf(head, complete);
  }
  // Covers a file with nothing to read, where the loop never reaches HeaderOf and Header would
  // keep its former value.
  if (!complete) Header = HeaderOf(head, complete);
  file_->SetPosition(end);
}

void TRksUpdateTask::WriteTasks(TXmlCustomWriter& writer) {
  writer.OpenTag("tasks");
  writer.WriteAttribute("json:array", "1");
  // Held until the last task is written, since the loop works on references into the shared task
  // list.
  TLockGuard guard(TaskListLock());
  const TMorvantaTasks& tasks = TaskList();
  for (int i = 0; i < tasks.Count(); ++i) {
    const TMorvantaTask& t = tasks.GetTask(i);
    writer.OpenTag("task");
    WriteText(writer, "id", std::to_string(t.ID));
    WriteText(writer, "name", t.Name);
    WriteText(writer, "type", t.TaskRef);
    WriteText(writer, "status", t.StatusText);
    WriteText(writer, "prev_status", t.LastResult);
    WriteText(writer, "state", std::to_string(static_cast<int>(t.State)));
    WriteText(writer, "enabled", t.Enabled() ? "1" : "0");
    WriteText(writer, "params", MaskedTaskParams(t.Params));
    WriteText(writer, "la", TaskTime(t.LastExport));
    WriteText(writer, "lt", TaskTime(t.LastTimemark));
    WriteText(writer, "crontab", t.Timing());
    writer.CloseTag("task");
  }
  writer.CloseTag("tasks");
}

// Writes the ratings stored under the institution's own object id for the last 31 days. A row
// counts when its statistics field exists and neither the field nor its query is deleted, or when
// it has no field and its subject id is below 1000.
void TRksUpdateTask::WriteRatings(TXmlCustomWriter& writer, int64_t orgId) {
  TZReadOnlyQuery q;
  q.SetConnection(Connection);
  q.SetForwardOnly(true);
  q.SetSQL(
      "select R.* from CJ2_STUDENT_RATING R LEFT JOIN STAT_FIELDS F ON F.ID = R.FIELD_ID LEFT "
      "JOIN STAT_QUERIES Q ON Q.ID = F.QUERY_ID where R.DATE_DEL is null and R.RATE_DATE > :DT "
      "AND R.STUDENT_ID = :OBJ_ID AND ((F.ID IS NOT NULL AND Q.DATE_DEL IS NULL AND F.DATE_DEL IS "
      "NULL) OR (R.FIELD_ID IS NULL AND R.SUBJECT_ID < 1000)) order by R.RATE_DATE, R.FIELD_ID, "
      "R.SUBJECT_ID");
  q.ParamByName("DT").SetAsDateTime(Now() - 31);
  q.ParamByName("OBJ_ID").SetAsInt64(orgId);
  q.Open();
  writer.OpenTag("cv");
  writer.WriteAttribute("json:array", "1");
  for (; !q.Eof(); q.Next()) {
    const TField& field = q.FieldByName("FIELD_ID");
    const TField& subject = q.FieldByName("SUBJECT_ID");
    const TField& value = q.FieldByName("RATE_VALUE");
    writer.OpenTag("v");
    // A rating without a field is identified by its subject: subject 12 gives field_id "S12" and
    // an empty detail_id. With a field, the subject moves to detail_id.
    WriteText(writer, "field_id", field.IsNull() ? "S" + subject.AsString() : field.AsString());
    WriteText(writer, "ref_id", q.FieldByName("STUDENT_ID").AsString());
    writer.OpenTag("detail_id");
    if (!field.IsNull()) writer.WriteValue(subject.AsString());
    writer.CloseTag("detail_id");
    WriteText(writer, "date", Iso(q.FieldByName("RATE_DATE").AsDateTime()));
    writer.OpenTag("value");
    if (!value.IsNull()) writer.WriteValue(FixedFloatText(value.AsFloat(), 18, 3));
    writer.CloseTag("value");
    writer.CloseTag("v");
  }
  writer.CloseTag("cv");
}

void TRksUpdateTask::Export(TDateTime dt, int64_t orgId) {
  // Runs one statement and appends its rows to whatever file writer_ has at that moment. A dt of
  // zero or less is passed as a null DT.
  auto serialize = [&](const std::string& sql, bool withDt, const TSerializeProgress& progress,
                       const TSerializeDivision& division, const TSerializeValue& value) {
    TZReadOnlyQuery q;
    q.SetConnection(Connection);
    q.SetForwardOnly(true);
    q.SetSQL(sql);
    if (withDt) {
      if (dt > 0)
        q.ParamByName("DT").SetAsDateTime(dt);
      else
        q.ParamByName("DT").Clear();
    }
    q.Open();
    SerializeQuery(q, *writer_, progress, division, value);
  };
  const TSerializeDivision divide = [this](TXmlCustomWriter& w) { StartNextPackageFile(w); };

  LogMessage("Выгружаем блок данных РК: data");
  SetTaskProgress(this, Context.TaskID, "Выгружаем блок данных: data", 25);
  PartNumber = 1;
  file_ = std::make_unique<TFileStream>(NewPackageFile(), fmCreate, 0600);
  writer_ = std::make_unique<TJSONWriter>(file_.get());
  writer_->SetFormatted(false);
  serialize(
      "select * from RKS_SERIALIZE_ALL(:DT)", true,
      [this](TSerializeSource& s, int n) { CollectFileIds(s, n); }, divide, nullptr);
  // Must come before WriteTasks: if the data has no nested member, the task list would otherwise
  // be taken as the first one and end up in every attachment package.
  CaptureHeader();
  WriteTasks(*writer_);
  WriteRatings(*writer_, orgId);
  for (const char* proc : {"RKS_SERIALIZE_PERIODS", "RKS_SERIALIZE_NOULS", "RKS_SERIALIZE_GRADES",
                           "RKS_SERIALIZE_OVZCNT"})
    serialize(std::string("select * from ") + proc, false, nullptr, nullptr, nullptr);

  // Opened before the OODATA export because MarkLostBlob queries it for each "file_data" value,
  // and kept open for the attachment packages that follow.
  blobs_ = ConnectBlobDatabase(*Connection);
  BlobQuery = std::make_unique<TZReadOnlyQuery>();
  BlobQuery->SetConnection(blobs_.get());
  BlobQuery->SetForwardOnly(true);
  // The length comes with the row: a package is closed before a BLOB that
  // would overfill it, without reading the BLOB first.
  BlobQuery->SetSQL("select VAL, octet_length(VAL) from BLOBS where BLOB_ID = :BLOB_ID");
  BlobQuery->Prepare();
  serialize("select * from RKS_SERIALIZE_OODATA(:DT)", true, nullptr, nullptr,
            [this](TSerializeSource& s, std::string_view path, int row, std::string& value) {
              MarkLostBlob(s, path, row, value);
            });

  if (InstitutionStatus(*Connection) == "P") {
    // The DPO data starts in a file of its own, so this last part may turn out empty.
    StartNextPackageFile(*writer_);
    serialize("select * from RKS_SERIALIZE_DPO(:DT)", true, nullptr, divide, nullptr);
  }

  writer_->Finish();
  writer_->Flush();
  // The size is taken after the flush and before the streams go; the writer is released ahead of
  // the file it writes to.
  const int64_t size = file_->Size();
  writer_.reset();
  file_.reset();
  if (size > 10) {
    LogMessage("Файл РК пакет [" + std::to_string(PartNumber) +
               "], успешно сформирован - закрываем последний пакет");
  } else {
    LogMessage("Файл РК пакет [" + std::to_string(PartNumber) +
               "], остался пустым - удаляем последний пакет");
    // An empty part is taken off the list as well, so it is not uploaded. PartNumber stays: if
    // part 3 is removed, the first attachment package is part 4. The gap does no harm, as Execute
    // numbers uploads by list position.
    std::remove(PackageFiles.back().c_str());
    PackageFiles.pop_back();
  }

  LogMessage("Добавляем файлы вложений (" + std::to_string(AttachmentIds.size()) + " записей)");
  while (WriteAttachmentPackage() && !StopPending) {
  }
}

// Fills one package from the front of AttachmentIds and returns true when ids remain because it
// was full. An id is erased once its BLOB is written or found missing. The file is created only
// for the first BLOB found, so a list of lost ids produces no package.
bool TRksUpdateTask::WriteAttachmentPackage() {
  std::unique_ptr<TFileStream> file;
  bool more = false;
  bool first = true;
  while (!AttachmentIds.empty()) {
    const std::string id = AttachmentIds.front();
    if (!OpenBlob(id)) {
      LogMessage("Файл id " + id + " утрачен в базе BLOB");
      AttachmentIds.erase(AttachmentIds.begin());
      continue;
    }
    const int64_t bytes = BlobQuery->Fields(1).IsNull() ? 0 : BlobQuery->Fields(1).AsInt64();
    // Base64 adds about a third. With 20000000 bytes in the file, a BLOB of 9000000 counts as
    // 11970000 and fits, while one of 10000000 counts as 13300000 and waits. A new package takes
    // its first BLOB whatever its size, so an oversized one cannot stall the loop.
    if (file && static_cast<double>(bytes) * 1.33 + static_cast<double>(file->Size()) >
                    static_cast<double>(kAttachmentPackageLimit)) {
      LogMessage("Файл id " + id + " в следующий пакет");
      more = true;
      // The id stays at the front and BlobQuery stays on its row, which OpenBlob reuses in the
      // next call.
      break;
    }
    if (!file) {
      ++PartNumber;
      SetTaskProgress(this, Context.TaskID,
                      "Выгружаем блок данных: вложения (часть " + std::to_string(PartNumber) + ")",
                      25);
      file = std::make_unique<TFileStream>(NewPackageFile(), fmCreate, 0600);
      file->WriteString("{" + Header + (Header.empty() ? "" : ",") + "\"files\":[");
    }
    file->WriteString(std::string(first ? "" : ",") + "{\"file_id\":\"" + id + "\",\"data\":\"");
    first = false;
    TBase64EncodeStream base64(*file, 0);
    BlobQuery->Fields(0).WriteBlobTo(base64);
    // Writes out the encoder's remaining bytes, which must precede the closing quote.
    base64.Finish();
    file->WriteString("\"}");
    // The forward-only row is used up, so the query and its id are dropped together to prevent
    // reuse.
    BlobQuery->Close();
    blobQueryId_.clear();
    AttachmentIds.erase(AttachmentIds.begin());
    LogMessage("Файл id " + id + " размер " + std::to_string(bytes));
  }
  if (file) file->WriteString("]}");
  return more;
}

}  // namespace morvanta
