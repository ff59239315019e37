# TLS facade and sessions: memory-pipe tests, file-based session tests, real
# openssl peers in a private network namespace, the ClientHello fuzz target,
# and the ABI check of the library.
add_library(tether_testsupport STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_support.cpp)
target_include_directories(tether_testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tether_testsupport PUBLIC tether)

bst_test(tether_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
  LINK tether tether_testsupport)
bst_test(tether_tls_policy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_policy_test.cpp
  LINK tether tether_testsupport)
bst_test(tether_tls_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_engine_test.cpp
  LINK wolfssl::wolfssl)
bst_test(tether_tls_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_peer_test.cpp
  LINK tether tether_testsupport NETNS TIMEOUT 180)
bst_test(tether_tls_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_session_test.cpp
  LINK tether tether_testsupport)
bst_fuzzer(tether_tls_hello_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_hello_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/tls_hello.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/tls_hello)
target_include_directories(tether_tls_hello_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
  $<TARGET_PROPERTY:tether,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:basalt,INTERFACE_INCLUDE_DIRECTORIES>)
bst_fuzzer(tether_tls_flight_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_flight_fuzz.cpp
  LINK tether tether_testsupport CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/tls_flight)
if(TARGET tether_tls_flight_fuzz)
  target_compile_definitions(tether_tls_flight_fuzz PRIVATE TLS_FUZZ_CERTS="${CMAKE_CURRENT_LIST_DIR}/fuzz_certs")
endif()
bst_fuzzer(tether_tls_load_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_load_fuzz.cpp
  LINK tether CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/tls_load)
bst_test(tether_alloc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_test.cpp LINK tether bst_alloc_fail)
if(TARGET tether_alloc_test)
  target_compile_definitions(tether_alloc_test PRIVATE TLS_FUZZ_CERTS="${CMAKE_CURRENT_LIST_DIR}/fuzz_certs")
endif()
bst_test(tether_tls_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_server_test.cpp
  LINK tether basalt tether_testsupport NETNS TIMEOUT 120)
# The server policy for scanners run by hand (scripts/testssl.sh).
if(BST_TESTS AND NOT BST_FUZZ)
  add_executable(tls_policy_server ${CMAKE_CURRENT_LIST_DIR}/tls_policy_server.cpp)
  target_link_libraries(tls_policy_server PRIVATE tether basalt Threads::Threads)
  # One scan of the modern policy, in the plain native build only (it takes
  # a minute or two and the scanner runs its own namespace).
  find_program(TESTSSL_PROGRAM testssl)
  if(TESTSSL_PROGRAM AND NOT BST_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
    add_test(NAME tether_testssl_modern
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/testssl_modern.py
              ${CMAKE_SOURCE_DIR}/scripts/testssl.sh $<TARGET_FILE:tls_policy_server>
              ${CMAKE_BINARY_DIR}/testssl-modern)
    set_tests_properties(tether_testssl_modern PROPERTIES LABELS "net;slow" TIMEOUT 900)
  endif()
endif()
