/*
 * Performs one blocking HTTP request per send call over libcurl. Each call builds its own easy and
 * multi handles and drives them in a loop that a cancel token can wake, while connections, DNS
 * entries and TLS sessions are shared between calls through a locked share handle. For the
 * answer's status, BodySink asks the caller's predicate whether to keep the body and stops the
 * transfer if not. Afterwards send tells that deliberate stop from real failures and returns a
 * reply, whatever its status, or an error naming the method and the redacted URL.
 */
#include "zelvo/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/url.h"

namespace zelvo {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

// Longest single wait of the transfer loop when nothing else bounds it.
constexpr int kMaxPollMs = 60'000;

// CR or LF would end the header line early and begin another, and a NUL would cut the value short
// once the line is passed on as a C string.
bool validHeaderValue(const std::string& v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Collects the body of the final answer, or refuses it.
struct BodySink {
  CURL* easy = nullptr;
  const std::function<bool(long)>* wantBody = nullptr;
  // No status code is -1, so the first chunk always triggers the decision.
  long decidedFor = -1;
  bool reading = false;
  bool refused = false;   // stopped on purpose: the body is not wanted
  bool tooLarge = false;
  std::string body;

  // Called by libcurl for each chunk of body. Returning less than the chunk's length ends the
  // transfer with CURLE_WRITE_ERROR; the flags tell send why.
  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<BodySink*>(user);
    const size_t len = size * count;
    long code = 0;
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
    // The predicate is asked once per status code. If the code changes, what was gathered belongs
    // to an earlier answer and is discarded.
    if (code != self->decidedFor) {
      self->decidedFor = code;
      self->body.clear();
      self->reading = (*self->wantBody)(code);
      if (self->reading) {
        curl_off_t announced = -1;
        curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // An announced length over the limit is refused before anything is stored. An unknown
        // length is reported as -1, which leaves only the running check below.
        if (announced > static_cast<curl_off_t>(kMaxBodyBytes)) {
          self->tooLarge = true;
          return 0;
        }
        if (announced > 0) self->body.reserve(static_cast<size_t>(announced));
      }
    }
    if (!self->reading) {
      self->refused = true;
      return 0;  // ends the transfer; the connection is not kept
    }
    // The stored size never exceeds the limit, so the subtraction cannot wrap. A chunk that fills
    // the limit exactly is still accepted.
    if (len > kMaxBodyBytes - self->body.size()) {
      self->tooLarge = true;
      return 0;
    }
    self->body.append(data, len);
    return len;
  }
};

// Whole seconds are shortened, others stay exact: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string seconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// What went wrong, in a user's words where libcurl's own text is technical.
std::string transferFailure(CURL* h, CURLcode result, const char* errorText, const Request& request) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not resolve host \"" + request.url.host() + "\"";
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno == ECONNREFUSED) return "connection refused";
      if (osErrno != 0) return std::string("cannot connect: ") + std::strerror(static_cast<int>(osErrno));
      break;
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      // A connect time of zero is read as never having connected, and decides which of the two
      // limits the message names.
      if (connected == 0) return "timed out: no connection within " + seconds(request.connectTimeout);
      return "timed out: no complete answer within " + seconds(request.timeout);
    }
    default:
      break;
  }
  return errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
}

int pollTimeoutMs(base::TimePoint deadline) {
  if (deadline == base::kNoDeadline) return kMaxPollMs;
  // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the deadline. A
  // deadline already past is clamped to 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kMaxPollMs));
}

}  // namespace

struct HttpTransport::Shared {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Declared after the mutexes so that it is destroyed first: cleaning up the share still calls
  // the lock functions.
  ShareHandle share;

