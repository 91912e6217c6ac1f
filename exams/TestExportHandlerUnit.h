// The exam containers that carry tests and their scanned blanks between
// installations, and the two services that download them.
//
// Both containers start with the same 256-byte header (magic, version,
// levels, the XML part's length, test id, creation stamp, owner id); the
// test container ("RSXFILE1") follows it with its zipped XML part and media
// records, the blank-scan package ("RSPFILE1") with its zipped XML part and
// page-image records. Every zipped part is one entry encrypted under the
// container password. Containers are built and read in memory.
//
// The readers take the database import of the XML part as a callable, so
// that the import (and tests) decide what happens between the checks of the
// container and the files it carries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/ContentProviderUnit.h"

namespace morvanta {

class TStream;
class TStringList;
class TXmlDocument;
class TZReadOnlyQuery;

inline constexpr const char* kTestContainerMagic = "RSXFILE1";
inline constexpr const char* kBlanksContainerMagic = "RSPFILE1";
inline constexpr int kContainerHeaderSize = 256;

// Kinds of media records and the folders under the program directory.
enum TTestMediaKind : int { tmkUnknown = 0, tmkVariantFiles = 1, tmkQuestionFiles = 2 };

// The container password: the MD5 (hex) of System/ExamContainerPassphrase.
// A pass phrase that is unset or not 24 characters raises "Не задана
// парольная фраза контейнеров тестирования".
std::string ExamContainerPassword();

// A zip archive holding data as its only entry, under the container password.
std::string PackContainerPart(const std::string& entryName, std::string_view data);
// The entry of a packed part, at most maxSize bytes; EInOutError when it is
// larger, the zip layer's errors for a damaged part or a wrong password. A
// missing entry gives "".
std::string UnpackContainerPart(std::string_view packed, const std::string& entryName,
                                uint64_t maxSize);

// Checks, before an upload from outside is stored, that it opens with the
// container password as its job will open it, reading it where it lies
// (nothing of it is copied whole into memory): each packed part one archive
// without stray data, holding its one entry (content.xml, a record's
// content.bin), which decrypts and inflates to its stated size and CRC.
// EZipPasswordError for a plain entry or another password, EZipError for a
// damaged archive or a missing entry, EInOutError for an entry over 1 GiB;
// a blank-scan package also fails with the container reader's own texts.
// The upload of assignments is one packed part, the whole stream.
void CheckPackedPartPassword(TStream& packed);
void CheckBlanksContainerPassword(TStream& stream);

// The test content import (the container's XML part into the database):
// xml rewound to its start, the header's test id without leading zeros, the
// import method and the header's level as the source level.
using TTestContentImport = std::function<void(TStream& xml, TZReadOnlyQuery& query,
                                              const std::string& userId, const std::string& testId,
                                              int method, int sourceLevel, TStringList& importLog)>;

// What the blank import reports: page id -> package id + "/" + file id of
// the packages it imported, and its counts.
struct TBlankImportResult {
  std::unordered_map<int64_t, std::string> pages;
  int packagesMet = 0;
  int packagesImported = 0;
  int blankFiles = 0;
};
using TBlanksImport = std::function<TBlankImportResult(
    const TXmlDocument& xml, TZReadOnlyQuery& query, const std::string& userId, int sourceLevel,
    TStringList& importLog)>;

// Writes the test container of testId into out. query is open on the rows
// of the test's XML part; it is closed and reused for the metadata items
// and the media lists.
void WriteTestContainer(TStream& out, TZReadOnlyQuery& query, int64_t testId);
// Appends the media records of one kind: query holds the list's statement
// with its parameters set.
void WriteTestMedia(TStream& out, TZReadOnlyQuery& query, int kind);
// Checks and unpacks a test container, runs the content import and stores
// the media it carries; the import log gets the reader's lines.
// expectedTestId empty: any test.
void ReadTestContainer(TStream& stream, TZReadOnlyQuery& query, const std::string& userId,
                       const std::string& expectedTestId, int method, TStringList& importLog,
                       const TTestContentImport& contentImport);
// Writes one media file into the folder of its kind; false when it was not
// stored because its name is not a plain file name.
bool StoreTestMedia(std::string_view data, const std::string& name, int kind);

// Writes the blank-scan package of a test (testId is decimal text) into out.
void WriteBlanksContainer(TZReadOnlyQuery& query, const std::string& testId,
                          const std::string& userId, TStream& out);
// Checks and unpacks a blank-scan package, runs the blank import and writes
// the page images of the packages it imported.
void ReadBlanksContainer(TStream& stream, TZReadOnlyQuery& query, const std::string& userId,
                         const std::string& expectedTestId, TStringList& importLog,
                         const TBlanksImport& blanksImport);

// A test id given as text: decimal digits with an optional sign, within 64
// bits; EConvertError otherwise.
int64_t ExamIdOf(std::string_view text);

class TTestExportProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TTestExportProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_plan/export"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

class TTestBlanksExportProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TTestBlanksExportProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.test_scan/export"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// The test export's body, shared with the synchronisation's content
// request: the reply's content type, then the container into the
// provider's content stream.
void ExportTestContainer(TContentProvider& provider, TZReadOnlyQuery& query,
                         const std::string& testId, const std::string& userId);

// Module initialisation: registers the export and synchronisation services.
void InitializeTestExportHandlerUnit();

}  // namespace morvanta
