// The metadata of an acquisition: its metadata.yml as the storage layer hands it out, read
// through the schema.
#include "acquisition.h"
#include "acquisition/file.h"
#include "metadata/metadata.h"

namespace tavroacq {

std::expected<Metadata, MetadataError> read_metadata(const Acquisition& acquisition) {
  auto text = acquisition.metadata_str();
  if (!text) {
    MetadataError e(MetadataError::Kind::Unreadable);
    static_cast<ErrorContext&>(e) = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  auto record = deserialize_metadata(*text);
  if (!record) record.error().prefix(absolute_text(acquisition.path() / "metadata.yml"));
  return record;
}

}  // namespace tavroacq
