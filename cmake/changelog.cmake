# cmake -DOUT=FILE -DVERSION=V -DWHEN=RFC3339 -DCOMMIT=ID -P changelog.cmake: the Debian changelog of a native
# package, one entry for this version, dated by the commit it was built from.
execute_process(COMMAND date -u -R -d "${WHEN}" OUTPUT_VARIABLE _date OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot read the build date ${WHEN}")
endif()
file(WRITE "${OUT}" "mervok (${VERSION}) unstable; urgency=medium

  * Release ${VERSION}, built from commit ${COMMIT}.

 -- mervok developers <dev@mervok.dev>  ${_date}
")
