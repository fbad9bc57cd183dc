/*
 * Packs chunk bytes into upload bodies and checks the server's answer to a batch. The two pack
 * classes are filled with add until full() holds and are then emptied with take, which leaves them
 * ready for the next pack. A file batch is built in one call instead, rereading its sources, and
 * keeps the token and blob id pairs that check_batch_answer later compares with the reply.
 */
#include "sdk/ingest/packs.h"

#include <zstd.h>

#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/json/reader.h"
#include "base/json/texts.h"

namespace cov::sdk::ingest {
namespace {

// Writes the highest byte first: a value of 5 in 4 bytes gives 00 00 00 05. Bits above the given
// width are dropped.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_record_head(std::string& out, const ChunkRef& c) {
  out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  put_be(out, c.size, 4);
}

// The returned pointer holds only until the string grows again, so the caller must fill the n
// bytes before anything else is appended.
std::uint8_t* grow(std::string& s, std::size_t n) {
  const std::size_t at = s.size();
  s.resize(at + n);
  return reinterpret_cast<std::uint8_t*>(s.data() + at);
}

}  // namespace

// full() is asked after a record is added, so a pack may end past its target; the buffer then
// simply grows beyond this reservation.
ChunkPack::ChunkPack(std::uint64_t target) : target_(target) { bytes_.reserve(target + 64); }

std::uint8_t* ChunkPack::add(const ChunkRef& chunk) {
  put_record_head(bytes_, chunk);
  chunk_bytes_ += chunk.size;
  return grow(bytes_, chunk.size);
}

Bytes ChunkPack::take() {
  auto out = std::make_shared<const std::string>(std::move(bytes_));
  // A moved-from string has no specified content, so it is replaced before the new reservation.
  bytes_ = std::string();
  bytes_.reserve(target_ + 64);
  chunk_bytes_ = 0;
  return out;
}

StagedPack::StagedPack(std::uint64_t target) : target_(target) { bytes_.reserve(target + 262144); }

Result<void> StagedPack::add(const ChunkRef& chunk, std::span<const std::uint8_t> bytes) {
  struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  // One compressor per thread is kept and reused, which spares an allocation per chunk; it is
  // freed when the thread ends.
  thread_local std::unique_ptr<ZSTD_CCtx, FreeCCtx> owned(ZSTD_createCCtx());
  ZSTD_CCtx* cctx = owned.get();
  if (cctx == nullptr) return cov::unexpected(SdkError::client_error("zstd encode: out of memory"));
  // A reset to defaults per chunk: each frame is what a fresh compressor makes.
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  const std::uint64_t offset = bytes_.size();
  // The buffer first grows by the worst-case size, so the frame can be written in place; the
  // unused tail is cut off below.
  const std::size_t bound = ZSTD_compressBound(bytes.size());
  std::uint8_t* dst = grow(bytes_, bound);
  const std::size_t n = ZSTD_compress2(cctx, dst, bound, bytes.data(), bytes.size());
  if (ZSTD_isError(n)) {
    // Drops the claimed space, so the pack still holds just whole frames that match its entries.
    bytes_.resize(offset);
    return cov::unexpected(
        SdkError::client_error(std::string("zstd encode: ") + ZSTD_getErrorName(n)));
  }
  bytes_.resize(offset + n);
  entries_.push_back(
      StagedEntryWire{hex_lower(chunk.digest), offset, static_cast<std::uint32_t>(n), chunk.size});
  return {};
}

std::pair<Bytes, std::vector<StagedEntryWire>> StagedPack::take() {
  auto out =
      std::make_pair(std::make_shared<const std::string>(std::move(bytes_)), std::move(entries_));
  bytes_ = std::string();
  bytes_.reserve(target_ + 262144);
  entries_.clear();
  return out;
}

// `batch` holds indexes into both `records` and `tokens`, and each of those records must have a
// token, since it is dereferenced unchecked.
Result<FileBatch> build_file_batch(const std::vector<ChunkedSource>& records,
                                   const std::vector<std::optional<std::string>>& tokens,
                                   const std::vector<std::size_t>& batch) {
  FileBatch out;
  std::string body;
  std::size_t estimate = 0;
  for (std::size_t i : batch) {
    // 14 is the file head (2 + 8 + 4 bytes) and 36 a chunk's digest and length (32 + 4). One
    // 5-byte chunk with a 19-byte token takes 14 + 19 + 36 + 5 = 74.
    estimate += 14 + tokens[i]->size();
    for (const ChunkRef& c : records[i].chunks) estimate += 36 + c.size;
  }
  body.reserve(estimate);
  for (std::size_t i : batch) {
    const ChunkedSource& r = records[i];
    const std::string& token = *tokens[i];
    put_be(body, token.size() & 0xffff, 2);
    put_be(body, chunk_bytes(r), 8);
    put_be(body, r.chunks.size() & 0xffffffff, 4);
    body += token;
    auto src = open_push_source(r.content);
    if (!src) return cov::unexpected(std::move(src.error()));
    for (const ChunkRef& c : r.chunks) {
      put_record_head(body, c);
      // The chunk is read straight into the body, so nothing may be appended until the read is
      // done. On failure the half-built body is discarded.
      if (auto ok = read_chunk_checked(*src, c, r.path, grow(body, c.size)); !ok) {
        return cov::unexpected(std::move(ok.error()));
      }
      out.chunks += 1;
      out.bytes += c.size;
    }
    out.expected.emplace_back(token, r.blob_id);
  }
  out.body = std::make_shared<const std::string>(std::move(body));
  return out;
}

Result<void> check_batch_answer(const FileBatch& batch, const BatchUploadRespWire& answer) {
  // The views point into `answer`, which outlives the map. If a token is answered twice, the later
  // oid counts; tokens nobody asked for are ignored.
  std::map<std::string_view, std::string_view> oids;
  for (const BatchFileRespWire& f : answer.files) oids[f.token] = f.oid;
  for (const auto& [token, blob_id] : batch.expected) {
    auto it = oids.find(token);
    if (it == oids.end()) {
      return cov::unexpected(SdkError::client_error(
          fmt::format("batch upload response is missing token {}", json::quoted_form(token))));
    }
    if (it->second != blob_id) {
      return cov::unexpected(SdkError::client_error(fmt::format(
          "server hashed {} to {} but the client{}computed {}; was the file modified "
          "mid-push?",
          json::quoted_form(token), it->second, std::string(38, ' '), json::quoted_form(blob_id))));
    }
  }
  return {};
}

std::string chunk_pack_sub_path(std::string_view session_id, const std::optional<FilePart>& part) {
  if (!part) return fmt::format("ingest/sessions/{}/chunks", session_id);
  return fmt::format("ingest/sessions/{}/chunks?file={}&file_total={}&file_offset={}", session_id,
                     part->token, part->total, part->offset);
}

}  // namespace cov::sdk::ingest
