/*
 * Builds the fixed texts of the four error types, plus helpers that fill and format an error's
 * context: count phrases, absolute paths and the operating system's error texts. A message depends
 * only on the kind (and, for ReadFailed, its text), so callers can match on it. The context grows
 * separately, as ErrorContext::prefix lets each outer layer put its place in front of the detail.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

namespace tavroacq {

void ErrorContext::prefix(std::string_view where) {
  // An empty detail takes `where` alone. Otherwise "event 3" put before "bad key" gives "event 3:
  // bad key", so repeated calls stack with the outermost layer first.
  detail.insert(0, std::string(where).append(detail.empty() ? "" : ": "));
}

std::string counted(std::uint64_t n, std::string_view noun) {
  // Any count but 1 takes the plural: 0 gives "0 events".
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string absolute_text(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  // When absolute() fails, the path is returned as given, so the error report itself does not
  // fail.
  return ec ? path.native() : full.native();
}

std::string os_error_message(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string, not buf).
  return strerror_r(err, buf, sizeof buf);
}

// Errno 13 gives "<strerror text> (os error 13)".
std::string os_error_text(int err) { return os_error_message(err) + " (os error " + std::to_string(err) + ")"; }

// The OS text becomes the ReadFailed text shown after the colon in message().
AcquisitionError AcquisitionError::from_os_error(int err) { return read_failed(os_error_text(err)); }

// Only ReadFailed carries more than its kind; the return after the switch covers values outside
// the enum.
std::string AcquisitionError::message() const {
  switch (kind) {
    case Kind::InvalidPath: return "Invalid path";
    case Kind::AlreadyExists: return "Acquisition already exists";
    case Kind::CreateFailed: return "Could not create acquisition";
    case Kind::ReadFailed: return "Could not read acquisition: " + text;
    case Kind::IndexOutOfBounds: return "Index out of bounds";
    case Kind::ChunkCapacityExceeded: return "Chunk capacity exceeded";
    case Kind::WriteFailed: return "Failed to write data";
    case Kind::MissingMetadata: return "Acquisition is missing metadata";
    case Kind::MetadataAlreadyWritten: return "Cannot write metadata twice";
    case Kind::InvalidMetadata: return "Invalid metadata";
    case Kind::NoSuchMiscData: return "No such misc data";
    case Kind::Unknown: return "Unknown error";
  }
  return "Unknown error";
}

std::string_view MetadataError::message() const {
  switch (kind) {
    case Kind::InvalidFormat:
    // Both kinds share one text; what tells them apart travels in the context.
    case Kind::Unreadable: return "invalid metadata format";
    case Kind::Deserialize: return "failed to serialized";
  }
  return "invalid metadata format";
}

std::string_view ParsingError::message() const {
  switch (kind) {
    case Kind::InvalidParameters: return "provided parameters are invalid";
    case Kind::UnexpectedLength: return "unexpected length of data";
    case Kind::InvalidChannel: return "invalid channel number";
    case Kind::InvalidWindowLabel: return "invalid window label";
    case Kind::MissingData: return "required data missing when parsing";
    case Kind::EmptyPackage: return "Encountered an empty Package which can't be parsed";
    case Kind::UnsupportedBoardModel: return "data is from an unsupported board model";
    case Kind::Unknown: return "unknown";
  }
  return "unknown";
}

ExportError ExportError::from_io(std::error_code ec) {
  // std::errc comparisons go by the generic category, so an errno-based code such as
  // from_errno(ENOENT) maps to InvalidPath; any error not tested here maps to Unknown.
  if (ec == std::errc::no_such_file_or_directory) return Kind::InvalidPath;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return Kind::AccessDenied;
  return Kind::Unknown;
}

std::string_view ExportError::message() const {
  switch (kind) {
    case Kind::InvalidPath: return "invalid path";
    case Kind::AccessDenied: return "file access was denied";
    case Kind::InvalidFormat: return "invalid format";
    case Kind::InvalidOptions: return "specified options are invalid for the data being exported";
    case Kind::Csv: return "error occurred while exporting as csv";
    case Kind::Parsing: return "error occurred while parsing";
    case Kind::Acquisition: return "error occurred while accessing acquisition";
    case Kind::Unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace tavroacq
