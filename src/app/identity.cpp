#include "app/identity.hpp"

#include "store/secrets.hpp"

namespace nrv::app {

nlohmann::ordered_json app_info() {
    nlohmann::ordered_json out;
    out["productName"] = PRODUCT_NAME;
    out["identifier"] = APP_IDENTIFIER;
    out["version"] = APP_VERSION;
    out["platform"] = APP_PLATFORM;
    out["arch"] = APP_ARCH;
    // The storage chip must not claim encryption when no Secret Service answers: every secret
    // write would fail there.
    out["encryptionAvailable"] = store::secret_encryption_available();
    return out;
}

}  // namespace nrv::app
