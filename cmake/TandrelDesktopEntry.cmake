# tandrel_write_desktop_entry(<template> <program> <output>): the launcher
# entry from <template> with Exec naming <program> (an absolute path),
# quoted when it holds a space or another reserved character. Used at
# configure time for the build tree and by `cmake --install` for the
# installed program, so --prefix and DESTDIR hold.
function(tandrel_write_desktop_entry template program output)
  # Characters the Exec quoting would have to escape again inside a key's
  # string value: refused rather than half escaped.
  if(program MATCHES "[\"`$\\\\%\n]")
    message(FATAL_ERROR "cannot name ${program} in a desktop entry's Exec")
  endif()
  if(program MATCHES "[^A-Za-z0-9_./+,:@=-]")
    set(TANDREL_DESKTOP_EXEC "\"${program}\"")
  else()
    set(TANDREL_DESKTOP_EXEC "${program}")
  endif()
  configure_file(${template} ${output} @ONLY)
endfunction()
