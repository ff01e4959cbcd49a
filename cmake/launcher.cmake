# The launcher executable. The window backend is added here per platform.
add_executable(vortelund-launcher src/main.cpp)
target_link_libraries(vortelund-launcher PRIVATE launcher_core)
