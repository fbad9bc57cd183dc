// Step 7 of a push. Packs and batch bodies are filled on the blocking pool
// (file reads, hashing again, compression); uploads run as tasks of their
// own, a bounded number at a time, and report back on a channel.
#include <exception>
#include <optional>

#include "sdk/ingest/push.h"

namespace cov::sdk::ingest {
namespace {

struct Counts {
  std::uint64_t chunks = 0, bytes = 0;
};

// f() on the blocking pool. A plain function (g++ 12: see rt::Task).
template <class F>
auto on_blocking_pool(F f) {
  return rt::Runtime::get().blocking(std::move(f));
}

// Up to `limit` uploads running at once. The channel holds a place for each,
// so an upload abandoned after a failure never waits on it.
class InFlight {
 public:
  explicit InFlight(std::size_t limit)
      : limit_(limit), done_(std::make_shared<rt::Channel<Result<Counts>>>(limit)) {}
  bool full() const { return running_ >= limit_; }
  bool empty() const { return running_ == 0; }

  // Doesn't check the limit itself: call it only when full() is false. The exception handler given
  // to spawn is empty because report() turns a std::exception into a result.
  void start(Task<Counts> upload) {
    ++running_;
    rt::Runtime::get().spawn(report(std::move(upload), done_), [](std::exception_ptr) {});
  }

  // Gives the result of whichever upload finishes first, not the one started first. Call it only
  // when empty() is false; otherwise the unsigned count would wrap and no result would be on its
  // way.
  Task<Counts> finish_one() {
    --running_;
    auto r = co_await done_->receive();
    if (!r) co_return cov::unexpected(SdkError::client_error("upload was interrupted"));
    co_return std::move(*r);
  }

 private:
  // Static, with its own reference to the channel, because an upload can outlive the InFlight that
  // started it when a phase returns early on a failure.
  static rt::Task<void> report(Task<Counts> upload,
                               std::shared_ptr<rt::Channel<Result<Counts>>> done) {
    // Filled in either branch and sent after the try block, since co_await is not allowed inside a
    // catch handler.
    std::optional<Result<Counts>> r;
    try {
      r.emplace(co_await std::move(upload));
    } catch (const std::exception& e) {
      r.emplace(cov::unexpected(SdkError::client_error(std::string("upload failed: ") + e.what())));
    }
    co_await done->send(std::move(*r));
  }

  std::size_t limit_;
  std::size_t running_ = 0;
  std::shared_ptr<rt::Channel<Result<Counts>>> done_;
};

// Called from the coroutine that runs the push, not from the upload tasks, so the totals need no
// lock. Progress reports carry running totals, not the step just made.
void count(PushState& s, const Counts& n, const std::function<void(IngestProgress)>& on_progress) {
  s.chunks_uploaded += n.chunks;
  s.bytes_uploaded += n.bytes;
  emit_ingest_progress(on_progress, progress::UploadProgress{s.chunks_uploaded, s.bytes_uploaded});
}

// ---- Phase A: small-file batches ---------------------------------------------

rt::Task<Result<FileBatch>> build_batch_blocking(std::shared_ptr<PushState> s, std::size_t index) {
  // The lambda owns a reference to the push state, which keeps records and plan alive while a pool
  // thread reads them.
  return on_blocking_pool([s = std::move(s), index] {
    return build_file_batch(s->records, s->plan.tokens, s->plan.batches[index]);
  });
}

// Takes `s` by value so that the coroutine's frame holds it across every suspension; a reference
// could dangle once the starter has returned.
Task<Counts> send_batch(std::shared_ptr<PushState> s, std::size_t index) {
  auto batch = co_await build_batch_blocking(s, index);
  if (!batch) co_return cov::unexpected(std::move(batch.error()));
  auto sent = co_await upload_file_batch(s->ctx, s->session_path, *batch);
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  co_return Counts{batch->chunks, batch->bytes};
}

// ---- Phase B: whole files in file-form packs ---------------------------------

// One file read from its start, a pack at a time.
struct FileReading {
  // Must stay declared before `pack`: members are built in declaration order, and the pack's size
  // is read through `s`.
  std::shared_ptr<PushState> s;
  std::size_t record = 0;
  // Stays open between fills, so the next pack goes on at the byte where the last one ended.
  std::optional<SourceReader> reader;
  std::size_t next_chunk = 0;
  ChunkPack pack;

