# The README's recipe for battles on many machines, run over real ssh to two
# hosts made in network namespaces (skipped where that needs root it lacks).
add_test(NAME tournament_ssh_hosts
  COMMAND ${CMAKE_SOURCE_DIR}/tests/ssh-hosts.sh $<TARGET_FILE:run> ${CMAKE_BINARY_DIR}/ssh-hosts
    ${CMAKE_SOURCE_DIR}/README.md)
set_tests_properties(tournament_ssh_hosts PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 PROCESSORS 8)
