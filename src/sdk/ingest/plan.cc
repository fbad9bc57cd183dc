/*
 * Holds the decisions of a push that need no network: checking the options and the session,
 * choosing how each file's bytes travel, and writing the file entries of the commit. plan_uploads
 * gives tokens to the files that are sent whole, and file_entries later refers to those files by
 * the same tokens, so both must see the records in the same order. The rest reads what the server
 * returns: hashes of missing chunks, and the state of a commit job along with how long to wait
 * before asking again.
 */
#include "sdk/ingest/plan.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/json/reader.h"
#include "base/json/texts.h"
#include "base/random.h"

namespace cov::sdk::ingest {

// The wire tables of plan.h.
COV_JSON_RECORD(PushReport)
    .required("commit", &PushReport::commit)
    .required("tree", &PushReport::tree)
    .required("ref_name", &PushReport::ref_name)
    .required("created", &PushReport::created)
    .required("files", &PushReport::files)
    .required("bytes_total", &PushReport::bytes_total)
    .required("chunks_total", &PushReport::chunks_total)
    .required("chunks_uploaded", &PushReport::chunks_uploaded)
    .required("bytes_uploaded", &PushReport::bytes_uploaded)
    .required("file_blob_oids", &PushReport::file_blob_oids)
    .optional("checkpoint", &PushReport::checkpoint)
    .omit_absent() COV_JSON_END

}  // namespace cov::sdk::ingest

