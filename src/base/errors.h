// Failure kinds named like the error table that turns them into Chinese texts.
// Each carries its kind name and message; the hierarchy lets callers catch
// what the system catches (a time-out is an OS error, a JSON decode error is a
// value error, and so on).
#pragma once

#include <stdexcept>
#include <string>

namespace orvane {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message, const char* kind = "Exception")
      : std::runtime_error(message), kind_(kind) {}
  // The kind name as the error table knows it ("ValueError", "TimeoutError", ...).
  const std::string& kind() const noexcept { return kind_; }
  std::string message() const { return what(); }
  // The message is a whole Chinese sentence for the user: no kind name is put before it.
  bool worded() const noexcept { return worded_; }
  void set_worded() noexcept { worded_ = true; }

 private:
  std::string kind_;
  bool worded_ = false;
};

#define ORVANE_ERROR_KIND(Name, Base)                                      \
  class Name : public Base {                                               \
   public:                                                                 \
    explicit Name(const std::string& message, const char* kind = #Name)    \
        : Base(message, kind) {}                                           \
  };

ORVANE_ERROR_KIND(ValueError, Exception)
ORVANE_ERROR_KIND(JSONDecodeError, ValueError)
ORVANE_ERROR_KIND(UnicodeDecodeError, ValueError)
ORVANE_ERROR_KIND(LookupError, Exception)
ORVANE_ERROR_KIND(KeyError, LookupError)
ORVANE_ERROR_KIND(IndexError, LookupError)
ORVANE_ERROR_KIND(TypeError, Exception)
ORVANE_ERROR_KIND(AttributeError, Exception)
ORVANE_ERROR_KIND(RuntimeError, Exception)
ORVANE_ERROR_KIND(NotImplementedError, RuntimeError)
// A component of the program that is not there.
ORVANE_ERROR_KIND(ImportError, Exception)
ORVANE_ERROR_KIND(OSError, Exception)
ORVANE_ERROR_KIND(FileNotFoundError, OSError)
ORVANE_ERROR_KIND(FileExistsError, OSError)
ORVANE_ERROR_KIND(PermissionError, OSError)
ORVANE_ERROR_KIND(IsADirectoryError, OSError)
ORVANE_ERROR_KIND(TimeoutError, OSError)
ORVANE_ERROR_KIND(ConnectionError, OSError)
ORVANE_ERROR_KIND(ConnectionRefusedError, ConnectionError)
ORVANE_ERROR_KIND(ConnectionResetError, ConnectionError)
// The HTTP client's own kinds: a request that timed out, one that could not connect.
ORVANE_ERROR_KIND(RequestException, OSError)
ORVANE_ERROR_KIND(Timeout, RequestException)
ORVANE_ERROR_KIND(RequestConnectionError, RequestException)

#undef ORVANE_ERROR_KIND

// Raises E with a message worded for the user.
template <class E>
[[noreturn]] void throw_worded(const std::string& message) {
  E e(message);
  e.set_worded();
  throw e;
}

// Whether a failure's message is worded for the user (see Exception::worded).
inline bool is_worded(const std::exception& e) {
  auto* ours = dynamic_cast<const Exception*>(&e);
  return ours && ours->worded();
}

// Kind name of any exception: ours carry it, others are "Exception".
inline std::string error_kind(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Exception*>(&e)) return ours->kind();
  return "Exception";
}

}  // namespace orvane
