/*
 * Answers WebKit's requests for the page's scheme out of a table of gzip-packed files in memory.
 * register_page_scheme hands WebKit a heap-held Files record, which each call of serve_file gets
 * back as its data. serve_file looks the path up and passes a stream to finish_with, which builds
 * the reply: 200 with the page's policy, or an empty 404 without one.
 */
#include "shell/scheme.h"

#include <string>

#include "shell/gobject_ptr.h"

namespace larkspan_shell {

namespace {

constexpr const char kScheme[] = "larkspan";

// What the URI scheme handler needs; owned by the web context's registration.
struct Files {
  // Borrowed, so the table must outlive the context; the policy beside it is a copy, which gives
  // finish_with the terminated string it needs.
  const AssetTable* assets;
  std::string policy;
};

void finish_with(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status,
                 const char* mime, const std::string* policy) {
  auto response = adopt(webkit_uri_scheme_response_new(body, length));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  soup_message_headers_append(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Serves the embedded files, and nothing else, under larkspan://localhost/.
void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  const Files& files = *static_cast<const Files*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A URI off the origin is treated like an unknown path: both end in the 404 below.
  const Asset* asset = (uri && path && on_origin(uri)) ? files.assets->find(path) : nullptr;
  if (!asset) {
    auto empty = adopt(g_memory_input_stream_new());
    finish_with(request, empty.get(), 0, 404, "text/plain", nullptr);
    return;
  }
  // The stream reads the packed bytes in place and, given no free function, leaves them alone.
  auto packed =
      adopt(g_memory_input_stream_new_from_data(asset->gz, static_cast<gssize>(asset->gz_size), nullptr));
  auto gunzip = adopt(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
  auto body = adopt(g_converter_input_stream_new(packed.get(), G_CONVERTER(gunzip.get())));
  std::string mime(asset->mime);
  // The length is that of the unpacked file, since body yields unpacked bytes; gz_size would be
  // wrong here.
  finish_with(request, body.get(), static_cast<gint64>(asset->size), 200, mime.c_str(), &files.policy);
}

}  // namespace

bool on_origin(std::string_view uri) { return uri.starts_with(kOrigin); }

void register_page_scheme(WebKitWebContext* context, const AssetTable* assets) {
  auto* files = new Files{assets, std::string(assets->policy)};
  webkit_web_context_register_uri_scheme(context, kScheme, serve_file, files,
                                         [](gpointer p) { delete static_cast<Files*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
}

}  // namespace larkspan_shell
