/*
 * Turns the sources of a push into chunk records, working in parallel but collecting in source
 * order. hash_push_sources opens a window that calls start_source by index and gets back a slot,
 * filled at once by without_job or later by run_job on a blocking-pool thread. Each source is
 * moved out of the vector as it starts and the session is a shared copy, so a job that outlasts an
 * early failure needs neither of them from the caller.
 */
#include "sdk/ingest/hashing.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <thread>

#include "runtime/slot.h"
#include "runtime/window.h"

namespace cov::sdk::ingest {
namespace {

// The result of one job, handed from a blocking-pool thread to the push.
using JobSlot = rt::OneShot<Result<ChunkedSource>>;

// Expects content other than a KnownOid, which start_source has already diverted. A path that
// cannot be examined fails here with its errno, before any chunking.
Result<ChunkedSource> run_job(PushSource src, const IngestSession& s) {
  std::uint64_t size = 0;
  if (const auto* mem = std::get_if<InMemory>(&src.content)) {
    size = mem->bytes ? mem->bytes->size() : 0;
  } else {
    const std::string& path = std::holds_alternative<LocalFile>(src.content)
                                  ? std::get<LocalFile>(src.content).path
                                  : std::get<FileWithKnownPrefix>(src.content).path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return cov::unexpected(SdkError::io_errno(errno));
    size = static_cast<std::uint64_t>(st.st_size);
  }
  // The limit is exclusive and 0 turns it off: with a limit of 1000, a source of 999 bytes is kept
  // whole and one of 1000 is chunked.
  const bool small = s.small_file_max_bytes != 0 && size < s.small_file_max_bytes;
  if (auto* kp = std::get_if<FileWithKnownPrefix>(&src.content)) {
    std::uint64_t known = 0;
    for (const ChunkRef& c : kp->prefix) known += c.size;
    // Falls back to reading the file from the start when the prefix cannot help: the file is kept
    // whole, no chunks are known, or it is now shorter than they claim. Known chunks of 400 and
    // 600 bytes with a file of 900 take this path. kp must not be used afterwards, as the
    // assignment replaces the object it points into.
    if (small || kp->prefix.empty() || size < known) src.content = LocalFile{std::move(kp->path)};
  }
  return chunk_and_hash_source(ChunkingJob{.path = std::move(src.path),
                                           .content = std::move(src.content),
                                           .mode = src.mode,
                                           .min_size = s.cdc_min_bytes,
                                           .avg_size = s.cdc_avg_bytes,
                                           .max_size = s.cdc_max_bytes,
                                           .whole_content = small});
}

std::shared_ptr<JobSlot> ready(Result<ChunkedSource> r) {
  auto slot = std::make_shared<JobSlot>();
  slot->set(std::move(r));
  return slot;
}

// A source that needs no job: a deletion or a known oid.
std::shared_ptr<JobSlot> without_job(PushSource& src) {
  ChunkedSource rec;
  rec.path = std::move(src.path);
  // Tested before the content is looked at, so a deletion needs no KnownOid there.
  if (src.remove) {
    rec.deleted = true;
    return ready(std::move(rec));
  }
  // Uses rec.path because src.path has already been moved from.
  auto oid = known_oid_text(rec.path, std::get<KnownOid>(src.content).oid);
  if (!oid) return ready(cov::unexpected(std::move(oid.error())));
  rec.blob_id = std::move(*oid);
  rec.mode = src.mode;
  rec.known_oid = true;
  rec.content = std::move(src.content);
  return ready(std::move(rec));
}

// Source i's slot: filled on the blocking pool, or at once when it needs no
// job.
std::shared_ptr<JobSlot> start_source(PushSource& src,
                                      const std::shared_ptr<const IngestSession>& session) {
  if (src.remove || std::holds_alternative<KnownOid>(src.content)) return without_job(src);
  auto slot = std::make_shared<JobSlot>();
  // The job owns the source and shares the slot and session, so it can finish and store its result
  // even after the push has returned.
  rt::Runtime::get().post_blocking([slot, s = session, src = std::move(src)]() mutable {
    try {
      slot->set(run_job(std::move(src), *s));
    } catch (const std::exception& e) {
      slot->set(cov::unexpected(
          SdkError::client_error(std::string("chunking task failed: ") + e.what())));
    }
  });
  return slot;
}

}  // namespace

unsigned hashing_width() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : std::min(n, 8u);
}

rt::Task<Result<std::vector<ChunkedSource>>> hash_push_sources(
    std::vector<PushSource> sources, const IngestSession& session,
    const std::function<void(IngestProgress)>& on_progress, unsigned width) {
  auto clock = rt::clock();
  auto last_progress = clock->now();
  std::vector<ChunkedSource> records;
  records.reserve(sources.size());
  std::uint64_t bytes_done = 0;
  auto shared_session = std::make_shared<const IngestSession>(session);
  // Results in source order, at most `width` sources started and not taken.
  rt::OrderedWindow<Result<ChunkedSource>> window(sources.size(), width,
                                                  [&sources, shared_session](std::size_t i) {
                                                    return start_source(sources[i], shared_session);
                                                  });
  // An empty list of sources skips the loop and returns an empty vector without waiting.
  while (records.size() < sources.size()) {
    auto r = co_await window.next();
    if (!*r) co_return cov::unexpected(std::move(r->error()));
    // Counted before the record is moved from on the next line.
    bytes_done += chunk_bytes(**r);
    records.push_back(std::move(**r));
    const auto now = clock->now();
    // Checked only when a record arrives and measured from the start of the call, so a push hashed
    // within 80 ms emits no event here.
    if (now - last_progress >= std::chrono::milliseconds(100)) {
      emit_ingest_progress(on_progress,
                           progress::HashProgress{records.size(), sources.size(), bytes_done});
      last_progress = now;
    }
  }
  co_return records;
}

}  // namespace cov::sdk::ingest
