/*
 * Carries out one blocking HTTP GET or POST through libcurl. Get and Post both end in Fetch, which
 * loads the library, checks the address, sets up an easy handle and drives it in a multi loop on
 * the calling thread. While it runs, libcurl's callbacks hand status lines, connected addresses
 * and body pieces to a Transfer, which keeps the answer or the reason for stopping. After the loop
 * Fetch picks the outcome in a fixed order: a callback's reason, then cancellation, then libcurl's
 * own error, then the response.
 */
#include "fetch/fetch.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/gcc12_string_copies.h"
#include "base/strings.h"
#include "base/text.h"
#include "fetch/curl_library.h"
#include "platform/system.h"

namespace zentrova::fetch {
namespace {

// Set for the first address and for redirects alike; a redirect to another scheme ends in
// CURLE_UNSUPPORTED_PROTOCOL, which TransferError words.
constexpr char kProtocols[] = "http,https";

// Like the deleters below, goes through the loaded function table, so a handle may exist only
// after LoadCurl succeeded. unique_ptr skips the call for a null handle.
struct EasyDeleter {
  void operator()(CURL* easy) const { Curl().easy_cleanup(easy); }
};
// Fetch declares the multi handle after the easy one, so this runs first. The easy handle must be
// detached by then, which is why each way out of the loop calls multi_remove_handle.
struct MultiDeleter {
  void operator()(CURLM* multi) const { Curl().multi_cleanup(multi); }
};
// Frees only the parsed handle; strings obtained from it with url_get are separate and need
// Curl().free.
struct UrlDeleter {
  void operator()(CURLU* url) const { Curl().url_cleanup(url); }
};
// Frees the whole chain from its head, so a unique_ptr may hold the head alone.
struct SlistDeleter {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};

// Used only to word refusals. An address that ScopeOf could not parse counts as kOther and so
// reads "remote" too.
std::string_view ScopeName(AddressScope scope) {
  switch (scope) {
    case AddressScope::kLoopback:
      return "loopback";
    case AddressScope::kLinkLocal:
      return "link-local";
    case AddressScope::kOther:
      break;
  }
  return "remote";
}

// Reason phrases for responses that carry none (HTTP/2).
constexpr std::pair<int, std::string_view> kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// Empty for a code not in the table, in which case the status text is the bare number, such as
// "299".
std::string_view StandardReason(int code) {
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return reason;
  }
  return {};
}

// The hosts no proxy is used for: the environment's list plus loopback.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (std::string v = platform::Environment(name); !v.empty()) {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

// The string belongs to the easy handle, so it is copied. After redirects it is the last address
// used, not the one the caller gave.
std::string EffectiveUrl(CURL* easy) {
  char* url = nullptr;
  Curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  return url ? url : "";
}

// The state of one call, shared with libcurl's callbacks.
struct Transfer {
  // A reference, so a Transfer must not outlive the Fetch call that made it.
  const FetchOptions& options;
  CURL* easy = nullptr;
  int status = 0;  // of the response being received
  std::string status_text;
  // Holds a 2xx body when there is no on_body, or the start of any other response's body; with a
  // sink, a 2xx leaves it empty.
  std::string body;
  // Bytes of the current 2xx body accepted so far; bodies of other responses are not counted.
  int64_t received = 0;
  // When the last byte (of a header or a body) arrived; the stall bound
  // counts from it.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // libcurl keeps the pointer and not a copy, so this list, like resolve below, has to live until
  // the transfer has ended.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::optional<Error> abort;  // why a callback stopped the transfer
  bool abort_by_sink = false;  // on_body's own error, returned as it is
  std::string no_proxy = NoProxyList();
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  std::vector<AddressScope> scopes;  // of each request sent so far

  // False while status is still 0, before any status line has been read.
  bool Successful() const { return status >= 200 && status < 300; }

  // Gives -1 when the server named no length, and also when the query fails, since length starts
  // at -1.
  int64_t AnnouncedLength() const {
    curl_off_t length = -1;
    Curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length < 0 ? -1 : static_cast<int64_t>(length);
  }

