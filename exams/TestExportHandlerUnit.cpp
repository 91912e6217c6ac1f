// The exam containers and the export services.
#include "exams/TestExportHandlerUnit.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "exams/ExamSyncJob.h"
#include "exams/TestSyncHandlers.h"
#include "foundation/NeoXml.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "platform/zip/ZipArchive.h"
#include "server/ServerSettings.h"
#include "server/ServiceQueues.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

// Counted in UTF-8 characters, not bytes: ExamContainerPassword compares it with Utf8Length, so a
// phrase of 24 Cyrillic letters passes although it takes 48 bytes.
constexpr int kPassphraseCharacters = 24;
// A width in bytes. It fixes both the two id fields of the header and the name field of each media
// record, so changing it moves every later offset and makes existing containers unreadable.
constexpr int kIdFieldWidth = 40;
// Exactly the length of "YYYY-MM-DDTHH:NN:SSZ", so the stamp fills its field with no terminator
// and the owner id follows directly.
constexpr int kStampWidth = 20;
constexpr size_t kCopyChunk = 16384;
constexpr const char* kXmlEntry = "content.xml";
constexpr const char* kBinEntry = "content.bin";
constexpr const char* kDamaged = "Контейнер данных поврежден";
constexpr const char* kWrongVersion = "Версия файла не поддерживается";

// Header offsets.
constexpr int kVersionAt = 8;
// The offsets mirror the order in which WriteHeader appends: magic 0-7, version 8-9, the two level
// bytes at 10 and 11, the XML length at 12-19, the test id at 20-59, the stamp at 60-79 and the
// owner id at 80-119. Zero bytes fill what is left up to kContainerHeaderSize. A field changed in
// one place must be changed in the other.
constexpr int kHLevelAt = 10;
constexpr int kLevelAt = 11;
constexpr int kXmlLengthAt = 12;
constexpr int kTestIdAt = 20;
constexpr int kStampAt = 60;
constexpr int kOwnerIdAt = 80;

// The null result for any other kind is the signal the callers rely on: WriteTestMedia and
// StoreTestMedia both test it before building a path.
const char* MediaFolder(int kind) {
  switch (kind) {
    case tmkVariantFiles:
      return "kim_files";
    case tmkQuestionFiles:
      return "question_media";
    default:
      return nullptr;
  }
}

const char* MediaKindName(int kind) {
  switch (kind) {
    case tmkUnknown:
      return "Принадлежность файла не указана";
    case tmkVariantFiles:
      return "Файлы к вариантам";
    case tmkQuestionFiles:
      return "Файлы к вопросам";
    default:
      return "";
  }
}

// Appends sizeof(T) bytes, lowest first, whatever the byte order of the machine: uint16_t 1
// becomes 01 00. A negative value keeps its two's complement bits through the cast, so GetLE with
// the same type gives it back.
template <typename T>
void PutLE(std::string& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(char((uint64_t(value) >> (8 * i)) & 0xFF));
}

template <typename T>
T GetLE(std::string_view bytes, size_t at) {
  // The caller guarantees that at + sizeof(T) lies within bytes; there is no check here. The
  // uint8_t cast keeps bytes from 0x80 up from being sign-extended over the higher ones.
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
  return T(v);
}

template <typename T>
void WriteLE(TStream& out, T value) {
  std::string bytes;
  PutLE(bytes, value);
  out.WriteString(bytes);
}

// Reads exactly sizeof(T) bytes; false when the stream ends first.
template <typename T>
bool ReadLE(TStream& in, T& value) {
  char buffer[sizeof(T)];
  if (in.Read(buffer, sizeof(T)) != int64_t(sizeof(T))) return false;
  value = GetLE<T>(std::string_view(buffer, sizeof(T)), 0);
  return true;
}

// Reads exactly count bytes in chunks; false when the stream ends first.
bool ReadExactly(TStream& in, int64_t count, std::string& out) {
  out.clear();
  // The whole count is reserved before a byte is read, so a length taken from a file has to be
  // compared with the bytes remaining first, as ReadPackedPart does.
  out.reserve(size_t(count));
  char buffer[kCopyChunk];
  while (count > 0) {
    int64_t want = std::min<int64_t>(count, kCopyChunk);
    int64_t got = in.Read(buffer, want);
    // A short read is not the end: the loop goes on with what is still owed. 40000 bytes ask for
    // 16384, 16384 and 7232 when each read is full; only zero or a negative count means failure.
    if (got <= 0) return false;
    out.append(buffer, size_t(got));
    count -= got;
  }
  return true;
}

void WriteChunked(TStream& out, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += kCopyChunk) {
    out.WriteString(bytes.substr(at, kCopyChunk));
  }
}

// A fixed-width text field up to its first zero byte.
std::string FieldText(std::string_view field) {
  size_t zero = field.find('\0');
  // Without a zero byte find gives npos, and substr then takes the whole field, so a value that
  // fills its width is read correctly.
  return std::string(field.substr(0, zero));
}

