// The one exception hierarchy of the program. Every error that reaches a
// journal, a reply or a console line is a morvanta::Exception whose
// ClassName() is the kind shown to people ("EInOutError: ...").
#pragma once

#include <exception>
#include <string>

namespace morvanta {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Declares an exception class that only adds its run-time class name.
#define MORVANTA_EXCEPTION_CLASS(Name, Base)                          \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

MORVANTA_EXCEPTION_CLASS(EInOutError, Exception);
MORVANTA_EXCEPTION_CLASS(EConvertError, Exception);
MORVANTA_EXCEPTION_CLASS(EListError, Exception);
MORVANTA_EXCEPTION_CLASS(ERangeError, Exception);
MORVANTA_EXCEPTION_CLASS(EArgumentOutOfRangeException, Exception);
MORVANTA_EXCEPTION_CLASS(EOutOfMemory, Exception);
// Ends a piece of work quietly: the catcher neither reports nor counts it as
// a failure.
MORVANTA_EXCEPTION_CLASS(EAbort, Exception);

// The kind of any exception for a journal or console line: ClassName() for
// ours, a stable name for a foreign one.
const char* ExceptionClassName(const std::exception& e) noexcept;

// "Kind: message", the form in which start-up and console programs report.
std::string DescribeException(const std::exception& e);

}  // namespace morvanta
