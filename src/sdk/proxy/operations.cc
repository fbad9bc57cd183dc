#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

#include "base/fs/regular_file.h"
#include "http/url.h"
#include "sdk/proxy/proxy.h"

namespace cov::sdk::proxy {
namespace {

using http::Method;

// The refusal of an id that cannot stand as one path segment.
auto refused(std::string_view what) {
  return [what] { return std::string(what) + " must not be empty, \".\" or \"..\""; };
}

Result<std::string> process_path(const ProcessRef& p, std::string_view suffix = {}) {
  std::string path = "/api/v1/processes/";
  if (p.is_pid()) {
    path += process_ref_path_segment(p);
  } else {
    auto seg = path_segment(std::get<1>(p.v), refused("process reference"));
    if (!seg) return cov::unexpected(std::move(seg.error()));
    path += *seg;
  }
  path += suffix;
  return path;
}

template <class T>
rt::Task<Result<Traced<T>>> json_call(const DataPlaneClient& c, Result<http::Request> request) {
  if (!request) co_return cov::unexpected(std::move(request.error()));
  co_return co_await send_json_request<T>(c.client, std::move(*request));
}

// Status only: the answer is dropped unread.
rt::Task<Result<std::string>> status_call(const DataPlaneClient& c, Result<http::Request> request) {
  if (!request) co_return cov::unexpected(std::move(request.error()));
  auto sent = co_await send_request(c.client, std::move(*request));
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  co_return std::move(sent->trace_id);
}

Result<http::Request> get(const DataPlaneClient& c, std::string_view path) {
  return build_data_plane_request(c, Method::Get, path).build();
}

Result<http::Request> files_request(const DataPlaneClient& c, Method m, std::string_view path,
                                    const std::string& sandbox_path) {
  auto b = build_data_plane_request(c, m, path);
  b.query({{"path", sandbox_path}});
  return b.build();
}

rt::Task<Result<Traced<OutputResponse>>> get_stream_output(DataPlaneClient c, ProcessRef p,
                                                           std::string_view which) {
  auto path = process_path(p, which);
  if (!path) co_return cov::unexpected(std::move(path.error()));
  co_return co_await json_call<OutputResponse>(c, get(c, *path));
}

// Hands the data of each event of the stream to `on_data`, in stream
// order, a network read's worth at a time.
rt::Task<Result<std::string>> read_events(DataPlaneClient c, std::string path,
                                          const json::Value* body,
                                          std::function<void(std::string_view)> on_data) {
  auto opened =
      co_await open_event_stream(c, body ? Method::Post : Method::Get, std::move(path), body);
  if (!opened) co_return cov::unexpected(std::move(opened.error()));
  http::sse::DataBatch datas;
  for (;;) {
    datas.clear();
    auto more = co_await opened->stream.next_batch(datas);
    if (!more) co_return cov::unexpected(std::move(more.error()));
    if (!*more) break;
    for (std::size_t i = 0; i < datas.size(); ++i) on_data(datas[i]);
  }
  co_return std::move(opened->trace_id);
}

}  // namespace

// --- processes -------------------------------------------------------------------

rt::Task<Result<Traced<ProcessInfo>>> start_process(DataPlaneClient c, json::Value request) {
  if (const json::Value* name = request.find("name"); name && name->is_string()) {
    if (auto ok = check_managed_process_name(name->as_string()); !ok) {
      co_return cov::unexpected(std::move(ok.error()));
    }
  }
  auto b = build_data_plane_request(c, Method::Post, "/api/v1/processes");
  b.json(json::write(request));
  co_return co_await json_call<ProcessInfo>(c, b.build());
}

rt::Task<Result<Traced<ListProcessesResponse>>> list_processes(DataPlaneClient c) {
  co_return co_await json_call<ListProcessesResponse>(c, get(c, "/api/v1/processes"));
}

rt::Task<Result<Traced<ProcessInfo>>> get_process(DataPlaneClient c, ProcessRef p) {
  auto path = process_path(p);
  if (!path) co_return cov::unexpected(std::move(path.error()));
  co_return co_await json_call<ProcessInfo>(c, get(c, *path));
}

rt::Task<Result<std::string>> kill_process(DataPlaneClient c, ProcessRef p) {
  auto path = process_path(p);
  if (!path) co_return cov::unexpected(std::move(path.error()));
  co_return co_await status_call(c, build_data_plane_request(c, Method::Delete, *path).build());
}

rt::Task<Result<Traced<ProcessInfo>>> restart_process(DataPlaneClient c, ProcessRef p) {
  auto path = process_path(p, "/restart");
  if (!path) co_return cov::unexpected(std::move(path.error()));
  auto b = build_data_plane_request(c, Method::Post, *path);
  b.header("Content-Length", "0");
  co_return co_await json_call<ProcessInfo>(c, b.build());
}

rt::Task<Result<Traced<SendSignalResponse>>> send_signal(DataPlaneClient c, ProcessRef p,
                                                         std::int64_t signal) {
  auto path = process_path(p, "/signal");
  if (!path) co_return cov::unexpected(std::move(path.error()));
  auto b = build_data_plane_request(c, Method::Post, *path);
  b.json(json::write(SignalRequest{signal}));
  co_return co_await json_call<SendSignalResponse>(c, b.build());
}

rt::Task<Result<std::string>> write_stdin(DataPlaneClient c, ProcessRef p, std::string data) {
  auto path = process_path(p, "/stdin");
  if (!path) co_return cov::unexpected(std::move(path.error()));
  auto b = build_data_plane_request(c, Method::Post, *path);
  b.header("Content-Length", std::to_string(data.size()));
  b.body(std::move(data));
  co_return co_await status_call(c, b.build());
}

rt::Task<Result<std::string>> close_stdin(DataPlaneClient c, ProcessRef p) {
  auto path = process_path(p, "/stdin/close");
  if (!path) co_return cov::unexpected(std::move(path.error()));
  auto b = build_data_plane_request(c, Method::Post, *path);
  b.header("Content-Length", "0");
  co_return co_await status_call(c, b.build());
}

// --- output ----------------------------------------------------------------------

rt::Task<Result<Traced<OutputResponse>>> get_stdout(DataPlaneClient c, ProcessRef p) {
  return get_stream_output(std::move(c), std::move(p), "/stdout");
}
rt::Task<Result<Traced<OutputResponse>>> get_stderr(DataPlaneClient c, ProcessRef p) {
  return get_stream_output(std::move(c), std::move(p), "/stderr");
}
rt::Task<Result<Traced<OutputResponse>>> get_output(DataPlaneClient c, ProcessRef p) {
  return get_stream_output(std::move(c), std::move(p), "/output");
}

Result<OutputEvent> parse_output_event(std::string_view data) {
  auto e = json::read<OutputEvent>(data);
  if (!e) return cov::unexpected(SdkError::json(std::move(e.error())));
  return std::move(*e);
}

std::string serialize_output_event(const OutputEvent& e) { return json::write(e); }

rt::Task<Result<std::string>> follow_output(DataPlaneClient c, ProcessRef p, OutputSink sink) {
  auto path = process_path(p, "/output/follow");
  if (!path) co_return cov::unexpected(std::move(path.error()));
  // Named, not a temporary (g++ 12: see rt::Task).
  std::function<void(std::string_view)> on_data = [&sink](std::string_view data) {
    if (auto e = parse_output_event(data)) sink(std::move(*e));
  };
  co_return co_await read_events(std::move(c), std::move(*path), nullptr, std::move(on_data));
}

// --- runs ------------------------------------------------------------------------

Result<RunProcessEvent> parse_run_process_event(std::string_view data) {
  auto e = json::read<RunProcessEvent>(data);
  if (!e) return cov::unexpected(SdkError::json(std::move(e.error())));
  return std::move(*e);
}

std::string run_process_event_to_json(const RunProcessEvent& e) { return json::write(e); }

bool is_empty_exit(const RunProcessEvent& e) {
  const auto* x = std::get_if<RunExited>(&e);
  return x && !x->exit_code && !x->signal;
}

rt::Task<Result<RunProcessOutcome>> run_process(DataPlaneClient c, json::Value request) {
  RunProcessOutcome out;
  std::function<void(std::string_view)> on_data = [&out](std::string_view data) {
    auto e = parse_run_process_event(data);
    if (e && !is_empty_exit(*e)) out.events.push_back(std::move(*e));
  };
  auto trace =
      co_await read_events(std::move(c), "/api/v1/processes/run", &request, std::move(on_data));
  if (!trace) co_return cov::unexpected(std::move(trace.error()));
  out.trace_id = std::move(*trace);
  co_return out;
}

// --- streams as texts ------------------------------------------------------------

// One event per thread is read again and again: its strings keep their
// capacity from one event to the next.
bool append_output_event_text(std::string_view data, std::string& out) {
  thread_local OutputEvent e;
  if (!json::read_into(data, e)) return false;
  json::Codec<OutputEvent>::write(out, e);
  return true;
}

bool append_run_event_text(std::string_view data, std::string& out) {
  thread_local RunProcessEvent e;
  if (!json::read_into(data, e) || is_empty_exit(e)) return false;
  json::Codec<RunProcessEvent>::write(out, e);
  return true;
}

namespace {

using TextDecoder = bool (*)(std::string_view, std::string&);

// One network read's events and their decoded texts. Jobs are reused, and
// with them their buffers.
struct DecodeJob {
  http::sse::DataBatch datas;
  http::sse::DataBatch texts;
  bool done = false;
};

// Decoding costs more than reading and parsing the stream, so reads run
// ahead while earlier reads decode in parallel on the compute pool. Each
// job's texts are handed on as soon as it and every job before it are
// decoded, by whichever decoding thread completes that run: a quiet stream
// never waits for more bytes to deliver what it already has, and texts keep
// the stream's order. Shared with the decoding threads, so a cancelled
// reader leaves them nothing dangling.
struct DecodePipeline {
  // Reads decoded at once: enough for the pool to keep up with a fast
  // stream, and with one read's bytes bounded by the transport's buffer,
  // a bound on what a stream holds.
  static constexpr std::size_t kInFlight = 8;
  // Events of one read that are decoded on the reading thread when nothing
  // else is in flight.
  static constexpr std::size_t kDecodedHere = 4;

