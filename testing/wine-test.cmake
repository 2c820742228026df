# Runs one Qt Test program of the Windows build under Wine: its log goes to a file, which is then
# printed (Qt Test on Windows sends the log it would write to a console to the debugger instead,
# so ctest would see nothing of a failure), and its exit status is the test's.
#   cmake -DEMULATOR=wine -DPROGRAM=tst_x.exe -DLOG=tst_x.log -P wine-test.cmake
execute_process(COMMAND ${EMULATOR} ${PROGRAM} -o ${LOG},txt RESULT_VARIABLE status)
if(EXISTS ${LOG})
    file(READ ${LOG} text)
    message("${text}")
endif()
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ended with ${status}")
endif()
