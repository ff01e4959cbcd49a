# The Windows window (src/shell/win32/) on top of the WebView2 SDK target of webview2.cmake:
#   launcher_win32_backend  the window and its engine adapter (needs only the backend interface);
#   launcher_win32_window   the backend made from the application context, when
#                           LAUNCHER_WIN32_WINDOW_DEPS names the libraries it needs (context,
#                           page bridge, platform), with the build's make_window_backend
#                           (src/shell/window_backend.hpp).
# Nothing is defined when the SDK is missing (webview2.cmake has said so).
include(${CMAKE_CURRENT_LIST_DIR}/webview2.cmake)
if(NOT WEBVIEW2_FOUND)
  return()
endif()
set(_win32_sources ${CMAKE_CURRENT_LIST_DIR}/../src/shell/win32)
add_library(launcher_win32_backend STATIC ${_win32_sources}/win32_backend.cpp
                                          ${_win32_sources}/message_box.cpp
                                          ${_win32_sources}/webview2_engine.cpp)
target_include_directories(launcher_win32_backend PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_compile_definitions(launcher_win32_backend PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                                                         NOMINMAX)
target_link_libraries(launcher_win32_backend PUBLIC webview2_sdk dwmapi shlwapi)
if(LAUNCHER_WIN32_WINDOW_DEPS)
  add_library(launcher_win32_window STATIC ${_win32_sources}/win32_window.cpp
                                           ${_win32_sources}/window_backend.cpp)
  target_link_libraries(launcher_win32_window PUBLIC launcher_win32_backend
                                                     ${LAUNCHER_WIN32_WINDOW_DEPS} shell32 uuid)
endif()
