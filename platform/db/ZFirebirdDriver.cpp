// The Firebird side of the layer, over the object-oriented client API.
// Every interface pointer is released on every path: a failed free/close/
// detach leaves the object alive, so those paths call release() instead.
#include <firebird/Interface.h>
#include <ibase.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDriverInternal.h"
#include "platform/db/ZParam.h"
#include "platform/rtl/Streams.h"

namespace morvanta {
namespace {

namespace fb = Firebird;

// The day number added to a TDateTime's whole days on the way out and taken off on the way in, so
// TDateTime day 0 travels as 15018 and day -1 as 15017.
constexpr int kIbDateDelta = 15018;  // ISC_DATE of 1899-12-30
// ISC_TIME counts ten-thousandths of a second: 86400 seconds times 10000. 06:00 is 216000000
// units, and dividing by this constant gives the day fraction 0.25.
constexpr double kIscTimeUnitsPerDay = 864000000.0;
constexpr unsigned kCharsetOctets = 1;
constexpr unsigned kCharsetUtf8 = 4;
// The length of a BLOB segment is a 16-bit number in the API, so longer data has to be cut into
// pieces of at most this size.
constexpr unsigned kMaxSegment = 65535;
// The longest VARCHAR value in bytes; the message's length field is 16 bits.
constexpr size_t kMaxVarying = 32765;

// The root of the client API, fetched on the first call and kept for the life of the process. The
// function-local static makes that first call sound even when two threads arrive together.
fb::IMaster* Master() {
  static fb::IMaster* master = fb::fb_get_master_interface();
  return master;
}

// Turns a status vector into one entry per message. The text is copied into each entry, so the
// result outlives the status object that owned the vector, which matters because callers go on to
// release or roll back before they throw.
std::vector<TZStatusEntry> StatusEntries(const intptr_t* vector) {
  std::vector<TZStatusEntry> entries;
  const ISC_STATUS* p = vector;
  char buffer[2048];
  while (p && *p != isc_arg_end) {
    // The code has to be read before fb_interpret runs, since that call moves p past the cluster
    // it has turned into text. Clusters that don't start with isc_arg_gds get code 0.
    const long code = p[0] == isc_arg_gds ? static_cast<long>(p[1]) : 0;
    const ISC_STATUS* before = p;
    // Stops when there is no more text or when p hasn't moved, which would otherwise repeat the
    // same message forever.
    if (!fb_interpret(buffer, sizeof buffer, &p) || p == before) break;
    entries.push_back({code, buffer});
  }
  // The list is never empty, so an exception built from it has at least one message to show.
  if (entries.empty()) entries.push_back({0, "Unknown Firebird error"});
  return entries;
}

// A status object for one driver; every API call clears it first.
class Status {
 public:
  // raw_ is declared before wrapper_ and so is initialised first; swapping the two members would
  // hand the wrapper an unset pointer.
  Status() : raw_(Master()->getStatus()), wrapper_(raw_) {}
  ~Status() { raw_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  fb::CheckStatusWrapper* operator->() { return &wrapper_; }
  fb::CheckStatusWrapper* get() { return &wrapper_; }
  // Looks at the error bit alone, so a status that carries just warnings counts as success.
  bool Failed() const { return (wrapper_.getState() & fb::IStatus::STATE_ERRORS) != 0; }
  // Raises the outcome of the latest call. Because the next API call on the same object wipes that
  // outcome, an error that must survive further calls is either copied into an exception first or
  // kept by using a second Status for the cleanup.
  void Check() {
    if (Failed()) throw EZSQLException(StatusEntries(wrapper_.getErrors()));
  }

 private:
  fb::IStatus* raw_;
  fb::CheckStatusWrapper wrapper_;
};

// Parameter-block builders are disposed, reference-counted objects released.
struct XpbGuard {
  fb::IXpbBuilder* p = nullptr;
  ~XpbGuard() {
    if (p) p->dispose();
  }
};

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->release();
  }
};

// TDateTime <-> ISC date and time, to the millisecond.
void ToIsc(TDateTime v, ISC_DATE& date, ISC_TIME& time) {
  // A TDateTime before day 0 has a negative day part, but its fraction still counts forward from
  // midnight. So -1.25 splits into day -1 and 0.25 of a day, giving date 15017 and time 216000000,
  // and FromIsc puts the two back together as -1.25.
  double days = std::trunc(v);
  int64_t ms = std::llround(std::fabs(v - days) * kMsPerDay);
  // Rounding to milliseconds can reach a full day, which is no valid time of day. 2.999999999
  // rounds to 86400000 ms and so becomes day 3 with time 0.
  if (ms >= static_cast<int64_t>(kMsPerDay)) {
    ms = 0;
    days += v < 0 ? -1 : 1;
  }
  date = static_cast<ISC_DATE>(days) + kIbDateDelta;
  // One millisecond is ten ISC_TIME units.
  time = static_cast<ISC_TIME>(ms * 10);
}

TDateTime FromIsc(ISC_DATE date, ISC_TIME time) {
  const double days = static_cast<double>(date - kIbDateDelta);
  const double frac = static_cast<double>(time) / kIscTimeUnitsPerDay;
  // The fraction is subtracted on negative days because the sign of a TDateTime belongs to the day
  // part while the time still runs forward from midnight.
  return days >= 0 ? days + frac : days - frac;
}

// An exact decimal as text: the scaled digits, trailing zeros of the
// fraction and a bare point dropped, "-" unless the text is "0".
void AssignScaledText(std::string& out, int64_t value, int scale) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude doesn't fit
  // the signed type.
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  out.clear();
  if (negative) out += '-';
  char digits[64];
  // With no fraction the scale is a count of zeros to append: value 5 with scale 2 gives "500".
  // Zero gets none, so it stays "0".
  if (scale >= 0) {
    out.append(digits, std::to_chars(digits, digits + sizeof digits, mag).ptr);
    if (mag != 0) out.append(static_cast<size_t>(scale), '0');
    return;
  }
  // At least one digit before the point: zeros in front where the value has fewer.
  const size_t k = std::min<size_t>(static_cast<size_t>(-scale), 40);  // 18 at most in Firebird
  // The digits are written k + 1 places into the buffer to leave room for leading zeros in front
  // of them. With k capped at 40 and at most 20 digits in a 64-bit number, the text ends by
  // position 61 of 64.
  char* const at = digits + k + 1;
  char* end = std::to_chars(at, digits + sizeof digits, mag).ptr;
  // Moves the start back until there are k digits for the fraction and one before the point. Value
  // 5 with scale -2 is written as "5", widened to "005" and comes out as "0.05"; value -1250 needs
  // no widening and ends as "-12.5" once its last zero is dropped.
  char* begin = std::min<char*>(at, end - (k + 1));
  std::fill(begin, at, '0');
  char* const point = end - k;
  while (end > point && end[-1] == '0') --end;
  // Nothing is left of the fraction and the single digit before the point is 0, so the value
  // itself is zero.
  if (end == point && point - begin == 1 && *begin == '0') {
    out = "0";
    return;
  }
  out.append(begin, point);
  if (end == point) return;
  out += '.';
  out.append(point, end);
}

