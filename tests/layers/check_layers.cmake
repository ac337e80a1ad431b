# Builds every layer probe and checks each outcome (see CMakeLists.txt).
set(failures "")

function(build_probe name out_result out_log)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target korvel_probe_${name}
                  RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_log} "${log}" PARENT_SCOPE)
endfunction()

foreach(entry ${REFUSED})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 header)
  build_probe(${name} result log)
  string(REPLACE "." "\\." pattern "${header}")
  # g++: "fs/file_io.hpp: No such file or directory"; clang: "'fs/file_io.hpp' file not found".
  if(result EQUAL 0)
    string(APPEND failures "${name}: built, but ${header} lies above or beside its layer\n")
  elseif(NOT log MATCHES "${pattern}'?:? (No such file or directory|file not found)")
    string(APPEND failures "${name}: failed for another reason than ${header} not found:\n${log}\n")
  endif()
endforeach()

foreach(name ${ALLOWED})
  build_probe(${name} result log)
  if(NOT result EQUAL 0)
    string(APPEND failures "${name}: should build and did not:\n${log}\n")
  endif()
endforeach()

execute_process(COMMAND ${BASE64_ALONE} RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT result EQUAL 0)
  string(APPEND failures "base64_alone: ran and failed: ${log}\n")
endif()

# Include roots cannot stop a path that climbs out of its own folder.
file(GLOB_RECURSE sources ${AGENT_DIR}/*.hpp ${AGENT_DIR}/*.cpp)
foreach(source ${sources})
  file(STRINGS ${source} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*\"[.][.]/")
  if(climbing)
    string(APPEND failures "${source}: ${climbing}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
