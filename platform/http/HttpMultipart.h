// A multipart/form-data request body made from fields and files as it is
// read, never held whole: post it as HttpSend's bodyStream with ContentType().
// One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"

namespace morvanta {

class THttpMultipartBody : public TStream {
 public:
  // The boundary is 32 random characters from the operating system's source.
  THttpMultipartBody();
  const char* ClassName() const override { return "THttpMultipartBody"; }

  // Names and file names are written with a quote, CR and LF as %22, %0D and
  // %0A, so no part header can be forged. Parts may only be added before the
  // first read.
  void AddField(const std::string& name, const std::string& value);
  // The source is borrowed and read from its current position to its end when
  // the body is read; it must outlive the body. A source that ends early
  // fails the read (EReadError).
  void AddFile(const std::string& name, const std::string& fileName, const std::string& contentType,
               TStream& source);

  // "multipart/form-data; boundary=...".
  std::string ContentType() const;
  const std::string& Boundary() const { return boundary_; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;  // EWriteError
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;

 private:
  struct Piece {
    std::string text;           // written as is, or
    TStream* source = nullptr;  // sourceSize bytes of it from sourceStart
    int64_t sourceStart = 0;
    int64_t sourceSize = 0;
    int64_t Length() const { return source ? sourceSize : int64_t(text.size()); }
  };
  std::string PartHeader(const std::string& name) const;
  void Seal();  // adds the closing boundary once

  std::string boundary_;
  std::vector<Piece> pieces_;
  bool sealed_ = false;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

}  // namespace morvanta
