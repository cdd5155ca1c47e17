#pragma once
// The nrv:// scheme: our page's files served from the asset table compiled into the program,
// with the Content-Security-Policy on every HTML document and 404 for anything else.
#include "shell/assets.hpp"
#include "shell/gobject.hpp"

namespace nrv::shell {

// Registers the scheme on the context, secure and CORS-enabled. `assets` must outlive it.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace nrv::shell