  DecodePipeline(TextDecoder d, TextBatchSink s) : decode(d), sink(std::move(s)) {}

  TextDecoder decode;
  TextBatchSink sink;
  std::mutex mu;
  std::deque<std::shared_ptr<DecodeJob>> order;  // not handed on yet, in stream order
  std::vector<std::shared_ptr<DecodeJob>> idle;
  bool handing = false;  // a thread is handing texts on
  rt::Waker reader;      // waits for a free job, or for the last one handed on

  std::shared_ptr<DecodeJob> take_job() {
    std::lock_guard l(mu);
    if (idle.empty()) return std::make_shared<DecodeJob>();
    auto j = std::move(idle.back());
    idle.pop_back();
    return j;
  }

  static void start(const std::shared_ptr<DecodePipeline>& p, std::shared_ptr<DecodeJob> job) {
    bool here;
    {
      std::lock_guard l(p->mu);
      // A quiet stream's read of a few events, with nothing before it to
      // wait for, is decoded at once: handing it to a sleeping pool thread
      // would cost more than decoding it.
      here = p->order.empty() && job->datas.size() <= kDecodedHere;
      p->order.push_back(job);
    }
    auto work = [p, job = std::move(job)] {
      http::sse::DataBatch& texts = job->texts;
      for (std::size_t i = 0; i < job->datas.size(); ++i) {
        const std::size_t before = texts.bytes.size();
        if (p->decode(job->datas[i], texts.bytes)) {
          texts.ends.push_back(texts.bytes.size());
        } else {
          texts.bytes.resize(before);
        }
      }
      p->decoded(*job);
    };
    if (here) {
      work();
    } else {
      rt::Runtime::get().post_compute(std::move(work));
    }
  }

