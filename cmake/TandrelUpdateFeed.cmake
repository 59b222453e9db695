# The updater's feed address and Ed25519 public key (standard Base64), written
# into the bundle information. Empty leaves the updater off; only per-user
# release builds set them.
set(TANDREL_UPDATE_FEED_URL "" CACHE STRING "HTTPS address of the update feed")
set(TANDREL_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 Ed25519 public key that signs the update feed")

# A per-user release installs below $XDG_DATA_HOME/tandrel-companion (the
# install prefix) as versions/<version>/ behind a `current` link, the one
# layout the updater replaces in place. Package and build-tree copies leave
# the feed and key empty, so their updater is off.
option(TANDREL_PER_USER_RELEASE "Build a per-user release that updates itself" OFF)
if(TANDREL_PER_USER_RELEASE)
  if(TANDREL_UPDATE_FEED_URL STREQUAL "" OR TANDREL_UPDATE_PUBLIC_KEY STREQUAL "")
    message(FATAL_ERROR "A per-user release needs TANDREL_UPDATE_FEED_URL and TANDREL_UPDATE_PUBLIC_KEY")
  endif()
elseif(NOT TANDREL_UPDATE_FEED_URL STREQUAL "" OR NOT TANDREL_UPDATE_PUBLIC_KEY STREQUAL "")
  message(WARNING "The update feed and key are set, but only a per-user release (TANDREL_PER_USER_RELEASE) installs updates; this copy will only offer them")
endif()

# tandrel_install_per_user(<target>): installs the executable as
# versions/<project version>/bin/<name> below the prefix and points
# `current` at that version.
function(tandrel_install_per_user target)
  if(NOT TANDREL_PER_USER_RELEASE)
    return()
  endif()
  set(version_dir "versions/${PROJECT_VERSION}")
  install(TARGETS ${target} RUNTIME DESTINATION ${version_dir}/bin)
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(CREATE_LINK \"${version_dir}\" \"\${root}/.current.new\" SYMBOLIC)
    file(RENAME \"\${root}/.current.new\" \"\${root}/current\")
  ")
endfunction()
