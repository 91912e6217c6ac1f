/*
 * Renders configured data blocks as JSON, or as HTML when a block has a template, and sends each
 * result to a folder, an HTTP address or an FTP server. Rendering also notes the files the rows
 * refer to, in FileNames and FileSources, and the upload run sends those in a second pass, so the
 * blocks must be rendered first. OpenFileDatabase has to precede rendering, because templates,
 * images and attachments are read through FileDatabase. Each payload is saved in htdata-out before
 * sending and moved to htdata-sent afterwards, so a failed one stays behind. The preview shares
 * the rendering but sends nothing.
 */
#include "exams/WebsiteUploadProviderUnit.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/ServerUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/db/ZFields.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpMultipart.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "scripting/ScriptStreamOps.h"
#include "server/ServerSettings.h"
#include "server/ServiceQueues.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTaskRef = "cloudservices:website";
constexpr const char* kInvalidPath = "Задан невалидный путь для отправки данных на сайт ";
constexpr int kAttachmentBlock = 18602;

// One settings row. hasTemplate is kept apart from templateId so that a null template, which means
// JSON output, differs from a template whose id is 0.
struct TBlock {
  std::string typeId;
  bool hasTemplate = false;
  int64_t templateId = 0;
  std::string siteUrl;
  int64_t objId = 0;
};