// Numbers in the header are padded with the digit '0' on the left: "57" becomes 38 zeros and "57".
// ReadHeader strips them again. The width must hold in bytes, since the field is cut out by byte
// offsets.
std::string LeftPadded(const std::string& text) {
  if (Utf8Length(text) > size_t(kIdFieldWidth) || text.size() > size_t(kIdFieldWidth)) {
    throw Exception("Идентификатор длиннее 40 символов: " + text);
  }
  return std::string(kIdFieldWidth - text.size(), '0') + text;
}

// Media names are padded with zero bytes on the right, unlike the header ids, because a leading
// '0' may belong to the name. FieldText ends the name at the first zero byte when reading.
std::string RightPaddedWithZeros(const std::string& text) {
  if (text.size() > size_t(kIdFieldWidth)) {
    throw Exception("Идентификатор длиннее 40 символов: " + text);
  }
  return text + std::string(kIdFieldWidth - text.size(), '\0');
}

// The current UTC time as "YYYY-MM-DDTHH:NN:SSZ"; the clock gives local time.
std::string CreationStamp() {
  int64_t unixSeconds = LocalDateTimeToUnix(Now());
  // Unix seconds become days since the TDateTime origin: 43200 seconds add 0.5 day to
  // kUnixDateDelta, which is noon of 1 January 1970. The quoted T and Z in the format are
  // literals.
  TDateTime utc = kUnixDateDelta + double(unixSeconds) / 86400.0;
  return FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss\"Z\"", utc);
}

// The levels and owner the header takes from the XML part.
struct THeaderFields {
  int hLevel = 0;
  int level = 0;
  std::string ownerId;
};

const TXmlNode* RequiredNode(const TXmlNode* parent, const char* name, const char* path) {
  // Accepts a null parent and reports it like a missing child, with the full path in the text so
  // the journal shows which element the export query did not deliver.
  const TXmlNode* node = parent ? parent->FindNode(name) : nullptr;
  if (!node) throw Exception(std::string("Не найден элемент ") + path);
  return node;
}

// The header gives each level a single byte, so anything outside 0 to 255 is refused here;
// otherwise 256 would be cut down to 0 by the cast in WriteHeader.
int ByteLevel(const TXmlNode* node) {
  int64_t value = StrToInt(node->Value());
  if (value < 0 || value > 255) {
    throw EConvertError("'" + std::string(node->Value()) + "' is not a valid integer value");
  }
  return int(value);
}

// All three elements are required. Both container writers call this before WriteHeader, so a
// package without them ends the export while the output is still empty.
THeaderFields HeaderFieldsOf(const TXmlDocument& doc) {
  const TXmlNode* content = RequiredNode(doc.Root(), "content", "content");
  const TXmlNode* exam = RequiredNode(doc.Root(), "exam", "exam");
  THeaderFields fields;
  fields.ownerId = std::string(RequiredNode(content, "owner_id", "content > owner_id")->Value());
  fields.level = ByteLevel(RequiredNode(content, "level", "content > level"));
  fields.hLevel = ByteLevel(RequiredNode(exam, "h_level", "exam > h_level"));
  return fields;
}

void WriteHeader(TStream& out, const char* magic, const THeaderFields& fields, int64_t xmlLength,
                 int64_t testId) {
  // The magic is copied as exactly 8 bytes, so the constant passed in must have at least that
  // many.
  std::string header(magic, 8);
  PutLE<uint16_t>(header, 1);
  header.push_back(char(uint8_t(fields.hLevel)));
  header.push_back(char(uint8_t(fields.level)));
  // This is the length of the unpacked XML. The packed length is not part of the header: each
  // writer puts it right after, as 8 bytes in a test container and 4 in a blanks container.
  PutLE<int64_t>(header, xmlLength);
  header += LeftPadded(std::to_string(testId));
  header += CreationStamp();
  header += LeftPadded(fields.ownerId);
  header.resize(kContainerHeaderSize, '\0');
  // The header is built in memory and written in one go, so an id too long for its field throws
  // before anything reaches the stream.
  out.WriteString(header);
}

// The serialised rows of the open query under a "package" root; the query
// is closed afterwards.
void SerializePackage(TZReadOnlyQuery& query, TXmlDocument& doc) {
  doc.Root()->SetName("package");
  {
    // The inner block ends the writer's life before the query is closed and before the caller adds
    // to or reads the tree.
    TXmlMemoryWriter2 writer(&doc, doc.Root());
    SerializeQuery(query, writer);
  }
  query.Close();
}

// What the readers share: the checked header of a container.
struct TContainerHeader {
  int level = 0;
  int64_t xmlLength = 0;
  std::string testId;  // without leading zeros
};

