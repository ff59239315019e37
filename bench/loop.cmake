# Event loop cost per dispatched timer callback and per ready descriptor,
# beside libev (default and select backends) and libuv doing the same work.
find_path(EV_INCLUDE ev.h)
find_library(EV_LIB ev)
find_path(UV_INCLUDE uv.h)
find_library(UV_LIB uv)
if(EV_INCLUDE AND EV_LIB AND UV_INCLUDE AND UV_LIB AND BST_BENCH)
  add_executable(bench_loop ${CMAKE_CURRENT_LIST_DIR}/loop_compare.cpp)
  target_include_directories(bench_loop PRIVATE ${EV_INCLUDE} ${UV_INCLUDE})
  target_link_libraries(bench_loop PRIVATE basalt ${EV_LIB} ${UV_LIB} Threads::Threads)
endif()

# How the loop and the connection manager scale with the number of timers
# and connections (curves, a row per size), in a private network namespace.
if(TARGET tether)
  bst_bench(bench_loop_scale SOURCES ${CMAKE_CURRENT_LIST_DIR}/loop_scale.cpp
    LINK tether basalt testsupport)
endif()