// Reads all rows into memory, so no cursor stays open while the caller sends blocks and commits
// between them. A non-empty objId is bound to :OBJ_ID, so the SQL must then contain that
// parameter.
std::vector<TBlock> ReadBlocks(TZConnection* connection, const std::string& sql,
                               const std::string& objId = "") {
  TZReadOnlyQuery query;
  query.SetConnection(connection);
  query.SetSQL(sql);
  if (!objId.empty()) query.ParamByName("OBJ_ID").SetAsInt64(StrToInt(objId));
  query.Open();
  std::vector<TBlock> blocks;
  for (; !query.Eof(); query.Next()) {
    TBlock b;
    // A number, so that it can name the data view.
    b.typeId = std::to_string(query.FieldByName("TYPE_ID").AsInt64());
    // FindField answers null for an absent column, so a result without TEMPLATE_ID is accepted and
    // the block is rendered as JSON.
    if (const TField* t = query.FindField("TEMPLATE_ID"); t != nullptr && !t->IsNull()) {
      b.hasTemplate = true;
      b.templateId = t->AsInt64();
    }
    b.siteUrl = query.FieldByName("SITE_URL").AsString();
    b.objId = query.FieldByName("OBJ_ID").AsInt64();
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// The lower-case extension with its dot ("" without one).
std::string LowerExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot followed later by "/" belongs to a folder name: "a.b/scan" has no extension, while
  // "a/Scan.PDF" gives ".pdf".
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  return LowerAscii(name.substr(dot));
}

// "%40" becomes 4 * 16 + 0 = 64, the "@". An incomplete or non-hexadecimal escape such as "%4" or
// "%zz" is kept as it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Characters a saved file's name may hold; the rest become "_".
std::string SafeFileName(std::string name) {
  // Works byte by byte, so a two-byte UTF-8 letter turns into two underscores. "/" is replaced
  // too, which keeps the result a single name within its folder.
  for (char& c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return name;
}

// Copies the whole stream and leaves its position at 0, so that the same stream can still be sent
// afterwards.
std::string StreamBytes(TStream& stream) {
  std::string bytes(size_t(stream.Size()), '\0');
  stream.SetPosition(0);
  if (!bytes.empty()) stream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
  stream.SetPosition(0);
  return bytes;
}

// Whether path lies inside root (both normalised, symbolic links followed).
bool InsideRoot(const fs::path& path, const fs::path& root) {
  // Compares whole path components, not characters: "/srv/site2/a" is not inside "/srv/site",
  // although the text begins alike.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return false;
  }
  // A path equal to the root has no component left and counts as outside.
  return p != path.end();
}

// The reason goes to the log only; the exception, whose text can end up in the block's status,
// carries just the path.
[[noreturn]] void RefusePath(const std::string& path, const std::string& why) {
  LogMessage(kInvalidPath + path + why);
  throw EInOutError(kInvalidPath + path);
}

// A "file:" target: written only below System/WebsiteLocalRoot.
void SendToFolder(const std::string& path, const std::string& bytes) {
  const std::string& rootSetting = Settings().WebsiteLocalRoot;
  // Without the setting there is no folder to confine the files to, so each "file:" target is
  // refused.
  if (rootSetting.empty())
    RefusePath(path,
               " (каталог для файлов сайта не задан: параметр WebsiteLocalRoot раздела System)");
  if (!IsSafeLocalPath(path) || path.empty()) RefusePath(path, "");
  std::error_code ec;
  // weakly_canonical follows the links in the part of the path that exists and normalises the
  // rest, so a target whose folders are still to be made can be compared as well.
  const fs::path root = fs::weakly_canonical(rootSetting, ec);
  if (ec) RefusePath(path, " (каталог WebsiteLocalRoot недоступен)");
  fs::path target = path;
  // A relative target is taken below the root; an absolute one is kept and has to lie inside the
  // root already.
  if (target.is_relative()) target = root / target;
  target = fs::weakly_canonical(target, ec);
  // A target ending in "/" has no file name and is refused together with those outside the root.
  if (ec || !InsideRoot(target, root) || !target.has_filename())
    RefusePath(path, " (вне каталога WebsiteLocalRoot)");
  // The site's folders and files are published: readable by the web server.
  try {
    ForceDirectories(target.parent_path().string(), 0755);
  } catch (const EFCreateError&) {
    throw EInOutError("Не удалось создать каталог " + target.parent_path().string());
  }
  // The folders made may have met a link made meanwhile.
  if (!InsideRoot(fs::weakly_canonical(target, ec), root) || ec)
    RefusePath(path, " (вне каталога WebsiteLocalRoot)");
  WriteFileBytes(target.string(), bytes, 0644);
}

void SendOverHttp(const TStringList& taskParams, const std::string& address,
                  const std::string& baseName, const std::string& suffix, TStream& stream) {
  // Works on a copy: "uri" is overwritten with the full address for this request, while the task's
  // own "uri" is needed again for the next block.
  TStringList params = taskParams;
  params.SetValues("uri", address);
  // The "formdata" parameter names the form field. With it the content goes as a file in a
  // multipart body; without it the stream itself is the request body.
  const std::string field = taskParams.Values("formdata");
  TBaseHttpIO io("text/html");
  std::string reply;
  int status = 0;
  stream.SetPosition(0);
  if (!field.empty()) {
    THttpMultipartBody body;
    body.AddFile(
        field, baseName + "." + suffix,
        std::string(suffix == "json" ? "application/json" : "text/html") + "; charset=UTF-8",
        stream);
    // The type comes from the body object because a multipart content type must name the boundary
    // used inside that body.
    io.SetExactContentType(body.ContentType());
    status = io.Post(params, &body, reply, "");
  } else {
    status = io.Post(params, &stream, reply, "");
  }
  // Status 0 is handled as a request that got no HTTP status, with reply holding the error text.
  // Other statuses must be within 200 to 299, so a redirect reported here counts as a failure.
  if (status == 0) throw EInOutError(reply);
  if (status < 200 || status > 299)
    throw EInOutError("Сервер вернул код ошибки " + std::to_string(status));
}

void SendOverFtp(const TStringList& params, const std::string& address, TStream& stream) {
  // ftp://[user[:password]@]host[:port]/path
  std::string rest = address.substr(6);
  // "u:a%3Ab@host:21/in" splits into the authority "u:a%3Ab@host:21" and the path "/in"; an
  // address without a slash has an empty path.
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  TFtpRequest request;
  // The last "@" separates the login from the host, so an unescaped "@" inside the password stays
  // with the password.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = info.find(':');
    // Decoding follows the split at the first colon, so an escaped colon cannot act as the
    // separator: "u:a%3Ab" gives user "u" and password "a:b".
    request.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string::npos) request.password = PercentDecode(info.substr(colon + 1));
  }
  // The address is put together again without the login, which travels in the request's own
  // fields.
  request.url = "ftp://" + authority + path;
  const std::string passive = LowerAscii(params.Values("passive"));
  // Passive mode is off unless the parameter says 1, true or yes, in any letter case.
  request.passive = passive == "1" || passive == "true" || passive == "yes";
  stream.SetPosition(0);
  request.source = &stream;
  FtpUpload(request);
}

}  // namespace