// Checks run from the general to the specific: size and magic, then version, then the test id,
// then the stamp. Only after all of them is the creation time added to the import log. The stream
// is left just behind the header, and both callers still seek there themselves.
TContainerHeader ReadHeader(TStream& stream, const char* magic, const char* notContainer,
                            const std::string& expectedTestId, const char* mismatch,
                            TStringList& importLog) {
  stream.Seek(0, TSeekOrigin::soBeginning);
  std::string header;
  if (stream.Size() < kContainerHeaderSize || !ReadExactly(stream, kContainerHeaderSize, header) ||
      FieldText(header.substr(0, 8)) != magic) {
    throw Exception(notContainer);
  }
  if (GetLE<uint16_t>(header, kVersionAt) != 1) throw Exception(kWrongVersion);
  TContainerHeader h;
  h.level = uint8_t(header[kLevelAt]);
  h.xmlLength = GetLE<int64_t>(header, kXmlLengthAt);
  std::string id = FieldText(std::string_view(header).substr(kTestIdAt, kIdFieldWidth));
  size_t first = id.find_first_not_of('0');
  // Undoes LeftPadded: 38 zeros and "57" give "57". A field of zeros alone gives an empty string,
  // which then differs from any expected id that is set.
  h.testId = first == std::string::npos ? std::string() : id.substr(first);
  // An empty expectedTestId means the caller accepts a container of any test, so the comparison is
  // left out.
  if (!expectedTestId.empty() && expectedTestId != h.testId) throw Exception(mismatch);
  std::string stamp = FieldText(std::string_view(header).substr(kStampAt, kStampWidth));
  TDateTime created = 0;
  try {
    created = ISO8601ToDate(stamp, true);
  } catch (const std::exception&) {
    throw EConvertError("Ошибка чтения метки времени файла");
  }
  importLog.Add("Дата и время создания файла: " + FormatDateTime("dd.mm.yyyy hh:nn:ss", created));
  return h;
}

// Bytes left in the stream after its position.
int64_t Remaining(TStream& stream) {
  return stream.Size() - stream.Position();
}

std::string ReadPackedPart(TStream& stream, int64_t packedLength) {
  std::string packed;
  // The length comes from the file, so it is compared with the bytes left before ReadExactly
  // reserves memory for it. A negative value is possible because test containers store an 8-byte
  // signed length.
  if (packedLength < 0 || packedLength > Remaining(stream) ||
      !ReadExactly(stream, packedLength, packed)) {
    throw Exception(kDamaged);
  }
  return packed;
}

// Every packed part of the records from the stream's position to its end
// passes check (given the stream at the part and its length), before
// anything of the container is used. A record is prefix bytes, the unpacked
// and the packed length (4 bytes each) and the packed part. The position is
// kept.
void CheckRecordParts(TStream& stream, int prefix,
                      const std::function<void(TStream&, int64_t)>& check) {
  // Remembered because the callers read the same records again afterwards, from the same place.
  // The position is restored only when every part passes; an exception leaves the stream where it
  // stopped.
  const int64_t start = stream.Position();
  while (Remaining(stream) > 0) {
    uint32_t length = 0, packedLength = 0;
    if (Remaining(stream) < prefix) throw Exception(kDamaged);
    stream.Seek(prefix, TSeekOrigin::soCurrent);
    if (!ReadLE(stream, length) || !ReadLE(stream, packedLength)) throw Exception(kDamaged);
    // A record without a packed part, as WriteBlanksContainer writes for an image not on disk, has
    // nothing to check. The position already stands at the next record.
    if (packedLength == 0) continue;
    if (packedLength > Remaining(stream)) throw Exception(kDamaged);
    // The next record's place is worked out before the check, because check may read only some of
    // the part or move the position elsewhere. With a prefix of 8 and a packed length of 100, a
    // record starting at 0 is followed by one at 116.
    const int64_t next = stream.Position() + packedLength;
    check(stream, packedLength);
    stream.Seek(next, TSeekOrigin::soBeginning);
  }
  stream.Seek(start, TSeekOrigin::soBeginning);
}

// Each record's part opens with the password: every entry encrypted and
// read to its end (a record packed under no password or another one fails
// the whole read). An entry damaged otherwise (its length) is left to the
// record's own report.
void CheckRecordPasswords(TStream& stream, int prefix, const std::string& password) {
  CheckRecordParts(stream, prefix, [&](TStream& part, int64_t length) {
    // The archive is opened outside the try, so an error raised while opening it is not swallowed
    // and ends the whole read.
    ZipArchive archive(ReadPackedPart(part, length));
    try {
      // Only a password error is passed on. The other two kinds concern a single damaged entry,
      // which UnpackRecord later journals and which costs just that file.
      archive.CheckPassword(password);
    } catch (const EZipPasswordError&) {
      throw;
    } catch (const EZipError&) {
    } catch (const EInOutError&) {
    }
  });
}