  FileReading(std::shared_ptr<PushState> state, std::size_t r)
      : s(std::move(state)), record(r), pack(s->pack_target) {}

  // The next pack of the file and the chunk bytes it carries; an empty one
  // once every chunk was read.
  Result<std::pair<Bytes, std::uint64_t>> fill() {
    const ChunkedSource& rec = s->records[record];
    if (!reader) {
      auto opened = open_push_source(rec.content);
      if (!opened) return cov::unexpected(std::move(opened.error()));
      reader.emplace(std::move(*opened));
    }
    while (next_chunk < rec.chunks.size() && !pack.full()) {
      const ChunkRef& c = rec.chunks[next_chunk++];
      // pack.add() returns the place for the chunk's bytes, so they are read and checked directly
      // inside the pack. On a mismatch the whole fill fails and that pack is never handed out.
      if (auto ok = read_chunk_checked(*reader, c, rec.path, pack.add(c)); !ok) {
        return cov::unexpected(std::move(ok.error()));
      }
    }
    // Lets go of the source once its last chunk is read, instead of keeping it open during the
    // upload that follows.
    if (next_chunk == rec.chunks.size()) reader.reset();
    // Read before take() hands the contents over. Offsets count file content, so this figure is
    // returned alongside the pack instead of relying on the pack's own length.
    const std::uint64_t carried = pack.chunk_bytes();
    return std::make_pair(pack.take(), carried);
  }
};

rt::Task<Result<std::pair<Bytes, std::uint64_t>>> fill_blocking(
    std::shared_ptr<FileReading> reading) {
  return on_blocking_pool([reading = std::move(reading)] { return reading->fill(); });
}

// Sends one file's packs strictly in turn, because they share one reader and each offset is the
// sum of what went before. Packs carrying 600 and 500 bytes of an 1100-byte file go out at offsets
// 0 and 600. Files run side by side, the packs of one file do not.
Task<Counts> send_whole_file(std::shared_ptr<PushState> s, std::size_t record) {
  const ChunkedSource& rec = s->records[record];
  // The token is dereferenced without a test, so plan.per_file may list only records that have
  // one.
  const FilePart base{*s->plan.tokens[record], chunk_bytes(rec), 0};
  auto reading = std::make_shared<FileReading>(s, record);
  std::uint64_t offset = 0;
  for (;;) {
    auto pack = co_await fill_blocking(reading);
    if (!pack) co_return cov::unexpected(std::move(pack.error()));
    auto [bytes, carried] = std::move(*pack);
    if (bytes->empty()) break;
    FilePart part = base;
    part.offset = offset;
    auto sent = co_await upload_chunk_pack(s->ctx, s->session_path, std::move(bytes), part);
    if (!sent) co_return cov::unexpected(std::move(sent.error()));
    offset += carried;
    // Stops without another fill, which would open the source again just to return an empty pack.
    if (offset >= base.total) break;
  }
  co_return Counts{rec.chunks.size(), base.total};
}

// ---- Phase C: the remaining chunks in staged or plain packs ------------------

struct ClosedPack {
  Bytes bytes;
  // Stays empty for a plain pack.
  std::vector<StagedEntryWire> entries;
  Counts counts;
};

// Walks the records in order, taking each remaining chunk once and seeking
// over the rest.
struct PackWalk {
  std::shared_ptr<PushState> s;
  // A digest is erased when its chunk is taken, so a chunk found in several records is sent once,
  // from the first of them.
  std::set<Sha256Digest> remaining;
  bool staged = false;
  // The position survives between calls to fill(): each call resumes at this chunk of this record.
  std::size_t record = 0, chunk = 0;
  std::optional<SourceReader> reader;
  ChunkPack plain;
  StagedPack packed;
  std::string buffer;

