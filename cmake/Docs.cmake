# The HTML reference (target docs, part of every build): the public headers,
# the architecture page and the example programs, built by scripts/docs.py
# from docs/Doxyfile.in into <build>/docs/html, failing on any documentation
# warning. Installed under share/doc/camplatform/html; the docs_html test
# checks it against the built libraries.

option(BST_DOCS "Build the HTML reference (Doxygen)" ON)
# The fuzz build exists for the fuzz targets only.
if(NOT BST_DOCS OR BST_FUZZ)
  return()
endif()
find_program(BST_DOXYGEN doxygen)
if(NOT BST_DOXYGEN OR NOT Python3_Interpreter_FOUND)
  message(FATAL_ERROR "The HTML reference needs doxygen and python3 "
    "(make setup installs them), or configure with -DBST_DOCS=OFF")
endif()

set(BST_DOCS_OUT ${CMAKE_BINARY_DIR}/docs)
set(BST_DOCS_HEADERS
  ${CMAKE_SOURCE_DIR}/basalt/include/basalt.h
  ${CMAKE_SOURCE_DIR}/tether/include/tether.h
  ${CMAKE_SOURCE_DIR}/dms/include/dms.h
  ${CMAKE_SOURCE_DIR}/gimbal/include/uapi/gimbal.h)

# Every C program under examples/c and examples/ptzd gets a page of its own,
# listed on the examples page; the glob is redone at each build, so an
# example added later appears without a new configure.
set(BST_DOCS_EXAMPLE_PATH ${CMAKE_SOURCE_DIR}/examples)
file(GLOB BST_DOCS_EXAMPLES CONFIGURE_DEPENDS RELATIVE ${BST_DOCS_EXAMPLE_PATH}
  ${BST_DOCS_EXAMPLE_PATH}/c/*.c ${BST_DOCS_EXAMPLE_PATH}/ptzd/*.c)
list(SORT BST_DOCS_EXAMPLES)
set(page "/**\n\\page bst_examples Examples\n\n")
if(BST_DOCS_EXAMPLES)
  string(APPEND page "Complete programs to copy and change, each written "
    "against the public headers alone:\n\n")
  foreach(example ${BST_DOCS_EXAMPLES})
    string(APPEND page "- \\ref ${example}\n")
  endforeach()
  foreach(example ${BST_DOCS_EXAMPLES})
    string(APPEND page "\n\\example ${example}\n")
  endforeach()
else()
  string(APPEND page "This tree holds no example programs.\n")
endif()
string(APPEND page "*/\n")
file(CONFIGURE OUTPUT ${BST_DOCS_OUT}/examples.dox CONTENT "${page}")

set(BST_DOCS_INPUT ${CMAKE_SOURCE_DIR}/docs/mainpage.md ${CMAKE_SOURCE_DIR}/docs/architecture.md
  ${BST_DOCS_HEADERS} ${BST_DOCS_OUT}/examples.dox)
set(BST_DOCS_STAGE ${BST_DOCS_OUT}/input)
configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${BST_DOCS_OUT}/Doxyfile @ONLY)

list(TRANSFORM BST_DOCS_EXAMPLES PREPEND ${BST_DOCS_EXAMPLE_PATH}/ OUTPUT_VARIABLE example_files)
add_custom_command(OUTPUT ${BST_DOCS_OUT}/html.stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/docs.py
          ${BST_DOXYGEN} ${BST_DOCS_OUT}/Doxyfile ${BST_DOCS_STAGE} ${BST_DOCS_OUT}/html
          ${BST_DOCS_INPUT}
  COMMAND ${CMAKE_COMMAND} -E touch ${BST_DOCS_OUT}/html.stamp
  DEPENDS ${BST_DOCS_OUT}/Doxyfile ${BST_DOCS_INPUT} ${CMAKE_SOURCE_DIR}/scripts/docs.py
          ${example_files}
  COMMENT "HTML reference (Doxygen)"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${BST_DOCS_OUT}/html.stamp)

install(DIRECTORY ${BST_DOCS_OUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html)

# Every function the three libraries export has its own entry in the
# reference, and no page is empty.
if(BST_TESTS)
  add_test(NAME docs_html_selftest
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-html-docs.py --self-test)
  set_tests_properties(docs_html_selftest PROPERTIES LABELS unit TIMEOUT 60)
  add_test(NAME docs_html
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-html-docs.py
            ${BST_DOCS_OUT}/html $<TARGET_FILE:basalt> $<TARGET_FILE:tether> $<TARGET_FILE:dms>)
  set_tests_properties(docs_html PROPERTIES LABELS unit TIMEOUT 60)
endif()
