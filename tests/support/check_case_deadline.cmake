# Runs the case-deadline probe (PROGRAM, through EMULATOR, a |-separated command, when given) and
# checks that its hanging case ended the program, named, with a failing status, well before the
# two minutes that its limit of 2 s would take if read in minutes (the bound leaves room for a
# slow start under Wine): such a limit, or a case past its limit that exits 0, fails here.
if(EMULATOR)
  string(REPLACE "|" ";" _emulator "${EMULATOR}")
else()
  set(_emulator)
endif()
execute_process(COMMAND ${_emulator} "${PROGRAM}" --gtest_color=no
                RESULT_VARIABLE _result
                OUTPUT_VARIABLE _out
                ERROR_VARIABLE _err
                TIMEOUT 90)
set(_seen "status: ${_result}\nstdout:\n${_out}\nstderr:\n${_err}")
if(NOT _result MATCHES "^[0-9]+$")
  message(FATAL_ERROR "the probe did not end by itself within 90 s: ${_seen}")
endif()
if(_result EQUAL 0)
  message(FATAL_ERROR "the probe's hanging case ended it with status 0: ${_seen}")
endif()
if(NOT _out MATCHES "\\[       OK \\] CaseDeadlineProbe\\.FinishesInTime")
  message(FATAL_ERROR "the case before the hanging one did not pass: ${_seen}")
endif()
if(NOT _err MATCHES "CaseDeadlineProbe\\.HangsPastItsLimit: still running after [0-9]+ s")
  message(FATAL_ERROR "the hanging case is not named: ${_seen}")
endif()
if(_out MATCHES "not ended by the per-case limit")
  message(FATAL_ERROR "the hanging case ran to its end: ${_seen}")
endif()
