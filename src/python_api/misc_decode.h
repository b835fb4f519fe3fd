// The Python side of reading an auxiliary file: gunzip with its output capped, then unpickling
// that refuses every global outside a fixed list of plain-data types, unless the acquisition is
// trusted. The decoder is Python source compiled on first use and kept for the process.
#pragma once

#include <cstdint>

#include "calibration/pedestals.h"
#include "python_api/py.h"

namespace tavroacq::py {

// The largest auxiliary file read, and the most its pickle may decompress to: the cap of the
// pedestals loader (a real calibration file is far smaller).
inline constexpr std::uint64_t MAX_MISC_DATA_BYTES = PedestalsLimits{}.max_stream_bytes;

// The object pickled in `compressed` (a bytes object holding the file `file_name`), as a new
// reference; null with the exception set. gzip's and pickle's own exceptions pass unchanged; a
// refused global raises pickle.UnpicklingError naming it, and output beyond the cap OSError.
PyObject* decode_misc_data(PyObject* compressed, const char* file_name, bool trusted);

}  // namespace tavroacq::py