// Tells whether a value's content is held in ZValue's string. ftBCD counts as textual here, since
// exact decimals are carried as text, and so do the BLOB and memo types.
bool IsTextual(TFieldType t) {
  return t != TFieldType::ftSmallint && t != TFieldType::ftInteger && t != TFieldType::ftLargeint &&
         t != TFieldType::ftBoolean && !IsFloatType(t) && t != TFieldType::ftDate &&
         t != TFieldType::ftTime && t != TFieldType::ftDateTime;
}

// Maps a server type to the field type that callers see. DecodeRowInto relies on this choice too:
// it writes text for ftBCD and an integer for the unscaled types, so both must change together.
TFieldType ColumnType(unsigned sqlType, int subType, int scale) {
  switch (sqlType) {
    case SQL_SHORT:
      // A negative scale means a NUMERIC or DECIMAL kept as a scaled integer. It is reported as
      // ftBCD and read as text, because a double couldn't hold all such values exactly.
      return scale < 0 ? TFieldType::ftBCD : TFieldType::ftSmallint;
    case SQL_LONG:
      return scale < 0 ? TFieldType::ftBCD : TFieldType::ftInteger;
    case SQL_INT64:
      return scale < 0 ? TFieldType::ftBCD : TFieldType::ftLargeint;
    case SQL_FLOAT:
      return TFieldType::ftSingle;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return TFieldType::ftFloat;
    case SQL_TIMESTAMP:
      return TFieldType::ftDateTime;
    case SQL_TYPE_DATE:
      return TFieldType::ftDate;
    case SQL_TYPE_TIME:
      return TFieldType::ftTime;
    case SQL_BOOLEAN:
      return TFieldType::ftBoolean;
    case SQL_BLOB:
      // Subtype 1 is text; other subtypes are handed over as plain bytes.
      return subType == 1 ? TFieldType::ftWideMemo : TFieldType::ftBlob;
    // CHAR and VARCHAR land here, and so do types not listed above. For the latter a non-NULL
    // value makes DecodeRowInto throw, so adding a type means adding it in both places.
    default:
      return TFieldType::ftWideString;
  }
}

// The most bytes one character takes in a character set, by its id.
unsigned BytesPerChar(unsigned charset) {
  switch (charset) {
    case 3:  // UNICODE_FSS
      return 3;
    case 4:   // UTF8
    case 69:  // GB18030
      return 4;
    case 5:   // SJIS_0208
    case 6:   // EUCJ_0208
    case 44:  // KSC_5601
    case 56:  // BIG_5
    case 57:  // GB_2312
    case 67:  // GBK
    case 68:  // CP943C
      return 2;
    default:
      return 1;
  }
}

// Where a column's value sits in an output message and how to read it: read
// from the metadata once per run, not once per row.
struct FbColumn {
  // The lowest bit of an SQL type says whether NULL is allowed; it is masked off so that the type
  // can be compared with the SQL_ constants.
  unsigned type = 0;  // without the nullable bit
  int scale = 0;
  TFieldType fieldType = TFieldType::ftUnknown;
  unsigned offset = 0;
  unsigned nullOffset = 0;
  unsigned length = 0;
};

// Frees a statement prepared for a single run unless p has been cleared, which is how ExecuteIn
// passes the statement to a cursor. Free is static because FbPrepared and FbCursor end their
// statements the same way.
struct StatementGuard {
  fb::IStatement* p = nullptr;
  ~StatementGuard() { Free(p); }
  static void Free(fb::IStatement* stmt) noexcept {
    if (!stmt) return;
    Status st;
    // A successful free destroys the object, so release() may follow a failure but not a success;
    // a second call would touch freed memory.
    stmt->free(st.get());
    if (st.Failed()) stmt->release();
  }
};

void CloseResultSet(fb::IResultSet* rs) noexcept {
  Status st;
  rs->close(st.get());
  if (st.Failed()) rs->release();
}

// Ends a transaction of our own: commits, else rolls back; never raises.
void EndOwnTransaction(fb::ITransaction* tra, bool commit) noexcept {
  Status st;
  if (commit) {
    tra->commit(st.get());
    // A successful commit has consumed the object, so leaving here is required. A refused commit
    // leaves the transaction open, and the rollback below then ends it.
    if (!st.Failed()) return;
  }
  Status st2;
  tra->rollback(st2.get());
  if (st2.Failed()) tra->release();
}

// A BLOB read on a helper thread into a few buffers while the caller hands
// the filled ones to its sink: the round trips to the server then overlap with
// the sink's work. The sink runs on the caller's thread, in order; a read
// error reaches the caller after every byte read before it, as a plain loop
// gives it. Stopping waits for the segment being read.
class BlobReadAhead {
 public:
  // Bytes read the plain way first: most BLOBs end sooner and never start a thread.
  static constexpr int64_t kAfter = 512 * 1024;

  explicit BlobReadAhead(fb::IBlob* blob) : blob_(blob) {}
  // Joins the thread when the sink throws out of Drain. Without that the helper could go on
  // reading from a BLOB that the caller is about to release, and destroying a running std::thread
  // would end the process.
  ~BlobReadAhead() { Stop(); }
  BlobReadAhead(const BlobReadAhead&) = delete;
  BlobReadAhead& operator=(const BlobReadAhead&) = delete;

