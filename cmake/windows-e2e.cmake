# Whole-program cases of the real vortelund-launcher.exe under wine, driven through --headless
# against the test nginx: the scenarios of e2e/ marked for the .exe (harness.launchers), run by
# e2e/run.py. Included by windows.cmake in test builds; ctest runs them inside the wine session of
# scripts/test.

# A newer release of this very launcher for the self-update cases: linked from the launcher's
# own objects with only the product information compiled for the next version.
function(add_next_windows_launcher version)
  set(generated ${CMAKE_BINARY_DIR}/next-version)
  set(LAUNCHER_VERSION ${version})  # this function's scope only
  configure_file(${CMAKE_SOURCE_DIR}/src/core/build_settings.hpp.in
    ${generated}/build_settings.hpp @ONLY)
  add_executable(vortelund-launcher-next WIN32 $<TARGET_OBJECTS:vortelund-launcher>
    ${CMAKE_SOURCE_DIR}/src/shell/app_context.cpp)
  target_include_directories(vortelund-launcher-next BEFORE PRIVATE ${generated})
  target_link_libraries(vortelund-launcher-next PRIVATE launcher_core)
  if(TARGET launcher_win32_window)
    target_link_libraries(vortelund-launcher-next PRIVATE launcher_win32_window)
  endif()
  add_dependencies(vortelund-launcher-next vortelund-launcher)
endfunction()
set(LAUNCHER_WINDOWS_NEXT_VERSION 1.0.1)
add_next_windows_launcher(${LAUNCHER_WINDOWS_NEXT_VERSION})

# The launcher reads its CA file as a Windows path (wine's Z: drive is the whole file system);
# the test fixture makes that file from Linux.
string(REGEX REPLACE "^[Zz]:" "" e2e_ca_file "${LAUNCHER_EXTRA_CA_FILE}")
set(LAUNCHER_E2E_KEY_DIR "${CMAKE_BINARY_DIR}/e2e" CACHE PATH
  "Folder holding updater-key/ and manifest-key/, the key pairs this build trusts")

add_test(NAME windows_headless
  COMMAND python3 ${CMAKE_SOURCE_DIR}/e2e/run.py --no-skips
    --launcher $<TARGET_FILE:vortelund-launcher>
    --build-dir ${CMAKE_BINARY_DIR}
    "--server-url=${LAUNCHER_SERVER_URL}"
    "--ca-file=${e2e_ca_file}"
    "--updater-pubkey=${LAUNCHER_UPDATER_PUBKEY}"
    "--manifest-pubkey=${LAUNCHER_MANIFEST_PUBKEY}"
    --key-dir ${LAUNCHER_E2E_KEY_DIR}
    --next-launcher $<TARGET_FILE:vortelund-launcher-next>
    --next-version ${LAUNCHER_WINDOWS_NEXT_VERSION}
    --publisher $<TARGET_FILE:vortelund-publish>
    --stand-in $<TARGET_FILE:windows_stand_in>)
# The cases replace wine's tasklist.exe in the prefix as the unit suite does, and serve on the
# fixed port of the whole-program tests.
set_tests_properties(windows_headless PROPERTIES TIMEOUT 900
  RESOURCE_LOCK "wine_system_tasklist;e2e_server_port")
