// vexv2 packets: laid out exactly as telkv3 packets, and read by the telkv3 parser (telkv3.cpp)
// into their own record type.
#pragma once

#include "parsing/telkv3.h"

namespace tavroacq {

extern template struct ParseInto<Vexv2Event>;

}  // namespace tavroacq
