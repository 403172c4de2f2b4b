# Fails when the link map MAP of orvelapi.dll shows a part of the static C++
# runtime linked in whose first use takes a thread-local slot, handles or
# memory that freeing the DLL never gives back: function-local statics
# built at run time (guard.o), thread_local (emutls.o), the runtime's own
# exception records (eh_globals.o), the locale that std::filesystem and
# iostreams start (locale_init.o). Names what pulled each in.
file(READ ${MAP} map)
set(found "")
foreach(member "libstdc++.a(guard.o)" "(emutls.o)" "libstdc++.a(eh_globals.o)" "libstdc++.a(locale_init.o)")
  string(FIND "${map}" "${member}\n" at)
  if(at GREATER_EQUAL 0)
    string(SUBSTRING "${map}" ${at} 600 excerpt)
    string(REGEX MATCH "^[^\n]*\n[ ]+([^\n]+)" pulled "${excerpt}")
    string(STRIP "${CMAKE_MATCH_1}" by)
    string(APPEND found "\n  ${member}, needed by ${by}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "orvelapi.dll links parts of the C++ runtime that loading and freeing it would leak:${found}\n"
                      "See \"Layer rules\" in docs/maintaining.md.")
endif()
message(STATUS "none of the runtime's leaking parts is linked")
