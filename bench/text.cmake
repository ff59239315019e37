# Charset converters against glibc's iconv; crc16 and checksum throughput.
bst_bench(bench_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_charset.cpp LINK basalt)
