# tandrel_debian_copyright(<package-var> <copyright-var> <file>): the Debian
# package that ships <file> (a library the executable loads, or the header
# of a header-only one) and that package's copyright file. The -dev
# package's unversioned .so is a symlink, so the link is resolved to the file
# the runtime package ships. No owner or no copyright file stops the
# configuration: a build never ships without a licence it owes.
find_program(TANDREL_DPKG_QUERY dpkg-query REQUIRED)

function(tandrel_debian_copyright package_var copyright_var file)
  file(REAL_PATH "${file}" loaded)
  set(candidates "${loaded}")
  # Merged /usr: dpkg may record the file below /lib rather than /usr/lib.
  if(loaded MATCHES "^/usr(/lib.*)$")
    list(APPEND candidates "${CMAKE_MATCH_1}")
  endif()
  foreach(candidate ${candidates})
    execute_process(COMMAND ${TANDREL_DPKG_QUERY} --search "${candidate}"
      OUTPUT_VARIABLE owners ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0)
      break()
    endif()
  endforeach()
  if(NOT status EQUAL 0 OR NOT owners MATCHES "^([^:, ]+)")
    message(FATAL_ERROR "No Debian package owns ${loaded}: its licence text cannot be copied")
  endif()
  set(package "${CMAKE_MATCH_1}")
  set(copyright "/usr/share/doc/${package}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "${package} (which ships ${loaded}) has no ${copyright}")
  endif()
  set(${package_var} "${package}" PARENT_SCOPE)
  set(${copyright_var} "${copyright}" PARENT_SCOPE)
endfunction()
