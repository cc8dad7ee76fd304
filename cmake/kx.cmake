# Build helpers of the tree: per-target warnings and the extension modules.

# kx_warnings(<targets...>)
#
# The tree's warning set, on the targets' own sources only (a dependent target
# does not inherit it). KX_WERROR makes them errors, as CI builds.
function(kx_warnings)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion
                                             $<$<BOOL:${KX_WERROR}>:-Werror>)
  endforeach()
endfunction()

# kx_add_module(<dotted.module.name> SOURCES <files...> [LIBS <targets...>])
#
# Builds one extension module of the package. The target is the dotted name
# with dots turned into underscores; the .so lands in the package tree beside
# the module's Python siblings; the leaf name reaches the source as
# KX_MODULE_NAME, so a module may be called like a C++ keyword (`const`).
# Link-time optimisation follows KX_LTO (CMAKE_INTERPROCEDURAL_OPTIMIZATION),
# not pybind11's default, which turns it on.
function(kx_add_module dotted)
  cmake_parse_arguments(KX "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KX_SOURCES)
    message(FATAL_ERROR "kx_add_module(${dotted}): no SOURCES")
  endif()
  string(REPLACE "." ";" parts ${dotted})
  list(POP_BACK parts leaf)
  string(REPLACE ";" "/" pkgdir "${parts}")
  string(REPLACE "." "_" target ${dotted})

  pybind11_add_module(${target} MODULE ${KX_SOURCES})
  target_link_libraries(${target} PRIVATE kx_common ${KX_LIBS})
  target_compile_definitions(${target} PRIVATE KX_MODULE_NAME=${leaf}
                                               KX_MODULE_PATH="${dotted}")
  kx_warnings(${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_SOURCE_DIR}/${pkgdir})
  set_property(GLOBAL APPEND PROPERTY KX_MODULES ${dotted})
endfunction()

# kx_write_module_list(<file>)
#
# Writes every module kx_add_module() declared, one "dotted.name<TAB>path of
# its .so" a line, so the import test checks the package tree against what this
# build made instead of against whatever .so files lie there.
function(kx_write_module_list file)
  get_property(modules GLOBAL PROPERTY KX_MODULES)
  set(lines "")
  foreach(dotted ${modules})
    string(REPLACE "." "_" target ${dotted})
    string(APPEND lines "${dotted}\t$<TARGET_FILE:${target}>\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${lines}")
endfunction()
