# System libraries, all from Debian packages (scripts/debian-packages.txt).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# The test and benchmark libraries only for the builds that use them, so a
# package build needs neither.
if(TANDREL_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  if(TANDREL_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# The updater: HTTPS fetches and the appcast.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl>=7.85)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tandrel_asio INTERFACE)
target_include_directories(tandrel_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(tandrel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tandrel_asio INTERFACE Threads::Threads)
if(TANDREL_SANITIZE MATCHES "thread")
  # ThreadSanitizer does not model fences; Asio's scheduler locks already
  # order handler memory, so its extra fences are dropped in that build.
  target_compile_definitions(tandrel_asio INTERFACE ASIO_DISABLE_FENCED_BLOCK)
  target_compile_options(tandrel_asio INTERFACE -Wno-tsan)
endif()

# X11: capture, input, display catalog and curtain.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-randr xcb-xfixes xcb-damage xcb-screensaver
  xcb-xtest xcb-xkb xcb-dpms)
# XInput 2 raw motion wakes the capture when only the cursor moves.
pkg_check_modules(XCB_XINPUT REQUIRED IMPORTED_TARGET xcb-xinput)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11)
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)

# Qt: the main executor's event loop, the clipboard and the windows.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Svg)
