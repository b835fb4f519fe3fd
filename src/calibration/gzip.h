// Streaming decompression of one gzip member (RFC 1952) through zlib: the trailer's CRC-32 and
// length are verified, bytes after the member are never looked at, and the output is capped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

namespace tavroacq {

enum class GzipError : std::uint8_t {
  Corrupt,    // bad header, bad deflate data, CRC-32 or length mismatch
  Truncated,  // the input ends before the member does
  TooLarge,   // the member decompresses to more than the cap
};

class GzipMember {
 public:
  // Reads `blob`, which must outlive this object; at most `max_output` bytes are ever produced.
  GzipMember(std::span<const std::uint8_t> blob, std::uint64_t max_output);
  ~GzipMember();
  GzipMember(const GzipMember&) = delete;
  GzipMember& operator=(const GzipMember&) = delete;

  // The next piece of output, valid until the next call; empty once the member has ended and
  // its trailer has been checked. After an error every call returns that error again.
  std::expected<std::span<const std::uint8_t>, GzipError> next();
  // The next output written straight into `dst` instead: how many bytes (0 once the member has
  // ended and its trailer has been checked). Calls of the two may be mixed.
  std::expected<std::size_t, GzipError> next_into(std::span<std::uint8_t> dst);

  std::uint64_t total_out() const { return total_out_; }
  // Bytes of the blob after the member, once it has ended.
  std::uint64_t unused_input() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t max_output_;
  std::uint64_t total_out_ = 0;
  bool ended_ = false;
  std::optional<GzipError> error_;
};

}  // namespace tavroacq
