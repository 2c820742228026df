# The window as an engineer takes it to Windows: orvane-windows/ holds orvane.exe with the Qt
# libraries, the platform and style plugins and MinGW's runtime it loads (what windeployqt
# gathers), and the target orvane-windows-zip packs that folder into orvane-windows.zip.
#   cmake --build BUILD --target orvane-windows-zip

# MinGW's runtime, where the compiler itself finds it.
set(orvane_runtime_dirs "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${found}")
        get_filename_component(dir "${found}" DIRECTORY)
        list(APPEND orvane_runtime_dirs "${dir}")
    endif()
endforeach()
list(REMOVE_DUPLICATES orvane_runtime_dirs)

set(orvane_deploy_dir ${CMAKE_BINARY_DIR}/orvane-windows)
add_custom_target(orvane-windows
    COMMAND ${CMAKE_COMMAND}
        -DOUT=${orvane_deploy_dir}
        -DEXE=$<TARGET_FILE:orvane>
        -DPLATFORM=$<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>
        -DSTYLE=$<TARGET_FILE:Qt6::QWindowsVistaStylePlugin>
        "-DDIRS=${orvane_runtime_dirs};$<TARGET_FILE_DIR:Qt6::Core>"
        -DOBJDUMP=${CMAKE_OBJDUMP}
        -DSTRIP=${CMAKE_STRIP}
        -P ${CMAKE_CURRENT_LIST_DIR}/windows-deploy-folder.cmake
    DEPENDS orvane
    COMMENT "Gathering orvane-windows/"
    VERBATIM)
add_custom_target(orvane-windows-zip
    COMMAND ${CMAKE_COMMAND} -E rm -f orvane-windows.zip
    COMMAND ${CMAKE_COMMAND} -E tar cf orvane-windows.zip --format=zip orvane-windows
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Packing orvane-windows.zip"
    VERBATIM)
add_dependencies(orvane-windows-zip orvane-windows)