// Gives the ending of a signature's name including the extension of the signed file. For
// "scan.pdf.sig" the size is 12 and i is 8; j moves down from 8 to 5, where name[4] is the dot,
// and the result is ".pdf.sig". Without an earlier dot j reaches 1 and the whole name is returned.
std::string SignatureExtension(std::string_view name) {
  if (LowerExtension(name) != ".sig")
    throw Exception("Имя файла ЭЦП должно оканчиваться на .sig: " + std::string(name));
  // Positions count from 1; i is the character just before ".sig".
  const size_t i = name.size() - 4;
  if (i < 1) return ".sig";
  size_t j = i;
  while (j > 1 && name[j - 1] != '.') --j;
  return LowerAscii(Utf8Left(name.substr(j - 1), 255));
}

// A test of the text alone; the file system is not consulted. The first list is matched at the
// start, the second anywhere, ignoring ASCII case, so "/srv/etc/a" and "a..b" are refused as well.
// An empty path passes, and callers deal with it themselves.
bool IsSafeLocalPath(std::string_view path) {
  const std::string p = LowerAscii(path);
  for (const char* prefix : {"/usr", "/bin", "/etc", "/sbin"})
    if (p.starts_with(prefix)) return false;
  for (const char* part : {"windows", "/etc", "..", "program files"})
    if (p.find(part) != std::string::npos) return false;
  return true;
}

// Joins the parts before the first "&" of both texts, then appends what followed it. Target
// "S&x=1" with uri "/in?k=2&y=3" gives "S/in?k=2&x=1&y=3".
std::string WebsiteAddress(std::string_view target, std::string_view uri,
                           std::string_view fileName) {
  target = TrimBlank(target);
  const size_t t = target.find('&');
  const size_t u = uri.find('&');
  std::string address = std::string(target.substr(0, t)) + std::string(uri.substr(0, u));
  if (t != std::string_view::npos) address += "&" + std::string(target.substr(t + 1));
  if (u != std::string_view::npos) address += "&" + std::string(uri.substr(u + 1));
  // The search resumes after the inserted name, so a file name that itself contains "%file%"
  // cannot make the loop endless.
  for (size_t at = address.find("%file%"); at != std::string::npos;
       at = address.find("%file%", at + fileName.size()))
    address.replace(at, 6, fileName);
  return address;
}

TWebsiteContentParser::~TWebsiteContentParser() = default;

// Must run before ReadBlob. An unchanged sibling name means the database name does not have the
// expected form, and going on would open the main database in place of the file one.
void TWebsiteContentParser::OpenFileDatabase() {
  if (SiblingDatabaseName(Connection->Database, "BLOB.") == Connection->Database)
    throw Exception("Имя базы данных не является BASE.FDB, формирование выгрузки невозможно");
  FileDatabase = ConnectSibling(*Connection, "BLOB.");
}

// False for an absent row or a null value, with bytes left untouched; an empty but present value
// is a success.
bool TWebsiteContentParser::ReadBlob(int64_t blobId, std::string& bytes) {
  TZReadOnlyQuery query;
  query.SetConnection(FileDatabase.get());
  query.SetSQL("select VAL from BLOBS where BLOB_ID = :BLOB_ID");
  query.ParamByName("BLOB_ID").SetAsInt64(blobId);
  query.Open();
  if (query.Eof() || query.Fields(0).IsNull()) return false;
  bytes = query.Fields(0).AsString();
  return true;
}

