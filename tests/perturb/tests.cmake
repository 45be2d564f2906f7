# Helper threads under delays: the shim that holds them up (LD_PRELOAD,
# so not in a cross build, whose programs run under an emulator) and the
# table that runs the programs through it.
if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(delay_shim MODULE perturb/delay_shim.c)
  # Uninstrumented: it goes before a sanitizer's runtime in the load order.
  target_compile_options(delay_shim PRIVATE -fno-sanitize=all)
  target_link_options(delay_shim PRIVATE -fno-sanitize=all)
  target_link_libraries(delay_shim PRIVATE ${CMAKE_DL_LIBS})
  add_executable(perturb_test perturb/perturb_test.cc)
  target_link_libraries(perturb_test PRIVATE program_runner GTest::gtest_main ${HTS_LIBRARY})
  target_include_directories(perturb_test PRIVATE ${HTS_INCLUDE_DIR})
  target_compile_definitions(perturb_test PRIVATE DELAY_SHIM="$<TARGET_FILE:delay_shim>")
  add_dependencies(perturb_test delay_shim site-filter)
  add_test(NAME perturb_test COMMAND perturb_test)
  set_tests_properties(perturb_test PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  list(APPEND program_tests perturb_test)
  # The output tests hold a program up just after its hidden file is made.
  target_compile_definitions(output_test PRIVATE DELAY_SHIM="$<TARGET_FILE:delay_shim>")
  add_dependencies(output_test delay_shim)
endif()