// A packed part of an upload from outside, read where it lies: length bytes
// from the stream's position, one archive holding the one entry its reader
// takes, which must decrypt and inflate to its stated size and CRC.
void CheckUploadedPart(TStream& stream, int64_t length, const char* entryName,
                       const std::string& password) {
  // The part is opened in place rather than copied to memory, so its bounds are checked here
  // instead of in ReadPackedPart.
  if (length < 0 || length > Remaining(stream)) throw Exception(kDamaged);
  ZipArchive part = ZipArchive::FromStream(stream, stream.Position(), length, 1);
  part.Require(entryName);
  part.CheckPassword(password, kMaxZipInflatedSize);
}

// The file a record carries, unpacked never past the record's length; ""
// and false, with the journal line naming both lengths, when its entry is
// damaged: missing, stating another length, or unpacking to more than it
// states.
bool UnpackRecord(std::string_view packed, uint32_t length, std::string& data) {
  data.clear();
  ZipArchive archive(packed);
  const int index = archive.Find(kBinEntry);
  std::string actual = "0";
  // The size stated by the entry is compared before unpacking: a record length of 500 against an
  // entry of 480 is journalled with both numbers, and nothing is inflated. A missing entry leaves
  // the actual size at "0".
  if (index >= 0 && archive.EntrySize(index) != length) {
    actual = std::to_string(archive.EntrySize(index));
  } else if (index >= 0) {
    try {
      data = archive.Extract(index, ExamContainerPassword(), kMaxZipInflatedSize);
      return true;
    } catch (const EZipPasswordError&) {
      // A wrong password must not be reported as one damaged file: it goes up to the caller and
      // ends the import.
      throw;
    } catch (const EZipError&) {
      actual = "более " + std::to_string(length);
    } catch (const EInOutError&) {
      actual = std::to_string(length);  // beyond what any record may hold
    }
  }
  LogMessage("Файл тестирования поврежден, ожидаемый размер файла = " + std::to_string(length) +
             ", фактический размер = " + actual);
  return false;
}

std::string MediaPath(const char* folder, const std::string& name) {
  // WorkingPath() is joined without a separator, so it has to end with one. The name goes in as it
  // is, so callers test it with IsQueueNameSegment before the file is opened or written.
  return WorkingPath() + folder + "/" + name;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns a failed lookup, such as a folder that cannot be read, into
  // false instead of an exception. A directory of that name also gives false.
  return std::filesystem::is_regular_file(path, ec);
}

std::string BlankImagePath(const std::string& testId, const std::string& packageId,
                           const std::string& fileId) {
  return WorkingPath() + "examdata/" + testId + "/" + packageId + "/" + fileId + ".png";
}

// Commits what the connection has open; after a failure its own error must
// not hide the one that ended the export.
void CommitOpen(TZConnection* connection, bool quietly) {
  if (connection == nullptr || !connection->InTransaction()) return;
  try {
    connection->Commit();
  } catch (...) {
    if (!quietly) throw;
  }
}

}  // namespace

std::string ExamContainerPassword() {
  const std::string& phrase = Settings().ExamContainerPassphrase;
  // Checked at each use, so a missing or wrongly sized phrase stops packing and unpacking with a
  // clear text instead of producing containers under an unintended password. The archive password
  // is the MD5 hex text of the phrase, not the phrase itself.
  if (Utf8Length(phrase) != size_t(kPassphraseCharacters)) {
    throw Exception("Не задана парольная фраза контейнеров тестирования");
  }
  return MD5Hex(phrase);
}

std::string PackContainerPart(const std::string& entryName, std::string_view data) {
  std::string password = ExamContainerPassword();
  ZipArchive archive;
  archive.Add(entryName, data, password);
  return archive.ToBytes();
}

std::string UnpackContainerPart(std::string_view packed, const std::string& entryName,
                                uint64_t maxSize) {
  std::string password = ExamContainerPassword();
  ZipArchive archive(packed);
  int index = archive.Find(entryName);
  // A missing entry and an empty one look the same to the caller. ReadTestContainer catches this
  // by comparing the size with the header, ReadBlanksContainer by refusing an empty XML.
  if (index < 0) return {};
  // The caller's limit can only lower the general one; a larger value from a header is cut to
  // kMaxZipInflatedSize.
  return archive.Extract(index, password, std::min(maxSize, kMaxZipInflatedSize));
}

// Here the whole stream is one packed part with the XML entry, with no header or records around
// it. It is rewound on success so that the caller can read it from the start.
void CheckPackedPartPassword(TStream& packed) {
  const std::string password = ExamContainerPassword();
  packed.Seek(0, TSeekOrigin::soBeginning);
  CheckUploadedPart(packed, packed.Size(), kXmlEntry, password);
  packed.Seek(0, TSeekOrigin::soBeginning);
}

