// The institution package: a whole institution's database as one encrypted
// zip archive ("package.exp") of one file per table. Most tables travel as
// batch-row files (".BCR": a typed header, then binary rows), VALS and VALA
// as tab-separated text (".TXT"), plus an XML description of the package and
// an XML file of object metadata. The export job writes these files row by
// row and the import job reads them back into prepared statements.
//
// One thread per file and per reading state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/ZFields.h"

namespace morvanta {

class TStream;
class TZParam;
class TZReadOnlyQuery;

// The package's tables, "TABLE:PROCEDURE", in the order of export, of the
// archive's entries and of import.
extern const std::array<std::string_view, 24> PackageTables;

// The table name of an entry ("LINKS" of "LINKS:EXPORT_LINKS").
std::string_view PackageTableName(std::string_view entry);
// Whether the table travels as tab-separated text (VALS, VALA).
bool IsTextPackageTable(std::string_view table);
// The file a table travels in: "<T>.TXT" or "<T>.BCR".
std::string PackageTableFileName(std::string_view table);
// The file `name` in folder as it stands, else its lower-case form; the
// first one when neither exists (opening it then fails).
std::string FindPackageFile(const std::string& folder, const std::string& name);

// System/InstitutionPackagePassword; raises "Не задан пароль пакета данных
// учреждения" when it is empty (an empty password would leave the archive
// unencrypted).
std::string InstitutionPackagePasswordOrFail();

// A package file being written: a buffer in front of the stream. The file
// name is the one failure texts give. Flush before the stream is closed.
class TPackageOutput {
 public:
  TPackageOutput(TStream& stream, std::string fileName);
  TPackageOutput(const TPackageOutput&) = delete;
  TPackageOutput& operator=(const TPackageOutput&) = delete;

  void Write(const void* data, size_t count);
  void Flush();
  const std::string& FileName() const { return fileName_; }

 private:
  TStream& stream_;
  std::string fileName_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
};

// A package file being read, through a buffer.
class TPackageInput {
 public:
  TPackageInput(TStream& stream, std::string fileName);
  TPackageInput(const TPackageInput&) = delete;
  TPackageInput& operator=(const TPackageInput&) = delete;

  // Whether every byte has been read.
  bool AtEnd();
  // Exactly count bytes, or "Ошибка чтения входного файла <name>" when the
  // file ends first.
  void Read(void* data, size_t count);
  // Skips exactly count bytes, with the same failure.
  void Skip(size_t count);
  // The bytes up to the next CR LF, without it; the failures of ReadTextRow.
  void ReadLine(std::string& line);
  const std::string& FileName() const { return fileName_; }

 private:
  bool Fill();
  [[noreturn]] void FailTruncated() const;

  TStream& stream_;
  std::string fileName_;
  std::unique_ptr<char[]> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The columns of a result set as the writers read them: its fields, in
// order. Built once per table (the query's fields live until it closes).
std::vector<const TField*> PackageColumnsOf(const TZReadOnlyQuery& rows);

// The batch-row header for the columns. "Unsupported data type <kind> for
// field <name>" for a column of another kind (NUMERIC, BOOLEAN, BLOBs).
void WriteBatchHeader(TPackageOutput& out, const std::vector<const TField*>& columns);
// The columns' current values as one batch row.
void WriteBatchRow(TPackageOutput& out, const std::vector<const TField*>& columns);
// The current values as one text line: TAB, CR and LF removed from each,
// joined by TAB, ended by CR LF. "Нарушение структуры файла <name>" when the
// line would reach 4100 bytes (no reader would take it).
void WriteTextRow(TPackageOutput& out, const std::vector<const TField*>& columns);

// A column of the file being read, bound to the statement's parameter of
// the same name (null when the statement leaves the column out).
struct TPackageColumn {
  std::string name;
  uint16_t size = 0;
  TFieldType kind = TFieldType::ftUnknown;  // the target's; ftUnknown: not there
  TZParam* param = nullptr;
};

// What the import keeps per table while it reads the table's file.
struct TPackageReadState {
  std::string table;
  // Every column of the target table: upper-case name → kind.
  std::map<std::string, TFieldType, std::less<>> targetKinds;
  // The file's columns in file order (the header's, or the fixed list of a
  // text table).
  std::vector<TPackageColumn> fileColumns;

  // Starts a table: forgets the kinds, the columns and the binding.
  void Reset(std::string tableName);

  // Binding to a statement, made at its first row.
  const TZReadOnlyQuery* boundTo = nullptr;
  std::vector<TZParam*> allParams;
};

// The fixed columns of a text table (VALS, VALA); empty for another table.
const std::vector<std::string>& TextTableColumns(std::string_view table);

// Reads and checks the header into state.fileColumns. The target kinds
// must be filled. Failures: "Неверный заголовок файла <name>" (signature,
// character set, a type code that does not match the target's kind),
// "Неверный заголовок размера в заголовке файла <name>" (a name length
// outside 0..63), "Неизвестное поле <column> в таблице <table>".
void ReadBatchHeader(TPackageReadState& state, TPackageInput& in);
// One row into the statement's parameters (all NULL first). "Недопустимый
// тип поля <kind>" for a target kind that cannot be read; "Нарушение
// структуры файла <name>" for a text longer than its column's area.
void ReadBatchRow(TPackageReadState& state, TPackageInput& in, TZReadOnlyQuery& statement);
// One text line into the statement's parameters (all NULL first); an empty
// value stays NULL. "Несоответствие числа столбцов в файле <name> <n>/<c>"
// for too many values; EListError for a value whose column the target lacks;
// EConvertError for a 64-bit column whose text is not a number.
void ReadTextRow(TPackageReadState& state, TPackageInput& in, TZReadOnlyQuery& statement);

// The Firebird date and time encodings the batch rows use: days since
// 1858-11-17 and units of 1/10000 s since midnight (milliseconds × 10).
int32_t EncodePackageDate(TDateTime value);
uint32_t EncodePackageTime(TDateTime value);
TDateTime DecodePackageDate(int32_t days);
TDateTime DecodePackageTime(uint32_t units);

// The description: the rows of EXPORT_DESC serialised into a document and
// saved (0600) in folder as "<reg_number>.xml". Returns the file's name and
// sets the root's obj_name. EConvertError when reg_number is not a number.
std::string WritePackageDescription(TZReadOnlyQuery& rows, const std::string& folder,
                                    std::string& objName);
// "metadata.xml" (0600) in folder from rows of OBJ_ID, ATTRNAME, ATTRVALUE.
std::string WritePackageMetadata(TZReadOnlyQuery& rows, const std::string& folder);

// Packs the files of folder (bare names, in order) into "package.zip" with
// the password, saved 0600, and moves it to "package.exp"; returns that
// path. A file above the archive layer's 1 GiB cap fails with its error.
std::string WritePackageArchive(const std::string& folder, const std::vector<std::string>& files,
                                const std::string& password);

}  // namespace morvanta
