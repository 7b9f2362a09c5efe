# Replays each fuzz target's seed corpus and regression cases through its
# entry point as a plain test, with the compiler and sanitizers of the build
# at hand. Included from tests/CMakeLists.txt.
set(hollenby_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
foreach(target packet connect publish config log proxy_header)
  add_executable(replay_${target} ${hollenby_fuzz_dir}/fuzz_${target}.cpp
                                  ${hollenby_fuzz_dir}/replay_main.cpp)
  target_include_directories(replay_${target} PRIVATE ${hollenby_fuzz_dir})
  target_link_libraries(replay_${target} PRIVATE hollenby_mqtt hollenby_config hollenby_net)
  add_test(NAME fuzz_replay_${target}
           COMMAND replay_${target} ${hollenby_fuzz_dir}/corpus/${target}
                   ${hollenby_fuzz_dir}/regressions/${target})
  set_tests_properties(fuzz_replay_${target} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