// Walks the whole blanks container without unpacking into the database or onto disk: header magic,
// XML part, then every image record. The version, test id and stamp are left to ReadHeader. On
// success the stream is back at its beginning.
void CheckBlanksContainerPassword(TStream& stream) {
  const std::string password = ExamContainerPassword();
  stream.Seek(0, TSeekOrigin::soBeginning);
  std::string header;
  if (!ReadExactly(stream, kContainerHeaderSize, header) ||
      FieldText(header.substr(0, 8)) != kBlanksContainerMagic) {
    throw Exception("Загруженный файл не является контейнером метаданных тестирования");
  }
  uint32_t packedLength = 0;
  if (!ReadLE(stream, packedLength)) throw Exception(kDamaged);
  CheckUploadedPart(stream, packedLength, kXmlEntry, password);
  // The records begin after the header, the 4-byte length and the packed XML. The seek is explicit
  // because checking the part in place may leave the position anywhere.
  stream.Seek(kContainerHeaderSize + 4 + int64_t(packedLength), TSeekOrigin::soBeginning);
  CheckRecordParts(stream, int(sizeof(int64_t)), [&](TStream& part, int64_t length) {
    CheckUploadedPart(part, length, kBinEntry, password);
  });
  stream.Seek(0, TSeekOrigin::soBeginning);
}

// Only an optional sign followed by decimal digits gets through to StrToInt: "12", "-5" and "+7"
// pass, while "", "+", " 12" and "12a" raise the conversion error.
int64_t ExamIdOf(std::string_view text) {
  size_t digitsAt = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  bool digits = text.size() > digitsAt;
  for (size_t i = digitsAt; i < text.size() && digits; ++i)
    digits = text[i] >= '0' && text[i] <= '9';
  if (!digits) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return StrToInt(text);
}

// The query must already be open on the package rows; SerializePackage consumes and closes it, and
// the same object then serves the metadata and both file lists. The metadata has to be in the tree
// before SaveToString, since the header states the length of the finished XML.
void WriteTestContainer(TStream& out, TZReadOnlyQuery& query, int64_t testId) {
  TXmlDocument doc;
  SerializePackage(query, doc);

  TXmlNode* metadata = doc.Root()->AddChild("metadata");
  query.SetSQL("select * from UT_TEST_EXPORT_P1(:EXAM_ID)");
  query.ParamByName("EXAM_ID").SetAsInt64(testId);
  RunQueryWithReconnect(query, true);
  for (; !query.Eof(); query.Next()) {
    TXmlNode* item = metadata->AddChild("item");
    item->AddChild("id")->SetValue(query.FieldByName("ref_id").AsString());
    item->AddChild("type")->SetValue(query.FieldByName("ref_type").AsString());
    item->AddChild("data")->SetValue(query.FieldByName("blob_data").AsString());
  }
  query.Close();

  THeaderFields fields = HeaderFieldsOf(doc);
  std::string xml = doc.SaveToString(false);
  WriteHeader(out, kTestContainerMagic, fields, int64_t(xml.size()), testId);
  std::string packed = PackContainerPart(kXmlEntry, xml);
  WriteLE<int64_t>(out, int64_t(packed.size()));
  WriteChunked(out, packed);

  query.SetSQL("SELECT * FROM UT_TEST_EXPORT_FILES_V(:EXAM_ID)");
  query.ParamByName("EXAM_ID").SetAsInt64(testId);
  // The variant files come first, then the question files, with no count or separator between
  // them. The reader tells them apart by the kind byte in each record and stops at the end of the
  // stream.
  WriteTestMedia(out, query, tmkVariantFiles);
  query.SetSQL("SELECT * FROM UT_TEST_EXPORT_FILES_Q(:EXAM_ID)");
  query.ParamByName("EXAM_ID").SetAsInt64(testId);
  WriteTestMedia(out, query, tmkQuestionFiles);
}

// The caller sets the SQL and its parameter; this opens the query, writes its records and closes
// it on normal completion. The kind must match the query, as it selects both the folder and the id
// column.
void WriteTestMedia(TStream& out, TZReadOnlyQuery& query, int kind) {
  RunQueryWithReconnect(query, true);
  const char* folder = MediaFolder(kind);
  if (query.Eof()) {
    LogMessage("Файлов нет");
  } else if (!folder) {
    LogMessage("При экпорте не удалось определить тип медиа файла к тестированию");
  } else {
    LogMessage(std::string("Экспорт файлов - ") + MediaKindName(kind));
    const char* column = kind == tmkVariantFiles ? "OBJ_ID" : "METADATA_ID";
    for (; !query.Eof(); query.Next()) {
      std::string id = query.FieldByName(column).AsString();
      if (id.empty()) continue;
      std::string path = MediaPath(folder, id);
      // Only a plain file name can name a file of the folder.
      if (!IsQueueNameSegment(id) || !FileExists(path)) {
        LogMessage("Файл " + path + ", не найден на диске, пропускаем");
        continue;
      }
      LogMessage("Файл id = " + id);
      // Name, contents and packed part are all prepared before the first write, so a failure here
      // does not leave half a record in the output. An id longer than 40 bytes ends the export.
      std::string name = RightPaddedWithZeros(id);
      std::string data = ReadFileBytes(path);
      LogMessage("Файл " + path + ", размер " + std::to_string(data.size()));
      std::string packed = PackContainerPart(kBinEntry, data);
      LogMessage("Размер сжатого файла = " + std::to_string(packed.size()));
      // A record is 40 bytes of name, 1 of kind, 4 of unpacked and 4 of packed length, so the
      // packed part starts 49 bytes in. ReadTestContainer reads the fields in this same order.
      out.WriteString(name);
      out.WriteString(std::string(1, char(uint8_t(kind))));
      WriteLE<uint32_t>(out, uint32_t(data.size()));
      WriteLE<uint32_t>(out, uint32_t(packed.size()));
      WriteChunked(out, packed);
    }
  }
  query.Close();
}

