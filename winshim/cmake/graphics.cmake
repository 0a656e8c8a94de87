# The video processor of the graphics stand-in scales and converts with libswscale.
pkg_check_modules(WINSHIM_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
target_link_libraries(winshim PUBLIC PkgConfig::WINSHIM_SWSCALE)
