# corvel_add_module(corvel_core.a.b.leaf [extra.cpp ...])
#   builds src/modules/a/b/leaf.cpp (plus any further sources of the same module,
#   given relative to src/modules/a/b) as the extension module corvel_core.a.b.leaf,
#   links the helper library and installs it into corvel_core/a/b.
function(corvel_add_module dotted)
    string(REGEX REPLACE "^corvel_core\\." "" rel "${dotted}")
    string(REPLACE "." "/" relpath "${rel}")
    string(REPLACE "." "_" target "${dotted}")
    get_filename_component(leaf "${relpath}" NAME)
    get_filename_component(dir "${relpath}" DIRECTORY)
    set(sources src/modules/${relpath}.cpp)
    foreach(extra IN LISTS ARGN)
        list(APPEND sources src/modules/${dir}/${extra})
    endforeach()
    pybind11_add_module(${target} MODULE NO_EXTRAS ${sources})
    # Several modules share a leaf name; keep their outputs apart.
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${leaf}
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/corvel_core/${dir})
    target_link_libraries(${target} PRIVATE corvel_support)
    # A thread that the interpreter ends at exit runs no clean-up of ours
    # (src/support/thread_exit.cpp).
    target_link_options(${target} PRIVATE "LINKER:--wrap=__gxx_personality_v0")
    install(TARGETS ${target} LIBRARY DESTINATION corvel_core/${dir})
endfunction()