  // A status line starts each response (1xx, each redirect, the final one).
  void OnHeader(std::string_view line) {
    // Any header line counts as a sign of life, even one that is otherwise ignored.
    last_activity = std::chrono::steady_clock::now();
    if (!line.starts_with("HTTP/")) return;
    line = TrimSpace(line);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view rest = TrimSpace(line.substr(space + 1));
    std::string_view code = rest.substr(0, rest.find(' '));
    // Exactly three digits are required, so the stoi below can neither throw nor overflow.
    // "HTTP/1.1 404 Not Found" gives status 404 and text "404 Not Found"; "HTTP/2 200" has no
    // reason, so the table makes it "200 OK". A malformed line leaves the previous status in
    // place.
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return;
    status = std::stoi(std::string(code));
    std::string_view reason = TrimSpace(rest.substr(code.size()));
    if (reason.empty()) reason = StandardReason(status);
    status_text = std::string(code);
    if (!reason.empty()) status_text += " " + std::string(reason);
    // Anything kept from an earlier response, such as a redirect's page, is dropped, so the body
    // and the size limits apply to the current response alone.
    body.clear();
    received = 0;
  }

  // Called with the address each request is about to go to (the first one and
  // each redirect's, on a new or a reused connection); returns false to refuse
  // it.
  bool OnConnected(std::string_view address, int port) {
    AddressScope scope = options.scope_of ? options.scope_of(address, port) : ScopeOf(address);
    std::string where = std::string(address) + " port " + std::to_string(port);
    std::optional<std::string> why;
    // Checked ahead of the redirect rule and for the first request too. A missing own_api or a
    // port of 0 turns the check off, and the port matters only on a loopback address.
    if (int api = options.own_api ? options.own_api->Get() : 0;
        api > 0 && port == api && scope == AddressScope::kLoopback) {
      why = where + " is the agent's own API";
    } else if (scope != AddressScope::kOther) {
      // Moving onto loopback or link-local from anywhere else could reach
      // services that trust this machine's own connections.
      for (AddressScope earlier : scopes) {
        // The whole history counts, not just the last hop: loopback, remote, loopback is refused
        // at the third request because a remote address came before. Loopback to loopback passes,
        // and so does a first request straight to loopback, when the list is still empty.
        if (earlier == scope) continue;
        why = "it leads from a " + std::string(ScopeName(earlier)) + " address to the " +
              std::string(ScopeName(scope)) + " address " + std::string(address);
        break;
      }
    }
    // Recorded before the message is chosen, so a size of 1 there means the first request itself
    // was refused and no redirect is to blame.
    scopes.push_back(scope);
    if (!why) return true;
    abort = Error(ErrorKind::kBadInput,
                  scopes.size() == 1
                      ? "refused: " + *why
                      : "redirect to " + text::Quote(EffectiveUrl(easy)) + " refused: " + *why);
    return false;
  }

  // Returns false to abort the transfer.
  bool OnBody(std::string_view piece) {
    last_activity = std::chrono::steady_clock::now();
    if (!Successful()) {
      // An error page is cut off at max_body, but the transfer goes on so that the caller still
      // gets the status. With max_body 10 and 8 bytes held, a piece of 5 adds 2. The min keeps the
      // unsigned subtraction from wrapping.
      body.append(piece.substr(0, options.max_body - std::min(options.max_body, body.size())));
      return true;
    }
    if (options.on_body) {
      if (options.max_streamed > 0 &&
          static_cast<int64_t>(piece.size()) > options.max_streamed - received) {
        // Compared by subtraction so that the sum cannot overflow, and before on_body runs, so the
        // sink never sees the piece that breaks the limit. With a limit of 100 and 90 received, 10
        // more bytes pass and 11 abort. A limit of 0 means none.
        abort = Error(ErrorKind::kInternal, "response body larger than " +
                                                std::to_string(options.max_streamed) + " bytes");
        return false;
      }
      // The sink's error is stored and marked, because the callback can only tell libcurl that
      // writing failed; Fetch returns the stored one without adding the address.
      if (auto st = options.on_body(piece); !st) {
        abort = st.error();
        abort_by_sink = true;
        return false;
      }
    } else {
      // Cannot wrap: the body is emptied at each status line and grows here only after this check,
      // so it stays within max_body. Unlike an error page, a 2xx body that is too long fails the
      // call, as a cut result would look complete.
      if (piece.size() > options.max_body - body.size()) {
        abort = Error(ErrorKind::kInternal,
                      "response body larger than " + std::to_string(options.max_body) + " bytes");
        return false;
      }
      body.append(piece);
    }
    // Counted only once the piece was accepted, so on_progress reports bytes that were delivered
    // or stored. The announced length may be -1.
    received += static_cast<int64_t>(piece.size());
    if (options.on_progress) options.on_progress(received, AnnouncedLength());
    return true;
  }
};

ZENTROVA_GCC12_STRING_COPIES_BEGIN
size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  // libcurl treats any return value other than the full byte count as a failure; headers never
  // stop a transfer, so the full count always goes back.
  static_cast<Transfer*>(user)->OnHeader(std::string_view(data, size * count));
  return size * count;
}
ZENTROVA_GCC12_STRING_COPIES_END