  void decoded(DecodeJob& job) {
    std::unique_lock l(mu);
    job.done = true;
    if (handing) return;  // that thread reaches this job too
    handing = true;
    while (!order.empty() && order.front()->done) {
      // The job stays queued until its texts are handed on: the reader's
      // wait for the end counts it, so the call cannot return (and its
      // promise settle) while this thread is still handing it on.
      auto j = order.front();
      l.unlock();
      if (!j->texts.empty()) sink(j->texts);
      j->datas.clear();
      j->texts.clear();
      j->done = false;
      l.lock();
      order.pop_front();
      idle.push_back(std::move(j));
    }
    handing = false;
    rt::Waker w = std::move(reader);
    l.unlock();
    w.wake();
  }

  // Until fewer than `limit` jobs wait to be handed on.
  rt::Task<void> wait_below(std::size_t limit) {
    for (;;) {
      {
        std::lock_guard l(mu);
        if (order.size() < limit) co_return;
      }
      co_await rt::suspend([this, limit](rt::Waker w) {
        std::unique_lock l(mu);
        if (order.size() < limit) {
          l.unlock();
          w.wake();
          return;
        }
        reader = std::move(w);
      });
    }
  }
};

rt::Task<Result<std::string>> stream_texts(DataPlaneClient c, std::string path,
                                           const json::Value* body, TextDecoder decode,
                                           TextBatchSink sink, SinkRoom room) {
  auto opened =
      co_await open_event_stream(c, body ? Method::Post : Method::Get, std::move(path), body);
  if (!opened) co_return cov::unexpected(std::move(opened.error()));
  auto pipeline = std::make_shared<DecodePipeline>(decode, std::move(sink));
  std::optional<SdkError> failure;
  for (;;) {
    // A bounded queue towards JavaScript (it replaces an unbounded one on
    // purpose): while the callback is behind, reading from the network
    // pauses, so memory stays bounded whatever the callback's speed and
    // nothing is dropped.
    if (room) co_await room();
    co_await pipeline->wait_below(DecodePipeline::kInFlight);
    auto job = pipeline->take_job();
    // One network read's worth of events at a time.
    auto more = co_await opened->stream.next_batch(job->datas);
    if (!more) {
      failure = std::move(more.error());
      break;
    }
    if (!*more) break;
    DecodePipeline::start(pipeline, std::move(job));
  }
  // Events read before the end or a failure are handed on first.
  co_await pipeline->wait_below(1);
  if (failure) co_return cov::unexpected(std::move(*failure));
  co_return std::move(opened->trace_id);
}

}  // namespace

rt::Task<Result<std::string>> follow_output_texts(DataPlaneClient c, ProcessRef p,
                                                  OutputStream which, TextBatchSink sink,
                                                  SinkRoom room) {
  const char* suffix = which == OutputStream::Stdout   ? "/stdout/follow"
                       : which == OutputStream::Stderr ? "/stderr/follow"
                                                       : "/output/follow";
  auto path = process_path(p, suffix);
  if (!path) co_return cov::unexpected(std::move(path.error()));
  co_return co_await stream_texts(std::move(c), std::move(*path), nullptr,
                                  &append_output_event_text, std::move(sink), std::move(room));
}

rt::Task<Result<std::string>> run_process_texts(DataPlaneClient c, json::Value request,
                                                TextBatchSink sink, SinkRoom room) {
  co_return co_await stream_texts(std::move(c), "/api/v1/processes/run", &request,
                                  &append_run_event_text, std::move(sink), std::move(room));
}

// --- files -----------------------------------------------------------------------

rt::Task<Result<Traced<std::string>>> read_file(DataPlaneClient c, std::string path) {
  auto request = files_request(c, Method::Get, "/api/v1/files", path);
  if (!request) co_return cov::unexpected(std::move(request.error()));
  auto sent = co_await send_request(c.client, std::move(*request));
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  auto body = co_await detail::read_body(std::move(sent->response));
  if (!body) co_return cov::unexpected(std::move(body.error()));
  co_return Traced<std::string>{std::move(*body), std::move(sent->trace_id)};
}

rt::Task<Result<std::string>> write_file(DataPlaneClient c, std::string path, std::string content) {
  auto b = build_data_plane_request(c, Method::Put, "/api/v1/files");
  b.query({{"path", path}});
  b.body(std::move(content));
  co_return co_await status_call(c, b.build());
}

rt::Task<Result<std::string>> delete_file(DataPlaneClient c, std::string path) {
  co_return co_await status_call(c, files_request(c, Method::Delete, "/api/v1/files", path));
}

rt::Task<Result<Traced<ListDirectoryResponse>>> list_directory(DataPlaneClient c,
                                                               std::string path) {
  co_return co_await json_call<ListDirectoryResponse>(
      c, files_request(c, Method::Get, "/api/v1/files/list", path));
}

UploadProgress make_upload_progress() {
  return std::make_shared<rt::Channel<std::uint64_t>>(std::numeric_limits<std::size_t>::max());
}

namespace {

struct LocalFile {
  int fd = -1;
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Closes the progress channel once whoever holds it is done.
struct ProgressCloser {
  UploadProgress p;
  ~ProgressCloser() {
    if (p) p->close();
  }
};

struct ReadPiece {
  int err = 0;
  std::string bytes;
};

// Up to `want` bytes from `at`; fewer only at the end of the file.
ReadPiece read_exact(int fd, std::size_t want, std::uint64_t at) {
  ReadPiece r;
  r.bytes.resize(want);
  std::size_t have = 0;
  while (have < want) {
    ssize_t n = ::pread(fd, r.bytes.data() + have, want - have, static_cast<off_t>(at + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = errno;
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  r.bytes.resize(have);
  return r;
}

// What every send of one upload shares: the open file, and the progress the
// caller sees, which counts the bytes read and never goes back when the body
// is sent again from its start.
struct UploadSource {
  std::shared_ptr<LocalFile> file;
  std::uint64_t size = 0;
  std::mutex mu;
  UploadProgress progress;
  std::uint64_t reported = 0;

  void report(std::uint64_t total) {
    std::lock_guard l(mu);
    if (!progress || total <= reported) return;
    reported = total;
    progress->try_send(total);
  }
  void close_progress() {
    std::lock_guard l(mu);
    if (progress) std::exchange(progress, nullptr)->close();
  }
  ~UploadSource() { close_progress(); }
};

// The caller keeps the file open. The lambda holds only plain values (g++ 12:
// see rt::Task).
rt::Task<ReadPiece> read_piece(int fd, std::size_t want, std::uint64_t at) {
  co_return co_await rt::Runtime::get().blocking(
      [fd, want, at] { return read_exact(fd, want, at); });
}

// One send of the body, from the file's start: exactly `size` bytes, or a
// failed body when the file does not hold exactly that many any more. The
// last chunk is read together with one byte more, so a file that grew fails
// before the transport has the whole declared length and could complete the
// request.
rt::Task<void> produce_body(std::shared_ptr<UploadSource> src, http::BodyWriter w) {
  const std::uint64_t size = src->size;
  std::uint64_t total = 0;
  while (total < size) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunkSize, size - total));
    const bool last = want == size - total;
    const std::size_t ask = last ? want + 1 : want;
    ReadPiece piece = co_await read_piece(src->file->fd, ask, total);
    if (piece.err) {
      w.fail(std::string("reading the local file failed: ") + std::strerror(piece.err));
      src->close_progress();
      co_return;
    }
    if (piece.bytes.size() < want) {
      w.fail("the local file shrank while it was uploaded");
      src->close_progress();
      co_return;
    }
    if (piece.bytes.size() > want) {
      w.fail("the local file grew while it was uploaded");
      src->close_progress();
      co_return;
    }
    total += piece.bytes.size();
    src->report(total);
    auto written = co_await w.write(std::move(piece.bytes));
    if (!written) co_return;  // the request ended, or the body starts over
  }
  if (co_await w.finish()) src->close_progress();
}

}  // namespace

rt::Task<Result<std::string>> upload_file(DataPlaneClient c, std::string local_path,
                                          std::string remote_path, UploadProgress progress) {
  ProgressCloser on_early_return{progress};
  struct Opened {
    int err = 0;
    std::shared_ptr<LocalFile> file;
    std::uint64_t size = 0;
    bool grew = false;
    bool not_regular = false;
  };
  // One deadline for the whole call: the open, the first read, the reads
  // that feed the body and the transfer. open() and the first read may hang
  // (a FIFO, a hung mount): they run on the blocking pool until then, and a
  // stuck one is left behind with nothing of this call in its hands.
  std::optional<std::chrono::nanoseconds> deadline;
  if (const auto& limit = c.client.request_timeout()) {
    const auto now = rt::clock()->now();
    const auto span = limit->to_chrono();
    deadline =
        span > std::chrono::nanoseconds::max() - now ? std::chrono::nanoseconds::max() : now + span;
  }
  auto open_file = [local_path] {
    Opened o;
    // Not blocked by a FIFO without a writer: only a regular file is read.
    fs::RegularFile opened = fs::open_regular_file(local_path);
    if (opened.fd < 0) {
      o.err = opened.error;
      o.not_regular = opened.not_regular;
      return o;
    }
    auto f = std::make_shared<LocalFile>();
    f->fd = opened.fd;
    o.size = opened.size;
    // An empty body is complete as soon as it starts: a file that is not
    // empty after all (such as those of /proc) is refused before sending.
    if (o.size == 0) {
      ReadPiece probe = read_exact(f->fd, 1, 0);
      if (probe.err) {
        o.err = probe.err;
        return o;
      }
      if (!probe.bytes.empty()) {
        o.grew = true;
        return o;
      }
    }
    o.file = std::move(f);
    return o;
  };
  Opened o;
  if (deadline) {
    // Made outside the co_await (g++ 12: see rt::Task).
    auto opening = rt::Runtime::get().blocking_within(*deadline - rt::clock()->now(), open_file);
    auto done = co_await std::move(opening);
    if (!done) {
      co_return cov::unexpected(SdkError::io_message("opening the local file `" + local_path +
                                                     "` timed out: it was not readable within the "
                                                     "request timeout"));
    }
    o = std::move(*done);
  } else {
    auto opening = rt::Runtime::get().blocking(open_file);
    o = co_await std::move(opening);
  }
  if (o.err) co_return cov::unexpected(SdkError::io_errno(o.err));
  if (o.not_regular) {
    co_return cov::unexpected(
        SdkError::io_message("opening the local file `" + local_path + "`: not a regular file"));
  }
  if (o.grew) {
    co_return cov::unexpected(SdkError::io_message("local file `" + local_path +
                                                   "` holds more bytes than its size says"));
  }

  auto request = files_request(c, Method::Put, "/api/v1/files", remote_path);
  if (!request) co_return cov::unexpected(std::move(request.error()));
  auto src = std::make_shared<UploadSource>();
  src->file = std::move(o.file);
  src->size = o.size;
  // The body's sends now hold the channel; it closes when they are done.
  on_early_return.p.reset();
  src->progress = std::move(progress);
  request->streamed_body = http::BodyWriter::resendable(
      o.size, [src](http::BodyWriter w) { return produce_body(src, std::move(w)); });
  request->deadline = deadline;
  src.reset();
  co_return co_await status_call(c, std::move(*request));
}

// --- PTY sessions, daemon, blob signing ------------------------------------------

rt::Task<Result<Traced<json::Value>>> create_pty_session(DataPlaneClient c, json::Value request) {
  auto b = build_data_plane_request(c, Method::Post, "/api/v1/pty");
  b.json(json::write(request));
  co_return co_await json_call<json::Value>(c, b.build());
}

rt::Task<Result<std::string>> delete_pty_session(DataPlaneClient c, std::string session_id) {
  auto seg = path_segment(session_id, refused("PTY session id"));
  if (!seg) co_return cov::unexpected(std::move(seg.error()));
  co_return co_await status_call(
      c, build_data_plane_request(c, Method::Delete, "/api/v1/pty/" + *seg).build());
}

rt::Task<Result<Traced<DaemonInfo>>> get_daemon_info(DataPlaneClient c) {
  co_return co_await json_call<DaemonInfo>(c, get(c, "/api/v1/info"));
}

rt::Task<Result<Traced<HealthResponse>>> check_health(DataPlaneClient c) {
  co_return co_await json_call<HealthResponse>(c, get(c, "/api/v1/health"));
}

rt::Task<Result<Traced<json::Value>>> sign_blob(DataPlaneClient c, BlobSignRequest request) {
  auto b = build_data_plane_request(c, Method::Post, "/api/v1/blob/sign");
  b.json(json::write(request));
  co_return co_await json_call<json::Value>(c, b.build());
}

bool never_reached_server(const SdkError& e) {
  if (e.kind() != SdkErrorKind::Http && e.kind() != SdkErrorKind::Middleware) return false;
  const http::Error* h = e.http_error();
  return h && h->connect;
}

}  // namespace cov::sdk::proxy