  // False when no thread can be had; the caller then reads on its own.
  bool Start() {
    // The buffers get their full size before the thread exists, so no vector is resized while both
    // sides are working.
    for (Buffer& b : buffers_) b.data.resize(kBufferSize);
    for (int i = 0; i < kBuffers; ++i) free_.push_back(i);
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // thread_ stays empty in this case, so Stop has nothing to join and the BLOB is still at the
      // position the caller left it.
      return false;
    }
    return true;
  }

  template <typename Sink>
  void Drain(Sink&& sink) {
    for (;;) {
      int index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // finished_ alone doesn't end the loop: buffers filled before the end or before an error
        // are still handed out first, and the loop stops when none is left.
        changed_.wait(lock, [&] { return !filled_.empty() || finished_; });
        if (filled_.empty()) break;
        index = filled_.front();
        filled_.pop_front();
      }
      // Runs without the lock, so the helper can fill the other buffers in the meantime. The index
      // isn't in either list during the call, which keeps the helper away from this buffer.
      sink(buffers_[index].data.data(), buffers_[index].size);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(index);
      }
      changed_.notify_all();
    }
    // The thread is joined before failure_ is looked at, and the caller may close the BLOB as soon
    // as this function returns.
    Stop();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static constexpr int kBuffers = 3;
  // Four full segments, 262140 bytes. The three buffers together bound the memory held however
  // long the BLOB is: when the sink is slow, the helper waits for a free one.
  static constexpr unsigned kBufferSize = 4 * kMaxSegment;

  struct Buffer {
    std::vector<char> data;
    unsigned size = 0;
  };

  // Fills one free buffer after another until the BLOB ends, a read fails or Stop is called. It is
  // noexcept because an exception leaving a thread's function would end the process; errors are
  // kept in failure_ instead.
  void Run() noexcept {
    // The thread has a status object of its own, since the caller's must not be written from two
    // threads.
    Status st;
    bool end = false;
    while (!end) {
      int index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || stop_; });
        if (stop_) break;
        index = free_.back();
        free_.pop_back();
      }
      Buffer& b = buffers_[index];
      b.size = 0;
      try {
        while (b.size < kBufferSize) {
          unsigned got = 0;
          // Asks for no more than the room left in the buffer. A segment that doesn't fit is
          // returned in part as RESULT_SEGMENT, and the next call continues it, so no bytes are
          // lost at a buffer's end.
          const int rc = blob_->getSegment(st.get(), std::min(kMaxSegment, kBufferSize - b.size),
                                           b.data.data() + b.size, &got);
          if (rc != fb::IStatus::RESULT_OK && rc != fb::IStatus::RESULT_SEGMENT) {
            // Both the normal end of the BLOB and an error arrive here; the status tells them
            // apart. Bytes already in the buffer are still passed on below.
            end = true;
            if (st.Failed())
              failure_ = std::make_exception_ptr(EZSQLException(StatusEntries(st->getErrors())));
            break;
          }
          b.size += got;
        }
      } catch (...) {
        end = true;
        failure_ = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty buffer, as when the BLOB ends exactly at a buffer's end, goes back to the free
        // list, so the sink isn't called with a size of 0 from here.
        if (b.size > 0)
          filled_.push_back(index);
        else
          free_.push_back(index);
      }
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set after the last buffer has been queued and after failure_ has been written, so a caller
    // that sees finished_ under the lock has both.
    finished_ = true;
    changed_.notify_all();
  }

  // May be called more than once, as it is when Drain has finished and the destructor follows.
  // stop_ is looked at between buffers, so the join can last until the buffer being filled is full
  // or the BLOB ends.
  void Stop() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  fb::IBlob* blob_;
  std::array<Buffer, kBuffers> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> filled_;  // in the BLOB's order
  std::vector<int> free_;
  bool stop_ = false;
  bool finished_ = false;
  std::exception_ptr failure_;  // written by the thread before finished_
  std::thread thread_;
};

// Asks the metadata for each column's place and type once, so that decoding a row needs no further
// API calls for its plain values.
std::vector<FbColumn> ReadLayout(fb::IMessageMetadata* meta, unsigned count) {
  Status st;
  std::vector<FbColumn> layout(count);
  for (unsigned i = 0; i < count; ++i) {
    FbColumn& c = layout[i];
    c.type = meta->getType(st.get(), i) & ~1u;
    c.scale = meta->getScale(st.get(), i);
    c.fieldType = ColumnType(c.type, meta->getSubType(st.get(), i), c.scale);
    c.offset = meta->getOffset(st.get(), i);
    c.nullOffset = meta->getNullOffset(st.get(), i);
    c.length = meta->getLength(st.get(), i);
    st.Check();
  }
  return layout;
}

class FirebirdDriver;

// A statement kept between runs. The driver lists it in prepared_ and calls Drop when the
// connection ends; from then on Lost() is true and the destructor touches neither the statement
// nor the driver, so the object may outlive both.
class FbPrepared final : public ZPrepared {
 public:
  FbPrepared(FirebirdDriver& driver, fb::IStatement* stmt) : driver_(&driver), stmt_(stmt) {}
  ~FbPrepared() override;
  bool Lost() const override { return stmt_ == nullptr; }
  fb::IStatement* Statement() const { return stmt_; }
  // The connection goes: only our side is freed.
  void Drop() noexcept {
    stmt_->release();
    stmt_ = nullptr;
  }

 private:
  FirebirdDriver* driver_;
  fb::IStatement* stmt_;
};

// Reads a result set row by row. It owns the result set and the metadata in any case, the
// statement when it was prepared for this run, and the transaction when the driver started it for
// this run. BLOB columns are left on the server until asked for, their ids staying in buffer_
// until the next fetch overwrites them.
class FbCursor final : public ZCursor {
 public:
  FbCursor(FirebirdDriver& driver, fb::IStatement* stmt, bool ownsStmt, fb::ITransaction* tra,
           bool ownsTra, fb::IResultSet* rs, fb::IMessageMetadata* meta,
           std::vector<FbColumn> layout, size_t messageLength)
      : driver_(driver),
        stmt_(stmt),
        ownsStmt_(ownsStmt),
        tra_(tra),
        ownsTra_(ownsTra),
        rs_(rs),
        meta_(meta),
        layout_(std::move(layout)),
        buffer_(messageLength) {}
  ~FbCursor() override { Close(); }

  bool Fetch(std::vector<ZValue>& row) override;
  void ReadBlob(int column, std::string& out) override;
  void WriteBlobTo(int column, TStream& dest) override;
  void Close() noexcept override { End(true); }

  fb::ITransaction* Transaction() const { return tra_; }
  bool OwnsTransaction() const { return ownsTra_; }
  // Closes what is open; polite when the server is still there. Afterwards
  // the cursor is ended and holds nothing.
  void End(bool polite) noexcept;

 private:
  void CheckUsable() const;
  ISC_QUAD BlobId(int column) const;

  FirebirdDriver& driver_;
  fb::IStatement* stmt_;
  // False for a statement that belongs to an FbPrepared, which must stay usable after the cursor
  // ends.
  bool ownsStmt_;
  fb::ITransaction* tra_;
  // True when the statement ran outside a caller's transaction. The cursor then has to end the
  // transaction itself, since the driver keeps no other pointer to it.
  bool ownsTra_;
  fb::IResultSet* rs_;
  fb::IMessageMetadata* meta_;
  std::vector<FbColumn> layout_;
  // The current row's message as the server laid it out. BlobId reads from it after Fetch has
  // returned, so it must not be reused for anything else between fetches.
  std::vector<unsigned char> buffer_;
  Status status_;  // of the fetches, made once: a status object costs an allocation
};

// One attachment with at most one transaction opened by Begin. Execute runs in that transaction,
// or in one of its own that is committed at once or handed to a cursor. The lists cursors_ and
// prepared_ don't own their objects; they let the driver end what depends on a transaction or the
// connection before that goes away. Apart from Abort, the methods take no lock around their work
// and expect one thread at a time.
class FirebirdDriver final : public ZDriver {
  friend class FbCursor;
  friend class FbPrepared;

 public:
  ~FirebirdDriver() override { Disconnect(); }

  TZParamStyle ParamStyle() const override { return TZParamStyle::kQuestion; }

