# Renames every symbol an object file defines, except KEEP, to a private prefix, so that its
# weak template instantiations and inline functions can never be merged with those of other
# objects. Used for the objects built with extra instruction sets.
#   cmake -DNM=... -DOBJCOPY=... -DIN=in.o -DOUT=out.o -DKEEP=symbol -DPREFIX=p_ -P privatize_object.cmake
execute_process(COMMAND ${NM} --defined-only -P ${IN} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${IN}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(map "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([^ ]+) ([A-Za-z])" m "${line}")
  if(m)
    set(sym "${CMAKE_MATCH_1}")
    set(kind "${CMAKE_MATCH_2}")
    # Global, weak and unique definitions; local symbols cannot clash.
    if(kind MATCHES "^[TDBRWVui]$" AND NOT sym STREQUAL KEEP)
      string(APPEND map "${sym} ${PREFIX}${sym}\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUT}.map "${map}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUT}.map ${IN} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy failed on ${IN}")
endif()