// The name a file gets on the site. It is used for the links, the int_name elements and the sent
// attachments alike, which is what makes links and files match.
std::string TWebsiteContentParser::InternalFileName(int64_t blobId) const {
  const auto name = FileNames.find(blobId);
  const std::string fileName = name == FileNames.end() ? "" : name->second;
  if (fileName.find(".sig") != std::string::npos) {
    const auto source = FileSources.find(blobId);
    if (source == FileSources.end() || source->second.empty())
      throw Exception("Загружен файл ЭЦП без основного файла данных: " + std::to_string(blobId));
    // A signature takes the number of the file it signs: source "5" and name "scan.pdf.sig" give
    // "file5.pdf.sig", next to "file5.pdf".
    return "file" + source->second + SignatureExtension(fileName);
  }
  return "file" + std::to_string(blobId) + LowerExtension(fileName);
}

// Called for the rows while SerializeQuery runs. A file is spread over several rows, so the name
// and source are remembered until the blob_id row arrives and completes the entry; the view must
// therefore deliver them before the id. BlockWriter has to be set, since int_name is written into
// the output in progress.
void TWebsiteContentParser::CollectFileRow(TSerializeSource& source) {
  TZReadOnlyQuery& query = static_cast<TQuerySource&>(source).Query();
  const TField* tagField = query.FindField("TAG_NAME");
  const TField* valField = query.FindField("VAL");
  const std::string tag = tagField && !tagField->IsNull() ? tagField->AsString() : "";
  const std::string value = valField && !valField->IsNull() ? valField->AsString() : "";
  if (tag.find("file_name") != std::string::npos) {
    CurrentFileName = value;
  } else if (tag.find("blob_src") != std::string::npos) {
    CurrentSource = value;
  } else if (tag.find("blob_id") != std::string::npos && !value.empty()) {
    const int64_t id = StrToInt(value);
    FileNames[id] = CurrentFileName;
    FileSources[id] = CurrentSource;
    const std::string internal = InternalFileName(id);
    BlockWriter->OpenTag("int_name");
    BlockWriter->WriteValue(internal);
    BlockWriter->CloseTag("int_name");
    // Cleared so that the next file, if it has no source row, does not inherit this one.
    CurrentSource.clear();
  }
}

// Replaces a blob id with a data URI holding the image itself. An empty text is left alone; a lost
// blob or an unlisted extension raises an exception and so ends the rendering.
void TWebsiteContentParser::InlineImage(std::string& text) {
  if (text.empty()) return;
  const int64_t id = StrToInt(text);
  std::string bytes;
  if (!ReadBlob(id, bytes)) throw Exception("Не удалось загрузить файл изображения: " + text);
  std::string name;
  if (auto it = FileNames.find(id); it != FileNames.end()) {
    name = it->second;
    // The image is now part of the page, so it is taken off the list that the upload run sends as
    // attachments.
    FileNames.erase(it);
  }
  FileSources.erase(id);
  std::string kind = LowerExtension(name);
  if (!kind.empty()) kind.erase(0, 1);
  std::string media = "image/";
  if (kind == "tif" || kind == "tiff") {
    TStringStream tiff(std::move(bytes));
    TMemoryStream jpeg;
    // TIFF data is converted, and kind changes with it so that the declared type fits the new
    // bytes.
    StreamTiffToJpeg(tiff, &jpeg);
    bytes = jpeg.TakeData();
    kind = "jpeg";
  } else if (kind == "jpeg" || kind == "jpg") {
    kind = "jpeg";
  } else if (kind == "png" || kind == "apng" || kind == "avif" || kind == "webp") {
  } else if (kind == "bmp") {
    kind = "bitmap";
  } else if (kind == "svg") {
    kind = "svg+xml";
  } else if (kind == "webm") {
    media = "video/";
  } else {
    throw Exception("Недопустимый формат изображения: " + name);
  }
  text = "data:" + media + kind + ";base64," + EncodeBase64(bytes);
}