  // The requested access kind is ignored, so readers exclude each other too. Each kind of data has
  // its own mutex, which lets DNS and connection work overlap.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

// Writes the method as error messages show it: "GET" becomes "Get".
std::string methodLabel(const std::string& method) {
  std::string out = method;
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

HttpTransport::HttpTransport() : shared_(std::make_unique<Shared>()) {
  // If this yields null, send leaves the share option out and requests still work, without sharing
  // anything between calls.
  shared_->share.reset(curl_share_init());
  if (CURLSH* sh = shared_->share.get()) {
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpTransport::~HttpTransport() = default;

std::shared_ptr<HttpTransport> HttpTransport::shared() {
  // libcurl's own process-wide set-up; it stays for the life of the process.
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Only a weak reference is kept, so the shared client (and its pooled
  // connections) goes away with its last user instead of living on as a
  // process-wide object.
  static std::mutex mu;
  static std::weak_ptr<HttpTransport> current;
  std::lock_guard lk(mu);
  // Looked up and replaced under one lock, so two threads arriving together get the same
  // transport.
  auto t = current.lock();
  if (!t) {
    t = std::shared_ptr<HttpTransport>(new HttpTransport());
    current = t;
  }
  return t;
}

base::Result<HttpReply> HttpTransport::send(const Request& request,
                                            const std::function<bool(long)>& wantBody,
                                            const base::CancelToken& cancel) const {
  const std::string urlText = request.url.text();
  auto failure = [&](const std::string& what) {
    return base::fail(methodLabel(request.method) + " \"" + base::redactedUrl(urlText) + "\": " + what);
  };

  EasyHandle easy(curl_easy_init());
  if (!easy) return failure("cannot create a transfer");
  CURL* h = easy.get();

  HeaderList headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    // Appending to a non-empty list returns the same head, so ownership is given up first; reset
    // alone would free the list just extended. When appending fails, the old list is still owned
    // and gets freed.
    headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.header) {
    if (!validHeaderValue(value)) return failure("invalid header field value for \"" + name + "\"");
    if (!addHeader(name + ": " + value)) return failure("out of memory");
  }
  // libcurl would add "Expect: 100-continue" to large bodies on its own.
  if (!addHeader("Expect:")) return failure("out of memory");

  char errorText[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  sink.easy = h;
  sink.wantBody = &wantBody;

  curl_easy_setopt(h, CURLOPT_URL, urlText.c_str());
  if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share.get());
  // Keeps libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so an answer cannot send the transfer on to a
  // local file, for instance.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodySink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // The explicit size lets a body containing NUL bytes go out whole. libcurl keeps only a
    // pointer to the body, so the request must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    // Setting the fields selects POST; for other methods, including a GET with a body, only the
    // method word is replaced.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  MultiHandle multi(curl_multi_init());
  if (!multi) return failure("cannot create a transfer");
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, h) != CURLM_OK) return failure("cannot start the transfer");
  // Detached from the multi handle on every way out, before either is freed.
  struct Attached {
    CURLM* m;
    CURL* h;
    ~Attached() { curl_multi_remove_handle(m, h); }
  } attached{m, h};
  // Declared after the handles: unregistered (and never running) before they go.
  auto wake = cancel.onCancel([m] { curl_multi_wakeup(m); });

  int running = 1;
  for (;;) {
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK)
      return failure(curl_multi_strerror(mc));
    // Tested before cancellation, so a transfer that has just completed is still reported by its
    // own result.
    if (running == 0) break;
    if (cancel.fired()) return failure(cancel.cancelled() ? "context canceled" : "context deadline exceeded");
    // Sleeps until there is socket activity, a libcurl timer, the deadline or a wakeup from the
    // cancel callback. A wakeup sent just before the poll makes it return at once, so a
    // cancellation between the check and the poll is not lost.
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, pollTimeoutMs(cancel.deadline()), nullptr);
        mc != CURLM_OK)
      return failure(curl_multi_strerror(mc));
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;

  // Tested before the result, since this stop also appears as CURLE_WRITE_ERROR and would
  // otherwise get a less exact message.
  if (sink.tooLarge) return failure("response body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  // A write error caused by an unwanted body counts as success: the caller gets the status with an
  // empty body.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.refused))
    return failure(transferFailure(h, result, errorText, request));

  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.statusCode);
  if (sink.reading) reply.body = std::move(sink.body);
  return reply;
}

}  // namespace zelvo
