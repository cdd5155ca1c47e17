#pragma once
// The program's identity, fixed when it is built.
#include <string_view>

#include <nlohmann/json.hpp>

namespace nrv::app {

inline constexpr std::string_view PRODUCT_NAME = "Norvane";
inline constexpr std::string_view APP_IDENTIFIER = "org.norvane.Norvane";
inline constexpr std::string_view APP_VERSION = NRV_VERSION;
inline constexpr std::string_view APP_PLATFORM = "linux";

// The machine architecture the program was built for, in the usual short names.
inline constexpr std::string_view APP_ARCH =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__)
    "powerpc64";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

// app_info: {productName, identifier, version, platform, arch, encryptionAvailable}.
nlohmann::ordered_json app_info();

}  // namespace nrv::app
