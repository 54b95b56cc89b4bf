#define ZSTD_STATIC_LINKING_ONLY  // for the name of ZSTD_d_stableOutBuffer only
#include <zstd.h>

#include "install_internal.hpp"

namespace ulvo::core {
namespace detail {

namespace {

// The decoded bytes go straight into the result, which doubles as the decoder's window.
struct IntoString {
  std::string& bytes;
  Sha256 sha;
  static constexpr bool kStable = true;
  ZSTD_outBuffer buffer(std::uint64_t produced, std::uint64_t limit) {
    return {bytes.data(), static_cast<std::size_t>(limit), static_cast<std::size_t>(produced)};
  }
  void consume(const char* p, std::size_t n) { sha.update({p, n}); }
};

// The decoded bytes stream through a small buffer into the hash and are dropped.
struct IntoHash {
  std::string& scratch;
  Sha256 sha;
  static constexpr bool kStable = false;
  ZSTD_outBuffer buffer(std::uint64_t produced, std::uint64_t limit) {
    return {scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), limit - produced)), 0};
  }
  void consume(const char* p, std::size_t n) { sha.update({p, n}); }
};

}  // namespace

ChunkDecoder::ChunkDecoder() : ctx_(ZSTD_createDCtx()) {}
ChunkDecoder::~ChunkDecoder() { ZSTD_freeDCtx(ctx_); }

template <class Out>
StoreStatus ChunkDecoder::run(std::string_view in, const Chunk& c, Out& out) {
  if (c.size > kMaxChunkSize) return store_fail(StoreError::bad_manifest("chunk size too large"));
  auto mismatch = [&] { return store_fail(StoreError::hash_mismatch(c.hash)); };
  auto decoder_error = [&](const char* text) { return store_fail(StoreError::hash_mismatch(c.hash + ": " + text)); };
  if (!ctx_) return decoder_error("cannot create decoder");
  if (in.size() > max_compressed(c)) return mismatch();
  // A frame that declares more than size bytes can only end in a mismatch; say so before the
  // decoder is asked for a buffer it would refuse.
  const unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > c.size)
    return mismatch();
  if (ZSTD_isError(ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(ctx_, ZSTD_d_stableOutBuffer, Out::kStable ? 1 : 0)))
    return decoder_error("cannot set up decoder");

  // At most size + 1 bytes are taken: one more than size already shows the chunk is wrong.
  const std::uint64_t limit = c.size + 1;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::uint64_t produced = 0;
  while (produced < limit) {
    ZSTD_outBuffer dst = out.buffer(produced, limit);
    const std::size_t start = dst.pos;
    const std::size_t r = ZSTD_decompressStream(ctx_, &dst, &src);
    if (ZSTD_isError(r)) return decoder_error(ZSTD_getErrorName(r));
    out.consume(static_cast<const char*>(dst.dst) + start, dst.pos - start);
    produced += dst.pos - start;
    const bool input_done = src.pos == src.size;
    if (input_done && r == 0) break;  // the end of the input, on a frame boundary
    if (input_done && dst.pos < dst.size) return decoder_error("incomplete frame");
  }
  if (produced != c.size) return mismatch();
  if (out.sha.finish_hex() != c.hash) return mismatch();
  return {};
}

StoreStatus ChunkDecoder::check(std::string_view compressed, const Chunk& c) {
  if (window_.empty()) window_.resize(ZSTD_DStreamOutSize());
  IntoHash out{window_, {}};
  return run(compressed, c, out);
}

StoreResult<std::string> ChunkDecoder::decode(std::string_view compressed, const Chunk& c) {
  std::string bytes;
  if (c.size <= kMaxChunkSize)
    bytes.resize_and_overwrite(static_cast<std::size_t>(c.size + 1), [](char*, std::size_t n) { return n; });
  IntoString out{bytes, {}};
  if (auto ok = run(compressed, c, out); !ok) return std::unexpected(ok.error());
  bytes.resize(static_cast<std::size_t>(c.size));
  return bytes;
}

}  // namespace detail

StoreResult<std::string> decode_chunk(std::string_view compressed, const Chunk& chunk) {
  detail::ChunkDecoder decoder;
  return decoder.decode(compressed, chunk);
}

}  // namespace ulvo::core