  void Connect(const ZConnectParams& p) override {
    Status st;
    fb::IUtil* util = Master()->getUtilInterface();
    XpbGuard dpb{util->getXpbBuilder(st.get(), fb::IXpbBuilder::DPB, nullptr, 0)};
    st.Check();
    // Dialect 3 is also passed to each prepare. It makes DATE a date without a time and double
    // quotes mark identifiers, which the type mapping and the statement texts depend on.
    dpb.p->insertInt(st.get(), isc_dpb_sql_dialect, 3);
    dpb.p->insertString(st.get(), isc_dpb_user_name, p.user.c_str());
    dpb.p->insertString(st.get(), isc_dpb_password, p.password.c_str());
    dpb.p->insertString(st.get(), isc_dpb_lc_ctype, p.codePage.c_str());
    if (p.timeoutSeconds > 0) dpb.p->insertInt(st.get(), isc_dpb_connect_timeout, p.timeoutSeconds);
    st.Check();
    // A local database is named by its path alone. With host "db", port 3050 and database "sales"
    // the target is "db/3050:sales"; with port 0 it is "db:sales" and the client's default port
    // applies.
    std::string target = p.database;
    if (!p.host.empty())
      target = p.host + (p.port > 0 ? "/" + std::to_string(p.port) : "") + ":" + p.database;
    Released<fb::IProvider> provider{Master()->getDispatcher()};
    fb::IAttachment* att = provider.p->attachDatabase(
        st.get(), target.c_str(), dpb.p->getBufferLength(st.get()), dpb.p->getBuffer(st.get()));
    st.Check();
    // The member is set last and under the mutex, so an abort from another thread sees either no
    // attachment or a complete one, and a failed connect leaves att_ as it was.
    std::lock_guard<std::mutex> lock(attMutex_);
    att_ = att;
  }

  void Disconnect() noexcept override {
    // Cursors go first, then the statements, the transaction and the attachment, each before the
    // thing it depends on. nullptr also takes in cursors with a transaction of their own, and
    // false frees them on the client without asking the server.
    EndCursors(nullptr, false);
    for (FbPrepared* p : prepared_) p->Drop();
    prepared_.clear();
    Status st;
    if (tra_) {
      tra_->rollback(st.get());
      if (st.Failed()) tra_->release();
      tra_ = nullptr;
    }
    if (att_) {
      // A reference of our own keeps the attachment alive for an abort that
      // runs beside the detach (a detach that succeeds drops the other).
      att_->addRef();
      att_->detach(st.get());
      if (st.Failed()) att_->release();
      fb::IAttachment* att;
      {
        // The pointer is taken out under the lock before the last reference is dropped. An abort
        // that came earlier has its own reference, and one that comes later finds nullptr.
        std::lock_guard<std::mutex> lock(attMutex_);
        att = att_;
        att_ = nullptr;
      }
      att->release();
    }
  }

  void Abort() noexcept override {
    fb::IAttachment* att;
    {
      // The lock is held just long enough to take a reference. Holding it during the cancel would
      // make Disconnect wait for the server at the point where it clears att_.
      std::lock_guard<std::mutex> lock(attMutex_);
      if (!att_) return;
      att = att_;
      att->addRef();
    }
    // Closes the client's side at once; the server rolls back what was open.
    Status st;
    att->cancelOperation(st.get(), fb_cancel_abort);
    att->release();
  }

  bool Connected() const override { return att_ != nullptr; }

  void Ping() override {
    Status st;
    att_->ping(st.get());
    st.Check();
  }

  // Expects that no transaction is open, because tra_ is overwritten. When starting fails the
  // exception leaves tra_ as it was.
  void Begin(TZTransactIsolationLevel level) override { tra_ = StartTransaction(level); }

  void Commit() override {
    // A commit refused by the server keeps the transaction for the caller's
    // rollback; on a lost connection there is nothing left to keep.
    if (!tra_) throw EZSQLException("Invalid operation in AutoCommit mode");
    // Cursors reading in this transaction are closed while it is still alive; afterwards they
    // report that their transaction has ended. Cursors with a transaction of their own are left
    // alone.
    EndCursors(tra_, true);
    Status st;
    tra_->commit(st.get());
    if (st.Failed()) {
      // The error is copied before DropTransaction makes further calls, and e is what the caller
      // gets in either case.
      EZSQLException e(StatusEntries(st->getErrors()));
      if (e.IsConnectionLost()) DropTransaction();
      throw e;
    }
    tra_ = nullptr;
  }

  void Rollback() override {
    // The transaction is gone afterwards whatever the server says, so that
    // a caller unwinding levels always reaches zero.
    if (!tra_) return;
    EndCursors(tra_, true);
    Status st;
    tra_->rollback(st.get());
    if (st.Failed()) tra_->release();
    tra_ = nullptr;
    // The status still holds the rollback's result, since release() doesn't take it, so the error
    // is reported after the state has been put in order.
    st.Check();
  }

  bool InTransaction() const override { return tra_ != nullptr; }

  ZResult Execute(const TZParsedSql& sql, const std::vector<const TZParam*>& params,
                  const ZRunOptions& options) override {
    if (tra_) {
      try {
        return ExecuteIn(tra_, false, sql, params, options);
      } catch (const EZSQLException& e) {
        // A failed statement leaves the caller's transaction open to be rolled back or continued.
        // When the connection is lost, the transaction is dropped here so that InTransaction()
        // becomes false.
        if (e.IsConnectionLost()) DropTransaction();
        throw;
      }
    }
    // Without a caller's transaction the statement gets its own: committed below when the work is
    // complete, rolled back when it fails, or left to the cursor when rows are still to be
    // fetched.
    fb::ITransaction* tra = StartTransaction(TZTransactIsolationLevel::tiReadCommitted);
    ZResult result;
    try {
      result = ExecuteIn(tra, true, sql, params, options);
    } catch (...) {
      EndOwnTransaction(tra, false);
      throw;
    }
    if (result.cursor) return result;  // it ends the transaction at its end
    Status st;
    tra->commit(st.get());
    if (st.Failed()) {
      // The second status keeps the commit's error intact through the rollback; st.Check() then
      // throws that error. EndOwnTransaction would not do here, because it hides a failed commit
      // from the caller.
      Status st2;
      tra->rollback(st2.get());
      if (st2.Failed()) tra->release();
      st.Check();
    }
    return result;
  }

 private:
  std::unique_ptr<ZPrepared> Prepare(const TZParsedSql& sql) override {
    // Preparing needs a transaction, but the statement belongs to the attachment and stays valid
    // after that transaction ends. So a temporary one is enough when the caller has none open.
    fb::ITransaction* tra =
        tra_ ? tra_ : StartTransaction(TZTransactIsolationLevel::tiReadCommitted);
    Status st;
    fb::IStatement* stmt =
        att_->prepare(st.get(), tra, static_cast<unsigned>(sql.text.size()), sql.text.c_str(), 3,
                      fb::IStatement::PREPARE_PREFETCH_METADATA);
    // Done before the result is examined, so the temporary transaction ends on success and failure
    // alike. It uses its own status objects and leaves st untouched.
    if (tra != tra_) EndOwnTransaction(tra, true);
    if (st.Failed()) {
      EZSQLException e(StatusEntries(st->getErrors()));
      if (tra_ && e.IsConnectionLost()) DropTransaction();
      throw e;
    }
    auto prepared = std::make_unique<FbPrepared>(*this, stmt);
    prepared_.push_back(prepared.get());
    return prepared;
  }