void TWebsiteContentParser::RewriteFileLink(std::string& text) {
  if (text.empty()) return;
  std::string path = Params != nullptr ? Params->Values("file_path") : "";
  // A refused folder is only logged: the text keeps the bare blob id and rendering goes on.
  if (!IsSafeLocalPath(path)) {
    LogMessage(kInvalidPath + path);
    return;
  }
  // With file_path "docs" and file 5 named "scan.pdf" the link becomes "docs/file5.pdf"; with an
  // empty path it becomes "/file5.pdf".
  if (path.empty() || path.back() != '/') path += '/';
  text = path + InternalFileName(StrToInt(text));
}

// Renders one block into out and returns "html" or "json", which callers use as the file extension
// and to choose the content type. transliterate affects only JSON, style only HTML.
std::string TWebsiteContentParser::RenderBlock(const std::string& typeId, bool hasTemplate,
                                               int64_t templateId, TStream& out, bool transliterate,
                                               std::string_view style) {
  std::string templateText;
  if (hasTemplate && !ReadBlob(templateId, templateText))
    throw Exception("Файл шаблона выгрузки на сайт утрачен");
  TZReadOnlyQuery data;
  data.SetConnection(Connection);
  data.SetForwardOnly(true);
  // A view name cannot be a query parameter, so typeId is joined into the SQL; ReadBlocks makes it
  // from an integer for this purpose.
  data.SetSQL("select * from SITELOAD_DATA_" + typeId);
  data.Open();
  const TSerializeProgress collect = [this](TSerializeSource& source, int) {
    CollectFileRow(source);
  };
  // BlockWriter points at a writer local to this function, so it is reset on each way out,
  // exceptions included.
  struct ResetWriter {
    TXmlCustomWriter*& writer;
    ~ResetWriter() { writer = nullptr; }
  } reset{BlockWriter};
  if (hasTemplate) {
    TXmlDocument templ;
    templ.LoadFromString(templateText);
    TXmlDocument document;
    {
      // The writer lives in its own scope, so it is finished and destroyed before BuildHtmlPage
      // reads the document it filled.
      TXmlMemoryWriter2 writer(&document);
      BlockWriter = &writer;
      SerializeQuery(data, writer, collect);
      writer.Finish();
    }
    // Both callbacks look names up in FileNames, which the serialisation above has filled; the
    // page cannot be built earlier.
    BuildHtmlPage(
        templ, document, out, [this](std::string& text) { InlineImage(text); },
        [this](std::string& text) { RewriteFileLink(text); }, style);
    return "html";
  }
  TJSONWriter writer(&out, transliterate);
  writer.SetFormatted(false);
  BlockWriter = &writer;
  SerializeQuery(data, writer, collect);
  writer.Finish();
  return "json";
}

// Called after a successful delivery. rename throws when the move fails, for instance between file
// systems, and the caller then sees the sending as failed.
void MoveWebsiteFileToSent(TWebsiteUploadProvider& provider, const std::string& savedPath) {
  const std::string folder =
      EnsureServiceFolder("htdata-sent", TWebsiteUploadProvider::ModuleGroup(), "website");
  TContentProvider::CleanupServiceFolders(TWebsiteUploadProvider::ServiceName(), false);
  (void)provider;
  fs::rename(savedPath, folder + "/" + fs::path(savedPath).filename().string());
}

