// The yardstick of the database benchmarks: a plain client of the Firebird
// server over its object-oriented API, used the way its own examples use it:
// attach, start a transaction, prepare, read the output metadata once, open a
// cursor on the statement's own message and fetch row after row (the client
// library brings the rows in batches of up to 1,000 a message). Each column
// becomes text in the client with the standard library's fastest converters.
// Bench code only: the product never includes the client's headers outside
// platform/db.
#pragma once

#include <firebird/Interface.h>
#include <ibase.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class PlainFirebird {
 public:
  // Where a column's value sits in the message and what it is.
  struct Column {
    unsigned type = 0;  // without the nullable bit
    int scale = 0;
    unsigned offset = 0;
    unsigned nullOffset = 0;
    unsigned length = 0;
  };

  // target: "host/port:path".
  PlainFirebird(const std::string& target, const std::string& user, const std::string& password)
      : master_(Firebird::fb_get_master_interface()),
        util_(master_->getUtilInterface()),
        status_(master_->getStatus()) {
    Guard([&] {
      Firebird::IXpbBuilder* dpb =
          util_->getXpbBuilder(&status_, Firebird::IXpbBuilder::DPB, nullptr, 0);
      dpb->insertString(&status_, isc_dpb_user_name, user.c_str());
      dpb->insertString(&status_, isc_dpb_password, password.c_str());
      dpb->insertString(&status_, isc_dpb_lc_ctype, "UTF8");
      Firebird::IProvider* provider = master_->getDispatcher();
      att_ = provider->attachDatabase(&status_, target.c_str(), dpb->getBufferLength(&status_),
                                      dpb->getBuffer(&status_));
      provider->release();
      dpb->dispose();
    });
  }
  ~PlainFirebird() {
    if (att_) {
      try {
        att_->detach(&status_);
      } catch (const Firebird::FbException&) {
        att_->release();
      }
    }
    status_.dispose();
  }
  PlainFirebird(const PlainFirebird&) = delete;
  PlainFirebird& operator=(const PlainFirebird&) = delete;

  // Runs sql in a read-committed transaction of its own and hands each row
  // to row(message, columns); the number of rows.
  template <typename Row>
  long long Each(const std::string& sql, Row&& row) {
    long long count = 0;
    Guard([&] {
      static const unsigned char kTpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                           isc_tpb_rec_version, isc_tpb_wait};
      Firebird::ITransaction* tra = att_->startTransaction(&status_, sizeof kTpb, kTpb);
      Firebird::IStatement* stmt = att_->prepare(&status_, tra, 0, sql.c_str(), SQL_DIALECT_V6,
                                                 Firebird::IStatement::PREPARE_PREFETCH_METADATA);
      Firebird::IMessageMetadata* meta = stmt->getOutputMetadata(&status_);
      std::vector<Column> columns(meta->getCount(&status_));
      for (unsigned i = 0; i < columns.size(); ++i) {
        columns[i].type = meta->getType(&status_, i) & ~1u;
        columns[i].scale = meta->getScale(&status_, i);
        columns[i].offset = meta->getOffset(&status_, i);
        columns[i].nullOffset = meta->getNullOffset(&status_, i);
        columns[i].length = meta->getLength(&status_, i);
      }
      std::vector<unsigned char> message(meta->getMessageLength(&status_));
      Firebird::IResultSet* rs = stmt->openCursor(&status_, tra, nullptr, nullptr, meta, 0);
      while (rs->fetchNext(&status_, message.data()) == Firebird::IStatus::RESULT_OK) {
        row(message.data(), columns);
        ++count;
      }
      rs->close(&status_);
      meta->release();
      stmt->free(&status_);
      tra->commit(&status_);
    });
    return count;
  }

  static bool IsNull(const unsigned char* message, const Column& c) {
    short flag;
    std::memcpy(&flag, message + c.nullOffset, sizeof flag);
    return flag != 0;
  }

  // A text column as it stands in the message; empty for other types.
  static std::string_view Text(const unsigned char* message, const Column& c) {
    const char* data = reinterpret_cast<const char*>(message + c.offset);
    if (c.type == SQL_VARYING) {
      uint16_t n;
      std::memcpy(&n, data, sizeof n);
      return {data + sizeof n, n};
    }
    if (c.type == SQL_TEXT) return {data, c.length};
    return {};
  }

  // The column's text: a view of a text column, else the value written into
  // out ("" for NULL). Dates as dd.mm.yyyy, times as hh:mm:ss.
  std::string_view ColumnText(const unsigned char* message, const Column& c,
                              std::string& out) const {
    if (IsNull(message, c)) return {};
    if (c.type == SQL_VARYING || c.type == SQL_TEXT) return Text(message, c);
    const unsigned char* data = message + c.offset;
    char text[64];
    char* end = text;
    switch (c.type) {
      case SQL_SHORT:
      case SQL_LONG:
      case SQL_INT64: {
        int64_t x;
        if (c.type == SQL_SHORT) {
          int16_t v;
          std::memcpy(&v, data, sizeof v);
          x = v;
        } else if (c.type == SQL_LONG) {
          int32_t v;
          std::memcpy(&v, data, sizeof v);
          x = v;
        } else {
          std::memcpy(&x, data, sizeof x);
        }
        end = std::to_chars(text, text + sizeof text, x).ptr;
        if (c.scale < 0) end = PlacePoint(text, end, size_t(-c.scale));
        break;
      }
      case SQL_FLOAT: {
        float f;
        std::memcpy(&f, data, sizeof f);
        end = std::to_chars(text, text + sizeof text, f).ptr;
        break;
      }
      case SQL_DOUBLE: {
        double d;
        std::memcpy(&d, data, sizeof d);
        end = std::to_chars(text, text + sizeof text, d).ptr;
        break;
      }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, data, sizeof ts);
        end = PutDate(text, ts.timestamp_date);
        *end++ = ' ';
        end = PutTime(end, ts.timestamp_time);
        break;
      }
      case SQL_TYPE_DATE: {
        ISC_DATE d;
        std::memcpy(&d, data, sizeof d);
        end = PutDate(text, d);
        break;
      }
      case SQL_TYPE_TIME: {
        ISC_TIME t;
        std::memcpy(&t, data, sizeof t);
        end = PutTime(text, t);
        break;
      }
      case SQL_BOOLEAN:
        end = std::strcpy(text, *data ? "true" : "false") + (*data ? 4 : 5);
        break;
      default:
        throw std::runtime_error("plain client: column type " + std::to_string(c.type));
    }
    out.assign(text, end);
    return out;
  }

 private:
  template <typename F>
  void Guard(F&& f) {
    try {
      f();
    } catch (const Firebird::FbException& e) {
      char text[512];
      util_->formatStatus(text, sizeof text, e.getStatus());
      throw std::runtime_error(std::string("plain client: ") + text);
    }
  }

  // The last `scale` digits of the integer text [text, end) after a point.
  static char* PlacePoint(char* text, char* end, size_t scale) {
    // A numeric holds at most 18 digits; the bound also keeps the writes
    // below inside the caller's 64 bytes.
    scale = std::min<size_t>(scale, 18);
    char* digits = text + (*text == '-' ? 1 : 0);
    size_t n = size_t(end - digits);
    if (n <= scale) {
      std::memmove(digits + (scale + 1 - n), digits, n);
      std::memset(digits, '0', scale + 1 - n);
      end += scale + 1 - n;
      n = scale + 1;
    }
    std::memmove(end - scale + 1, end - scale, scale);
    end[-scale] = '.';
    return end + 1;
  }

  static char* Two(char* at, unsigned v) {
    at[0] = char('0' + v / 10);
    at[1] = char('0' + v % 10);
    return at + 2;
  }

  char* PutDate(char* at, ISC_DATE date) const {
    unsigned y, m, d;
    util_->decodeDate(date, &y, &m, &d);
    at = Two(at, d);
    *at++ = '.';
    at = Two(at, m);
    *at++ = '.';
    at = Two(at, y / 100);
    return Two(at, y % 100);
  }

  char* PutTime(char* at, ISC_TIME time) const {
    unsigned h, m, s, fractions;
    util_->decodeTime(time, &h, &m, &s, &fractions);
    at = Two(at, h);
    *at++ = ':';
    at = Two(at, m);
    *at++ = ':';
    return Two(at, s);
  }

  Firebird::IMaster* master_;
  Firebird::IUtil* util_;
  Firebird::ThrowStatusWrapper status_;
  Firebird::IAttachment* att_ = nullptr;
};

}  // namespace bench