// Three phases: the header, the password of every record and the XML are checked first; then
// contentImport takes the XML; only then are files written to disk. A damaged file is counted and
// passed over, while a record cut short ends the import.
void ReadTestContainer(TStream& stream, TZReadOnlyQuery& query, const std::string& userId,
                       const std::string& expectedTestId, int method, TStringList& importLog,
                       const TTestContentImport& contentImport) {
  TContainerHeader header =
      ReadHeader(stream, kTestContainerMagic,
                 "Загруженный файл не является файлом данных тестирования", expectedTestId,
                 "Файл не соответствует выбранному тестированию. Если вы хотите импортировать "
                 "новое тестирование, воспользуйтесь кнопкой импорта в основном списке",
                 importLog);
  stream.Seek(kContainerHeaderSize, TSeekOrigin::soBeginning);
  int64_t packedLength = 0;
  // A negative XML length is refused here because it is next cast to uint64_t as the unpacking
  // limit, where it would turn into a huge number.
  if (!ReadLE(stream, packedLength) || header.xmlLength < 0) throw Exception(kDamaged);
  std::string packed = ReadPackedPart(stream, packedLength);
  // The prefix is 41 bytes: the name field and the kind byte. This must run before contentImport,
  // or a record under another password would be found only after the data had been imported.
  CheckRecordPasswords(stream, kIdFieldWidth + 1, ExamContainerPassword());
  std::string xml;
  try {
    xml = UnpackContainerPart(packed, kXmlEntry, uint64_t(header.xmlLength));
  } catch (const EInOutError&) {
    throw Exception(kDamaged);  // more than the header says
  }
  // The limit above catches XML longer than stated; this catches XML that is shorter, including a
  // missing entry, which arrives as an empty string.
  if (int64_t(xml.size()) != header.xmlLength) throw Exception(kDamaged);

  TStringStream xmlStream(std::move(xml));
  if (contentImport) {
    contentImport(xmlStream, query, userId, header.testId, method, header.level, importLog);
  }

  int processed = 0, failed = 0;
  while (Remaining(stream) > 0) {
    std::string nameField, packedFile;
    uint8_t kind = 0;
    uint32_t length = 0, packedFileLength = 0;
    if (!ReadExactly(stream, kIdFieldWidth, nameField) || !ReadLE(stream, kind) ||
        !ReadLE(stream, length) || !ReadLE(stream, packedFileLength)) {
      throw Exception(kDamaged);
    }
    std::string name = FieldText(nameField);
    LogMessage("Файл Id = " + name + ", размер = " + std::to_string(length) +
               " байт, тип = " + MediaKindName(kind));
    packedFile = ReadPackedPart(stream, packedFileLength);
    std::string data;
    if (!UnpackRecord(packedFile, length, data)) {
      ++failed;
      continue;
    }
    if (StoreTestMedia(data, name, kind))
      ++processed;
    else
      ++failed;
  }
  importLog.Add("Всего файлов " + std::to_string(processed + failed) +
                ", из них обработано успешно " + std::to_string(processed) +
                " , не смогли обработать " + std::to_string(failed));
}

bool StoreTestMedia(std::string_view data, const std::string& name, int kind) {
  const char* folder = MediaFolder(kind);
  if (!folder) {
    LogMessage("При импорте файла не удалось определить тип медиа файла к тестированию");
    return true;
  }
  // The name comes from the container and becomes part of a path, so only a plain file name is
  // accepted. The refusal makes the reader count the file as failed.
  if (!IsQueueNameSegment(name)) return false;
  ForceDirectories(WorkingPath() + folder);
  WriteFileBytes(MediaPath(folder, name), data, 0600);
  LogMessage("Файл тестирования, Id = " + name + " успешно сохранен");
  return true;
}

