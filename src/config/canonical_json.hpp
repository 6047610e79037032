// The canonical compact JSON text of a configuration, the input of the
// stable graph hash. Every byte of it decides hash values: key order, the
// absence of whitespace, string escapes and number texts are all fixed.
//
// The writers allocate nothing beyond the growth of the caller's buffer.
#pragma once

#include <string>
#include <string_view>

#include "config/json_value.hpp"
#include "config/model_config.hpp"
#include "config/text_sink.hpp"

namespace tessaril {

// Writes {"name":N,"version":V,"params":P}, always these three keys in this
// order, P being the parameters as an object in key-byte order, with no
// whitespace: null, true/false, numbers, strings, [a,b,...] in stored order
// and {"k":v,...} in key-byte order. The text reaches `out` in pieces of up
// to a few kilobytes. Returns false on failure, in which case the text is to
// be discarded; no value a configuration can hold makes it fail. The writer
// reads the stored form front to back and needs no stack, whatever the depth
// of the values.
bool canonical_json(const ModelConfig& config, const TextOutput& out);

// The same text appended to `out`; on failure `out` is left as it was.
bool canonical_json(const ModelConfig& config, std::string& out);

// One stream of raw bytes and canonical texts, collected in a small buffer
// and handed to `out` in whole 64-byte blocks as the buffer fills (the rest
// by finish()). Made for a consumer that works in blocks, such as a hash.
class CanonicalStream {
 public:
  explicit CanonicalStream(const TextOutput& out) : sink_(out, kBuffer), cursor_(sink_.start()) {}
  CanonicalStream(const CanonicalStream&) = delete;
  CanonicalStream& operator=(const CanonicalStream&) = delete;

  void raw(const void* bytes, std::size_t n) { cursor_ = sink_.put_bytes(cursor_, bytes, n); }
  // The canonical text of `config`; on false, as for canonical_json, the
  // stream is to be discarded.
  bool config(const ModelConfig& config);
  // Hands on what is still held; the stream may go on afterwards.
  void finish();

 private:
  // One block and the most that one write needs: a block consumer gets the
  // text straight from this buffer, a block at a time.
  static constexpr std::size_t kBuffer = 64 + detail::Sink::kMaxRoom;
  detail::Sink sink_;
  char* cursor_;
};

// Appends the canonical text of one value: null, true/false, a number, a
// string, [a,b,...] in stored order or {"k":v,...} in key-byte order, with no
// whitespace, as inside the text of a configuration. Returns false, leaving
// `out` as it was, on failure; no value a configuration can hold makes it
// fail. Needs no stack per level of nesting.
bool write_json_value(const JsonValue& value, std::string& out);

}  // namespace tessaril
