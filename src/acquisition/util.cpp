#include "acquisition/util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "acquisition.h"
#include "acquisition/file.h"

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
  metadata = true;
  return ::stat(metadata_yml.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

bool is_acquisition(const std::filesystem::path& path) noexcept {
  try {
    bool metadata = false;
    return acquisition_errno(path, path / "metadata.yml", metadata) == 0;
  } catch (...) {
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
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (auto acq = Acquisition::open(root / entry->d_name)) out.push_back(std::move(*acq));
  }
  return out;
}

bool utf8_valid(std::string_view text) noexcept { return utf8_valid_prefix(text) == text.size(); }

std::size_t utf8_valid_prefix(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  const auto bad = [&] { return static_cast<std::size_t>(p - begin); };
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned min;
    if ((c & 0xE0) == 0xC0) { extra = 1; min = 0x80; c &= 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; min = 0x800; c &= 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; min = 0x10000; c &= 0x07; }
    else return bad();
    if (end - p <= extra) return bad();
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return bad();
      c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad();
    p += extra + 1;
  }
  return text.size();
}

}  // namespace tavroacq