// Opens the package query itself, unlike WriteTestContainer. The images are not queried
// separately: the package and file ids are taken from the XML tree just written.
void WriteBlanksContainer(TZReadOnlyQuery& query, const std::string& testId,
                          const std::string& userId, TStream& out) {
  int64_t examId = ExamIdOf(testId);
  query.SetSQL("select * from UT_TEST_EXPORT_B0(:EXAM_ID, :USER_ID)");
  query.ParamByName("EXAM_ID").SetAsInt64(examId);
  query.ParamByName("USER_ID").SetAsString(userId);
  RunQueryWithReconnect(query, true);
  TXmlDocument doc;
  SerializePackage(query, doc);

  THeaderFields fields = HeaderFieldsOf(doc);
  std::string xml = doc.SaveToString(false);
  std::string packed = PackContainerPart(kXmlEntry, xml);
  WriteHeader(out, kBlanksContainerMagic, fields, int64_t(xml.size()), examId);
  WriteLE<uint32_t>(out, uint32_t(packed.size()));
  WriteChunked(out, packed);

  LogMessage("Сохраняем пакеты данных");
  const TXmlNode* packages = doc.Root()->FindNode("packages");
  if (!packages || packages->ChildCount() == 0) {
    LogMessage("Пакеты данных не найдены для тестирования " + testId);
  } else {
    // The folder is named by the parsed number, not the text of the request: "007" gives 7 and so
    // examdata/7/.
    std::string examText = std::to_string(examId);
    for (const TXmlNode* package : packages->Children()) {
      const TXmlNode* packageIdNode = package->FindNode("id");
      std::string packageId = packageIdNode ? std::string(packageIdNode->Value()) : "";
      LogMessage("Пакет " + packageId);
      const TXmlNode* files = package->FindNode("files");
      if (!files) continue;
      for (const TXmlNode* file : files->Children()) {
        const TXmlNode* idNode = file->FindNode("id");
        const TXmlNode* fileIdNode = file->FindNode("file_id");
        std::string id = idNode ? std::string(idNode->Value()) : "";
        std::string fileId = fileIdNode ? std::string(fileIdNode->Value()) : "";
        // The id is written before it is known whether the image exists, so both branches below
        // must add exactly two 4-byte lengths to keep the records aligned. An id that is not a
        // whole number ends the export.
        WriteLE<int64_t>(out, ExamIdOf(id));
        std::string path = BlankImagePath(examText, packageId, fileId);
        bool plain = IsQueueNameSegment(packageId) && IsQueueNameSegment(fileId);
        if (plain && FileExists(path)) {
          std::string image = ReadFileBytes(path);
          LogMessage("Файл бланка " + id + ", размер " + std::to_string(image.size()));
          std::string packedImage = PackContainerPart(kBinEntry, image);
          WriteLE<uint32_t>(out, uint32_t(image.size()));
          WriteLE<uint32_t>(out, uint32_t(packedImage.size()));
          WriteChunked(out, packedImage);
        } else {
          LogMessage("Файл бланка " + id + ", не найден на диске, пропускаем");
          // Two zero lengths keep the record in place without a part; ReadBlanksContainer counts
          // such a record as a lost blank.
          WriteLE<uint32_t>(out, 0);
          WriteLE<uint32_t>(out, 0);
        }
      }
    }
  }
  LogMessage("Формирование пакета завершено, размер " + std::to_string(out.Size()));
}

