# kx_add_module(<dotted.module.name> SOURCES <files...> [LIBS <targets...>])
#
# Builds one extension module of the package. The target is the dotted name
# with dots turned into underscores; the .so lands in the package tree beside
# the module's Python siblings; the leaf name reaches the source as
# KX_MODULE_NAME, so a module may be called like a C++ keyword (`const`).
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
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_SOURCE_DIR}/${pkgdir})
  set_property(GLOBAL APPEND PROPERTY KX_MODULES ${dotted})
endfunction()