int PrereqCallback(void* user, char* primary_ip, char* /*local_ip*/, int primary_port,
                   int /*local_port*/) {
  // libcurl calls this once connected but before it sends the request, so a refused address gets
  // no request. A null address becomes an empty string, which ScopeOf rates as kOther.
  auto* t = static_cast<Transfer*>(user);
  return t->OnConnected(primary_ip ? primary_ip : "", primary_port) ? CURL_PREREQFUNC_OK
                                                                    : CURL_PREREQFUNC_ABORT;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Lets a stop take effect between pieces while data is flowing. Fetch recognises the resulting
  // CURLE_WRITE_ERROR together with the stop request as a cancellation.
  if (t->options.stop.stop_requested()) return CURL_WRITEFUNC_ERROR;
  return t->OnBody(std::string_view(data, size * count)) ? size * count : CURL_WRITEFUNC_ERROR;
}

// Refuses what is not an absolute http or https address before any traffic.
Status CheckAddress(const std::string& url) {
  // c_str() would end at the NUL, so libcurl would check and fetch a shorter address than the one
  // given.
  if (url.find('\0') != std::string::npos) return Fail(ErrorKind::kBadInput, "invalid address");
  std::unique_ptr<CURLU, UrlDeleter> parsed(Curl().url());
  if (!parsed) return Fail(ErrorKind::kInternal, "out of memory");
  // With flags 0 libcurl guesses no scheme, so "example.com/x" is rejected here instead of being
  // taken as http.
  if (CURLUcode rc = Curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(ErrorKind::kBadInput, std::string("invalid address: ") + Curl().url_strerror(rc));
  }
  char* scheme = nullptr;
  if (Curl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Fail(ErrorKind::kBadInput, "invalid address: no scheme");
  }
  std::string lower = ToLower(scheme);
  // The string was allocated by libcurl and must go back through its own free; the lower-case copy
  // is used from here on.
  Curl().free(scheme);
  if (lower != "http" && lower != "https") {
    return Fail(ErrorKind::kBadInput, "unsupported protocol scheme " + text::Quote(lower));
  }
  return {};
}

Status Configure(CURL* easy, const std::string& url, const std::string* post_body,
                 const FetchOptions& options, Transfer& t, char* error_buffer) {
  // Failures stick: after the first one the remaining options are skipped, and the check at the
  // end reports it. easy_setopt is variadic, so each value must already have the exact type
  // libcurl reads, hence 1L and the casts to long and curl_off_t.
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && Curl().easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_URL, url.c_str());
  // libcurl does not copy POSTFIELDS, so the body must outlive the transfer. The explicit size
  // allows an empty body or one with NUL bytes.
  if (post_body != nullptr) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    set(CURLOPT_POSTFIELDS, post_body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  for (const auto& line : options.headers) {
    curl_slist* head = Curl().slist_append(t.headers.get(), line.c_str());
    // On failure the list built so far is untouched and still owned by t.headers, so nothing
    // leaks.
    if (head == nullptr) return Fail(ErrorKind::kInternal, "configure transfer: out of memory");
    if (!t.headers) t.headers.reset(head);
  }
  if (t.headers) set(CURLOPT_HTTPHEADER, t.headers.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, kProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(std::max(options.max_redirects, 0)));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Clearing CAPATH leaves the given file as the only source of authorities; otherwise the default
  // directory would count as well.
  if (!options.ca_file.empty()) {
    set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  // Proxies from the environment are used as they are, but never for the
  // loopback interface (as Go's client does), and not at all when asked.
  if (options.direct) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  } else {
    set(CURLOPT_NOPROXY, t.no_proxy.c_str());
  }
  set(CURLOPT_HEADERFUNCTION, &HeaderCallback);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &WriteCallback);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PREREQFUNCTION, &PrereqCallback);
  set(CURLOPT_PREREQDATA, &t);
  for (const auto& entry : options.resolve) {
    // Appending returns the list's head, which is new only for the first entry.
    curl_slist* head = Curl().slist_append(t.resolve.get(), entry.c_str());
    if (head == nullptr) return Fail(ErrorKind::kInternal, "configure transfer: out of memory");
    if (!t.resolve) t.resolve.reset(head);
  }
  if (t.resolve) set(CURLOPT_RESOLVE, t.resolve.get());
  if (!ok) return Fail(ErrorKind::kInternal, "configure transfer: " + std::string(error_buffer));
  return {};
}