// Saves, sends and files away one payload. A failure throws before the move, so the copy remains
// in htdata-out.
void SendWebsiteFile(TWebsiteUploadProvider& provider, const std::string& blockName,
                     const std::string& baseName, const std::string& suffix,
                     const std::string& fileName, const std::string& target, TStream& stream) {
  const std::string bytes = StreamBytes(stream);
  LogMessage("Файл для выгрузки на сайт " + blockName + " готов, размер " +
             std::to_string(bytes.size()));
  // The time is the run's LastTimemark, the same for all its files, so the base name has to tell
  // them apart. Attachment 5 named "scan.pdf" is saved as "file5-", the time, then ".scan.pdf".
  const std::string saved =
      EnsureServiceFolder("htdata-out", TWebsiteUploadProvider::ModuleGroup(), "website") + "/" +
      SafeFileName(baseName + "-" + FormatDateTime("ddmmyyyyhhnnsszzz", provider.LastTimemark) +
                   "." + suffix);
  WriteFileBytes(saved, bytes, 0600);

  LogMessage("Отправляем данные для выгрузки на сайт блок " + blockName);
  SetTaskProgress(&provider, provider.Context.TaskID, "Отправляем данные блок " + blockName, -1);
  static const TStringList kNoParams;
  const TStringList& params = provider.Params != nullptr ? *provider.Params : kNoParams;
  const std::string address = WebsiteAddress(target, params.Values("uri"), fileName);
  if (address.empty()) throw EInOutError("Не указан путь для отправки данных на сайт");
  // The scheme is compared without regard to letter case; substr(5) drops "file:", so
  // "file:docs/a.html" is handled as "docs/a.html".
  if (StartsWithTextAscii(address, "file:")) {
    SendToFolder(address.substr(5), bytes);
  } else if (StartsWithTextAscii(address, "http://") || StartsWithTextAscii(address, "https://")) {
    SendOverHttp(params, address, baseName, suffix, stream);
  } else if (StartsWithTextAscii(address, "ftp://")) {
    SendOverFtp(params, address, stream);
  } else {
    // The address may contain a login, so the message carries its masked form.
    throw EInOutError("Неподдерживаемый формат транспорта для отправки данных на сайт: " +
                      MaskUri(address));
  }
  LogMessage("Данные для выгрузки на сайт успешно отправлены блок " + blockName);
  MoveWebsiteFileToSent(provider, saved);
}

namespace {

// Each outcome is committed at once: a failing run would otherwise roll
// back its own failure and the statuses before it.
void RecordStatus(TZConnection* connection, int64_t objId, const std::string& message) {
  // A null message stands for success, so a failure has to come with a non-empty text.
  TZQuery status;
  status.SetConnection(connection);
  status.SetSQL("execute procedure SITELOAD_STATUS(:OBJ_ID, :MSG)");
  status.ParamByName("OBJ_ID").SetAsInt64(objId);
  if (message.empty())
    status.ParamByName("MSG").Clear();
  else
    status.ParamByName("MSG").SetAsString(message);
  status.ExecSQL();
  while (connection->InTransaction()) connection->Commit();
}

}  // namespace

