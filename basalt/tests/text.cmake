# Character sets, byte helpers and the arming schedule.
bst_test(basalt_charset_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/charset_test.cpp LINK basalt)
bst_test(basalt_bytes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytes_test.cpp LINK basalt)
# time_seam.cpp defines time() for the test program: libbasalt binds to it.
bst_test(basalt_arming_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/arming_test.cpp ${CMAKE_CURRENT_LIST_DIR}/time_seam.cpp
  LINK basalt)

# Fuzz targets (libFuzzer under the fuzz preset, corpus replay otherwise).
foreach(target charset arming hex)
  bst_fuzzer(basalt_${target}_fuzzer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/${target}_fuzz.cpp
    LINK basalt
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/basalt_${target}_fuzzer)
endforeach()

# The committed GB2312 table is what the generator writes today.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND AND NOT BST_FUZZ)
  set(gb2312_fresh ${CMAKE_CURRENT_BINARY_DIR}/charset_gb2312.fresh.cpp)
  add_test(NAME basalt_gb2312_table_fresh
    COMMAND sh -c "'${Python3_EXECUTABLE}' '${CMAKE_SOURCE_DIR}/tools/gb2312gen/gb2312gen.py' '${gb2312_fresh}' >/dev/null && cmp '${gb2312_fresh}' '${CMAKE_CURRENT_SOURCE_DIR}/src/charset_gb2312.cpp'")
  set_tests_properties(basalt_gb2312_table_fresh PROPERTIES LABELS unit)
endif()
