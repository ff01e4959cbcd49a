# The launcher executable: the GTK window backend, the embedded page and the window icon.
enable_language(ASM)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

set(LAUNCHER_PAGE_DIR "${CMAKE_SOURCE_DIR}/ui/dist" CACHE PATH
  "Page build output folder embedded into the launcher (built with npm from ui/ by default)")
set(generated_dir ${CMAKE_BINARY_DIR}/generated)

# Build-time tools, built before the launcher that embeds their output.
add_library(asset_pack STATIC src/tools/asset_pack.cpp)
target_include_directories(asset_pack PUBLIC src)
target_link_libraries(asset_pack PUBLIC PkgConfig::BROTLI)
add_executable(asset_table_gen src/tools/asset_table_gen.cpp)
target_link_libraries(asset_table_gen PRIVATE asset_pack)
add_executable(icon_bitmap_gen src/tools/icon_bitmap_gen.cpp)
target_link_libraries(icon_bitmap_gen PRIVATE PkgConfig::GDK_PIXBUF)

# The page: ui/ is built with npm when it exists; until then a small fixture page stands in.
set(page_dir ${LAUNCHER_PAGE_DIR})
set(page_inputs)
if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json AND
   LAUNCHER_PAGE_DIR STREQUAL "${CMAKE_SOURCE_DIR}/ui/dist")
  find_program(NPM_PROGRAM npm REQUIRED)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/*)
  file(GLOB ui_config CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/index.html
    ${CMAKE_SOURCE_DIR}/ui/package.json ${CMAKE_SOURCE_DIR}/ui/package-lock.json
    ${CMAKE_SOURCE_DIR}/ui/vite.config.*)
  add_custom_command(OUTPUT ${generated_dir}/page_build.stamp
    COMMAND ${CMAKE_COMMAND} -E env "LAUNCHER_VOTE_URL=${LAUNCHER_VOTE_URL}"
      "LAUNCHER_DISCORD_URL=${LAUNCHER_DISCORD_URL}" "LAUNCHER_DONATE_URL=${LAUNCHER_DONATE_URL}"
      "LAUNCHER_PAGE_FONTS=sans-serif"
      ${NPM_PROGRAM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${generated_dir}/page_build.stamp
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    DEPENDS ${ui_sources} ${ui_config} ${CMAKE_BINARY_DIR}/CMakeCache.txt
    COMMENT "Building the page (npm run build)"
    VERBATIM)
  set(page_inputs ${generated_dir}/page_build.stamp)
elseif(NOT EXISTS ${LAUNCHER_PAGE_DIR})
  set(page_dir ${CMAKE_SOURCE_DIR}/e2e/fixtures/page)
  message(STATUS "No page at ${LAUNCHER_PAGE_DIR} and no ui/package.json: embedding ${page_dir}")
endif()
if(NOT page_inputs)
  file(GLOB_RECURSE page_inputs CONFIGURE_DEPENDS ${page_dir}/*)
endif()

# The generator rewrites its sources only when their content changes, so the stamp carries the
# time and the sources are byproducts that do not force a rebuild.
set(assets_dir ${generated_dir}/assets)
add_custom_command(OUTPUT ${assets_dir}/pack.stamp
  BYPRODUCTS ${assets_dir}/embedded_assets.S ${assets_dir}/embedded_assets.cpp
  COMMAND asset_table_gen ${page_dir} ${assets_dir}
  COMMAND ${CMAKE_COMMAND} -E touch ${assets_dir}/pack.stamp
  DEPENDS asset_table_gen ${page_inputs}
  COMMENT "Packing the page into the asset table"
  VERBATIM)

set(icon_generator icon_bitmap_gen)
include(${CMAKE_SOURCE_DIR}/cmake/window_icon.cmake)

file(GLOB GTK_SHELL_SOURCES CONFIGURE_DEPENDS src/shell/gtk/*.cpp)
add_executable(vortelund-launcher src/main.cpp ${GTK_SHELL_SOURCES}
  ${assets_dir}/embedded_assets.S ${assets_dir}/embedded_assets.cpp
  ${generated_dir}/window_icon.S ${generated_dir}/window_icon.cpp)
add_custom_target(launcher_page_assets DEPENDS ${assets_dir}/pack.stamp)
add_dependencies(vortelund-launcher launcher_page_assets)
target_link_libraries(vortelund-launcher PRIVATE launcher_core PkgConfig::GTK PkgConfig::WEBKIT)
