// Validating and listing acquisition directories.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "error.h"

namespace tavroacq {

class Acquisition;

// True when `path` is a directory (following links) holding an entry named metadata.yml.
bool is_acquisition(const std::filesystem::path& path) noexcept;
// The same test, saying why not: InvalidPath with the errno of the status query that failed and
// its path (ENOTDIR for a path that is not a directory).
std::expected<void, AcquisitionError> check_acquisition(const std::filesystem::path& path);

// Handles on the immediate children of `root` that are acquisitions, in directory-listing order.
// An unlistable root gives an empty result; unreadable entries are skipped.
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root);

}  // namespace tavroacq
