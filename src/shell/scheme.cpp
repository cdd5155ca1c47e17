/*
 * Answers the page's requests for its own files. A request's URI is reduced to an asset path, the
 * path is looked up in the table and the entry decompressed, and one response is built from either
 * the file or a plain 404. Registration passes the table's address along as the callback's data,
 * so each request reads the caller's table.
 */
#include "shell/scheme.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace nrv::shell {

namespace {

constexpr const char* SCHEME = "nrv";

void serve(WebKitURISchemeRequest* request, const AssetTable& assets) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> path;
    // The prefix alone is not enough: a longer host name could begin with the same text. What
    // follows must be empty or start with '/', '?' or '#'. So "?a=1" becomes "/?a=1", while "x/y"
    // leaves the path unset and ends as a 404.
    if (uri.starts_with(APP_ORIGIN)) {
        auto rest = uri.substr(APP_ORIGIN.size());
        if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
            path = asset_path_for_request(
                rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest));
    }
    // An entry that fails to decompress also leaves the body empty: the page gets the same 404 as
    // for an unknown path, and only standard error tells them apart.
    const AssetEntry* entry = path ? find_asset(assets, *path) : nullptr;
    std::optional<std::string> body;
    if (entry) {
        auto plain = decompress_asset(*entry);
        if (plain)
            body = std::move(*plain);
        else
            std::fprintf(stderr, "norvane: %s\n", plain.error().c_str());
    }

    // The file's bytes are copied, so the stream does not depend on the local body once this
    // function returns.
    BytesRef bytes(body ? g_bytes_new(body->data(), body->size())
                        : g_bytes_new_static("Not Found", 9));
    ObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    ObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
        stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    // The type goes into the headers as well: the page's fetch() sees only those.
    const std::string type(body ? content_type_for(*path) : "text/plain; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (body) {
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        if (is_html_path(*path))
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        content_security_policy(assets, *path).c_str());
    } else {
        webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    }
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer assets) {
    serve(request, *static_cast<const AssetTable*>(assets));
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets) {
    webkit_web_context_register_uri_scheme(context, SCHEME, &on_scheme_request,
                                           const_cast<AssetTable*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
}

}  // namespace nrv::shell
