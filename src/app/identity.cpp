#include "app/identity.hpp"

namespace nrv::app {

nlohmann::ordered_json app_info() {
    nlohmann::ordered_json out;
    out["productName"] = PRODUCT_NAME;
    out["identifier"] = APP_IDENTIFIER;
    out["version"] = APP_VERSION;
    out["platform"] = APP_PLATFORM;
    out["arch"] = APP_ARCH;
    return out;
}

}  // namespace nrv::app
