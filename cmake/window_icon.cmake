# The window's icon as an RGBA bitmap embedded in the launcher (window_icon.S / window_icon.cpp in
# the generated folder). The caller sets `generated_dir` and `icon_generator` (the icon_bitmap_gen
# target, or the host tool's path when cross-building).
add_custom_command(OUTPUT ${generated_dir}/window_icon.rgba
  COMMAND ${icon_generator} ${CMAKE_SOURCE_DIR}/resources/icon.png ${generated_dir}/window_icon.rgba
  DEPENDS ${icon_generator} ${CMAKE_SOURCE_DIR}/resources/icon.png
  COMMENT "Making the window icon bitmap"
  VERBATIM)
file(CONFIGURE OUTPUT ${generated_dir}/window_icon.S CONTENT [[
#if defined(__ELF__)
  .section .rodata.launcher_icon,"a",@progbits
#else
  .section .rdata,"dr"
#endif
  .balign 16
  .globl launcher_window_icon
  .globl launcher_window_icon_end
launcher_window_icon:
  .incbin "@generated_dir@/window_icon.rgba"
launcher_window_icon_end:
#if defined(__ELF__)
  .section .note.GNU-stack,"",@progbits
#endif
]] @ONLY)
file(CONFIGURE OUTPUT ${generated_dir}/window_icon.cpp CONTENT [[
#include "shell/app_context.hpp"

extern "C" const unsigned char launcher_window_icon[];
extern "C" const unsigned char launcher_window_icon_end[];

std::span<const unsigned char> embedded_window_icon() {
  return {launcher_window_icon, launcher_window_icon_end};
}
]])
set_source_files_properties(${generated_dir}/window_icon.S PROPERTIES
  OBJECT_DEPENDS ${generated_dir}/window_icon.rgba)
