# Helpers of the release packages.

# Keeps each target's debug information in <file>.debug beside it and links
# the file to it (GNU debuglink), so the package ships it stripped while
# addr2line still turns one of its addresses into a function and a line.
#   orvelapi_split_debug(<target>...)
function(orvelapi_split_debug)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy not found: install binutils (scripts/setup.sh)")
  endif()
  foreach(target IN LISTS ARGN)
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}>
                               $<TARGET_FILE_NAME:${target}>.debug
                       COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE_NAME:${target}>
                       WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}> VERBATIM)
  endforeach()
endfunction()

# Installs a text file under <destination>, as <name> when given. The
# Windows package carries Windows line endings. Links between the texts are
# written for the package's layout, where INSTALL.txt lies at the top.
#   orvelapi_install_text(<file> <destination> [<name>])
function(orvelapi_install_text file destination)
  set(source ${PROJECT_SOURCE_DIR}/${file})
  if(ARGC GREATER 2)
    set(name ${ARGV2})
  else()
    get_filename_component(name ${file} NAME)
  endif()
  set(copy ${CMAKE_BINARY_DIR}/package-text/${destination}/${name})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "](../packaging/" "](../" text "${text}")
  string(REPLACE "\r\n" "\n" text "${text}")
  if(WIN32)
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  file(WRITE ${copy} "${text}")
  install(FILES ${copy} DESTINATION ${destination})
endfunction()

# Writes SHA256SUMS over every file installed before it, in the form
# `sha256sum -c` reads. Call it after the last install rule.
function(orvelapi_install_checksums)
  install(CODE [[
    set(top "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB_RECURSE files RELATIVE "${top}" "${top}/*")
    list(REMOVE_ITEM files SHA256SUMS)
    list(SORT files)
    set(sums "")
    foreach(file IN LISTS files)
      file(SHA256 "${top}/${file}" sum)
      string(APPEND sums "${sum}  ${file}\n")
    endforeach()
    file(WRITE "${top}/SHA256SUMS" "${sums}")
  ]])
endfunction()