 private:
  // The server ended the attachment and the transaction with it: free our
  // side only.
  void DropTransaction() noexcept {
    EndCursors(tra_, false);
    tra_->release();
    tra_ = nullptr;
  }

  // Ends the cursors living in tra (every cursor for nullptr).
  void EndCursors(fb::ITransaction* tra, bool polite) noexcept {
    // Works on a copy, because End calls Forget, which erases from cursors_ and would upset a loop
    // over the list itself.
    const std::vector<FbCursor*> all = cursors_;
    for (FbCursor* c : all)
      if (!tra || (c->Transaction() == tra && !c->OwnsTransaction())) c->End(polite);
  }

  void Forget(FbCursor* cursor) noexcept {
    cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
  }
  void Forget(FbPrepared* prepared) noexcept {
    prepared_.erase(std::remove(prepared_.begin(), prepared_.end(), prepared), prepared_.end());
  }

  fb::ITransaction* StartTransaction(TZTransactIsolationLevel level) {
    Status st;
    fb::IUtil* util = Master()->getUtilInterface();
    XpbGuard tpb{util->getXpbBuilder(st.get(), fb::IXpbBuilder::TPB, nullptr, 0)};
    st.Check();
    tpb.p->insertTag(st.get(), readOnly_ ? isc_tpb_read : isc_tpb_write);
    // On a lock conflict the transaction waits for the other one to finish and doesn't fail at
    // once.
    tpb.p->insertTag(st.get(), isc_tpb_wait);
    switch (level) {
      case TZTransactIsolationLevel::tiRepeatableRead:
        // Concurrency is Firebird's snapshot: the transaction sees the data as of its start.
        // Consistency, used for tiSerializable, locks whole tables instead and so blocks other
        // writers far more.
        tpb.p->insertTag(st.get(), isc_tpb_concurrency);
        break;
      case TZTransactIsolationLevel::tiSerializable:
        tpb.p->insertTag(st.get(), isc_tpb_consistency);
        break;
      default:
        tpb.p->insertTag(st.get(), isc_tpb_read_committed);
        // Readers get the latest committed version of a record even while another transaction has
        // an uncommitted change to it. Levels without a case of their own are treated as read
        // committed.
        tpb.p->insertTag(st.get(), isc_tpb_rec_version);
        break;
    }
    st.Check();
    fb::ITransaction* tra = att_->startTransaction(st.get(), tpb.p->getBufferLength(st.get()),
                                                   tpb.p->getBuffer(st.get()));
    st.Check();
    return tra;
  }

  // Runs sql in tra; ownTra: tra is one of our own, which a cursor keeps.
  ZResult ExecuteIn(fb::ITransaction* tra, bool ownTra, const TZParsedSql& sql,
                    const std::vector<const TZParam*>& params, const ZRunOptions& options) {
    Status st;
    // Stays empty for a prepared statement, which the caller keeps. A statement prepared here is
    // freed when the function is left, by an exception too, unless a cursor takes it over.
    StatementGuard owned;
    fb::IStatement* stmt = nullptr;
    if (options.prepared) {
      stmt = static_cast<FbPrepared*>(options.prepared)->Statement();
    } else {
      owned.p = att_->prepare(st.get(), tra, static_cast<unsigned>(sql.text.size()),
                              sql.text.c_str(), 3, fb::IStatement::PREPARE_PREFETCH_METADATA);
      st.Check();
      stmt = owned.p;
    }

    Released<fb::IMessageMetadata> declared{stmt->getInputMetadata(st.get())};
    st.Check();
    const unsigned inCount = declared.p->getCount(st.get());
    // sql.positions has one entry for each marker in the text, so a parameter named twice counts
    // twice. The check must come before BindInput, which walks positions and uses the same index
    // for the server's parameters.
    if (inCount != sql.positions.size())
      throw EZSQLException("The statement has " + std::to_string(inCount) +
                           " parameters, the text names " + std::to_string(sql.positions.size()));
    Released<fb::IMessageMetadata> inMeta;
    std::vector<unsigned char> inBuffer;
    // inMeta.p is passed by reference, so metadata made in BindInput is already owned here if a
    // later step of the binding throws.
    if (inCount > 0) BindInput(tra, declared.p, sql, params, inMeta.p, inBuffer);

    Released<fb::IMessageMetadata> outMeta{stmt->getOutputMetadata(st.get())};
    st.Check();
    const unsigned outCount = outMeta.p->getCount(st.get());
    st.Check();
    ZResult result;
    std::vector<unsigned char> outBuffer;
    std::vector<FbColumn> layout;
    if (outCount > 0) {
      result.hasResultSet = true;
      layout = ReadLayout(outMeta.p, outCount);
      for (unsigned i = 0; i < outCount; ++i) {
        const char* alias = outMeta.p->getAlias(st.get(), i);
        const char* field = outMeta.p->getField(st.get(), i);
        ZColumn c;
        // The alias is preferred, so "select a as b" names the column b; an empty alias falls back
        // to the field's own name.
        c.name = alias && *alias ? alias : (field ? field : "");
        c.type = layout[i].fieldType;
        if (layout[i].type == SQL_TEXT || layout[i].type == SQL_VARYING)
          c.size =
              static_cast<int>(layout[i].length / BytesPerChar(outMeta.p->getCharSet(st.get(), i)));
        result.columns.push_back(std::move(c));
      }
      outBuffer.resize(outMeta.p->getMessageLength(st.get()));
      st.Check();
    }

    // Statements that return a set of rows are opened and fetched from. Others are executed once,
    // and any output they have arrives with that call.
    if (stmt->getFlags(st.get()) & fb::IStatement::FLAG_HAS_CURSOR) {
      fb::IResultSet* rs = stmt->openCursor(
          st.get(), tra, inMeta.p, inBuffer.empty() ? nullptr : inBuffer.data(), outMeta.p, 0);
      st.Check();
      if (options.forwardOnly) {
        fb::IMessageMetadata* meta = outMeta.p;
        // From here the cursor owns the metadata, and a few lines down the statement as well.
        // Clearing the guards stops them from freeing what the cursor goes on using.
        outMeta.p = nullptr;
        result.cursor = std::make_unique<FbCursor>(*this, stmt, owned.p != nullptr, tra, ownTra, rs,
                                                   meta, std::move(layout), outBuffer.size());
        // The driver must know the cursor to end it along with its transaction; End takes it off
        // the list again.
        cursors_.push_back(static_cast<FbCursor*>(result.cursor.get()));
        owned.p = nullptr;
        return result;
      }
      try {
        // fetchNext returns something other than RESULT_OK both after the last row and on an
        // error, so the check after the loop is what tells them apart. BLOBs are read in full
        // here, because the transaction may be over by the time the caller looks at the rows.
        while (rs->fetchNext(st.get(), outBuffer.data()) == fb::IStatus::RESULT_OK)
          DecodeRowInto(tra, layout, outBuffer.data(), false, NewRow(result));
        st.Check();
      } catch (...) {
        rs->release();
        throw;
      }
      rs->close(st.get());
      if (st.Failed()) rs->release();
      st.Check();
    } else {
      stmt->execute(st.get(), tra, inMeta.p, inBuffer.empty() ? nullptr : inBuffer.data(),
                    outCount > 0 ? outMeta.p : nullptr, outCount > 0 ? outBuffer.data() : nullptr);
      st.Check();
      // A statement without a cursor, such as an INSERT with RETURNING, delivers a single message,
      // which becomes the one row of the result.
      if (outCount > 0) DecodeRowInto(tra, layout, outBuffer.data(), false, NewRow(result));
      result.rowsAffected = static_cast<int64_t>(stmt->getAffectedRecords(st.get()));
      st.Check();
    }
    return result;
  }

