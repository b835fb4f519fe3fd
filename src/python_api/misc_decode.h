// The Python side of reading an auxiliary file. Untrusted (the default), the file is gunzipped
// and decoded by the reader of Python values without the interpreter lock, and the objects built
// from its checked result: nothing the file names is ever called. Trusted, it is gunzipped and
// handed to pickle.loads. Either way the decompressed size is capped.
#pragma once

#include <cstdint>
#include <vector>

#include "calibration/pedestals.h"
#include "python_api/py.h"

namespace tavroacq::py {

// The largest auxiliary file read, and the most its pickle may decompress to: the cap of the
// pedestals loader (a real calibration file is far smaller).
inline constexpr std::uint64_t MAX_MISC_DATA_BYTES = PedestalsLimits{}.max_stream_bytes;

// The object pickled in `blob` (the content of the file `file_name`), as a new reference; null
// with the exception set. A file that is not gzip raises gzip's own exception; a pickle that is
// malformed, truncated, over a limit or names anything outside the accepted values raises
// pickle.UnpicklingError naming the file and why (unless trusted: then pickle's own exceptions);
// output beyond the cap raises OSError.
PyObject* decode_misc_data(std::vector<std::uint8_t> blob, const char* file_name, bool trusted);

}  // namespace tavroacq::py