// "127.0.0.1 port 8080" of an address, with the scheme's port when it names none.
std::optional<std::string> HostAndPort(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(Curl().url());
  if (!parsed || Curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> out;
  if (Curl().url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      Curl().url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + " port " + port;
  }
  // Both are freed even if only the first was obtained; the other is then still null, which
  // curl_free accepts.
  Curl().free(host);
  Curl().free(port);
  return out;
}

Error TransferError(CURLcode code, CURL* easy, const FetchOptions& options,
                    const char* error_buffer) {
  // The buffer holds the specific message of this transfer and may be empty; easy_strerror gives
  // only the general text for the code.
  std::string detail = *error_buffer ? error_buffer : Curl().easy_strerror(code);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only a redirect gets here (the address itself was checked); the
      // effective address is then the refused target.
      return Error(ErrorKind::kBadInput, "redirect to " + text::Quote(EffectiveUrl(easy)) +
                                             " refused: only http and https are followed");
    case CURLE_URL_MALFORMAT:
      return Error(ErrorKind::kBadInput, "invalid address: " + detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return Error(ErrorKind::kUnavailable,
                   "stopped after " + std::to_string(options.max_redirects) + " redirects");
    case CURLE_OPERATION_TIMEDOUT: {
      // Connected: only the whole-exchange bound can have run out. While
      // connecting, the shorter of the two bounds applies.
      curl_off_t connected = 0;
      Curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      // With a timeout of 30 s and a connect timeout of 10 s, running out before the connection
      // stands names the 10 s, and afterwards the 30 s. With 5 s and 10 s the whole bound is
      // always named, since it ends first. A bound of 0 or less is never named while the other one
      // is set.
      bool whole = options.timeout.count() > 0 &&
                   (connected > 0 || options.timeout <= options.connect_timeout ||
                    options.connect_timeout.count() <= 0);
      if (whole) {
        return Error(ErrorKind::kTimeout,
                     "timed out after " + text::FormatDuration(options.timeout));
      }
      return Error(ErrorKind::kTimeout,
                   "connection timed out after " + text::FormatDuration(options.connect_timeout));
    }
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      Curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      // The effective address names the host that failed, which after a redirect is not the
      // caller's. Without a system error number or a parsable address, libcurl's own text is used.
      auto where = HostAndPort(EffectiveUrl(easy));
      if (os_errno == 0 || !where) return Error(ErrorKind::kUnavailable, detail);
      return Error(ErrorKind::kUnavailable,
                   "connect to " + *where + ": " + ErrnoText(static_cast<int>(os_errno)));
    }
    // These point to the library or the way it was called, not to the network, so they are
    // internal errors; codes not listed in the switch, such as a failed name lookup, count as
    // unavailable.
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return Error(ErrorKind::kInternal, detail);
    default:
      return Error(ErrorKind::kUnavailable, detail);
  }
}

