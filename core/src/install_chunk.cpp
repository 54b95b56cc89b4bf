#define ZSTD_STATIC_LINKING_ONLY  // for the name of ZSTD_d_stableOutBuffer only
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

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
  StoreStatus consume(const char* p, std::size_t n, std::uint64_t) {
    sha.update({p, n});
    return {};
  }
};

// The decoded bytes stream through a window to the caller's sink, only the bytes of the chunk's
// size: one past it shows the chunk wrong, and is never handed on.
struct IntoSink {
  std::string& window;
  const ChunkDecoder::Sink& sink;
  std::uint64_t size;
  Sha256 sha;
  static constexpr bool kStable = false;
  ZSTD_outBuffer buffer(std::uint64_t produced, std::uint64_t limit) {
    return {window.data(), static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), limit - produced)), 0};
  }
  StoreStatus consume(const char* p, std::size_t n, std::uint64_t at) {
    sha.update({p, n});
    if (at >= size) return {};
    return sink({p, static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at))}, at);
  }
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
    // Into the stable buffer of size + 1 bytes the decoder refuses a block that would not fit:
    // the chunk is longer than its size, which is a mismatch like any other wrong length.
    if (ZSTD_isError(r) && Out::kStable && ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) return mismatch();
    if (ZSTD_isError(r)) return decoder_error(ZSTD_getErrorName(r));
    if (auto ok = out.consume(static_cast<const char*>(dst.dst) + start, dst.pos - start, produced); !ok) return ok;
    produced += dst.pos - start;
    const bool input_done = src.pos == src.size;
    if (input_done && r == 0) break;  // the end of the input, on a frame boundary
    if (input_done && dst.pos < dst.size) return decoder_error("incomplete frame");
  }
  if (produced != c.size) return mismatch();
  if (out.sha.finish_hex() != c.hash) return mismatch();
  return {};
}

StoreStatus ChunkDecoder::stream(std::string_view compressed, const Chunk& c, const Sink& sink) {
  if (window_.empty()) window_.resize(kStreamWindow);
  IntoSink out{window_, sink, c.size, {}};
  return run(compressed, c, out);
}

StoreStatus ChunkDecoder::decode(std::string_view compressed, const Chunk& c, std::string& bytes) {
  // Room for size + 1 bytes, left uninitialised: the decoder writes what is read back.
  if (c.size <= kMaxChunkSize)
    bytes.resize_and_overwrite(static_cast<std::size_t>(c.size + 1), [](char*, std::size_t n) { return n; });
  IntoString out{bytes, {}};
  auto ok = run(compressed, c, out);
  bytes.resize(ok ? static_cast<std::size_t>(c.size) : 0);
  return ok;
}

FsResult<void> read_chunk_file(int chunks_fd, const Chunk& c, std::string& out) {
  auto fd = open_file_at(chunks_fd, c.hash);
  if (!fd) return std::unexpected(fd.error());
  const std::uint64_t limit = max_compressed(c) + 1;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // One byte past the file's size lets the first read see its end.
  auto room = [](std::string& s, std::uint64_t n) {
    s.resize_and_overwrite(static_cast<std::size_t>(n), [](char*, std::size_t k) { return k; });
  };
  room(out, std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) break;
      room(out, std::min<std::uint64_t>(limit, 2 * out.size()));
    }
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      out.clear();
      return std::unexpected(ec);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return {};
}

}  // namespace detail

StoreResult<std::string> decode_chunk(std::string_view compressed, const Chunk& chunk) {
  detail::ChunkDecoder decoder;
  std::string bytes;
  if (auto ok = decoder.decode(compressed, chunk, bytes); !ok) return std::unexpected(ok.error());
  return bytes;
}

}  // namespace ulvo::core
