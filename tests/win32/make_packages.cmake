# cmake -DBUILD_DIR=... -DOUT=... -P make_packages.cmake: the Windows build's
# zip and installer in OUT, made by cpack as `./run.sh package` makes them.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND cpack --config ${BUILD_DIR}/CPackConfig.cmake -G "ZIP;NSIS" -B ${OUT}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${status}")
endif()
foreach(kind zip exe)
  file(GLOB made ${OUT}/peloraonline-*-win32.${kind})
  list(LENGTH made count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one peloraonline-*-win32.${kind} in ${OUT}, found: ${made}")
  endif()
endforeach()