  // Each value travels in the type of its own setter, and the server
  // converts it to the declared type; BLOBs are written first and travel as ids.
  void BindInput(fb::ITransaction* tra, fb::IMessageMetadata* declared, const TZParsedSql& sql,
                 const std::vector<const TZParam*>& params, fb::IMessageMetadata*& meta,
                 std::vector<unsigned char>& buffer) {
    // Two passes are needed. The first sets the types and lengths, from which the server's library
    // works out the message's offsets; the second writes the values to those offsets.
    Status st;
    const unsigned count = static_cast<unsigned>(sql.positions.size());
    Released<fb::IMetadataBuilder> builder{declared->getBuilder(st.get())};
    st.Check();
    for (unsigned i = 0; i < count; ++i) {
      const TZParam& param = *params[static_cast<size_t>(sql.positions[i])];
      const ZValue& v = param.Value();
      // A NULL keeps the declared type, as the null flag written in the second pass is all that is
      // sent for it.
      if (v.isNull) continue;
      const unsigned decl = declared->getType(st.get(), i) & ~1u;
      st.Check();
      // Length 8 is right for 64-bit integers, doubles and timestamps; the cases below change it
      // for the other types.
      unsigned type = SQL_VARYING, length = 8, charset = 0;
      // Keeps the declared subtype and character set of a BLOB parameter. The second pass then
      // writes whatever value was given as a BLOB and sends its id.
      if (decl == SQL_BLOB) continue;
      if (param.BlobStream()) {
        charset = v.type == TFieldType::ftBlob ? kCharsetOctets : kCharsetUtf8;
        type = SQL_BLOB;
        length = sizeof(ISC_QUAD);
      } else
        switch (v.type) {
          case TFieldType::ftSmallint:
          case TFieldType::ftInteger:
          case TFieldType::ftLargeint:
            type = SQL_INT64;
            break;
          case TFieldType::ftBoolean:
            // A BOOLEAN parameter gets a real boolean. Elsewhere the value goes as the integer 0
            // or 1, which fits the numeric columns often used for flags.
            type = decl == SQL_BOOLEAN ? SQL_BOOLEAN : SQL_INT64;
            length = type == SQL_BOOLEAN ? 1 : 8;
            break;
          case TFieldType::ftFloat:
          case TFieldType::ftSingle:
            type = SQL_DOUBLE;
            break;
          case TFieldType::ftDate:
            type = SQL_TYPE_DATE;
            length = 4;
            break;
          case TFieldType::ftTime:
            type = SQL_TYPE_TIME;
            length = 4;
            break;
          case TFieldType::ftDateTime:
            type = SQL_TIMESTAMP;
            break;
          default:
            // Bytes are marked as OCTETS so that they aren't converted; other values in this
            // branch, exact decimals among them, go as UTF-8 text.
            charset = v.type == TFieldType::ftBlob ? kCharsetOctets : kCharsetUtf8;
            if (v.s.size() > kMaxVarying) {
              // Beyond what a VARCHAR carries: as a BLOB, which the server
              // converts where the statement allows and refuses elsewhere.
              type = SQL_BLOB;
              length = sizeof(ISC_QUAD);
            } else {
              type = SQL_VARYING;
              // At least 1, so that an empty string still gets a valid VARCHAR length. The real
              // length of 0 is written into the message itself.
              length = static_cast<unsigned>(std::max<size_t>(1, v.s.size()));
            }
            break;
        }
      builder.p->setType(st.get(), i, type);
      builder.p->setSubType(st.get(), i, type == SQL_BLOB && charset == kCharsetUtf8 ? 1 : 0);
      // The declared scale must not stay in force. For a NUMERIC(9,2) it is -2, and an integer 5
      // sent with that scale would be read as 0.05.
      builder.p->setScale(st.get(), i, 0);
      builder.p->setLength(st.get(), i, length);
      if (type == SQL_VARYING || type == SQL_BLOB) builder.p->setCharSet(st.get(), i, charset);
      st.Check();
    }
    meta = builder.p->getMetadata(st.get());
    st.Check();
    buffer.assign(meta->getMessageLength(st.get()), 0);
    for (unsigned i = 0; i < count; ++i) {
      const TZParam& param = *params[static_cast<size_t>(sql.positions[i])];
      const ZValue& v = param.Value();
      unsigned char* data = buffer.data() + meta->getOffset(st.get(), i);
      auto* nullFlag = reinterpret_cast<short*>(buffer.data() + meta->getNullOffset(st.get(), i));
      // The type is read back from the finished metadata and not from the value, since the first
      // pass may have chosen a BLOB or kept the declared type.
      const unsigned type = meta->getType(st.get(), i) & ~1u;
      st.Check();
      *nullFlag = v.isNull ? -1 : 0;
      if (v.isNull) continue;
      switch (type) {
        case SQL_INT64: {
          const int64_t x = v.i;
          std::memcpy(data, &x, sizeof x);
          break;
        }
        case SQL_BOOLEAN:
          *data = v.i ? FB_TRUE : FB_FALSE;
          break;
        case SQL_DOUBLE:
          std::memcpy(data, &v.d, sizeof v.d);
          break;
        case SQL_TYPE_DATE: {
          ISC_DATE d;
          ISC_TIME t;
          ToIsc(v.d, d, t);
          // Values are copied with memcpy because the message is a plain byte buffer; only the
          // date half is used here, and only the time half in the next case.
          std::memcpy(data, &d, sizeof d);
          break;
        }
        case SQL_TYPE_TIME: {
          ISC_DATE d;
          ISC_TIME t;
          ToIsc(v.d, d, t);
          std::memcpy(data, &t, sizeof t);
          break;
        }
        case SQL_TIMESTAMP: {
          ISC_TIMESTAMP ts;
          ToIsc(v.d, ts.timestamp_date, ts.timestamp_time);
          std::memcpy(data, &ts, sizeof ts);
          break;
        }
        case SQL_BLOB: {
          // Written in the statement's own transaction, since a new BLOB's id is valid only there
          // until a row refers to it. Numbers and dates bound to a BLOB parameter are turned into
          // text first.
          ISC_QUAD id = param.BlobStream()
                            ? WriteBlobFrom(tra, *param.BlobStream())
                            : WriteBlob(tra, IsTextual(v.type) ? v.s : ValueAsString(v));
          std::memcpy(data, &id, sizeof id);
          break;
        }
        default: {
          // A VARCHAR in a message is a 16-bit byte count followed by the bytes. The first pass
          // sends anything above kMaxVarying as a BLOB, so the count fits.
          const uint16_t n = static_cast<uint16_t>(v.s.size());
          std::memcpy(data, &n, sizeof n);
          std::memcpy(data + sizeof n, v.s.data(), n);
          break;
        }
      }
    }
  }