Result<FetchResult> Fetch(const std::string& url, const std::string* post_body,
                          const FetchOptions& options) {
  const char* verb = post_body != nullptr ? "Post " : "Get ";
  auto fail = [&url, verb](Error error) {
    return Fail(std::move(error).Wrap(verb + text::Quote(url)));
  };
  // Has to come first: everything below, CheckAddress included, goes through Curl(), which
  // dereferences the load result without checking it.
  if (const auto& loaded = LoadCurl(); !loaded) return fail(loaded.error());
  if (auto st = CheckAddress(url); !st) return fail(st.error());
  if (options.stop.stop_requested()) return fail(Error(ErrorKind::kCancelled, "cancelled"));

  std::unique_ptr<CURL, EasyDeleter> easy(Curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(Curl().multi_init());
  if (!easy || !multi) return fail(Error(ErrorKind::kInternal, "cannot create a transfer"));
  Transfer t{.options = options, .easy = easy.get()};
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (auto st = Configure(easy.get(), url, post_body, options, t, error_buffer); !st) {
    return fail(st.error());
  }

  // The transfer runs on this thread in a multi loop, so a stop request can
  // wake the wait at once, whatever the transfer is doing.
  if (Curl().multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
    return fail(Error(ErrorKind::kInternal, "cannot start the transfer"));
  }
  // libcurl allows multi_wakeup from another thread, so the stop callback touches nothing else. It
  // is declared after the multi handle and so destroyed before it, and its destructor waits for a
  // callback running on another thread, so the wakeup never meets a freed handle.
  CURLM* m = multi.get();
  std::stop_callback wake(options.stop, [m] { Curl().multi_wakeup(m); });
  bool cancelled = false;
  for (;;) {
    // Checked at the top of each round. A stop that arrives between this test and the poll is not
    // lost, because an earlier wakeup makes the next poll return at once.
    if (options.stop.stop_requested()) {
      cancelled = true;
      break;
    }
    int running = 0;
    if (CURLMcode mc = Curl().multi_perform(m, &running); mc != CURLM_OK) {
      Curl().multi_remove_handle(m, easy.get());
      return fail(
          Error(ErrorKind::kInternal, std::string("transfer: ") + Curl().multi_strerror(mc)));
    }
    // No running transfer means finished, not succeeded; the result code waits in the message
    // queue.
    if (running == 0) break;
    // The clock starts when the Transfer is made, so name lookup and connecting count as silence
    // too: a stall bound shorter than connect_timeout ends a hanging connect first.
    if (options.stall_timeout.count() > 0 && !t.abort &&
        std::chrono::steady_clock::now() - t.last_activity >= options.stall_timeout) {
      Curl().multi_remove_handle(m, easy.get());
      return fail(Error(ErrorKind::kTimeout, "stalled: nothing received for " +
                                                 text::FormatDuration(options.stall_timeout)));
    }
    long wait_ms = -1;
    Curl().multi_timeout(m, &wait_ms);
    // -1 means libcurl has no timer of its own. The wait is at most a second and no longer than
    // the stall bound, so that bound is tested in time: -1 becomes 1000, and a stall bound of 300
    // ms lowers it to 300. Socket activity ends the poll sooner.
    if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
    if (options.stall_timeout.count() > 0) {
      wait_ms = std::min<long>(wait_ms, static_cast<long>(options.stall_timeout.count()));
    }
    Curl().multi_poll(m, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }

  CURLcode code = CURLE_OK;
  int queued = 0;
  // Read before the handle is removed, since removal invalidates the message. After a cancelled
  // loop there may be no message and the code stays CURLE_OK, hence the separate flag.
  while (CURLMsg* msg = Curl().multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  Curl().multi_remove_handle(m, easy.get());

  // A callback's reason goes first because libcurl would only report a write error or an abort for
  // it.
  if (t.abort) return t.abort_by_sink ? Fail(*t.abort) : fail(*t.abort);
  // A stop that comes after the transfer has completed does not discard the result.
  if (cancelled || (code == CURLE_WRITE_ERROR && options.stop.stop_requested())) {
    return fail(Error(ErrorKind::kCancelled, "cancelled"));
  }
  if (code != CURLE_OK) {
    return fail(TransferError(code, easy.get(), options, error_buffer));
  }
  // A status such as 404 is a result and not an error, so callers have to look at status
  // themselves.
  return FetchResult{.status = t.status, .status_text = t.status_text, .body = std::move(t.body)};
}

}  // namespace

// Works on literal addresses and looks nothing up, so a host name is kOther. Brackets go first,
// then the zone: "[fe80::1%eth0]" becomes "fe80::1", which is link-local.
AddressScope ScopeOf(std::string_view address) {
  if (address.starts_with('[') && address.ends_with(']')) {
    address = address.substr(1, address.size() - 2);
  }
  address = address.substr(0, address.find('%'));
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return AddressScope::kOther;
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (!v6.is_v4_mapped()) {
      if (v6.is_loopback() || v6.is_unspecified()) return AddressScope::kLoopback;
      if (v6.is_link_local()) return AddressScope::kLinkLocal;
      return AddressScope::kOther;
    }
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  }
  auto bytes = ip.to_v4().to_bytes();
  // 0.0.0.0/8 as a destination reaches this machine, as 127/8 does.
  if (bytes[0] == 127 || bytes[0] == 0) return AddressScope::kLoopback;
  if (bytes[0] == 169 && bytes[1] == 254) return AddressScope::kLinkLocal;
  return AddressScope::kOther;
}

// The null body is what makes Fetch send a GET.
Result<FetchResult> Get(std::string_view url, const FetchOptions& options) {
  return Fetch(std::string(url), nullptr, options);
}

// The copy lives until Fetch returns, as libcurl reads the body from it. An empty body still gives
// a non-null pointer and so stays a POST.
Result<FetchResult> Post(std::string_view url, std::string_view body, const FetchOptions& options) {
  const std::string copy(body);
  return Fetch(std::string(url), &copy, options);
}

}  // namespace zentrova::fetch
