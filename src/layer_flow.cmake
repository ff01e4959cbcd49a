# Run by ctest (layer_flow): each layer's include path reads its own headers and refuses those of
# the layers above it. Arguments: COMPILER, VIEWS (build/layers), GENERATED (build/generated).
set(cases
  "core|core/outcome.hpp|platform/system.hpp"
  "platform|platform/system.hpp|net/url.hpp"
  "net|net/url.hpp|crypto/minisign.hpp"
  "crypto|crypto/minisign.hpp|sync/manifest.hpp"
  "sync|sync/manifest.hpp|update/semver.hpp"
  "sync|sync/procedures.hpp|services/news.hpp"
  "update|update/semver.hpp|sync/manifest.hpp"
  "services|services/news.hpp|shell/app_handle.hpp")
set(failed "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 layer)
  list(GET parts 1 own)
  list(GET parts 2 above)
  foreach(header IN ITEMS ${own} ${above})
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/layer_flow_probe.cpp "#include \"${header}\"\n")
    execute_process(
      COMMAND ${COMPILER} -std=c++23 -fsyntax-only -I${VIEWS}/${layer} -I${GENERATED}
        ${CMAKE_CURRENT_BINARY_DIR}/layer_flow_probe.cpp
      RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
    if(header STREQUAL own AND NOT result EQUAL 0)
      string(APPEND failed "${layer} cannot read its own ${header}:\n${errors}\n")
    elseif(header STREQUAL above AND result EQUAL 0)
      string(APPEND failed "${layer} can include ${header}, a layer above it\n")
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
message(STATUS "every layer reads its own headers and none of the layers above")
