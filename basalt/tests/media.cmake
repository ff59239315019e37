bst_test(basalt_ringbuffer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ringbuffer_test.cpp LINK basalt)
bst_test(basalt_ringbuffer_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ringbuffer_stress_test.cpp
         LINK basalt TIMEOUT 120)
bst_test(basalt_pcm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcm_test.cpp LINK basalt)
bst_test(basalt_ringbuffer_oracle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ringbuffer_oracle_test.cpp
         LINK basalt TIMEOUT 300)
