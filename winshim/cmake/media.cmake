# The stand-in H.264 transforms encode with libopenh264.
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET GLOBAL openh264)
target_link_libraries(winshim PUBLIC PkgConfig::OPENH264)
