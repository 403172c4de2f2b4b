# The DLLs that every Windows has: what orvelapi and its vendor hosts may
# import, and nothing else (no MinGW runtime DLL, nothing to install).
set(SYSTEM_DLLS "^(kernel32|user32|msvcrt|advapi32|bcrypt|ntdll|api-ms-win-[a-z0-9-]+)\\.dll$")

# Fails unless every DLL that `objdump -p` output `dump` names is a system
# DLL; sets <imports> to their list.
#   check_system_imports(<imports> <dump>)
function(check_system_imports imports dump)
  string(REGEX MATCHALL "DLL Name: [^\n]+" found "${dump}")
  if(found STREQUAL "")
    message(FATAL_ERROR "no imports found: the import table was not read")
  endif()
  foreach(import IN LISTS found)
    string(REPLACE "DLL Name: " "" name "${import}")
    string(TOLOWER "${name}" name)
    if(name MATCHES "^lib(gcc|stdc\\+\\+|winpthread)")
      message(FATAL_ERROR "needs the MinGW runtime DLL ${name}")
    endif()
    if(NOT name MATCHES "${SYSTEM_DLLS}")
      message(FATAL_ERROR "imports a non-system DLL: ${name}")
    endif()
  endforeach()
  set(${imports} "${found}" PARENT_SCOPE)
endfunction()
