// Direct publication of native filesystem changes: the metadata-only
// request, or the upload route (sources hashed on the blocking pool while
// the head and the upload lease are asked for, blob targets in batches,
// signed PUTs, then the publish request that alone changes the filesystem).
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>

#include "base/digest/digest.h"
#include "runtime/channel.h"
#include "runtime/task_set.h"
#include "runtime/window.h"
#include "sdk/client/method_policy.h"
#include "sdk/storage/blob_targets.h"
#include "sdk/storage/lease_checks.h"
#include "sdk/storage/native_files.h"

namespace cov::sdk::storage {

namespace {

using http::Method;

// A task that throws gives a client error in its place.
template <class T>
Task<T> caught(Task<T> task) {
  try {
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    co_return cov::unexpected(SdkError::client_error(e.what()));
  }
}

// Runs make(0..n-1) with at most `width` in flight, a new one as soon as one
// ends, and gives every result in the order they finished.
template <class T, class Make>
rt::Task<std::vector<Result<T>>> run_bounded(std::size_t n, std::size_t width, Make make) {
  rt::UnorderedWindow<Result<T>> window(
      n, width, [make = std::move(make)](std::size_t i) mutable { return caught<T>(make(i)); });
  std::vector<Result<T>> done;
  for (;;) {
    auto r = co_await window.next();
    if (!r) break;
    done.push_back(std::move(*r));
  }
  co_return done;
}

template <class T>
Result<void> first_failure(std::vector<Result<T>>& results) {
  for (auto& r : results) {
    if (!r) return cov::unexpected(std::move(r.error()));
  }
  return {};
}

Task<Traced<NativeDirectPublishResponse>> send_publish(const ArtifactStorageClient& c,
                                                       StorageRequest request) {
  auto sent = co_await send_with_retry(c, request);
  co_return co_await decode_storage_json<NativeDirectPublishResponse>(std::move(sent),
                                                                      std::move(request.trace_id));
}

// ---- Uploads -------------------------------------------------------------------

constexpr std::size_t kUploadChunk = 1u << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What a file piece's producer found wrong; read after the send ends.
struct ProducerFault {
  std::mutex mu;
  std::optional<SdkError> error;
  void set(SdkError e) {
    std::lock_guard l(mu);
    if (!error) error = std::move(e);
  }
  std::optional<SdkError> take() {
    std::lock_guard l(mu);
    return std::move(error);
  }
};

SdkError changed_source(const FilePiece& p) {
  return SdkError::client_error(
      fmt::format("native publication source {} changed after it was hashed; nothing was published",
                  *p.local_path));
}

// The piece is handed over whole and sent from the content itself, which the
// piece's owner keeps alive: no copy, and no wait for a producer mid-body.
rt::Task<void> produce_memory(http::BodyWriter w, MemoryPiece piece) {
  // Named before it is awaited (g++ 12: see rt::Task).
  auto write = w.write_shared(piece.content.owner, piece.bytes());
  if (!co_await std::move(write)) co_return;
  co_await w.finish();
}

// Streams the piece from the file, hashing as it goes; the last chunk is
// held back until the digest is known, so bytes that no longer match the
// blob id never complete an upload.
rt::Task<void> produce_file(http::BodyWriter w, std::shared_ptr<Fd> fd, FilePiece piece,
                            std::string blob_id, std::shared_ptr<ProducerFault> fault) {
  struct Chunk {
    std::string bytes;
    int err = 0;
  };
  auto hash = std::make_shared<digest::Sha256>();
  for (std::uint64_t at = 0; at < piece.length;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunk, piece.length - at));
    const std::uint64_t pos = piece.offset + at;
    auto read = [fd, hash, n, pos] {
      Chunk c;
      c.bytes.resize(n);
      std::size_t got = 0;
      while (got < n) {
        ssize_t r = ::pread(fd->fd, c.bytes.data() + got, n - got, static_cast<off_t>(pos + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          c.err = errno;
          return c;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
      }
      c.bytes.resize(got);
      hash->update(c.bytes);
      return c;
    };
    Chunk chunk = co_await rt::Runtime::get().blocking(std::move(read));
    if (chunk.err != 0) {
      fault->set(SdkError::client_error(fmt::format("reading native publication source {}: {}",
                                                    *piece.local_path,
                                                    SdkError::io_errno(chunk.err).text())));
      w.fail("reading the publication source failed");
      co_return;
    }
    if (chunk.bytes.size() != n) {
      fault->set(changed_source(piece));
      w.fail("the publication source changed");
      co_return;
    }
    at += n;
    if (at == piece.length && digest::hex(hash->finish()) != blob_id) {
      fault->set(changed_source(piece));
      w.fail("the publication source changed");
      co_return;
    }
    if (!co_await w.write(std::move(chunk.bytes))) co_return;
  }
  co_await w.finish();
}

bool retryable_status(std::uint16_t s) { return s == 429 || (s >= 500 && s <= 599); }

// Failed sends, 429 and 500-599; a source that is gone or changed is final.
bool upload_retryable(const SdkError& e) {
  return e.kind() == SdkErrorKind::Http ||
         (e.kind() == SdkErrorKind::ServerError && retryable_status(e.status()));
}

// The local file of a piece, opened anew and placed at the piece's offset.
Task<std::shared_ptr<Fd>> open_piece(const FilePiece& piece) {
  auto path = piece.local_path;
  const std::uint64_t offset = piece.offset;
  auto open = [path, offset] {
    fs::RegularFile f = fs::open_regular_file(*path);
    if (f.fd >= 0 && ::lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      f.error = errno;
      ::close(f.fd);
      f.fd = -1;
    }
    return f;
  };
  fs::RegularFile opened = co_await rt::Runtime::get().blocking(std::move(open));
  if (opened.not_regular) co_return cov::unexpected(changed_source(piece));
  if (opened.fd < 0) co_return cov::unexpected(SdkError::io_errno(opened.error));
  co_return std::make_shared<Fd>(opened.fd);
}

// One signed PUT of the piece. A refused answer that will be tried again is
// dropped unread, its Retry-After kept in `hint`; the last one's body is the
// error's text.
Task<void> put_piece(http::Client http, const NativeDirectBlobTarget& target,
                     const PieceSource& source, bool last, std::optional<std::uint64_t>& hint) {
  hint.reset();
  const std::uint64_t length = std::visit(
      [](const auto& p) -> std::uint64_t { return static_cast<std::uint64_t>(p.length); }, source);
  std::shared_ptr<Fd> fd;
  if (const auto* file = std::get_if<FilePiece>(&source)) {
    auto opened = co_await open_piece(*file);
    if (!opened) co_return cov::unexpected(std::move(opened.error()));
    fd = std::move(*opened);
  }
  http::Request r;
  r.method = Method::Put;
  r.url = *target.url;
  r.sensitive_query = true;
  r.headers.set("x-amz-checksum-sha256", *target.checksum_sha256);
  auto fault = std::make_shared<ProducerFault>();
  // Each send of the body reads (and hashes) the piece anew from its start.
  if (fd) {
    r.streamed_body =
        http::BodyWriter::resendable(length, [fd, piece = std::get<FilePiece>(source),
                                              blob_id = target.blob_id, fault](http::BodyWriter w) {
          return produce_file(std::move(w), fd, piece, blob_id, fault);
        });
  } else {
    r.streamed_body = http::BodyWriter::resendable(
        length, [piece = std::get<MemoryPiece>(source)](http::BodyWriter w) {
          return produce_memory(std::move(w), piece);
        });
  }
  auto sent = co_await http.send(std::move(r));
  if (auto e = fault->take()) co_return cov::unexpected(std::move(*e));
  if (!sent) {
    http::Error e = std::move(sent.error());
    e.url.clear();  // a signed URL is a credential
    co_return cov::unexpected(SdkError::http(std::move(e)));
  }
  const std::uint16_t status = sent->status();
  if (status >= 200 && status <= 299) {
    // The answer body is of no interest; reading it ends the transfer.
    (void)co_await sent->read_all(64u << 10);
    if (auto e = fault->take()) co_return cov::unexpected(std::move(*e));
    co_return Result<void>{};
  }
  if (retryable_status(status) && !last) {
    hint = retry_after(sent->headers());
    co_return cov::unexpected(SdkError::server_error(status, std::string()));
  }
  std::string text = co_await storage_body_text(std::move(*sent));
  co_return cov::unexpected(SdkError::server_error(status, std::move(text)));
}

}  // namespace

Task<void> upload_piece(http::Client http, const NativeDirectBlobTarget& target,
                        const PieceSource& source) {
  std::optional<std::uint64_t> hint;
  int attempt = 0;
  co_return co_await sdk::retry_with(
      [&] { return put_piece(http, target, source, ++attempt == kStorageAttempts, hint); },
      upload_retryable, StorageSchedule{&hint});
}

namespace {

// ---- Stages of a publication ---------------------------------------------------

Result<StorageRequest> repo_request(const ArtifactStorageClient& c, const FilesystemPublication& p,
                                    Method m, std::string_view subpath) {
  return build_repo_request(c, m, p.project, p.name, subpath, p.git_username, p.token);
}

// Something to publish, and every destination, deleted, moved and copied
// path a native path.
Result<void> check_changes(const FilesystemChanges& ch) {
  if (ch.memory.empty() && ch.files.empty() && ch.deletes.empty() && ch.moves.empty() &&
      ch.copies.empty()) {
    return cov::unexpected(
        SdkError::client_error("nothing to publish: no writes, deletions, moves, or copies given"));
  }
  for (const auto& w : ch.memory)
    if (auto ok = check_native_path(w.path); !ok) return ok;
  for (const auto& w : ch.files)
    if (auto ok = check_native_path(w.path); !ok) return ok;
  for (const auto& d : ch.deletes)
    if (auto ok = check_native_path(d); !ok) return ok;
  for (const auto* list : {&ch.moves, &ch.copies}) {
    for (const auto& t : *list) {
      if (auto ok = check_native_path(t.from); !ok) return ok;
      if (auto ok = check_native_path(t.to); !ok) return ok;
    }
  }
  return {};
}

// Without writes: one fs/mutations request of at most 128 mutations.
Task<Traced<NativeDirectPublishResponse>> publish_metadata_only(const ArtifactStorageClient& c,
                                                                FilesystemPublication p) {
  MutationsBody body{std::move(p.operation_id), std::move(p.message), {}};
  FilesystemChanges& ch = p.changes;
  body.mutations.reserve(ch.deletes.size() + ch.moves.size() + ch.copies.size());
  for (auto& d : ch.deletes) body.mutations.emplace_back(DeleteMutation{std::move(d)});
  for (auto& m : ch.moves)
    body.mutations.emplace_back(MoveMutation{std::move(m.from), std::move(m.to)});
  for (auto& m : ch.copies)
    body.mutations.emplace_back(CopyMutation{std::move(m.from), std::move(m.to)});
  if (body.mutations.size() > kMetadataOnlyLimit) {
    co_return cov::unexpected(SdkError::client_error(
        fmt::format("metadata-only publication contains {} mutations; the low-latency limit is "
                    "128",
                    body.mutations.size())));
  }
  auto req = repo_request(c, p, Method::Post, "fs/mutations");
  if (!req) co_return cov::unexpected(std::move(req.error()));
  req->builder.json(json::write(body));
  co_return co_await send_publish(c, std::move(*req));
}

// What the upload route knows once the head and the lease are in.
struct Leased {
  PublicationPlan plan;
  std::vector<NativeBlobRef> requested;
  NativeDirectUploadLeaseResponse lease;
  std::optional<std::string> expected_version;  // from the head
};

// The head chain and the lease chain report here, each once.
struct ChainDone {
  Result<std::optional<std::string>> head;  // expected version
  std::optional<Result<Leased>> lease;      // set by the lease chain
};
struct Chains {
  rt::Channel<ChainDone> done{2};
  // Set once a chain's report is in `done`: a send that the call's
  // cancellation interrupts has reported nothing.
  std::atomic<bool> reported[2] = {false, false};
  // A chain that ended without reporting (an exception escaped it) closes
  // `done`, so the wait ends.
  void ended(int i) {
    if (!reported[i].load()) done.close();
  }
};

rt::Task<void> head_chain(ArtifactStorageClient c, StorageRequest req,
                          std::shared_ptr<Chains> out) {
  auto sent = co_await send_with_retry(c, req);
  auto head =
      co_await decode_storage_json<NativeHeadResponse>(std::move(sent), std::move(req.trace_id));
  ChainDone d{head ? Result<std::optional<std::string>>(std::move(head->value.snapshot_id))
                   : cov::unexpected(std::move(head.error())),
              std::nullopt};
  co_await out->done.send(std::move(d));
  out->reported[0] = true;
}

// The sources read and hashed on the blocking pool, then the lease for
// their blobs.
Task<Leased> lease_for_sources(const ArtifactStorageClient& c, StorageRequest& req,
                               StorageRequest& fallback, FilesystemChanges changes) {
  auto job = [ch = std::move(changes)]() mutable {
    return read_publication_sources(std::move(ch.memory), std::move(ch.files),
                                    std::move(ch.deletes), std::move(ch.moves),
                                    std::move(ch.copies));
  };
  std::optional<Result<PublicationPlan>> plan;
  std::string failure;
  try {
    plan.emplace(co_await rt::Runtime::get().blocking(std::move(job)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!plan) {
    co_return cov::unexpected(SdkError::client_error(
        fmt::format("native direct publication preparation failed: {}", failure)));
  }
  if (!*plan) co_return cov::unexpected(std::move(plan->error()));
  Leased o{std::move(**plan), {}, {}, {}};
  o.requested = requested_blobs(o.plan);
  req.builder.json(lease_request_body(o.requested));
  auto sent = co_await send_with_retry(c, req);
  // No answer at all (transport) is final; an answer refused or not
  // readable as a lease gets the fallback once, when blobs were asked.
  const bool answered = sent || sent.error().kind() != SdkErrorKind::Http;
  auto decoded = co_await decode_storage_json<NativeDirectUploadLeaseResponse>(
      std::move(sent), std::move(req.trace_id));
  if (!decoded && answered && !o.requested.empty()) {
    auto again = co_await send_with_retry(c, fallback);
    decoded = co_await decode_storage_json<NativeDirectUploadLeaseResponse>(
        std::move(again), std::move(fallback.trace_id));
  }
  if (!decoded) co_return cov::unexpected(std::move(decoded.error()));
  o.lease = std::move(decoded->value);
  co_return o;
}

rt::Task<void> lease_chain(ArtifactStorageClient c, StorageRequest req, StorageRequest fallback,
                           FilesystemChanges changes, std::shared_ptr<Chains> out) {
  // Awaited on its own (g++ 12: see rt::Task).
  Result<Leased> leased = co_await lease_for_sources(c, req, fallback, std::move(changes));
  ChainDone d{std::optional<std::string>{}, std::move(leased)};
  co_await out->done.send(std::move(d));
  out->reported[1] = true;
}

// The head chain and the lease chain run together; the first failure ends
// the publication: the other chain is cancelled and awaited before the
// stage returns. The changes are handed to the lease chain.
Task<Leased> head_and_lease(const ArtifactStorageClient& c, FilesystemPublication& p) {
  auto head_req = repo_request(c, p, Method::Get, "fs/head");
  if (!head_req) co_return cov::unexpected(std::move(head_req.error()));
  auto lease_req = repo_request(c, p, Method::Post, "fs/upload-leases");
  if (!lease_req) co_return cov::unexpected(std::move(lease_req.error()));
  StorageRequest fallback = *lease_req;
  fallback.builder.json("{}");

  auto chains = std::make_shared<Chains>();
  rt::TaskSet running;
  running.spawn(head_chain(c, std::move(*head_req), chains), [chains] { chains->ended(0); });
  running.spawn(
      lease_chain(c, std::move(*lease_req), std::move(fallback), std::move(p.changes), chains),
      [chains] { chains->ended(1); });

  std::optional<std::string> expected_version;
  std::optional<Leased> leased;
  std::optional<SdkError> failure;
  for (int i = 0; i < 2 && !failure; ++i) {
    auto d = co_await chains->done.receive();
    if (!d) {
      failure = SdkError::client_error("native direct publication was interrupted");
    } else if (d->lease) {
      if (*d->lease) {
        leased.emplace(std::move(**d->lease));
      } else {
        failure = std::move(d->lease->error());
      }
    } else if (d->head) {
      expected_version = std::move(*d->head);
    } else {
      failure = std::move(d->head.error());
    }
  }
  if (failure) {
    co_await running.stop();
    co_return cov::unexpected(std::move(*failure));
  }
  co_await running.join();
  leased->expected_version = std::move(expected_version);
  co_return std::move(*leased);
}

Task<NativeDirectBlobTargetsResponse> request_target_batch(ArtifactStorageClient c,
                                                           Result<StorageRequest> req,
                                                           std::string body) {
  if (!req) co_return cov::unexpected(std::move(req.error()));
  req->builder.json(std::move(body));
  auto sent = co_await send_with_retry(c, *req);
  auto r = co_await decode_storage_json<NativeDirectBlobTargetsResponse>(std::move(sent),
                                                                         std::move(req->trace_id));
  if (!r) co_return cov::unexpected(std::move(r.error()));
  co_return std::move(r->value);
}

// The lease checked; then the targets it granted and, in batches, those of
// the other blobs, checked as a whole.
Task<std::vector<NativeDirectBlobTarget>> collect_blob_targets(const ArtifactStorageClient& c,
                                                               const FilesystemPublication& p,
                                                               const Leased& leased) {
  const NativeDirectUploadLeaseResponse& lease = leased.lease;
  if (auto ok = check_upload_lease(leased.plan, lease); !ok) {
    co_return cov::unexpected(std::move(ok.error()));
  }
  // The server's lease id becomes a path segment of the target requests.
  auto lease_segment = segment("upload lease id", lease.lease_id);
  if (!lease_segment) co_return cov::unexpected(std::move(lease_segment.error()));

  std::vector<NativeDirectBlobTarget> targets;
  std::vector<NativeBlobRef> remaining = leased.requested;
  if (lease.targets) {
    std::set<std::string> granted;
    for (const auto& t : *lease.targets) granted.insert(t.blob_id);
    drop_targeted_blobs(remaining, granted);
    targets = *lease.targets;
  }
  auto batches = std::make_shared<std::vector<std::vector<NativeBlobRef>>>(
      target_batches(remaining, lease.max_targets_per_request));
  const std::string targets_path = "fs/upload-leases/" + *lease_segment + "/targets";
  auto batch = [&, batches](std::size_t i) -> Task<NativeDirectBlobTargetsResponse> {
    return request_target_batch(c, repo_request(c, p, Method::Post, targets_path),
                                json::write(BlobsBody{(*batches)[i]}));
  };
  // Each task is made before it is awaited (g++ 12: see rt::Task).
  auto batches_done =
      run_bounded<NativeDirectBlobTargetsResponse>(batches->size(), kTargetRequestsInFlight, batch);
  auto answers = co_await std::move(batches_done);
  if (auto ok = first_failure(answers); !ok) co_return cov::unexpected(std::move(ok.error()));
  for (auto& a : answers) {
    for (auto& t : a->targets) targets.push_back(std::move(t));
  }
  if (auto ok = check_blob_targets(leased.requested, targets); !ok) {
    co_return cov::unexpected(std::move(ok.error()));
  }
  co_return targets;
}

struct Upload {
  NativeDirectBlobTarget target;
  PieceSource source;
};

// Holds the uploads it reads: they outlive a publication that is dropped
// while it runs.
Task<void> upload_one(http::Client http, std::shared_ptr<std::vector<Upload>> all, std::size_t i) {
  co_return co_await upload_piece(std::move(http), (*all)[i].target, (*all)[i].source);
}

// Every piece the server lacks, each upload prepared before the first one
// starts; the blobs uploaded, in target order.
Task<std::vector<NativeBlobRef>> upload_missing_pieces(
    const ArtifactStorageClient& c, const PublicationPlan& plan,
    const std::vector<NativeDirectBlobTarget>& targets) {
  auto uploads = std::make_shared<std::vector<Upload>>();
  std::vector<NativeBlobRef> uploaded;
  for (const auto& t : targets) {
    if (t.already_present) continue;
    auto it = plan.pieces.find(t.blob_id);
    if (it == plan.pieces.end()) {
      co_return cov::unexpected(SdkError::client_error(
          fmt::format("server returned an unknown native blob target {}", t.blob_id)));
    }
    if (!t.url)
      co_return cov::unexpected(SdkError::client_error("direct upload target omitted URL"));
    if (!t.checksum_sha256) {
      co_return cov::unexpected(
          SdkError::client_error("direct upload target omitted SHA-256 header"));
    }
    uploaded.push_back({t.blob_id, t.logical_len});
    uploads->push_back({t, it->second});
  }
  auto one_upload = [&, uploads](std::size_t i) -> Task<void> {
    return upload_one(c.repo_http, uploads, i);
  };
  auto uploads_done = run_bounded<void>(uploads->size(), kUploadsInFlight, one_upload);
  auto put = co_await std::move(uploads_done);
  if (auto ok = first_failure(put); !ok) co_return cov::unexpected(std::move(ok.error()));
  co_return uploaded;
}

// The one request that changes the filesystem; the pieces are let go before
// it is sent.
Task<Traced<NativeDirectPublishResponse>> publish_uploads(const ArtifactStorageClient& c,
                                                          FilesystemPublication p, Leased leased,
                                                          std::vector<NativeBlobRef> uploaded) {
  PublishBody body{std::move(p.operation_id),
                   std::move(p.message),
                   std::move(leased.expected_version),
                   leased.lease.lease_id,
                   std::move(uploaded),
                   std::move(leased.plan.mutations),
                   false};
  auto req = repo_request(c, p, Method::Post, "fs/publish");
  if (!req) co_return cov::unexpected(std::move(req.error()));
  req->builder.json(json::write(body));
  leased.plan.pieces.clear();
  co_return co_await send_publish(c, std::move(*req));
}

}  // namespace

Task<Traced<NativeDirectPublishResponse>> publish_filesystem(const ArtifactStorageClient& c,
                                                             FilesystemPublication p) {
  if (auto ok = check_changes(p.changes); !ok) co_return cov::unexpected(std::move(ok.error()));
  if (p.changes.memory.empty() && p.changes.files.empty()) {
    co_return co_await publish_metadata_only(c, std::move(p));
  }
  auto leased = co_await head_and_lease(c, p);
  if (!leased) co_return cov::unexpected(std::move(leased.error()));
  auto targets = co_await collect_blob_targets(c, p, *leased);
  if (!targets) co_return cov::unexpected(std::move(targets.error()));
  auto uploaded = co_await upload_missing_pieces(c, leased->plan, *targets);
  if (!uploaded) co_return cov::unexpected(std::move(uploaded.error()));
  co_return co_await publish_uploads(c, std::move(p), std::move(*leased), std::move(*uploaded));
}

}  // namespace cov::sdk::storage