namespace cov::sdk::ingest {
namespace {

SdkError client(std::string text) { return SdkError::client_error(std::move(text)); }

// An empty text passes here and in hex_any_case, so callers check the length themselves.
bool hex_lower_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool hex_any_case(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown as a character literal, the byte taken as a code point.
std::string char_literal(unsigned char b) {
  switch (b) {
    case '\t':
      return "'\\t'";
    case '\r':
      return "'\\r'";
    case '\n':
      return "'\\n'";
    case '\0':
      return "'\\0'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (b < 0x20 || (b >= 0x7f && b < 0xa0) || b == 0xad) return fmt::format("'\\u{{{:x}}}'", b);
  std::string s = "'";
  if (b < 0x80) {
    s.push_back(static_cast<char>(b));
  } else {
    // Code points from 0x80 to 0xff take two bytes in UTF-8: 0xe9 becomes c3 a9.
    s.push_back(static_cast<char>(0xc0 | (b >> 6)));
    s.push_back(static_cast<char>(0x80 | (b & 0x3f)));
  }
  return s + "'";
}

// Modes are written in octal without a leading zero: 0100644 gives "100644".
std::string mode_text(std::uint32_t mode) { return fmt::format("{:o}", mode); }

}  // namespace

void emit_ingest_progress(const std::function<void(IngestProgress)>& cb, IngestProgress event) {
  if (cb) cb(std::move(event));
}

bool has_feature(const IngestSession& s, std::string_view name) {
  return std::find(s.features.begin(), s.features.end(), name) != s.features.end();
}

// Rewrites the source paths in place when a prefix is given, so it must run once per push: a
// second run would add the prefix again. Without a prefix the source paths are not checked here.
Result<void> check_push_options(PushOptions& o) {
  if (o.path_prefix) {
    if (auto r = check_repo_relative_path(*o.path_prefix, "path prefix"); !r) return r;
    for (PushSource& s : o.sources) {
      // Each path is checked on its own before it is joined, so the prefix "src" and the path
      // "a.c" give "src/a.c".
      if (auto r = check_repo_relative_path(s.path, "push path"); !r) return r;
      s.path = *o.path_prefix + "/" + s.path;
    }
  }
  if (o.workspace_snapshot && o.workspace_checkpoint) {
    return cov::unexpected(
        client("workspace_snapshot and workspace_checkpoint are mutually exclusive"));
  }
  if (const auto& c = o.workspace_checkpoint) {
    if (c->workspace_id.size() != 40 || !hex_lower_only(c->workspace_id)) {
      return cov::unexpected(client(
          fmt::format("workspace checkpoint id must be a 40-character lowercase hex id, got {}",
                      json::quoted_form(c->workspace_id))));
    }
    if (c->generation == 0) {
      return cov::unexpected(client("workspace checkpoint generation must be greater than zero"));
    }
    if (c->checkpoint_id.empty() || c->checkpoint_id.size() > 128) {
      return cov::unexpected(
          client("workspace checkpoint idempotency id must contain 1..128 bytes"));
    }
    // The base commit may use either case, unlike the workspace id above, which must be lower
    // case.
    if (!o.base || o.base->size() != 40 || !hex_any_case(*o.base)) {
      return cov::unexpected(client("workspace checkpoint requires a 40-hex base commit"));
    }
  }
  return {};
}

Result<void> check_session_chunk_sizes(const IngestSession& s) {
  const std::uint64_t min = s.cdc_min_bytes, avg = s.cdc_avg_bytes, max = s.cdc_max_bytes;
  // Equal sizes are allowed, so 4096 / 4096 / 4096 passes; a minimum of zero does not.
  if (min > 0 && min <= avg && avg <= max) return {};
  return cov::unexpected(client(
      fmt::format("ingest session announced chunk sizes min {} / avg {} / max {}; a push needs 0 < "
                  "min <= avg <= max",
                  min, avg, max)));
}

Result<std::string> known_oid_text(std::string_view path, std::string_view oid) {
  // Lowering comes before the check, so upper-case oids are accepted, and an error shows the
  // lowered text.
  std::string lower(oid);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.size() != 40 || !hex_lower_only(lower)) {
    return cov::unexpected(client(fmt::format("known oid for {} is not a 40-hex git oid: {}",
                                              json::quoted_form(path), json::quoted_form(lower))));
  }
  return lower;
}

Result<Sha256Digest> decode_missing_hash(std::string_view text) {
  auto bad = [](std::string why) {
    return cov::unexpected(client("bad hash from server: " + why));
  };
  // The parity test comes first and decides the message: 63 digits are reported as an odd number,
  // 62 as an invalid length.
  if (text.size() % 2 != 0) return bad("Odd number of digits");
  if (text.size() != 64) return bad("Invalid string length");
  Sha256Digest d;
  for (std::size_t i = 0; i < 64; ++i) {
    int v = hex_value(text[i]);
    if (v < 0) {
      return bad(fmt::format("Invalid character {} at position {}",
                             char_literal(static_cast<unsigned char>(text[i])), i));
    }
    // The first digit of a pair assigns the whole byte, which starts out uninitialised, and the
    // second is or-ed in: "a5" gives 0xa0, then 0xa5. The order must stay.
    if (i % 2 == 0) {
      d[i / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      d[i / 2] |= static_cast<std::uint8_t>(v);
    }
  }
  return d;
}

// Works in three passes: mark the files to send whole, give each distinct blob one token, then
// split the uploads into batches and single files. Files left unmarked get no token.
UploadPlan plan_uploads(const std::vector<ChunkedSource>& records,
                        const std::set<Sha256Digest>& missing, const IngestSession& session) {
  const std::uint64_t small_limit = session.small_file_max_bytes;
  const std::size_t n = records.size();
  UploadPlan plan{std::vector<bool>(n, false), std::vector<std::optional<std::string>>(n), {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    const ChunkedSource& r = records[i];
    const bool bytes_kind =
        std::holds_alternative<LocalFile>(r.content) || std::holds_alternative<InMemory>(r.content);
    // Deletions, known oids and empty files have no bytes to send. A source with a known prefix is
    // never sent whole, as its record may lack the blob id the next pass needs.
    if (r.deleted || r.known_oid || r.chunks.empty() || !bytes_kind) continue;
    const std::uint64_t size = chunk_bytes(r);
    const bool small = small_limit != 0 && size < small_limit;
    bool whole = small;
    // With nothing missing, only small files are marked whole.
    if (!missing.empty() && !whole) {
      std::uint64_t lacking = 0;
      // A chunk that occurs twice in the file counts twice, just as it does in `size`.
      for (const ChunkRef& c : r.chunks) {
        if (missing.count(c.digest)) lacking += c.size;
      }
      // Whole from one half upwards: of 1000 bytes, 500 lacking is enough and 499 is not.
      whole = 2 * lacking >= size;
    }
    plan.whole[i] = whole;
  }

  std::vector<std::size_t> uploads;
  std::map<std::string_view, std::size_t> by_blob;  // blob id -> record holding its token
  for (std::size_t i = 0; i < n; ++i) {
    if (!plan.whole[i]) continue;
    // The first record with a blob id does the upload; later ones share its token and send
    // nothing. Records marked whole therefore need a real blob id, or unrelated files would share
    // a token.
    auto [it, first] = by_blob.try_emplace(records[i].blob_id, i);
    if (!first) {
      plan.tokens[i] = plan.tokens[it->second];
      continue;
    }
    const auto& d = records[i].chunks.front().digest;
    // The index keeps tokens distinct within a push; the first 8 digest bytes add 16 hex digits,
    // as in "f2-00aa00bb00cc00dd".
    plan.tokens[i] =
        fmt::format("f{}-{}", i, hex_lower(std::span<const unsigned char>(d.data(), 8)));
    uploads.push_back(i);
  }

  const bool batching = has_feature(session, "batch_files") && session.small_file_max_bytes != 0 &&
                        session.max_batch_files != 0;
  std::vector<std::size_t> small;
  for (std::size_t i : uploads) {
    // A large file marked whole because half of it is missing goes alone even when batching is on.
    if (batching && chunk_bytes(records[i]) < session.small_file_max_bytes) {
      small.push_back(i);
    } else {
      plan.per_file.push_back(i);
    }
  }
  constexpr std::uint64_t kBatchLimit = 16u << 20;
  std::vector<std::size_t> current;
  std::uint64_t current_bytes = 0;
  for (std::size_t i : small) {
    // The same sum as in build_file_batch, so the limit applies to the real body size; a change of
    // the layout must be made in both.
    std::uint64_t estimate = 14 + plan.tokens[i]->size();
    for (const ChunkRef& c : records[i].chunks) estimate += c.size + 36;
    // A batch is closed before the file that would overflow it. The test for empty keeps out empty
    // batches and lets a file above the limit form its own. With at most 2 files per batch, five
    // small files split 2, 2, 1.
    if (!current.empty() &&
        (current_bytes + estimate > kBatchLimit || current.size() >= session.max_batch_files)) {
      plan.batches.push_back(std::move(current));
      current.clear();
      current_bytes = 0;
    }
    current.push_back(i);
    current_bytes += estimate;
  }
  if (!current.empty()) plan.batches.push_back(std::move(current));
  return plan;
}

std::vector<IngestFileEntry> file_entries(const std::vector<ChunkedSource>& records,
                                          const std::vector<std::optional<std::string>>& tokens,
                                          bool token_commits, std::uint64_t small_file_limit) {
  std::vector<IngestFileEntry> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChunkedSource& r = records[i];
    // `tokens` may be shorter than `records`; the missing ones count as absent. The conditional
    // makes a temporary, which the reference keeps alive for this round.
    const std::optional<std::string>& token = i < tokens.size() ? tokens[i] : std::nullopt;
    IngestFileEntry e;
    e.path = r.path;
    // For a small file with a token the chunk list is left out, provided the caller says that
    // tokens may stand for it.
    const bool token_only =
        token_commits && token && small_file_limit != 0 && chunk_bytes(r) < small_file_limit;
    if (!token_only) {
      e.chunks.reserve(r.chunks.size());
      for (const ChunkRef& c : r.chunks) e.chunks.push_back({hex_lower(c.digest), c.size});
    }
    // An empty file has neither chunks nor a token, so its empty content is given inline. Without
    // it the entry would not say what the file holds.
    if (!r.deleted && !r.known_oid && r.chunks.empty()) e.content = "";
    e.file_token = token;
    if (r.known_oid) e.oid = r.blob_id;
    e.remove = r.deleted;
    if (r.mode) e.mode = mode_text(*r.mode);
    out.push_back(std::move(e));
  }
  return out;
}

// Each call gives a new key, so a repeat of the same request must reuse the key it was first sent
// with.
std::string new_idempotency_key() { return random_hex(16); }

// Any other state, including one this code does not know, counts as still running.
bool job_is_final(const CommitJobStatus& job) {
  return job.state == "committed" || job.state == "failed";
}

// Meant for a job that job_is_final accepts: any state but "failed" is treated as committed. After
// success the commit, tree and ref name can be read without further tests.
Result<void> check_final_job(const CommitJobStatus& job) {
  if (job.state == "failed") {
    const CommitJobError e = job.error.value_or(CommitJobError{});
    return cov::unexpected(client(
        fmt::format("commit job failed ({}): {}{}", e.kind, e.message,
                    e.retryable ? " (safe to retry: uploaded chunks are deduplicated)" : "")));
  }
  if (!job.commit) return cov::unexpected(client("committed job missing commit oid"));
  if (!job.tree) return cov::unexpected(client("committed job missing tree"));
  if (!job.ref_name) return cov::unexpected(client("committed job missing ref name"));
  return {};
}

// Progress resets the interval to 500 ms and asks for a 1000 ms wait. Without it the wait doubles
// up to a cap: 500, 1000, 2000, 2000.
std::chrono::milliseconds JobWait::after_reading(std::optional<std::uint64_t> generation) {
  const bool advanced = generation && (!generation_ || *generation > *generation_);
  // Stored after the comparison, which needs the previous value. A lower generation is stored too,
  // so after 5 and then 3, a 4 counts as progress; an absent one leaves the last value in place.
  if (generation) generation_ = generation;
  if (advanced) {
    interval_ = std::chrono::milliseconds(500);
    return std::chrono::milliseconds(1000);
  }
  const auto sleep = interval_;
  interval_ = std::min(interval_ * 2, std::chrono::milliseconds(2000));
  return sleep;
}

std::string write_push_report(const PushReport& r) { return json::write(r); }

}  // namespace cov::sdk::ingest
