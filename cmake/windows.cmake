# Windows x64: vortelund-launcher.exe (graphical subsystem, resources from resources/launcher.rc),
# vortelund-publish.exe and, when GoogleTest was built, the unit suite run under wine by ctest.
# The page packer and the icon bitmap maker run on the build machine (LAUNCHER_HOST_TOOLS_DIR,
# built by scripts/build-windows).
enable_language(RC ASM)
set(LAUNCHER_HOST_TOOLS_DIR "" CACHE PATH "Folder of asset_table_gen and icon_bitmap_gen built for this machine")
set(LAUNCHER_PAGE_DIR "${CMAKE_SOURCE_DIR}/ui/dist" CACHE PATH "Page build output folder embedded into the launcher")
if(NOT LAUNCHER_HOST_TOOLS_DIR)
  message(FATAL_ERROR "LAUNCHER_HOST_TOOLS_DIR is not set: build with scripts/build-windows")
endif()
set(generated_dir ${CMAKE_BINARY_DIR}/generated)

# The page, built with npm as on Linux (same sources, same settings), or given ready-made.
set(page_dir ${LAUNCHER_PAGE_DIR})
if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json AND
   LAUNCHER_PAGE_DIR STREQUAL "${CMAKE_SOURCE_DIR}/ui/dist")
  find_program(NPM_PROGRAM npm REQUIRED)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/* ${CMAKE_SOURCE_DIR}/ui/index.html
    ${CMAKE_SOURCE_DIR}/ui/package.json ${CMAKE_SOURCE_DIR}/ui/vite.config.*)
  add_custom_command(OUTPUT ${generated_dir}/page_build.stamp
    COMMAND ${CMAKE_COMMAND} -E env "LAUNCHER_VOTE_URL=${LAUNCHER_VOTE_URL}"
      "LAUNCHER_DISCORD_URL=${LAUNCHER_DISCORD_URL}" "LAUNCHER_DONATE_URL=${LAUNCHER_DONATE_URL}"
      ${NPM_PROGRAM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${generated_dir}/page_build.stamp
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    DEPENDS ${ui_sources} ${CMAKE_BINARY_DIR}/CMakeCache.txt
    COMMENT "Building the page (npm run build)"
    VERBATIM)
  set(page_inputs ${generated_dir}/page_build.stamp)
else()
  if(NOT EXISTS ${page_dir})
    set(page_dir ${CMAKE_SOURCE_DIR}/e2e/fixtures/page)
  endif()
  file(GLOB_RECURSE page_inputs CONFIGURE_DEPENDS ${page_dir}/*)
endif()

set(assets_dir ${generated_dir}/assets)
add_custom_command(OUTPUT ${assets_dir}/pack.stamp
  BYPRODUCTS ${assets_dir}/embedded_assets.S ${assets_dir}/embedded_assets.cpp
  COMMAND ${LAUNCHER_HOST_TOOLS_DIR}/asset_table_gen ${page_dir} ${assets_dir}
  COMMAND ${CMAKE_COMMAND} -E touch ${assets_dir}/pack.stamp
  DEPENDS ${LAUNCHER_HOST_TOOLS_DIR}/asset_table_gen ${page_inputs}
  COMMENT "Packing the page into the asset table"
  VERBATIM)
add_custom_target(launcher_page_assets DEPENDS ${assets_dir}/pack.stamp)

set(icon_generator ${LAUNCHER_HOST_TOOLS_DIR}/icon_bitmap_gen)
include(${CMAKE_SOURCE_DIR}/cmake/window_icon.cmake)

# Version block, icon group and application manifest.
set(resource_file ${CMAKE_SOURCE_DIR}/resources/launcher.rc)
set_source_files_properties(${resource_file} PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/resources/icon.ico;${CMAKE_SOURCE_DIR}/resources/launcher.manifest")

add_executable(vortelund-launcher WIN32 src/main.cpp ${resource_file}
  ${assets_dir}/embedded_assets.S ${assets_dir}/embedded_assets.cpp
  ${generated_dir}/window_icon.S ${generated_dir}/window_icon.cpp)
target_include_directories(vortelund-launcher PRIVATE ${CMAKE_SOURCE_DIR}/resources)
add_dependencies(vortelund-launcher launcher_page_assets)
target_link_libraries(vortelund-launcher PRIVATE launcher_core)
# The loader looks for the launcher's own DLLs in the system folder only, never in the game
# folder it runs from (src/platform/windows.cpp).
add_custom_command(TARGET vortelund-launcher POST_BUILD
  COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/lib/set-dll-search-flags
    $<TARGET_FILE:vortelund-launcher> ${CMAKE_NM})

# The WebView2 window (src/shell/win32/), where the SDK could be had; without it the launcher
# still builds, and a plain start stops with status 101 (webview2.cmake says so loudly).
set(LAUNCHER_WIN32_WINDOW_DEPS launcher_core)
include(cmake/webview2-window.cmake)
if(TARGET launcher_win32_window)
  target_link_libraries(vortelund-launcher PRIVATE launcher_win32_window)
else()
  target_sources(vortelund-launcher PRIVATE src/shell/win32/without_webview.cpp)
endif()

include(cmake/publish.cmake)

target_link_libraries(launcher_core INTERFACE shell32)

# The unit suite, run under wine.
find_package(GTest CONFIG QUIET)
if(GTest_FOUND)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/lib/wine-run)
  add_library(asset_pack STATIC src/tools/asset_pack.cpp)
  target_include_directories(asset_pack PUBLIC src)
  target_link_libraries(asset_pack PUBLIC launcher_brotli_encoder)
  enable_testing()
  add_subdirectory(tests)
  add_test(NAME windows_start_without_webview
    COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/lib/check-start-without-webview
      $<TARGET_FILE:vortelund-launcher>)
  if(LAUNCHER_TEST_HOOKS)
    include(${CMAKE_SOURCE_DIR}/cmake/windows-e2e.cmake)
  endif()
  if(TARGET launcher_win32_window)
    # The window's logic against a fake engine, in a real Win32 window; the launcher's imports.
    add_subdirectory(tests/win32)
    add_test(NAME win32_backend COMMAND win32_backend_tests)
    add_test(NAME windows_imports
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/win32/check-imports $<TARGET_FILE:vortelund-launcher>)
    set_tests_properties(windows_imports PROPERTIES SKIP_RETURN_CODE 77)
    add_test(NAME windows_dll_search
      COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/lib/set-dll-search-flags --check
        $<TARGET_FILE:vortelund-launcher> ${CMAKE_NM})
  endif()
endif()
