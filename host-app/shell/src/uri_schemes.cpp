// The two schemes of the shell: the app's own ("tunevane://localhost/…": embedded assets
// and the command bridge) and "kjvideo" (the current video), and the stream that sends
// a long video in pieces.
#include <gio/gio.h>

#include "common/log.hpp"
#include "host-app/states/audio_state.hpp"
#include "shell/kjvideo.hpp"
#include "shell_internal.hpp"

namespace tunevane::shell {
namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Internal Server Error";
  }
}

// ---- a GInputStream over a video answer: the bytes read up front, then the file ----

struct SpanStreamData {
  // Sent first; sent counts how much of it has gone out. rest is null when the prefix is the whole
  // answer.
  std::string prefix;
  size_t sent = 0;
  std::shared_ptr<FileSpan> rest;
};

#define TV_TYPE_SPAN_STREAM (tv_span_stream_get_type())
G_DECLARE_FINAL_TYPE(TvSpanStream, tv_span_stream, TV, SPAN_STREAM, GInputStream)

struct _TvSpanStream {
  // Must stay the first member: GObject casts between the instance and its parent by address.
  GInputStream parent;
  // A pointer, because GObject allocates the instance as raw memory and runs no C++ constructors
  // or destructors for members.
  SpanStreamData* data;
};

// Generates the type function and tv_span_stream_parent_class, and expects the class_init and init
// functions below under exactly these names.
G_DEFINE_TYPE(TvSpanStream, tv_span_stream, G_TYPE_INPUT_STREAM)

gssize tv_span_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  SpanStreamData* d = TV_SPAN_STREAM(stream)->data;
  // A read never spans prefix and file; GIO allows short reads. With a prefix of 100 bytes and a
  // count of 64, the calls give 64, then 36, and the next one starts on rest.
  if (d->sent < d->prefix.size()) {
    size_t n = std::min<size_t>(count, d->prefix.size() - d->sent);
    std::memcpy(buffer, d->prefix.data() + d->sent, n);
    d->sent += n;
    return static_cast<gssize>(n);
  }
  // Zero is the end of the stream to GIO, and -1 with error set is a failure.
  if (!d->rest) return 0;
  Result<size_t> n = d->rest->read(static_cast<char*>(buffer), count);
  if (!n.ok()) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", n.error().c_str());
    return -1;
  }
  return static_cast<gssize>(*n);
}

void tv_span_stream_finalize(GObject* object) {
  // data is null if span_stream never filled it, and deleting null does nothing. The parent's
  // finalize comes last because it releases the instance's base.
  delete TV_SPAN_STREAM(object)->data;
  G_OBJECT_CLASS(tv_span_stream_parent_class)->finalize(object);
}

void tv_span_stream_class_init(TvSpanStreamClass* klass) {
  // Only the blocking read is supplied. GIO's default asynchronous read runs it on a worker
  // thread, so it must not touch state that belongs to the main thread.
  G_INPUT_STREAM_CLASS(klass)->read_fn = tv_span_stream_read;
  G_OBJECT_CLASS(klass)->finalize = tv_span_stream_finalize;
}

void tv_span_stream_init(TvSpanStream* self) { self->data = nullptr; }

GInputStream* span_stream(VideoAnswer&& answer) {
  auto* stream = TV_SPAN_STREAM(g_object_new(TV_TYPE_SPAN_STREAM, nullptr));
  stream->data = new SpanStreamData{std::move(answer.prefix), 0, std::move(answer.rest)};
  return G_INPUT_STREAM(stream);
}

// Takes over the caller's reference to body: the response holds its own, and the one passed in is
// dropped at the end. The caller must not use the stream afterwards.
void send(WebKitURISchemeRequest* request, int status, GInputStream* body, gint64 length,
          const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_phrase(status));
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // WebKit takes the content type through its own setter as well as the header list. The
    // comparison is exact, so callers must write the name in lower case.
    if (name == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer shell) {
  static_cast<Shell*>(shell)->handle_app_request(request);
}

void on_video_request(WebKitURISchemeRequest* request, gpointer shell) {
  static_cast<Shell*>(shell)->handle_video_request(request);
}

}  // namespace

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  // On the heap because WebKit reads the stream after this function has returned, and a memory
  // stream made from data does not copy it.
  auto* text = new std::string(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      text->data(), static_cast<gssize>(text->size()), [](gpointer) {});
  // The text lives as long as the stream: freed when the stream goes.
  g_object_set_data_full(G_OBJECT(stream), "tv-body", text, [](gpointer p) { delete static_cast<std::string*>(p); });
  std::vector<std::pair<std::string, std::string>> all = headers;
  // An empty content type means no such header, as for the 204 answer to OPTIONS.
  if (!content_type.empty()) all.emplace_back("content-type", std::string(content_type));
  send(request, status, stream, static_cast<gint64>(text->size()), all);
}

bool is_own_page_uri(std::string_view uri, const AppContext& context) {
  // The slash must follow the origin directly; without that test, a longer host name that merely
  // begins with the same text would count as the app's own.
  if (uri.starts_with(kAppOrigin) && uri.substr(kAppOrigin.size()).starts_with('/')) return true;
  return context.dev_frontend && uri.starts_with(context.dev_url);
}

bool shows_own_page(WebKitWebView* view, const AppContext& context) {
  const char* uri = webkit_web_view_get_uri(view);
  // The address is null until the view has loaded something, and such a view is not an own page.
  return uri != nullptr && is_own_page_uri(uri, context);
}

void register_schemes(Shell& shell, WebKitWebContext* context) {
  // The handlers get the shell as a bare pointer with no destroy callback, so the shell must
  // outlive the requests made through this context.
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_app_request, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kVideoScheme).c_str(), on_video_request, &shell,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kAppScheme, kVideoScheme}) {
    std::string s(scheme);
    // Secure keeps content of these schemes from being treated as insecure within a secure page;
    // CORS-enabled lets pages of another origin request it, subject to the headers sent by
    // handle_video_request.
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
}

void Shell::handle_video_request(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::vector<std::pair<std::string, std::string>> cors = {
      {"access-control-allow-origin", std::string(kAppOrigin)},
      {"access-control-expose-headers", "content-range, content-length, accept-ranges"}};
  // A browser may ask first with OPTIONS before a cross-origin request that carries a Range
  // header. That question is answered here without looking up the video.
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    cors.emplace_back("access-control-allow-headers", "range");
    cors.emplace_back("access-control-allow-methods", "GET, HEAD");
    return finish_request(request, 204, "", {}, cors);
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string_view> range;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_value = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  if (range_value != nullptr) range = range_value;
  auto audio = app_->states().get<app::AudioState>();
  VideoAnswer answer = answer_video_request(path ? path : "", range, audio ? audio->cells.get() : nullptr);
  int status = answer.status;
  std::vector<std::pair<std::string, std::string>> all = answer.headers;
  // Answers go to the app's own pages, which are of another origin: without these
  // headers a page could not read any answer, a 404 included.
  all.insert(all.end(), cors.begin(), cors.end());
  // Taken before the move: span_stream empties prefix and rest, and the order in which the
  // arguments of one call are evaluated is not fixed.
  gint64 length = static_cast<gint64>(answer.content_length());
  send(request, status, span_stream(std::move(answer)), length, all);
}

}  // namespace tunevane::shell
