# quillet_glob_sources(<var> <dir>...): the .cpp files under the given directories.
# Sources are collected by directory so that a new module needs no build-file edit.
function(quillet_glob_sources var)
    set(all)
    foreach(dir IN LISTS ARGN)
        set(patterns "${dir}/*.cpp" "${dir}/*.c")
        if(APPLE)
            list(APPEND patterns "${dir}/*.mm")  # the macOS members are Objective-C++
        endif()
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${patterns})
        list(APPEND all ${found})
    endforeach()
    set(${var} ${all} PARENT_SCOPE)
endfunction()

# quillet_add_test_dir(<dir> LIBS <targets...> [LABELS <labels...>])
# Every sub-directory of <dir> holding *_test.cpp files becomes one GoogleTest executable
# named test_<prefix>_<subdir>; its cases are registered with CTest individually.
set(QUILLET_DESKTOP_SESSION_AREAS audio alsa clipboard desktop e2e shell startup embedded_service tray)

function(quillet_add_test_dir dir)
    cmake_parse_arguments(ARG "" "PREFIX" "LIBS;LABELS" ${ARGN})
    file(GLOB subdirs LIST_DIRECTORIES true "${dir}/*")
    foreach(sub IN LISTS subdirs)
        if(NOT IS_DIRECTORY "${sub}")
            continue()
        endif()
        file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${sub}/*_test.cpp")
        if(NOT tests)
            continue()
        endif()
        file(GLOB_RECURSE helpers CONFIGURE_DEPENDS "${sub}/*.cpp")
        list(REMOVE_ITEM helpers ${tests})
        get_filename_component(name "${sub}" NAME)
        set(target "test_${ARG_PREFIX}_${name}")
        add_executable(${target} ${tests} ${helpers})
        target_compile_options(${target} PRIVATE ${QUILLET_WARNINGS})
        target_link_libraries(${target} PRIVATE ${ARG_LIBS} quillet_test_support GTest::gmock GTest::gtest_main)
        # Tests that share the one X session, sound server and the embedded service's fixed
        # port never run at the same time as each other.
        set(lock "")
        if(name IN_LIST QUILLET_DESKTOP_SESSION_AREAS)
            set(lock RESOURCE_LOCK desktop_session)
        endif()
        gtest_discover_tests(${target}
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS "${ARG_PREFIX};${ARG_LABELS}" TIMEOUT 300 ${lock})
    endforeach()
endfunction()
