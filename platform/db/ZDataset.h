// Queries: SQL text with ":NAME" parameters, run on a connection, their rows
// read through fields. Rows are read whole when the query opens, so the
// statement's own transaction (with AutoCommit) ends at once and the rows
// can be walked both ways; a forward-only query reads them one at a time
// instead (see SetForwardOnly). One thread, the one that uses the connection.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/ZFields.h"
#include "platform/db/ZParam.h"
#include "platform/db/ZSqlException.h"
#include "platform/rtl/StringList.h"

namespace morvanta {

class TStream;
class TZConnection;
class ZPrepared;
struct ZResult;

// What fields read from: the current row of a dataset.
class TZAbstractDataset {
 public:
  virtual ~TZAbstractDataset() = default;
  // The value of column index in the current row; NULL without a row.
  virtual const ZValue& CurrentValue(int index) const = 0;
  // The value's bytes (as AsString gives them) to dest; NULL writes nothing.
  virtual void WriteValueTo(int index, TStream& dest) const;
};

class TZReadOnlyQuery : public TZAbstractDataset {
 public:
  TZReadOnlyQuery();
  ~TZReadOnlyQuery() override;
  TZReadOnlyQuery(const TZReadOnlyQuery&) = delete;
  TZReadOnlyQuery& operator=(const TZReadOnlyQuery&) = delete;

  virtual const char* ClassName() const { return "TZReadOnlyQuery"; }

  // Borrowed; the connection must outlive the query's use of it.
  TZConnection* Connection() const { return connection_; }
  void SetConnection(TZConnection* connection);

  // The statement's text, filled line by line or set whole. Changing it
  // closes the query; parameters of the same name keep their values.
  TStringList& SQL() { return sql_; }
  void SetSQL(std::string_view text) { sql_.SetText(text); }

  // Forward-only (set before Open): Open fetches the first row only and Next
  // the next one from the server, so memory stays flat however many rows
  // come. BLOB columns are read only when asked (AsString, WriteBlobTo),
  // while their row is current; field values stay valid until Next. Prior,
  // Last, RecordCount and First after the first Next raise EDatabaseError.
  // Inside an explicit transaction the cursor lives in it, and its outermost
  // Commit or Rollback closes the cursor (a later Next raises); without one
  // the cursor keeps a read-committed transaction of its own until Close,
  // Eof or the query's end. A lost connection during Next raises and closes
  // the query.
  void SetForwardOnly(bool forwardOnly) { forwardOnly_ = forwardOnly; }
  bool ForwardOnly() const { return forwardOnly_; }

  // Prepares the statement on the server and keeps it: later runs only send
  // new parameter values. Changing the text, Unprepare, the query's end and
  // a Reconnect of the connection free it; after a reconnect the next run
  // prepares again.
  void Prepare();
  void Unprepare();
  bool Prepared() const { return prepared_; }

  int ParamCount();
  // EListError when out of range.
  TZParam& Params(int index);
  // nullptr when the text has no parameter of that name (any case).
  TZParam* FindParam(std::string_view name);
  // EDatabaseError "Parameter 'X' not found".
  TZParam& ParamByName(std::string_view name);

  // Runs the statement and positions on its first row. EZSQLException from
  // the server; EDatabaseError "Can not open a Resultset" when the statement
  // returns no rows at all (an INSERT without RETURNING).
  void Open();
  // Runs the statement; an EXECUTE PROCEDURE or RETURNING output row stays
  // readable through the fields until Close.
  void ExecSQL();
  void Close();
  bool Active() const { return active_; }
  // Rows changed by the last ExecSQL, -1 when unknown.
  int64_t RowsAffected() const { return rowsAffected_; }

  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  void Next();
  void Prior();
  void First();
  void Last();
  int RecordCount() const;
  int RecNo() const;

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  // Changes whenever the fields are remade (each Close), and is never the same for two sets of
  // fields in the process: what a reader found by name holds while it stays.
  uint64_t FieldsGeneration() const { return fieldsGeneration_; }
  // EListError when out of range.
  TField& Fields(int index) const;
  TField* FindField(std::string_view name) const;
  // EDatabaseError "Field 'X' not found".
  TField& FieldByName(std::string_view name) const;

  // Final: a reader of many rows calls it directly.
  const ZValue& CurrentValue(int index) const final;
  void WriteValueTo(int index, TStream& dest) const override;

  // Open forward-only: the current row's values change in place at Next.
  // Otherwise every row's values stay where they are until Close.
  bool Streaming() const;
  // For a reader that walks many rows of a query loaded whole: the values of
  // the rows from the current one to the last, row after row, FieldCount()
  // of them each, valid until Close; none at Eof, and none when Streaming
  // (CurrentValue reads its one row). Skip(n) then moves on as n calls of
  // Next do.
  std::span<const ZValue> RowsAhead() const;
  void Skip(size_t n);

 private:
  void EnsureParsed();
  void Run(bool open);
  // The rows of a query loaded whole.
  size_t RowCount() const;
  void Fetch();
  void RefuseOnForwardOnly(bool moved) const;

  TZConnection* connection_ = nullptr;
  TStringList sql_;
  std::string parsedText_;
  bool parsed_ = false;
  std::vector<std::unique_ptr<TZParam>> params_;
  std::unique_ptr<ZResult> result_;
  std::vector<std::unique_ptr<TField>> fields_;
  uint64_t fieldsGeneration_;
  bool active_ = false;
  bool eof_ = true;
  bool bof_ = true;
  int row_ = 0;
  int64_t rowsAffected_ = -1;
  bool forwardOnly_ = false;
  bool moved_ = false;  // Next since Open
  // The cursor's current row; its unread BLOB columns.
  mutable std::vector<ZValue> current_;
  mutable std::vector<char> unread_;
  int fetched_ = 0;
  bool prepared_ = false;
  std::unique_ptr<ZPrepared> statement_;
};

class TZQuery : public TZReadOnlyQuery {
 public:
  const char* ClassName() const override { return "TZQuery"; }
};

}  // namespace morvanta