  // Both pack kinds exist, but only the chosen route's gets the real target; the other is built
  // with 0 and never filled.
  PackWalk(std::shared_ptr<PushState> state, std::set<Sha256Digest> rest, bool staged_route)
      : s(std::move(state)),
        remaining(std::move(rest)),
        staged(staged_route),
        plain(staged_route ? 0 : s->pack_target),
        packed(staged_route ? s->pack_target : 0) {}

  bool pack_full() const { return staged ? packed.full() : plain.full(); }
  bool pack_empty() const { return staged ? packed.empty() : plain.empty(); }

  ClosedPack close(Counts n) {
    if (!staged) return ClosedPack{plain.take(), {}, n};
    auto [bytes, entries] = packed.take();
    return ClosedPack{std::move(bytes), std::move(entries), n};
  }

  // The next closed pack, or nothing once the walk has ended.
  Result<std::optional<ClosedPack>> fill() {
    Counts n;
    // Stops as soon as nothing remains, so later records are not even opened.
    while (!remaining.empty() && record < s->records.size()) {
      const ChunkedSource& rec = s->records[record];
      // Comes before the open below: a known-oid record has no chunks and passes here, whereas
      // open_push_source would refuse it and fail the push.
      if (chunk >= rec.chunks.size()) {
        reader.reset();
        ++record;
        chunk = 0;
        continue;
      }
      if (!reader) {
        auto opened = open_push_source(rec.content);
        if (!opened) return cov::unexpected(std::move(opened.error()));
        reader.emplace(std::move(*opened));
      }
      const ChunkRef& c = rec.chunks[chunk++];
      // Zero means the chunk is not wanted or was already taken. Its bytes must still be passed
      // over to keep the reader in step: with chunks of 600 and 500 where only the second is
      // wanted, it skips 600 and then reads 500.
      if (remaining.erase(c.digest) == 0) {
        if (auto ok = skip_source_bytes(*reader, c.size); !ok) {
          return cov::unexpected(std::move(ok.error()));
        }
        continue;
      }
      if (staged) {
        // The staged route needs the bytes in hand before packed.add(), so they are checked in
        // this buffer first. It is reused from chunk to chunk.
        buffer.resize(c.size);
        auto* dst = reinterpret_cast<std::uint8_t*>(buffer.data());
        if (auto ok = read_chunk_checked(*reader, c, rec.path, dst); !ok) {
          return cov::unexpected(std::move(ok.error()));
        }
        if (auto ok = packed.add(c, {dst, c.size}); !ok) {
          return cov::unexpected(std::move(ok.error()));
        }
      } else if (auto ok = read_chunk_checked(*reader, c, rec.path, plain.add(c)); !ok) {
        return cov::unexpected(std::move(ok.error()));
      }
      n.chunks += 1;
      n.bytes += c.size;
      // Returns with the reader still open in mid-file, ready for the next call.
      if (pack_full()) return close(n);
    }
    reader.reset();
    // Separates the end of the walk from a last, partly filled pack, which still has to be sent.
    if (pack_empty()) return std::optional<ClosedPack>();
    return close(n);
  }
};

rt::Task<Result<std::optional<ClosedPack>>> fill_blocking(std::shared_ptr<PackWalk> walk) {
  return on_blocking_pool([walk = std::move(walk)] { return walk->fill(); });
}

Task<Counts> send_plain_pack(std::shared_ptr<PushState> s, Bytes pack) {
  auto sent = co_await upload_chunk_pack(s->ctx, s->session_path, std::move(pack), std::nullopt);
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  // Zero, because upload_missing already counted this pack when it was filled; returning its
  // numbers as well would invite counting them twice.
  co_return Counts{};
}

Task<Counts> send_staged_pack(std::shared_ptr<PushState> s, IngestStagingWire staging,
                              ClosedPack pack) {
  auto sent = co_await upload_staged_pack(s->ctx, s->session_path, staging, std::move(pack.bytes),
                                          std::move(pack.entries));
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  co_return Counts{};
}

// A 404 or 405 is taken to mean that the server offers no staging, and the push falls back to
// plain packs. Other errors, a 500 for example, end the push.
bool no_staging(const SdkError& e) {
  return e.kind() == SdkErrorKind::ServerError && (e.status() == 404 || e.status() == 405);
}

Task<void> drain(InFlight& uploads) {
  while (!uploads.empty()) {
    auto r = co_await uploads.finish_one();
    if (!r) co_return cov::unexpected(std::move(r.error()));
  }
  co_return Result<void>{};
}

// Uploads 0..n-1, at most `limit` at once, each counted as it finishes; the
// first failure ends the phase.
template <class Start>
Task<void> run_counted(PushState& s, std::size_t n, std::size_t limit,
                       const std::function<void(IngestProgress)>& on_progress, Start start) {
  InFlight uploads(limit);
  // Prefers starting to waiting. With n = 3 and limit = 2 it starts 0 and 1, waits for either,
  // starts 2, then waits for the last two.
  for (std::size_t i = 0; i < n || !uploads.empty();) {
    if (i < n && !uploads.full()) {
      uploads.start(start(i++));
      continue;
    }
    auto r = co_await uploads.finish_one();
    if (!r) co_return cov::unexpected(std::move(r.error()));
    count(s, *r, on_progress);
  }
  co_return Result<void>{};
}

}  // namespace

Task<void> upload_missing(std::shared_ptr<PushState> s,
                          const std::function<void(IngestProgress)>& on_progress) {
  // The lambdas may capture by reference because run_counted is awaited right here, while each
  // task they create takes its own copy of `s`. Whole files start only after every batch has
  // succeeded.
  auto batches = co_await run_counted(*s, s->plan.batches.size(), kBatchesInFlight, on_progress,
                                      [&](std::size_t i) { return send_batch(s, i); });
  if (!batches) co_return batches;
  auto files =
      co_await run_counted(*s, s->plan.per_file.size(), kFilesInFlight, on_progress,
                           [&](std::size_t i) { return send_whole_file(s, s->plan.per_file[i]); });
  if (!files) co_return files;

  // Missing chunks of records not flagged in plan.whole. If there are none, no staging URL is
  // requested.
  std::set<Sha256Digest> remaining = select_pack_digests(s->records, s->plan.whole, s->missing);
  if (remaining.empty()) co_return Result<void>{};
  std::optional<IngestStagingWire> granted;
  // The first request also settles the route. A granted URL is kept for the first pack so that it
  // isn't wasted.
  auto first = co_await request_staging_url(s->ctx, s->session_path);
  if (first) {
    granted = std::move(*first);
  } else if (!no_staging(first.error())) {
    co_return cov::unexpected(std::move(first.error()));
  }
  // Fixed before the loop, since `granted` is emptied by the first pack while the route must stay
  // the same for the whole walk.
  const bool staged = granted.has_value();
  auto walk = std::make_shared<PackWalk>(s, std::move(remaining), staged);
  InFlight uploads(kPacksInFlight);
  for (;;) {
    auto pack = co_await fill_blocking(walk);
    if (!pack) co_return cov::unexpected(std::move(pack.error()));
    if (!*pack) break;
    count(*s, (*pack)->counts, on_progress);
    if (staged) {
      IngestStagingWire staging;
      if (granted) {
        staging = std::move(*granted);
        granted.reset();
      } else {
        // Each later pack needs a URL of its own. Here even a 404 is fatal, because the pack at
        // hand is already in staged form.
        auto next = co_await request_staging_url(s->ctx, s->session_path);
        if (!next) co_return cov::unexpected(std::move(next.error()));
        staging = std::move(*next);
      }
      uploads.start(send_staged_pack(s, std::move(staging), std::move(**pack)));
    } else {
      uploads.start(send_plain_pack(s, std::move((*pack)->bytes)));
    }
    // Waits for a free place before filling again, which keeps the number of packs held in memory
    // within kPacksInFlight.
    if (uploads.full()) {
      auto r = co_await uploads.finish_one();
      if (!r) co_return cov::unexpected(std::move(r.error()));
    }
  }
  co_return co_await drain(uploads);
}

}  // namespace cov::sdk::ingest
