/* libcurl alone against one URL: the ceiling of any client built on it.
 * One thread drives `concurrency` easy handles through one multi handle and
 * polls without sleeping (as the module's transport does while a call is
 * open), each handle sending its next GET as soon as its answer is in. No
 * JavaScript, no record decode, no thread hand-off.
 *   curl_loop URL CONCURRENCY SECONDS  ->  "requests/s R p50_us P"
 * get_sandbox.js compiles and runs it beside wrk. */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxHandles = 1024 };

struct slot {
  CURL* easy;
  double started;
  size_t bytes;
};

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static size_t sink(char* p, size_t size, size_t n, void* ud) {
  (void)p;
  ((struct slot*)ud)->bytes += size * n;
  return size * n;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: curl_loop URL CONCURRENCY SECONDS\n");
    return 2;
  }
  const char* url = argv[1];
  int concurrency = atoi(argv[2]);
  double seconds = atof(argv[3]);
  if (concurrency < 1 || concurrency > kMaxHandles || seconds <= 0) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  struct curl_slist* headers = curl_slist_append(NULL, "authorization: Bearer bench-token");
  static struct slot slots[kMaxHandles];
  size_t cap = 1 << 20, count = 0;
  double* latencies = malloc(cap * sizeof *latencies);
  if (!multi || !headers || !latencies) return 1;
  for (int i = 0; i < concurrency; i++) {
    CURL* e = curl_easy_init();
    if (!e) return 1;
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &slots[i]);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &slots[i]);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    slots[i].easy = e;
  }
  /* The first second warms the connections up and is not counted. */
  const double warm_until = now_s() + 1.0, end = warm_until + seconds;
  for (int i = 0; i < concurrency; i++) {
    slots[i].started = now_s();
    curl_multi_add_handle(multi, slots[i].easy);
  }
  int running = 0;
  for (;;) {
    curl_multi_perform(multi, &running);
    int left = 0;
    CURLMsg* m;
    double t = now_s();
    int done = t >= end;
    while ((m = curl_multi_info_read(multi, &left))) {
      if (m->msg != CURLMSG_DONE) continue;
      struct slot* s = NULL;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, (char**)&s);
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (m->data.result != CURLE_OK || status != 200 || s->bytes < 100) {
        fprintf(stderr, "curl_loop: request failed: %s, status %ld\n",
                curl_easy_strerror(m->data.result), status);
        return 1;
      }
      if (s->started >= warm_until && !done) {
        if (count == cap) {
          cap *= 2;
          latencies = realloc(latencies, cap * sizeof *latencies);
          if (!latencies) return 1;
        }
        latencies[count++] = t - s->started;
      }
      curl_multi_remove_handle(multi, m->easy_handle);
      if (!done) {
        s->bytes = 0;
        s->started = t;
        curl_multi_add_handle(multi, m->easy_handle);
      }
    }
    if (done && running == 0) break;
    if (running > 0) curl_multi_poll(multi, NULL, 0, 0, NULL);
  }
  if (count == 0) return 1;
  qsort(latencies, count, sizeof *latencies, by_value);
  printf("requests/s %.0f p50_us %.1f\n", (double)count / seconds, latencies[count / 2] * 1e6);
  for (int i = 0; i < concurrency; i++) curl_easy_cleanup(slots[i].easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  free(latencies);
  curl_global_cleanup();
  return 0;
}
