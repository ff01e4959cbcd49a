# The WebView2 SDK for the Windows window, as a target: webview2_sdk (headers, the SDK's static
# loader made linkable by mingw, and the few MSVC run-time pieces that loader expects).
#
# Where the SDK comes from, first that applies:
#   - WEBVIEW2_SDK_DIR: a folder holding include/WebView2.h and x64/WebView2LoaderStatic.lib
#     (the package's build/native folder);
#   - `dotnet restore` of cmake/webview2-sdk.csproj (the pinned package version) into the build
#     folder.
# Neither: WEBVIEW2_FOUND is false, a warning says so, and the launcher is built without its
# window (the headless backend and the start-up failure path stay).
#
# The static loader is an MSVC library. Two things keep mingw's linker from taking it as it is:
# its members define the IID_* constants that WebView2.h defines too (selectany in the header, so
# ours win once the loader's are weak), and it calls a few MSVC run-time functions, which
# src/shell/win32/webview2_loader_glue.cpp provides. The result is one executable: the loader is
# linked in, no loader DLL travels beside it, and the runtime is found at run time.

set(WEBVIEW2_FOUND FALSE)
set(WEBVIEW2_SDK_DIR "" CACHE PATH
    "WebView2 SDK folder (include/, x64/); empty: restore the pinned NuGet package")

set(_webview2_work ${CMAKE_BINARY_DIR}/webview2)
set(_webview2_sdk "${WEBVIEW2_SDK_DIR}")

if(NOT _webview2_sdk)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/webview2-sdk.csproj _webview2_ref
       REGEX "Microsoft\\.Web\\.WebView2\" Version=")
  string(REGEX REPLACE ".*Version=\"([^\"]+)\".*" "\\1" _webview2_version "${_webview2_ref}")
  set(_webview2_restored
      ${_webview2_work}/packages/microsoft.web.webview2/${_webview2_version}/build/native)
  if(NOT EXISTS ${_webview2_restored}/include/WebView2.h)
    find_program(DOTNET_EXECUTABLE dotnet)
    if(DOTNET_EXECUTABLE)
      message(STATUS "WebView2 SDK ${_webview2_version}: dotnet restore")
      # Restored from a copy, so that the source tree gets no obj/ folder.
      configure_file(${CMAKE_CURRENT_LIST_DIR}/webview2-sdk.csproj
                     ${_webview2_work}/webview2-sdk.csproj COPYONLY)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
                DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
                ${DOTNET_EXECUTABLE} restore webview2-sdk.csproj --packages packages
        WORKING_DIRECTORY ${_webview2_work}
        RESULT_VARIABLE _webview2_status
        OUTPUT_VARIABLE _webview2_output
        ERROR_VARIABLE _webview2_output)
      if(NOT _webview2_status EQUAL 0)
        message(WARNING "dotnet restore of the WebView2 SDK failed:\n${_webview2_output}")
      endif()
    endif()
  endif()
  if(EXISTS ${_webview2_restored}/include/WebView2.h)
    set(_webview2_sdk ${_webview2_restored})
  endif()
endif()

set(_webview2_lib ${_webview2_sdk}/x64/WebView2LoaderStatic.lib)
if(NOT _webview2_sdk OR NOT EXISTS ${_webview2_sdk}/include/WebView2.h
   OR NOT EXISTS ${_webview2_lib})
  message(WARNING
    "No WebView2 SDK (neither WEBVIEW2_SDK_DIR nor dotnet restore gave one): the Windows "
    "launcher is built WITHOUT its window; it can only run --headless or end with status 101.")
  return()
endif()

# The loader's members, with their IID_* constants made weak, as one archive. Redone when the
# library changes.
set(_webview2_archive ${_webview2_work}/webview2_loader_weak.a)
file(SHA256 ${_webview2_lib} _webview2_lib_hash)
if(NOT EXISTS ${_webview2_archive} OR NOT EXISTS ${_webview2_archive}.sha256)
  set(_webview2_stale TRUE)
else()
  file(READ ${_webview2_archive}.sha256 _webview2_old_hash)
  if(_webview2_old_hash STREQUAL _webview2_lib_hash)
    set(_webview2_stale FALSE)
  else()
    set(_webview2_stale TRUE)
  endif()
endif()
if(_webview2_stale)
  find_program(WEBVIEW2_AR NAMES ${MINGW_TRIPLET}-ar x86_64-w64-mingw32-ar REQUIRED)
  find_program(WEBVIEW2_OBJCOPY NAMES ${MINGW_TRIPLET}-objcopy x86_64-w64-mingw32-objcopy
               REQUIRED)
  set(_webview2_members ${_webview2_work}/loader_members)
  file(REMOVE_RECURSE ${_webview2_members})
  file(MAKE_DIRECTORY ${_webview2_members})
  execute_process(COMMAND ${WEBVIEW2_AR} t ${_webview2_lib}
                  OUTPUT_VARIABLE _webview2_names COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" _webview2_names "${_webview2_names}")
  # Members are stored under their relative build paths; `ar xP` recreates those folders.
  foreach(_name IN LISTS _webview2_names)
    if(_name)
      get_filename_component(_dir ${_name} DIRECTORY)
      file(MAKE_DIRECTORY ${_webview2_members}/${_dir})
    endif()
  endforeach()
  execute_process(COMMAND ${WEBVIEW2_AR} xP ${_webview2_lib}
                  WORKING_DIRECTORY ${_webview2_members} COMMAND_ERROR_IS_FATAL ANY)
  set(_webview2_objects)
  foreach(_name IN LISTS _webview2_names)
    if(_name)
      get_filename_component(_base ${_name} NAME_WE)
      set(_object ${_webview2_members}/${_base}.o)
      execute_process(COMMAND ${WEBVIEW2_OBJCOPY} --wildcard --weaken-symbol=IID_*
                              ${_webview2_members}/${_name} ${_object}
                      COMMAND_ERROR_IS_FATAL ANY)
      list(APPEND _webview2_objects ${_object})
    endif()
  endforeach()
  file(REMOVE ${_webview2_archive})
  execute_process(COMMAND ${WEBVIEW2_AR} rcs ${_webview2_archive} ${_webview2_objects}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${_webview2_archive}.sha256 "${_webview2_lib_hash}")
endif()

set(_webview2_sources ${CMAKE_CURRENT_LIST_DIR}/../src/shell/win32)
add_library(webview2_glue OBJECT ${_webview2_sources}/webview2_loader_glue.cpp)
add_library(webview2_sdk INTERFACE)
target_include_directories(webview2_sdk SYSTEM INTERFACE
  ${_webview2_sdk}/include ${_webview2_sources}/sdk_compat)
# The glue as objects, so that the loader's references to it resolve wherever it lands on the
# link line.
target_link_libraries(webview2_sdk INTERFACE $<TARGET_OBJECTS:webview2_glue> ${_webview2_archive}
                                             ole32 advapi32)
add_dependencies(webview2_sdk webview2_glue)
set(WEBVIEW2_FOUND TRUE)
set(WEBVIEW2_SDK_DIR_USED ${_webview2_sdk})
message(STATUS "WebView2 SDK: ${_webview2_sdk}")