  ISC_QUAD WriteBlob(fb::ITransaction* tra, const std::string& bytes) {
    Status st;
    ISC_QUAD id{};
    fb::IBlob* blob = att_->createBlob(st.get(), tra, &id, 0, nullptr);
    st.Check();
    // The status is tested before each further segment, because the next call would wipe the
    // error. 150000 bytes go as 65535, 65535 and 18930; an empty string writes no segment and
    // gives an empty BLOB.
    for (size_t at = 0; at < bytes.size() && !st.Failed(); at += kMaxSegment) {
      const size_t n = std::min<size_t>(kMaxSegment, bytes.size() - at);
      blob->putSegment(st.get(), static_cast<unsigned>(n), bytes.data() + at);
    }
    if (st.Failed()) {
      EZSQLException e(StatusEntries(st->getErrors()));
      blob->release();
      throw e;
    }
    blob->close(st.get());
    if (st.Failed()) blob->release();
    st.Check();
    return id;
  }

  // A new BLOB from the stream's position to its end, segment by segment.
  // A source that fails cancels the BLOB and passes its error on.
  ISC_QUAD WriteBlobFrom(fb::ITransaction* tra, TStream& source) {
    Status st;
    ISC_QUAD id{};
    fb::IBlob* blob = att_->createBlob(st.get(), tra, &id, 0, nullptr);
    st.Check();
    std::vector<char> chunk(kMaxSegment);
    try {
      for (;;) {
        const int64_t n = source.Read(chunk.data(), kMaxSegment);
        if (n <= 0) break;
        blob->putSegment(st.get(), static_cast<unsigned>(n), chunk.data());
        // Inside the try, so a segment the server refuses cancels the BLOB just as a failing
        // source does.
        st.Check();
      }
    } catch (...) {
      Status st2;
      blob->cancel(st2.get());
      if (st2.Failed()) blob->release();
      throw;
    }
    blob->close(st.get());
    if (st.Failed()) blob->release();
    st.Check();
    return id;
  }

  std::string ReadBlob(fb::ITransaction* tra, ISC_QUAD id) {
    std::string out;
    ReadBlobChunks(tra, id, [&](const char* data, unsigned n) { out.append(data, n); });
    return out;
  }

  // Hands the BLOB to sink segment by segment; with readAhead a long BLOB is
  // read on a helper thread while sink works.
  template <typename Sink>
  void ReadBlobChunks(fb::ITransaction* tra, ISC_QUAD id, Sink&& sink, bool readAhead = false) {
    Status st;
    fb::IBlob* blob = att_->openBlob(st.get(), tra, &id, 0, nullptr);
    st.Check();
    // One buffer of the largest segment size serves the whole plain loop; the sink must use or
    // copy the bytes before it returns.
    std::vector<char> chunk(kMaxSegment);
    try {
      int64_t read = 0;
      for (;;) {
        // Tested before each read, so the switch comes at a segment's end. With full segments
        // eight give 524280 bytes, just short of the 524288 needed, and the helper starts after
        // the ninth.
        if (readAhead && read >= BlobReadAhead::kAfter) {
          // Declared inside the loop so that its destructor joins the thread before the BLOB is
          // closed below or released in the catch block.
          BlobReadAhead ahead(blob);
          if (ahead.Start()) {
            ahead.Drain(sink);
            break;
          }
          // Without a thread the plain loop carries on from the same position, and clearing the
          // flag avoids a new attempt at each segment.
          readAhead = false;
        }
        unsigned got = 0;
        const int rc = blob->getSegment(st.get(), kMaxSegment, chunk.data(), &got);
        if (rc != fb::IStatus::RESULT_OK && rc != fb::IStatus::RESULT_SEGMENT) break;
        sink(chunk.data(), got);
        read += got;
      }
    } catch (...) {
      blob->release();
      throw;
    }
    // The loop ends the same way at the BLOB's end and on a read error; the status decides which
    // it was.
    if (st.Failed()) {
      EZSQLException e(StatusEntries(st->getErrors()));
      blob->release();
      throw e;
    }
    blob->close(st.get());
    if (st.Failed()) blob->release();
    st.Check();
  }

  // Room for one more row at the end of the result's values.
  static ZValue* NewRow(ZResult& result) {
    const size_t at = result.values.size();
    // May move the values to new memory, so the returned pointer is good only until the next row
    // is added.
    result.values.resize(at + result.columns.size());
    return result.values.data() + at;
  }

