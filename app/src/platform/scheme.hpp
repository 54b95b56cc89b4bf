// The page's own URI scheme: every embedded page file, Brotli-decoded when the webview asks for
// it, with its real content type and the content-security policy as a response header.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace ulvo::platform {

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// host and path as the URI carries them; "/" is the start page. Anything but our own host or a
// path outside the table is a 404.
PageResponse resolve_page(const AppContext& ctx, std::string_view host, std::string_view path);

std::string_view mime_type_for(std::string_view path);

// One complete Brotli stream; none when it is damaged, cut short or followed by more bytes.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// Registers the scheme on the context, marked secure and CORS-enabled. Once, before any view.
void register_page_scheme(WebKitWebContext* web_context, std::shared_ptr<const AppContext> ctx);

}  // namespace ulvo::platform
