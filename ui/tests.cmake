# Page tests (Vitest), run from the page's folder; scripts/setup installs its npm packages.
add_test(NAME page_tests COMMAND npm test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