// Sends the blocks first and the attachments they mention second. The two passes treat errors
// differently: the first failing block ends the run, while a failing attachment is counted and the
// next one is tried.
void TWebsiteUploadProvider::Execute() {
  PassAccessWindow(kTaskRef, 10, RunOnce, "СайтОУ");
  LastTimemark = Now();
  PrepareQueueFolders(kTaskRef);
  EnsureConnected(this, Connection);
  OpenFileDatabase();
  if (!Connection->InTransaction()) Connection->StartTransaction();

  const std::vector<TBlock> blocks = ReadBlocks(Connection, "select * from SITELOAD_CONTENT(NULL)");
  if (blocks.empty()) LogMessage("Данные для выгрузки на сайт не настроены");
  const bool transliterate = Params != nullptr && !Params->Values("transliterate").empty();
  for (const TBlock& block : blocks) {
    // A stop request takes effect between blocks, so a block being sent is completed and its
    // status recorded.
    if (StopPending) return;
    LogMessage("Выбираем данные для выгрузки на сайт блок " + block.typeId);
    SetTaskProgress(this, Context.TaskID, "Выбираем данные блок " + block.typeId, -1);
    TMemoryStream content;
    const std::string format =
        RenderBlock(block.typeId, block.hasTemplate, block.templateId, content, transliterate, "");
    std::string error;
    try {
      SendWebsiteFile(*this, block.typeId, block.typeId + "." + format, format,
                      "DO_NOT_USE_FILE_HERE", block.siteUrl, content);
    } catch (const std::exception& e) {
      error = e.what();
      // RecordStatus would take an empty text for success, so an exception without a message gets
      // a general one.
      if (error.empty()) error = "Ошибка отправки данных на сайт";
    }
    RecordStatus(Connection, block.objId, error);
    // Thrown only after the status is stored; the remaining blocks and the attachments are then
    // not sent in this run.
    if (!error.empty()) throw EInOutError(error);
  }

  const std::vector<TBlock> attachments = ReadBlocks(
      Connection, "select * from SITELOAD_CONTENT(" + std::to_string(kAttachmentBlock) + ")");
  // No settings row means that attachments are switched off, which is a normal end of the run.
  if (attachments.empty()) {
    LogMessage("Выгрузка файлов вложений не будет выполняться, задача не настроена или запрещена");
    return;
  }
  const TBlock& attachment = attachments.front();
  int files = 0;
  int failed = 0;
  // The loop walks a copy of the list as rendering left it, with the inlined images already taken
  // out.
  const std::map<int64_t, std::string> names = FileNames;
  for (const auto& [id, name] : names) {
    if (StopPending) return;
    const std::string idText = std::to_string(id);
    LogMessage("Выгружаем файл " + idText + " " + name);
    SetTaskProgress(this, Context.TaskID, "Выгружаем прилагаемый файл " + name, -1);
    std::string bytes;
    if (!ReadBlob(id, bytes)) {
      LogMessage("Файл вложения утрачен: " + idText + " " + name);
      // A lost file is logged and skipped, and it enters neither the total nor the failures.
      continue;
    }
    ++files;
    try {
      TStringStream file(std::move(bytes));
      // InternalFileName is called inside the try block, so a signature without its source file
      // counts as one failed file and does not end the run.
      SendWebsiteFile(*this, attachment.typeId, "file" + idText, name, InternalFileName(id),
                      attachment.siteUrl, file);
    } catch (const std::exception& e) {
      LogMessage("Ошибка отправки файла вложения " + idText + ": " + e.what());
      ++failed;
    }
  }
  // One status covers all attachments: 2 failures among 5 files are recorded as "Всего файлов 5, с
  // ошибкой 2", and the run still ends normally.
  RecordStatus(Connection, attachment.objId,
               failed == 0 ? ""
                           : "Всего файлов " + std::to_string(files) + ", с ошибкой " +
                                 std::to_string(failed));
}

// Renders the block chosen by "id" into the response. File names are collected as in the upload,
// but no attachment is sent and no status is recorded.
void TWebsitePreviewProvider::Execute() {
  EnsureConnected(this, Connection);
  OpenFileDatabase();
  const std::string id = Params != nullptr ? Params->Values("id") : "";
  if (id.empty()) throw Exception("Не выбран пакет выгрузки для генерации просмотра");
  const std::vector<TBlock> blocks =
      ReadBlocks(Connection, "select * from SITELOAD_CONTENT(NULL, :OBJ_ID)", id);
  if (blocks.empty()) throw EInOutError("Настройки для данного блока не найдены или были удалены");
  std::string style;
  const std::string css = WorkingPath() + "website.css";
  // The style sheet is optional; without the file the page is built with an empty style.
  if (fs::exists(css)) {
    TMemoryStream file;
    file.LoadFromFile(css);
    style = file.TakeData();
  }
  if (!ContentData) ContentData = std::make_unique<TMemoryStream>();
  const TBlock& block = blocks.front();
  const std::string format =
      RenderBlock(block.typeId, block.hasTemplate, block.templateId, *ContentData, false, style);
  // Rendering leaves the position at the end of the data, so it is set back for the response to be
  // read from the start.
  ContentData->SetPosition(0);
  ContentType = format == "html" ? "text/html" : "application/json";
}

void InitializeWebsiteUploadProviderUnit() {
  RegisterContentProvider<TWebsiteUploadProvider>();
  RegisterContentProvider<TWebsitePreviewProvider>();
}

}  // namespace morvanta
