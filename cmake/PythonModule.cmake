# The extension module `tavroacq`: one shared object whose only exported symbol is PyInit_tavroacq.
find_package(Python REQUIRED COMPONENTS Interpreter Development.Module)
file(GLOB_RECURSE TAVROACQ_BINDING_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/python_api/*.cpp)
python_add_library(tavroacq MODULE WITH_SOABI ${TAVROACQ_BINDING_SOURCES})
target_link_libraries(tavroacq PRIVATE tavroacq_core)
# numpy's C API builds the batch arrays over their blocks (src/python_api/arrays.cpp); its headers
# come with numpy, a dependency of the module, from the interpreter the module is built for.
execute_process(COMMAND ${Python_EXECUTABLE} -c "import numpy; print(numpy.get_include())"
                OUTPUT_VARIABLE TAVROACQ_NUMPY_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE numpy_found)
if(NOT numpy_found EQUAL 0 OR NOT EXISTS "${TAVROACQ_NUMPY_INCLUDE}/numpy/arrayobject.h")
  message(FATAL_ERROR "numpy's headers were not found for ${Python_EXECUTABLE}: install numpy first")
endif()
target_include_directories(tavroacq SYSTEM PRIVATE ${TAVROACQ_NUMPY_INCLUDE})
target_compile_definitions(tavroacq PRIVATE TAVROACQ_VERSION="${PROJECT_VERSION}")
set_target_properties(tavroacq PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
# The failure-injection variant (tests only, see src/python_api/fault_injection.h) also exports the
# functions that arm it.
set(TAVROACQ_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/src/python_api/exports.map)
if(TAVROACQ_FAULT_INJECTION)
  target_compile_definitions(tavroacq PRIVATE TAVROACQ_FAULT_INJECTION)
  set(TAVROACQ_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/src/python_api/fault_injection_exports.map)
endif()
# Keep libstdc++/libgcc symbols and anything from static archives out of the dynamic symbol table.
target_link_options(tavroacq PRIVATE
  -Wl,--exclude-libs,ALL
  -Wl,--version-script=${TAVROACQ_EXPORTS})
set_property(TARGET tavroacq APPEND PROPERTY LINK_DEPENDS ${TAVROACQ_EXPORTS})
if(SKBUILD)
  install(TARGETS tavroacq LIBRARY DESTINATION .)
  # The type stubs, a stub-only package beside the module where type checkers look for them.
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tavroacq-stubs/__init__.pyi DESTINATION tavroacq-stubs)
endif()
