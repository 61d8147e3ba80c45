# pelora_add_fuzz_replay(TARGET FOLDER...): a test that runs TARGET once over
# every file in the FOLDERs (paths relative to the source tree): the seed
# corpus and the inputs earlier fuzz runs found and the project kept.
function(pelora_add_fuzz_replay target)
  set(folders)
  foreach(folder ${ARGN})
    list(APPEND folders ${CMAKE_SOURCE_DIR}/${folder})
  endforeach()
  add_test(NAME FuzzReplay.${target} COMMAND ${CMAKE_SOURCE_DIR}/fuzz/replay.sh $<TARGET_FILE:${target}> ${folders})
  set_tests_properties(FuzzReplay.${target} PROPERTIES TIMEOUT 300 ENVIRONMENT "LC_ALL=C.UTF-8")
endfunction()
