/*
 * Sends HTTP requests through libcurl with a fresh handle for each call and passes the answer's
 * body to a sink chunk by chunk. The in-memory send is a thin layer over the streaming one: its
 * sink gathers the chunks up to a limit. Curl's C callbacks reach the call's data through a
 * Transfer on the sender's stack, which collects cookies, the status and a sink's error. A failure
 * before any status becomes an error result; a later one is marked in the response that is still
 * returned.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/text.hpp"

namespace tunevane::net {
namespace {

// Lets unique_ptr free the curl handle on every return path of create and send.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Plain range tests keep the result independent of the locale, and bytes from 0x80 up match none
// of them. Both encoders share this set.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The byte 0xE9 gives "%E9": 0xE9 >> 4 is 14, which picks 'E', and 0xE9 & 15 is 9. The unsigned
// type matters, since a negative char would index outside the table.
void append_hex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Form encoding writes a space as "+", where percent_encode gives "%20". So "a b&c" becomes
// "a+b%26c".
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else append_hex(out, c);
  }
  return out;
}

std::string with_query(const HttpRequest& request) {
  std::string url = request.url;
  // A URL that already has a query is extended: "/s?a=1" with the pair b, 2 gives "/s?a=1&b=2".
  // Without pairs the URL stays unchanged.
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : request.query) {
    url += sep;
    url += form_encode(k);
    url += '=';
    url += form_encode(v);
    sep = '&';
  }
  return url;
}

// Curl holds a bare pointer to this during the transfer, so it must stay in place until
// curl_easy_perform returns.
struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  HttpResponse response;
  // Curl reports only a code for a stopped write, so the sink's own text waits here for send to
  // pick up.
  std::optional<std::string> sink_error;
  int body_fd = -1;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Curl's header data has no terminating zero; the length comes only from the two counts.
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "set-cookie:";
  if (line.size() > kName.size() && equals_ascii_ci(line.substr(0, kName.size()), kName)) {
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    // curl ends a header line at its LF alone, so a bare CR stays inside the value: such
    // a value is no cookie, and handing it on would let it end a header where it is sent.
    if (value.find_first_of("\r\n") == std::string_view::npos) t->response.set_cookies.emplace_back(value);
  }
  // A new status line (after a redirect or a 100 Continue) starts a new answer.
  if (line.starts_with("HTTP/")) t->response.set_cookies.clear();
  // Any other number than the bytes received would make curl abort the transfer, so a dropped
  // cookie still counts as handled.
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  // Curl does not hand the status to a write callback, so it is asked for with each chunk.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  Status s = (*t->sink)(status, std::string_view(data, size * count));
  if (!s.ok()) {
    t->sink_error = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  for (;;) {
    ssize_t n = ::read(t->body_fd, buffer, size * count);
    // A signal can interrupt the read before any byte came; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // Returning zero here would look like the end of the file, so a read error has to abort the
    // upload. A true end of file does return zero below.
    if (n < 0) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(n);
  }
}

// Handles are created from several threads, and call_once makes the rest wait until the first has
// finished curl's process-wide set-up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Closes the body file on every way out of send; -1 means none was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  global_init();
  // This handle is thrown away at once. It only shows at creation, and not at the first request,
  // whether curl can supply one.
  std::unique_ptr<CURL, CurlFree> probe(curl_easy_init());
  if (!probe) return make_error("could not create a curl handle");
  return HttpClient(std::move(options));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, uint64_t max_body) const {
  std::string body;
  BodySink keep = [&body, max_body](long, std::string_view chunk) -> Status {
    // The test comes before the append, so a chunk that would pass the limit is left out entirely.
    // With a limit of 10 and 6 bytes held, 4 more fit and 5 more end the transfer.
    if (body.size() + chunk.size() > max_body) return make_error("the answer is too large");
    body.append(chunk);
    return ok_status();
  };
  TRY_ASSIGN(HttpResponse response, send(request, keep));
  // Also runs when the body broke off, so the bytes received until then stay available beside
  // body_failed.
  response.body = std::move(body);
  return response;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const BodySink& sink) const {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return make_error("could not create a curl handle");
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.sink = &sink;
  // Curl writes its detailed message here during the transfer. The zeroed first byte tells later
  // whether it wrote one.
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string url = with_query(request);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options_.timeout.count()));
  if (options_.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout->count()));
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  // Any other scheme, such as "file", makes the transfer fail. Following redirects is never
  // switched on, so a 3xx answer comes back to the caller as it is.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  // Curl keeps only a pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, ListFree> headers;
  auto add_header = [&headers](const std::string& line) {
    // Appending takes the list's head and returns it, so ownership is released for the call and
    // taken back after it. The line itself is copied by curl, so a temporary string will do.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    if (equals_ascii_ci(name, "content-type")) has_type = true;
    add_header(name + ": " + value);
  }
  Fd body_fd;
  if (request.method == "POST") {
    // No content type unless the caller names one, and no wait for "100 Continue".
    if (!has_type) add_header("Content-Type:");
    // A name with nothing after its colon tells curl to leave out the header it would otherwise
    // add by itself.
    add_header("Expect:");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (!request.body_file.empty()) {
      body_fd.fd = ::open(request.body_file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (body_fd.fd < 0 || ::fstat(body_fd.fd, &st) != 0)
        return make_error(fmt::format("could not read {}: {}", request.body_file.string(), std::strerror(errno)));
      t.body_fd = body_fd.fd;
      curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
      // The size measured here is announced as the body's length, so the file should not change
      // while it is sent. With no POSTFIELDS set, curl fetches the bytes through on_read.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    } else {
      // Curl does not copy these bytes; they stay in the request, which outlives the call. The
      // explicit size below lets the body hold zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  } else if (request.method != "GET") {
    // Other methods only replace the verb; body and body_file are used for POST alone.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(c);
  // Read after a failure too, because a status of zero is what separates a failed call from a
  // broken body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (code != CURLE_OK) {
    // The sink's text comes first, since curl knows only that writing failed. Next is curl's
    // detailed message, and its general text for the code is the last resort.
    std::string text = t.sink_error ? *t.sink_error : (error_text[0] ? error_text : curl_easy_strerror(code));
    // Before an answer the call failed; after its status line only the body did.
    if (t.response.status == 0) return make_error(std::move(text));
    // The caller still gets a successful Result here, with status and cookies filled in, so it
    // must look at body_failed before using the body.
    t.response.body_failed = true;
    t.response.body_error = std::move(text);
  }
  return std::move(t.response);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) out += static_cast<char>(c);
    else append_hex(out, c);
  }
  return out;
}

std::string status_line(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A plain walk over the table; a code that is not listed falls through to the line below with
  // its number kept.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

// Works on the calling thread only, so it has to be called from the thread that is about to end.
void release_thread_state() { OPENSSL_thread_stop(); }

}  // namespace tunevane::net