void ReadBlanksContainer(TStream& stream, TZReadOnlyQuery& query, const std::string& userId,
                         const std::string& expectedTestId, TStringList& importLog,
                         const TBlanksImport& blanksImport) {
  TContainerHeader header =
      ReadHeader(stream, kBlanksContainerMagic,
                 "Загруженный файл не является контейнером метаданных тестирования", expectedTestId,
                 "Файл не соответствует выбранному тестированию", importLog);
  stream.Seek(kContainerHeaderSize, TSeekOrigin::soBeginning);
  uint32_t packedLength = 0;
  if (!ReadLE(stream, packedLength)) throw Exception(kDamaged);
  std::string packed = ReadPackedPart(stream, packedLength);
  CheckRecordPasswords(stream, int(sizeof(int64_t)), ExamContainerPassword());
  std::string xml = UnpackContainerPart(packed, kXmlEntry, kMaxZipInflatedSize);
  if (xml.empty()) throw Exception(kDamaged);

  TXmlDocument doc;
  doc.LoadFromString(xml);
  TBlankImportResult imported;
  // The import runs before the images because its result maps each file id to the place where its
  // image belongs. Without a callback the result keeps its default state.
  if (blanksImport) imported = blanksImport(doc, query, userId, header.level, importLog);

  const TXmlNode* exam = doc.Root()->FindNode("exam");
  const TXmlNode* examIdNode = exam ? exam->FindNode("id") : nullptr;
  std::string testId = examIdNode ? std::string(examIdNode->Value()) : "";
  bool testFolder = IsQueueNameSegment(testId);
  if (testFolder) ForceDirectories(WorkingPath() + "examdata/" + testId);

  int written = 0, lost = 0;
  while (Remaining(stream) > 0) {
    int64_t fileId = 0;
    uint32_t length = 0, packedImageLength = 0;
    if (!ReadLE(stream, fileId) || !ReadLE(stream, length) || !ReadLE(stream, packedImageLength)) {
      throw Exception(kDamaged);
    }
    LogMessage("Файл бланка " + std::to_string(fileId) + ", " + std::to_string(length) + " байт");
    if (packedImageLength == 0) {
      ++lost;
      continue;
    }
    // Read even when the image turns out not to be wanted, since this moves the stream on to the
    // next record before any of the continues below.
    std::string packedImage = ReadPackedPart(stream, packedImageLength);
    auto page = imported.pages.find(fileId);
    if (page == imported.pages.end() || !testFolder) continue;
    // A page is stored as package id and image id joined by a slash: "12/34" goes to
    // examdata/<test id>/12/34.png. Without a slash the image id is empty. Both halves are tested
    // as plain names before any folder is created.
    size_t slash = page->second.find('/');
    std::string packageId = page->second.substr(0, slash);
    std::string imageId = slash == std::string::npos ? "" : page->second.substr(slash + 1);
    if (!IsQueueNameSegment(packageId) || !IsQueueNameSegment(imageId)) continue;
    std::string image;
    if (!UnpackRecord(packedImage, length, image)) continue;
    ForceDirectories(WorkingPath() + "examdata/" + testId + "/" + packageId);
    WriteFileBytes(BlankImagePath(testId, packageId, imageId), image, 0600);
    // Counts only images that reached the disk. Blanks unknown to the import or damaged are in
    // neither written nor lost, so the two need not add up to the number of records.
    ++written;
  }
  importLog.Add("Всего пакетов: " + std::to_string(imported.packagesMet));
  importLog.Add("Из них импортировано: " + std::to_string(imported.packagesImported));
  importLog.Add("Всего файлов изображений бланков: " + std::to_string(imported.blankFiles));
  importLog.Add("- из них корректных бланков: " + std::to_string(written));
  importLog.Add("- утрачено бланков: " + std::to_string(lost));
}

// Opens the package query that WriteTestContainer expects to find open. An existing ContentData is
// kept and written to; it is created only when absent.
void ExportTestContainer(TContentProvider& provider, TZReadOnlyQuery& query,
                         const std::string& testId, const std::string& userId) {
  provider.ContentType = "application/octet-stream;attachment;filename=exam" + testId + ".rsx";
  int64_t examId = ExamIdOf(testId);
  query.SetSQL("select * from UT_TEST_EXPORT_P0(:EXAM_ID, :USER_ID)");
  query.ParamByName("EXAM_ID").SetAsInt64(examId);
  query.ParamByName("USER_ID").SetAsString(userId);
  RunQueryWithReconnect(query, true);
  if (!provider.ContentData) provider.ContentData = std::make_unique<TMemoryStream>();
  WriteTestContainer(*provider.ContentData, query, examId);
}

void TTestExportProvider::Execute() {
  std::string id = Params ? Params->Values("id") : "";
  if (id.empty()) throw Exception("Не указано id тестирования");
  EnsureConnected(this, Connection);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  // One transaction, so that every read of the export sees one state.
  CommitOpen(Connection, false);
  Connection->StartTransaction();
  try {
    ExportTestContainer(*this, query, id, Context.UserID);
  } catch (...) {
    // The transaction is closed even when the export fails, so the connection does not keep it
    // open; being quiet, it lets the original exception be rethrown.
    CommitOpen(Connection, true);
    throw;
  }
  CommitOpen(Connection, false);
}

void TTestBlanksExportProvider::Execute() {
  // An empty id is not tested separately: ExamIdOf in WriteBlanksContainer refuses it before any
  // query runs.
  std::string id = Params ? Params->Values("id") : "";
  ContentType = "application/octet-stream;attachment;filename=paperdata" + id + ".rsp";
  // A pooled connection comes unconnected.
  EnsureConnected(this, Connection);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  if (!ContentData) ContentData = std::make_unique<TMemoryStream>();
  try {
    WriteBlanksContainer(query, id, Context.UserID, *ContentData);
  } catch (...) {
    CommitOpen(Connection, true);
    throw;
  }
  CommitOpen(Connection, false);
}

// Besides the two exports defined above, the five sync services are registered here, so one call
// makes the whole group available.
void InitializeTestExportHandlerUnit() {
  RegisterContentProvider<TTestExportProvider>();
  RegisterContentProvider<TTestBlanksExportProvider>();
  RegisterContentProvider<TTestSyncExportProvider>();
  RegisterContentProvider<TTestSyncListProvider>();
  RegisterContentProvider<TTestSyncFileGetProvider>();
  RegisterContentProvider<TTestSyncFilePostProvider>();
  RegisterContentProvider<TTestSyncBlanksProvider>();
}

}  // namespace morvanta
