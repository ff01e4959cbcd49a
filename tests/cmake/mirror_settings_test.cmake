# Configure's rules for LAUNCHER_MIRROR_URLS. The check runs alone for each case (milliseconds);
# one case configures a throwaway build folder, so that the top-level file is seen to apply it.
# Usage: cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P mirror_settings_test.cmake

set(failures 0)
set(no_key "LAUNCHER_MIRROR_URLS needs LAUNCHER_MANIFEST_PUBKEY: without signed manifests a mirror could change the files players install")
set(not_https "LAUNCHER_MIRROR_URLS: each mirror must be an https:// address with a host")

# Expects the output `out` (blanks and line breaks folded, as CMake wraps its messages) to
# contain `expected`, and the exit status to be 0 exactly when the mirrors are accepted. The
# commands run in the callers: a list handed through a function's arguments would lose the ';'
# inside the mirrors' value.
function(judge name expected status out)
  string(REGEX REPLACE "[ \t\r\n]+" " " folded "${out}")
  string(FIND "${folded}" "${expected}" at)
  if(expected STREQUAL "mirrors accepted")
    set(should_pass TRUE)
  else()
    set(should_pass FALSE)
  endif()
  if(status EQUAL 0)
    set(passed TRUE)
  else()
    set(passed FALSE)
  endif()
  if(at EQUAL -1 OR NOT passed STREQUAL should_pass)
    message(SEND_ERROR "${name}: expected \"${expected}\" (exit ${status}), got:\n${out}")
  endif()
endfunction()

function(check name mirrors pubkey expected)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DLAUNCHER_MIRROR_URLS=${mirrors}"
    "-DLAUNCHER_MANIFEST_PUBKEY=${pubkey}" -P ${SOURCE_DIR}/cmake/mirror_urls.cmake
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  judge("${name}" "${expected}" "${status}" "${out}")
endfunction()

set(key "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3")
check("none" "" "" "mirrors accepted")
check("only empty pieces, no key" ";;" "" "mirrors accepted")
check("two with empty pieces and slashes" "https://a.example/;;https://b.example:8443/vl/;" "${key}"
  "mirrors accepted")
check("address and path" "https://[::1]:8443/miroir" "${key}" "mirrors accepted")
check("without the manifest key" "https://a.example" "" "${no_key}")
check("plain http" "https://a.example;http://b.example" "${key}" "${not_https} (got \"http://b.example\")")
check("no host" "https:///repo" "${key}" "${not_https} (got \"https:///repo\")")
check("no scheme" "b.example" "${key}" "${not_https} (got \"b.example\")")
check("a quote" "https://a.example/\"x" "${key}" "${not_https}")
check("a query" "https://a.example/?x=1" "${key}" "${not_https}")

# The whole configure refuses before anything is built.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}
  "-DLAUNCHER_MIRROR_URLS=https://a.example;https://b.example" -DLAUNCHER_MANIFEST_PUBKEY=
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
judge("whole configure without the manifest key" "${no_key}" "${status}" "${out}")
file(REMOVE_RECURSE "${WORK_DIR}")
