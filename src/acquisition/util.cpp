/*
 * Tests whether a path is an acquisition with two stat calls, one on the directory and one on its
 * metadata.yml. That test is shared by a boolean form, a form that reports errors, and a listing
 * of a root directory's children.
 */
#include "acquisition/util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "acquisition.h"
#include "acquisition/file.h"
#include "common/interruption.h"

namespace tavroacq {
namespace {

// The status queries of the acquisition test, in order: 0 when `path` is an acquisition, else the
// errno of the first that failed; `metadata` tells whether it was the one of metadata.yml.
int acquisition_errno(const std::filesystem::path& path, const std::filesystem::path& metadata_yml,
                      bool& metadata) noexcept {
  struct stat st;
  metadata = false;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Set just before the second query, so its failure is reported against metadata.yml while a
  // failed first query or a non-directory is reported against the path itself.
  metadata = true;
  return ::stat(metadata_yml.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

bool is_acquisition(const std::filesystem::path& path) noexcept {
  try {
    bool metadata = false;
    return acquisition_errno(path, path / "metadata.yml", metadata) == 0;
  } catch (...) {
    // Building the metadata.yml path can throw, and this function is noexcept, so any exception
    // counts as not an acquisition.
    return false;
  }
}

std::expected<void, AcquisitionError> check_acquisition(const std::filesystem::path& path) {
  const std::filesystem::path metadata_yml = path / "metadata.yml";
  bool metadata = false;
  const int err = acquisition_errno(path, metadata_yml, metadata);
  if (err == 0) return {};
  return std::unexpected(with_os_error(AcquisitionError(AcquisitionError::Kind::InvalidPath), err,
                                       metadata ? metadata_yml : path));
}

std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root) {
  std::vector<Acquisition> out;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return out;
  // Closes the directory on every way out of the function, including an exception that leaves the
  // loop.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  while (dirent* entry = ::readdir(dir)) {
    interruption_point();
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (auto acq = Acquisition::open(root / entry->d_name)) out.push_back(std::move(*acq));
  }
  return out;
}

}  // namespace tavroacq
