#include "config.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>

namespace ulvo {
namespace {

// The page-side API. Commands and host operations travel as JSON text through the "ulvo" message
// handler; every message carries the token so that only this script, which runs in the top frame
// alone, can speak for the page. Answers come back as text: "1" or "0" (resolved or rejected)
// followed by JSON, which is parsed, never run. Events arrive through __ulvoEvent as a name and
// JSON text. A left press directly on an element marked data-ulvo-drag-region moves the window.
constexpr std::string_view kHostScript = R"JS((token) => {
  'use strict';
  if (window.top !== window) return;
  const wk = window.webkit;
  const port = wk && wk.messageHandlers && wk.messageHandlers.ulvo;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const parse = JSON.parse, stringify = JSON.stringify;
  const text = (e) => String((e && e.message) || e);
  const send = (msg) => {
    msg.token = token;
    let body;
    try { body = stringify(msg); } catch (e) { return Promise.reject(text(e)); }
    return post(body).then((r) => {
      const value = parse(r.slice(1));
      if (r[0] === '1') return value;
      throw value;
    }, (e) => { throw text(e); });
  };
  const invoke = (cmd, args) => send({ cmd: String(cmd), args: args === undefined ? {} : args });
  const host = (op, args) => send({ op: String(op), args: args === undefined ? {} : args });
  const listeners = new Map();
  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    event = String(event);
    return host('event.listen', { event }).then((id) => {
      listeners.set(id, { event, handler });
      let stopped = false;
      return () => {
        if (stopped) return Promise.resolve();
        return host('event.unlisten', { event, id }).then(() => { stopped = true; listeners.delete(id); });
      };
    });
  };
  Object.defineProperty(window, '__ulvoEvent', { value: (name, payloadText) => {
    let payload;
    try { payload = parse(payloadText); } catch (_) { return; }
    for (const [id, l] of [...listeners]) {
      if (l.event !== name) continue;
      try { l.handler({ event: name, id, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  } });
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail !== 1) return;
    const t = e.target;
    if (!(t instanceof Element) || !t.hasAttribute('data-ulvo-drag-region')) return;
    e.preventDefault();
    host('window.start_dragging').catch(() => {});
  }, true);
  Object.defineProperty(window, '__ULVO__', { value: Object.freeze({
    invoke, listen, host,
    window: Object.freeze({
      startDragging: () => host('window.start_dragging'),
      toggleMaximize: () => host('window.toggle_maximize'),
      minimize: () => host('window.minimize'),
      close: () => host('window.close'),
    }),
    event: Object.freeze({ emit: (event, payload) => host('event.emit', { event: String(event), payload }) }),
  }) });
})JS";

struct PngRead {
  std::span<const unsigned char> in;
  std::size_t at = 0;
};

void png_read_cb(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (n > r->in.size() - r->at) png_error(png, "short");
  std::memcpy(out, r->in.data() + r->at, n);
  r->at += n;
}

}  // namespace

void PagePermissions::grant(std::string label, std::string_view op) {
  grants_[std::move(label)].emplace(op);
}

bool PagePermissions::allows(std::string_view window_label, std::string_view op) const {
  auto it = grants_.find(window_label);
  return it != grants_.end() && it->second.contains(op);
}

PackageInfo package_info() {
  return {.product_name = "ULVO",
          .version = ULVO_VERSION,
          .description = "ULVO launcher for Windows",
          .package_name = "ulvo-app",
          .authors = ""};
}

std::string content_security_policy() {
  // Pictures may also come from the asset scheme and data: addresses; the only connections
  // allowed are to the IPC scheme (the bridge itself is a message handler, not a fetch). Neither
  // a <base> nor a form falls under default-src: without their own directives a written-in
  // element could send the page's relative addresses, or a form's fields, elsewhere.
  return "default-src 'self'; "
         "img-src 'self' ulvo-asset: ulvo-asset://localhost data:; "
         "style-src 'self'; "
         "script-src 'self'; "
         "connect-src ulvo-ipc: ulvo-ipc://localhost; "
         "base-uri 'none'; "
         "form-action 'none'";
}

PagePermissions page_permissions() {
  PagePermissions p;
  for (auto op : {host_op::kListen, host_op::kUnlisten, host_op::kStartDragging, host_op::kToggleMaximize})
    p.grant("main", op);
  return p;
}

std::optional<RgbaImage> decode_png_rgba(std::span<const unsigned char> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  PngRead reader{bytes};
  // Heap-held so that nothing setjmp's frame keeps in registers changes after the jump point.
  const auto img = std::make_unique<RgbaImage>();
  const auto rows = std::make_unique<std::vector<png_bytep>>();
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &reader, png_read_cb);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (w == 0 || h == 0 || w > 4096 || h > 4096) png_error(png, "size");
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != w * 4) png_error(png, "format");
  img->width = static_cast<int>(w);
  img->height = static_cast<int>(h);
  img->pixels.resize(std::size_t{w} * h * 4);
  rows->resize(h);
  for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = img->pixels.data() + std::size_t{y} * w * 4;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(*img);
}

Result<AppContext> build_app_context(std::span<const embedded::PageFile> asset_table) {
  AppContext ctx;
  ctx.package = package_info();
  ctx.identifier = ULVO_APP_ID;  // the build names its desktop entry and icons for it
  ctx.csp = content_security_policy();
  ctx.permissions = page_permissions();
  // The default icon at the usual tray size; a picture that will not decode leaves none.
  ctx.default_icon = decode_png_rgba(embedded::brand_png_32());
  ctx.window_icon_png = embedded::brand_png_128();
  for (const auto& f : asset_table) ctx.pages.emplace(std::string(f.path), f.brotli);
  ctx.host_script = std::string(kHostScript);
  return ctx;
}

}  // namespace ulvo
