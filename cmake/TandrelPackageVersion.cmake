# The Debian package's upstream version (debian/changelog's newest entry,
# without epoch and revision) is the project version, which the bundle
# information carries: the two must not drift apart.
set(changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
if(EXISTS ${changelog})
  file(STRINGS ${changelog} newest LIMIT_COUNT 1)
  if(NOT newest MATCHES "^[a-z0-9.+-]+ \\(([0-9]+:)?([^ )]+)-[^- )]+\\)")
    message(FATAL_ERROR "debian/changelog: no version with a Debian revision in \"${newest}\"")
  endif()
  if(NOT CMAKE_MATCH_2 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR
      "debian/changelog says ${CMAKE_MATCH_2}, project(VERSION) ${PROJECT_VERSION}: give both the same version")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
endif()
