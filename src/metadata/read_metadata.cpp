// The metadata of an acquisition: its metadata.yml as the storage layer hands it out, read
// through the schema, and the reader's limits checked on their own.
#include <cerrno>
#include <string>

#include "acquisition.h"
#include "acquisition/file.h"
#include "metadata/metadata.h"
#include "metadata/yaml_document.h"

namespace tavroacq {
namespace {

std::string metadata_file(const Acquisition& acquisition) { return absolute_text(acquisition.path() / "metadata.yml"); }

}  // namespace

MetadataError metadata_too_large(const Acquisition& acquisition) {
  MetadataError e(MetadataError::Kind::Deserialize,
                  "the file is larger than " + std::to_string(kMetadataMaxBytes >> 20) + " MiB, the limit for metadata.yml");
  e.prefix(metadata_file(acquisition));
  return e;
}

std::expected<Metadata, MetadataError> read_metadata(const Acquisition& acquisition) {
  auto text = acquisition.metadata_str(kMetadataMaxBytes);
  if (!text) {
    // metadata_str reports an oversized file with EFBIG, and that case becomes a Deserialize error
    // naming the limit rather than Unreadable.
    if (text.error().os_error == EFBIG) return std::unexpected(metadata_too_large(acquisition));
    MetadataError e(MetadataError::Kind::Unreadable);
    // The read error's context replaces the ErrorContext part of `e`.
    static_cast<ErrorContext&>(e) = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  auto record = deserialize_metadata(*text);
  // Only a failure gets the file path prefixed; a record passes through unchanged.
  if (!record) record.error().prefix(metadata_file(acquisition));
  return record;
}

std::expected<void, MetadataError> check_metadata_limits(const Acquisition& acquisition, std::string_view text) {
  auto doc = read_yaml_document(text);
  // A text that parses, or that fails for any reason other than a reader limit, gives success; the
  // schema is not checked here.
  if (doc || !doc.error().over_limit) return {};
  MetadataError e(MetadataError::Kind::Deserialize, std::move(doc.error().description));
  e.prefix(metadata_file(acquisition));
  return std::unexpected(std::move(e));
}

}  // namespace tavroacq
