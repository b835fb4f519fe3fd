// The four error types of the system and their fixed messages. Errors travel as values through
// the core (std::expected); only the Python boundary turns them into exceptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tavroacq {

// A broken internal assumption: not an error kind. The binding turns it into its internal-error
// exception class (derived from BaseException).
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a person needs in order to act on an error: what failed and where. It travels with every
// error value, filled where the error arises and extended by the layers above, and the binding
// turns it into the Python exception's __cause__. It never enters message(): those texts are
// fixed, and callers match on them.
struct ErrorContext {
  // What was wrong, as a sentence that names the files involved: a key path with its position in
  // metadata.yml, an event's place in its chunk, the model string found.
  std::string detail;
  // The file or directory of the failing system call, made absolute when the error arose.
  std::string path;
  // errno of the failing system call; 0 when no system call failed (the content was at fault).
  int os_error = 0;

  bool empty() const { return detail.empty() && path.empty() && os_error == 0; }
  // Puts `where` and ": " before the detail: an outer layer adds what it knows (an event index).
  void prefix(std::string_view where);
  bool operator==(const ErrorContext&) const = default;
};

// `path` made absolute against the current directory (without resolving links), as text.
std::string absolute_text(const std::filesystem::path& path);

// "1 event", "3 events": a count for a context's detail.
std::string counted(std::uint64_t n, std::string_view noun);

// Fills the context of `e` for system call failure `err` on `path`.
template <class E>
E with_os_error(E e, int err, const std::filesystem::path& path) {
  e.os_error = err;
  e.path = absolute_text(path);
  return e;
}

// Fills the context of `e` with `detail` (the content at fault, no system call failed).
template <class E>
E with_detail(E e, std::string detail) {
  e.detail = std::move(detail);
  return e;
}

struct AcquisitionError : ErrorContext {
  enum class Kind : std::uint8_t {
    InvalidPath,
    AlreadyExists,
    CreateFailed,
    ReadFailed,
    IndexOutOfBounds,
    ChunkCapacityExceeded,
    WriteFailed,
    MissingMetadata,
    MetadataAlreadyWritten,
    InvalidMetadata,
    NoSuchMiscData,
    Unknown,
  };
  Kind kind;
  std::string text;  // ReadFailed only

  AcquisitionError(Kind k) : kind(k) {}  // NOLINT: kinds convert implicitly
  static AcquisitionError read_failed(std::string text) {
    AcquisitionError e(Kind::ReadFailed);
    e.text = std::move(text);
    return e;
  }
  // ReadFailed carrying the operating system's text for errno `err`: "<text> (os error N)".
  static AcquisitionError from_os_error(int err);
  std::string message() const;
  bool operator==(Kind k) const { return kind == k; }
};

// The C library's text for errno `err` ("Permission denied").
std::string os_error_message(int err);
// "<strerror text> (os error N)", the way I/O errors are shown to users.
std::string os_error_text(int err);

// Deserialize carries the YAML reader's description (key path, expected and found, position) in
// `detail`; Unreadable carries the context of the failed read of metadata.yml.
struct MetadataError : ErrorContext {
  enum class Kind : std::uint8_t { InvalidFormat, Unreadable, Deserialize };
  Kind kind;

  MetadataError(Kind k, std::string d = {}) : kind(k) { detail = std::move(d); }  // NOLINT
  std::string_view message() const;
  bool operator==(Kind k) const { return kind == k; }
};

// Parsers return the bare kind; the dispatch (the model string found) and the readers of events
// (the event's place) fill the context.
struct ParsingError : ErrorContext {
  enum class Kind : std::uint8_t {
    InvalidParameters,
    UnexpectedLength,
    InvalidChannel,
    InvalidWindowLabel,
    MissingData,
    EmptyPackage,
    UnsupportedBoardModel,
    Unknown,
  };
  Kind kind;

  ParsingError(Kind k) : kind(k) {}  // NOLINT
  std::string_view message() const;
  bool operator==(Kind k) const { return kind == k; }
  bool operator==(const ParsingError&) const = default;
};

// A wrapped error's context becomes the export error's own.
struct ExportError : ErrorContext {
  enum class Kind : std::uint8_t {
    InvalidPath,
    AccessDenied,
    InvalidFormat,
    InvalidOptions,
    Csv,
    Parsing,
    Acquisition,
    Unknown,
  };
  Kind kind;
  // Wrapped errors travel with the kind; their own texts never appear in the message.
  ParsingError parsing{ParsingError::Kind::Unknown};
  std::shared_ptr<const MetadataError> metadata;
  std::string csv_detail;

  ExportError(Kind k) : kind(k) {}  // NOLINT
  ExportError(ParsingError p) : ErrorContext(p), kind(Kind::Parsing), parsing(std::move(p)) {}  // NOLINT
  ExportError(MetadataError m)  // NOLINT
      : ErrorContext(m), kind(Kind::Acquisition), metadata(std::make_shared<const MetadataError>(std::move(m))) {}
  // By the I/O error's kind: not found → InvalidPath, permission → AccessDenied, else Unknown.
  static ExportError from_io(std::error_code ec);
  static ExportError from_errno(int err) { return from_io(std::error_code(err, std::generic_category())); }
  std::string_view message() const;
  bool operator==(Kind k) const { return kind == k; }
};

}  // namespace tavroacq
