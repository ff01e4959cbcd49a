# Windows: the libraries scripts/build-windows built from their Debian source packages into its
# dependency prefix (found through the toolchain's root path), linked statically under the same
# target names as the Linux build's.
find_path(NLOHMANN_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${NLOHMANN_JSON_INCLUDE})

find_package(CURL CONFIG REQUIRED)
add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_link_libraries(PkgConfig::CURL INTERFACE CURL::libcurl)

find_path(SODIUM_INCLUDE sodium.h REQUIRED)
find_library(SODIUM_LIBRARY libsodium.a REQUIRED)
add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_include_directories(PkgConfig::SODIUM SYSTEM INTERFACE ${SODIUM_INCLUDE})
target_link_libraries(PkgConfig::SODIUM INTERFACE ${SODIUM_LIBRARY})
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)

find_path(BROTLI_INCLUDE brotli/decode.h REQUIRED)
find_library(BROTLI_DEC libbrotlidec.a REQUIRED)
find_library(BROTLI_ENC libbrotlienc.a REQUIRED)
find_library(BROTLI_COMMON libbrotlicommon.a REQUIRED)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED)
target_include_directories(PkgConfig::BROTLI SYSTEM INTERFACE ${BROTLI_INCLUDE})
target_link_libraries(PkgConfig::BROTLI INTERFACE ${BROTLI_DEC} ${BROTLI_COMMON})
# Only the asset packer encodes; the launcher never links the encoder.
add_library(launcher_brotli_encoder INTERFACE IMPORTED)
target_include_directories(launcher_brotli_encoder SYSTEM INTERFACE ${BROTLI_INCLUDE})
target_link_libraries(launcher_brotli_encoder INTERFACE ${BROTLI_ENC} ${BROTLI_COMMON})
