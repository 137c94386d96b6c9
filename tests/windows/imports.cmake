# Fails when a program imports a DLL other than the system's own, i.e. when
# the static link of libgcc, libstdc++ or winpthread did not take.
#   cmake -DOBJDUMP=... -DPROGRAMS="a.exe;b.exe" -P imports.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed advapi32.dll iphlpapi.dll kernel32.dll shell32.dll ws2_32.dll msvcrt.dll ole32.dll user32.dll
  bcrypt.dll crypt32.dll windowscodecs.dll ucrtbase.dll ntdll.dll mswsock.dll)
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${program}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
  if(NOT names)
    message(FATAL_ERROR "${program}: no imports found")
  endif()
  foreach(entry IN LISTS names)
    string(REPLACE "DLL Name: " "" dll "${entry}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST allowed AND NOT dll MATCHES "^api-ms-win-")
      message(FATAL_ERROR "${program} needs ${dll}, which Windows does not ship")
    endif()
  endforeach()
  message(STATUS "${program}: system DLLs only")
endforeach()
