# Checks the mirrors of a launcher build (LAUNCHER_MIRROR_URLS): further https base URLs that
# serve the same tree as the server. Included by the top-level CMakeLists.txt, and run alone by
# the configure test (cmake -DLAUNCHER_MIRROR_URLS=... -DLAUNCHER_MANIFEST_PUBKEY=... -P this file).

function(launcher_check_mirror_urls urls manifest_pubkey)
  # Unquoted, the list loses its empty pieces ("a;;b;" is two mirrors), as the launcher reads it.
  set(mirrors ${urls})
  if(NOT mirrors)
    return()
  endif()
  # Anyone who runs a mirror could otherwise hand players files of their own: only signed
  # manifests, and the digests they carry, make a mirror unable to change anything.
  if(manifest_pubkey STREQUAL "")
    message(FATAL_ERROR "LAUNCHER_MIRROR_URLS needs LAUNCHER_MANIFEST_PUBKEY: without signed "
      "manifests a mirror could change the files players install")
  endif()
  # The address ends up in a C++ string and in every request: a host, an optional port, a plain
  # path; no query, fragment, blank, quote or backslash.
  set(host "([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])")
  set(path "(/[A-Za-z0-9._~!$&'()*+,=:@%/-]*)?")
  foreach(mirror IN LISTS mirrors)
    if(NOT mirror MATCHES "^https://${host}(:[0-9]+)?${path}$")
      message(FATAL_ERROR "LAUNCHER_MIRROR_URLS: each mirror must be an https:// address with "
        "a host (got \"${mirror}\")")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  launcher_check_mirror_urls("${LAUNCHER_MIRROR_URLS}" "${LAUNCHER_MANIFEST_PUBKEY}")
  message("mirrors accepted")
endif()
