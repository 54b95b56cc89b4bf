/*
 * Serves the webview's requests for page files from the table of Brotli streams in the shared
 * AppContext. WebKit calls on_request for a request on the registered scheme; it takes the host
 * and path out of the URI, resolve_page turns them into a status, a type and a decoded body, and
 * answer hands that back with the security headers. Failures take the same way, as short text
 * bodies with status 404 or 500. Nothing is cached here, so a file is decoded again each time it
 * is asked for.
 */
#include "platform/scheme.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "platform/gtk_compat.hpp"

namespace ulvo::platform {
namespace {

constexpr std::size_t kMaxPageFile = 64u << 20;  // far above any page file; stops a runaway stream

std::string_view host_of(std::string_view origin) {
  auto p = origin.find("://");
  return p == std::string_view::npos ? origin : origin.substr(p + 3);
}

void answer(WebKitURISchemeRequest* request, const AppContext& ctx, PageResponse r) {
  // Copies the body; the stream then takes its own reference to the copy, so r and this reference
  // can go while WebKit still reads.
  auto* bytes = g_bytes_new(r.body.data(), r.body.size());
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", ctx.csp.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
  // The nosniff check reads the type from these headers, not from the response's own field.
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& ctx = *static_cast<const std::shared_ptr<const AppContext>*>(data);
  PageResponse r;
  try {
    // Stays empty when the URI does not parse or has no host, which resolve_page answers with 404.
    // The host text belongs to uri, so it is copied before the unref.
    std::string host;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
      if (const char* h = g_uri_get_host(uri)) host = h;
      g_uri_unref(uri);
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    r = resolve_page(*ctx, host, path ? path : "");
  } catch (...) {
    r = {500, "text/plain", "500 page file unavailable"};
  }
  // Outside the try, so a failed lookup still finishes the request, with the 500 set above.
  answer(request, *ctx, std::move(r));
}

void free_ctx(gpointer data) { delete static_cast<std::shared_ptr<const AppContext>*>(data); }

}  // namespace

// Texts are UTF-8 by the page's own declaration and the module default.
std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  // The last dot counts only after the last slash: "/js/app.min.js" gives ".js", while
  // "/v1.2/readme" has no extension and gets the fallback. Matching is case-sensitive.
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto ext = path.substr(dot);
    for (auto [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  std::size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<uint8_t, 64 * 1024> buf{};
  while (res == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    res = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    // Checked after each append, so out can pass the limit by at most one 64 KiB buffer before
    // decoding stops.
    if (out.size() > kMaxPageFile) res = BROTLI_DECODER_RESULT_ERROR;
  }
  BrotliDecoderDestroyInstance(s);
  // A stream cut short, or an empty one, leaves the loop asking for more input and fails here;
  // bytes left after a complete stream fail as well.
  if (res != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

PageResponse resolve_page(const AppContext& ctx, std::string_view host, std::string_view path) {
  if (host != host_of(kPageOrigin)) return {404, "text/plain", "404 unknown host"};
  // The table's keys start with a slash. The type is later taken from this key, not from path, so
  // "/" gets the start page's own type.
  std::string key = path.empty() || path == "/" ? "/" + std::string(kStartPage) : std::string(path);
  auto it = ctx.pages.find(key);
  if (it == ctx.pages.end()) return {404, "text/plain", "404 no such page file"};
  auto bytes = brotli_decompress(it->second);
  if (!bytes) return {500, "text/plain", "500 page file damaged"};
  return {200, std::string(mime_type_for(key)), std::move(*bytes)};
}

void register_page_scheme(WebKitWebContext* web_context, std::shared_ptr<const AppContext> ctx) {
  std::string scheme(kPageScheme);
  // WebKit owns this heap-held shared_ptr and gives it back to free_ctx; until then it keeps the
  // context alive for on_request.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_request,
                                         new std::shared_ptr<const AppContext>(std::move(ctx)), free_ctx);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
}

}  // namespace ulvo::platform