  // lazyBlobs: BLOB columns get their NULL flag only.
  // The row's values into row, layout.size() of them.
  void DecodeRowInto(fb::ITransaction* tra, const std::vector<FbColumn>& layout,
                     const unsigned char* buffer, bool lazyBlobs, ZValue* row) {
    const size_t count = layout.size();
    for (size_t i = 0; i < count; ++i) {
      ZValue& v = row[i];
      const FbColumn& column = layout[i];
      // Fetch passes the same row again and again, so text from the previous row has to go even
      // when this column is NULL.
      v.s.clear();
      const unsigned type = column.type;
      const int scale = column.scale;
      v.type = column.fieldType;
      const unsigned char* data = buffer + column.offset;
      short nullFlag = 0;
      std::memcpy(&nullFlag, buffer + column.nullOffset, sizeof nullFlag);
      v.isNull = nullFlag != 0;
      if (v.isNull) continue;
      switch (type) {
        case SQL_TEXT: {
          v.s.assign(reinterpret_cast<const char*>(data), column.length);
          // CHAR columns come padded with blanks up to their byte length.
          const size_t end = v.s.find_last_not_of(' ');
          // The server pads to the byte length, so a CHAR(3) in UTF8 holding "ab" arrives as 12
          // bytes. A value made up of blanks alone becomes an empty string, which is still not
          // NULL.
          v.s.erase(end == std::string::npos ? 0 : end + 1);
          break;
        }
        case SQL_VARYING: {
          uint16_t n = 0;
          std::memcpy(&n, data, sizeof n);
          v.s.assign(reinterpret_cast<const char*>(data + sizeof n), n);
          break;
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
          int64_t x = 0;
          if (type == SQL_SHORT) {
            int16_t s16;
            std::memcpy(&s16, data, sizeof s16);
            x = s16;
          } else if (type == SQL_LONG) {
            int32_t s32;
            std::memcpy(&s32, data, sizeof s32);
            x = s32;
          } else {
            std::memcpy(&x, data, sizeof x);
          }
          // The field type chosen by ColumnType decides where the number goes: a NUMERIC(9,2)
          // stored as 1250 becomes the text "12.5", while an unscaled column keeps its integer.
          if (v.type == TFieldType::ftBCD)
            AssignScaledText(v.s, x, scale);
          else
            v.i = x;
          break;
        }
        case SQL_FLOAT: {
          float f;
          std::memcpy(&f, data, sizeof f);
          // Through its shortest decimal text, so 0.1f reads as 0.1.
          v.d = ShortestFloat(f);
          break;
        }
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
          std::memcpy(&v.d, data, sizeof v.d);
          break;
        case SQL_TIMESTAMP: {
          ISC_TIMESTAMP ts;
          std::memcpy(&ts, data, sizeof ts);
          v.d = FromIsc(ts.timestamp_date, ts.timestamp_time);
          break;
        }
        case SQL_TYPE_DATE: {
          ISC_DATE d;
          std::memcpy(&d, data, sizeof d);
          v.d = FromIsc(d, 0);
          break;
        }
        case SQL_TYPE_TIME: {
          ISC_TIME t;
          std::memcpy(&t, data, sizeof t);
          // Passing the delta as the date gives day 0, so the result is the bare fraction: 06:00
          // reads as 0.25.
          v.d = FromIsc(kIbDateDelta, t);
          break;
        }
        case SQL_BOOLEAN:
          v.i = *data ? 1 : 0;
          break;
        case SQL_BLOB: {
          // The id stays in the caller's message buffer, from which FbCursor::BlobId takes it when
          // the column is asked for.
          if (lazyBlobs) break;
          ISC_QUAD id;
          std::memcpy(&id, data, sizeof id);
          v.s = ReadBlob(tra, id);
          break;
        }
        default:
          throw EZSQLException("Unsupported column type " + std::to_string(type) + " of column " +
                               std::to_string(i + 1));
      }
    }
  }

  // The fewest digits that read back as the same single (at most 9 do), so
  // that 0.1f reads as 0.1 and 16777216f stays 16777216.
  static double ShortestFloat(float f) {
    char text[32];
    // 0.1f matches at 6 digits as "0.1". 16777216f fails at 6 and at 7, where the text reads as
    // 16777220, and matches at 8. A NaN equals nothing, so it runs through all the lengths and is
    // still parsed back as a NaN.
    for (int digits = 6; digits <= 9; ++digits) {
      std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
      if (std::strtof(text, nullptr) == f) break;
    }
    return std::strtod(text, nullptr);
  }

  std::mutex attMutex_;  // guards att_ against an abort from another thread
  fb::IAttachment* att_ = nullptr;
  fb::ITransaction* tra_ = nullptr;
  std::vector<FbCursor*> cursors_;     // open, to end with their transaction
  std::vector<FbPrepared*> prepared_;  // kept, to drop with the connection
};

FbPrepared::~FbPrepared() {
  // After Drop there is nothing to free, and the driver may itself be gone, so driver_ must not be
  // used.
  if (!stmt_) return;
  driver_->Forget(this);
  StatementGuard::Free(stmt_);
}

void FbCursor::CheckUsable() const {
  if (ended_) throw EDatabaseError("The query's transaction has ended");
}

bool FbCursor::Fetch(std::vector<ZValue>& row) {
  // Throws once the cursor has been ended, by its transaction's end or by its own.
  CheckUsable();
  if (!rs_) return false;
  Status& st = status_;
  const int rc = rs_->fetchNext(st.get(), buffer_.data());
  if (rc == fb::IStatus::RESULT_OK) {
    row.resize(layout_.size());
    driver_.DecodeRowInto(tra_, layout_, buffer_.data(), true, row.data());
    return true;
  }
  if (st.Failed()) {
    EZSQLException e(StatusEntries(st->getErrors()));
    // A lost connection takes the caller's transaction with it, so the driver drops that and every
    // cursor in it. A transaction of this cursor's own is ended here, on the client side alone
    // when the server is gone.
    if (e.IsConnectionLost() && !ownsTra_ && driver_.tra_ == tra_)
      driver_.DropTransaction();  // ends this cursor too
    else
      End(!e.IsConnectionLost());
    throw e;
  }
  // Closes at the last row without waiting for the cursor's destruction, which also commits a
  // transaction of its own as early as possible.
  End(true);
  return false;
}

ISC_QUAD FbCursor::BlobId(int column) const {
  ISC_QUAD id;
  // Relies on the message of the latest fetch. A NULL column has no id of its own, so callers need
  // to look at the row's null flag before asking.
  std::memcpy(&id, buffer_.data() + layout_[static_cast<size_t>(column)].offset, sizeof id);
  return id;
}

void FbCursor::ReadBlob(int column, std::string& out) {
  CheckUsable();
  if (!rs_) throw EDatabaseError("No current row");
  out = driver_.ReadBlob(tra_, BlobId(column));
}

void FbCursor::WriteBlobTo(int column, TStream& dest) {
  CheckUsable();
  if (!rs_) throw EDatabaseError("No current row");
  // The last argument allows reading ahead. dest is still written on the caller's thread and in
  // order, so it needs no locking of its own.
  driver_.ReadBlobChunks(
      tra_, BlobId(column), [&](const char* data, unsigned n) { dest.WriteBuffer(data, n); }, true);
}

void FbCursor::End(bool polite) noexcept {
  // Makes a second call harmless: the destructor calls Close even when the last fetch or the
  // driver has ended the cursor already.
  if (ended_ || (!rs_ && !stmt_ && !tra_)) {
    ended_ = true;
    return;
  }
  // Comes first, so the driver's list no longer holds this cursor while its parts are being freed.
  driver_.Forget(this);
  // The result set goes before the statement it came from, and both before the transaction they
  // ran in. A commit ahead of the close would pull the cursor from under the open result set.
  if (rs_) {
    if (polite)
      CloseResultSet(rs_);
    else
      rs_->release();
  }
  rs_ = nullptr;
  if (meta_) meta_->release();
  meta_ = nullptr;
  if (ownsStmt_) {
    if (polite)
      StatementGuard::Free(stmt_);
    else
      stmt_->release();
  }
  // Cleared even when the statement belongs to an FbPrepared, and likewise the transaction below,
  // so an ended cursor holds no pointer to something others may free.
  stmt_ = nullptr;
  if (ownsTra_) {
    if (polite)
      EndOwnTransaction(tra_, true);
    else
      tra_->release();
  }
  tra_ = nullptr;
  ended_ = true;
}

}  // namespace

// The driver comes back unconnected; Connect must succeed before statements can be prepared or
// run, because those paths use att_ without testing it.
std::unique_ptr<ZDriver> CreateFirebirdDriver() {
  return std::make_unique<FirebirdDriver>();
}

}  // namespace morvanta
