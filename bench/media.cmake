# Media buffering: ring hand-off against a copying queue, PCM converters.
bst_bench(media_ring_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_ring.cpp LINK basalt)
bst_bench(media_pcm_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_pcm.cpp LINK basalt)
