// The institution's web site: a scheduled task renders each content block
// of the database (HTML from its stored template, or JSON), inlines its
// images, rewrites its file links and sends it over HTTP(S), FTP or into a
// folder below System/WebsiteLocalRoot, then sends the files the blocks
// refer to, recording each block's outcome; a request renders one block for
// a preview.
//
// A handler object serves one run or one request on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "server/ContentProviderUnit.h"

namespace morvanta {

class TSerializeSource;
class TStream;
class TXmlCustomWriter;
class TZConnection;

// The signature extension of a signature file's name: from the "." before
// the signed file's extension to the end, in lower case (".pdf.sig" for
// "report.pdf.sig"); raises "Имя файла ЭЦП должно оканчиваться на .sig: "
// + name for a name that does not end in ".sig".
std::string SignatureExtension(std::string_view name);
// False for paths into the system's own folders or with "..".
bool IsSafeLocalPath(std::string_view path);
// The address of a block: the target's and uri's heads, then their tails
// after "&"; every "%file%" replaced by fileName.
std::string WebsiteAddress(std::string_view target, std::string_view uri,
                           std::string_view fileName);

class TWebsiteContentParser : public TContentProvider {
 public:
  using TContentProvider::TContentProvider;
  ~TWebsiteContentParser() override;

  // The file database beside the main one; raises "Имя базы данных не
  // является BASE.FDB, формирование выгрузки невозможно" when the main
  // database's name has no "BASE.".
  void OpenFileDatabase();
  // Renders the block of the current row of a SITELOAD_CONTENT query into
  // out; returns "html" or "json". A template that is set but missing raises
  // "Файл шаблона выгрузки на сайт утрачен".
  std::string RenderBlock(const std::string& typeId, bool hasTemplate, int64_t templateId,
                          TStream& out, bool transliterate, std::string_view style);
  // The row hook of the block's data: remembers file names and sources and
  // writes each file's internal name.
  void CollectFileRow(TSerializeSource& source);
  // The template's image and link hooks: a blob id becomes a data URI, or a
  // link below file_path.
  void InlineImage(std::string& text);
  void RewriteFileLink(std::string& text);
  // The internal name of a file (file<id>.<ext>, file<source>.<ext>.sig).
  std::string InternalFileName(int64_t blobId) const;
  // The file's bytes; false when the file database has no row or a NULL.
  bool ReadBlob(int64_t blobId, std::string& bytes);

  std::map<int64_t, std::string> FileNames;
  std::map<int64_t, std::string> FileSources;  // "" for files that sign nothing
  std::string CurrentFileName;
  std::string CurrentSource;
  std::unique_ptr<TZConnection> FileDatabase;
  TXmlCustomWriter* BlockWriter = nullptr;  // the writer of the block being rendered
};

class TWebsiteUploadProvider : public TWebsiteContentParser {
 public:
  static constexpr const char* StaticClassName = "TWebsiteUploadProvider";
  using TWebsiteContentParser::TWebsiteContentParser;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/cloudservices/website"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  static std::string ModuleGroup() { return "cloudservices"; }
  void Execute() override;
};

class TWebsitePreviewProvider : public TWebsiteContentParser {
 public:
  static constexpr const char* StaticClassName = "TWebsitePreviewProvider";
  using TWebsiteContentParser::TWebsiteContentParser;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/cloudservices/wspreview"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Saves the stream as htdata-out/cloudservices/website/<baseName>-<time
// mark>.<suffix> and sends it to the block's address; raises the send's
// failure (a refused "file:" path, an HTTP status outside 200-299, a
// transport or FTP error).
void SendWebsiteFile(TWebsiteUploadProvider& provider, const std::string& blockName,
                     const std::string& baseName, const std::string& suffix,
                     const std::string& fileName, const std::string& target, TStream& stream);
// Moves a saved file into htdata-sent/cloudservices/website/.
void MoveWebsiteFileToSent(TWebsiteUploadProvider& provider, const std::string& savedPath);

void InitializeWebsiteUploadProviderUnit();

}  // namespace morvanta
