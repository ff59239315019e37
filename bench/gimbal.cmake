# Cost of one step of the motor module on the host build, and the virtual
# step-time error over a long ramped move.
if(TARGET gimbal_probe)
  bst_bench(gimbal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gimbal_tick.cpp LINK gimbal_probe)
endif()
