# The operator's tool: key pairs, signatures, the launcher update feed and the client manifests.
file(GLOB PUBLISH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/tools/publish/*.cpp)
add_executable(vortelund-publish ${PUBLISH_SOURCES})
target_link_libraries(vortelund-publish PRIVATE launcher_core)

# Its tests run the built tool.
if(TARGET launcher_tests)
  add_dependencies(launcher_tests vortelund-publish)
  target_compile_definitions(launcher_tests PRIVATE PUBLISH_TOOL="$<TARGET_FILE:vortelund-publish>")
endif()
