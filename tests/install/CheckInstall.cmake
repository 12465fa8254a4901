# cmake -DBUILD_DIR=... -DDIST=... -DSITE_SCRIPTS=... -DWORK=... -P CheckInstall.cmake
#
# Plants what runs leave in the install tree (a registry with its lock and
# temporary file, logs and a rotated log, the retry list, the agent's key
# file, log and working folder, a TEMP folder) in every folder of DIST, runs
# "cmake --install" and the packages' components into WORK, takes the planted
# files out again and then checks what arrived: every program, the sample
# site and the Perl link, and nothing a run leaves.

set(_leftovers
  "registry.reg" "registry.reg.lock" "registry.reg.tmp"
  "KOR CredFlow Logfile.txt" "KOR CredFlow Logfile.txt.1" "KOR CredFlow Logfile 2026-01-02 03-04-05.txt"
  "retry-list.dat" "retry-list.dat.tmp"
  "credflow-agent.keys" "credflow-agent.log" "credflow-agent-work/job.txt" "temp/cf-run-1/in.txt")
# What a name of a runtime file looks like, wherever it arrived.
set(_runtime_name "(registry\\.reg|\\.lock|\\.tmp|KOR CredFlow Logfile|retry-list\\.dat|credflow-agent\\.(keys|log)$|credflow-agent-work|/temp/)")

# Plant only where nothing is yet: a leftover that is already there is left
# as it is (it may be someone's registry) and is a case of its own.
set(_planted "")
foreach(_dir "Controller" "Controller/Scripts" "KOR Perl/bin" "KOR Utilities")
  foreach(_name IN LISTS _leftovers)
    set(_file "${DIST}/${_dir}/${_name}")
    if(NOT EXISTS "${_file}")
      # The outermost folder or file of it that is new: the one to take out.
      set(_new "${_file}")
      get_filename_component(_up "${_new}" DIRECTORY)
      while(NOT EXISTS "${_up}")
        set(_new "${_up}")
        get_filename_component(_up "${_new}" DIRECTORY)
      endwhile()
      list(APPEND _planted "${_new}")
      file(WRITE "${_file}" "left by a run\n")
    endif()
  endforeach()
endforeach()

file(REMOVE_RECURSE "${WORK}")
set(_results "")
foreach(_component "" controller agent)
  set(_args --install "${BUILD_DIR}" --prefix "${WORK}/${_component}tree")
  if(_component)
    list(APPEND _args --component ${_component})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${_args} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  list(APPEND _results "${_rc}")
  if(NOT _rc EQUAL 0)
    message("cmake ${_args}:\n${_out}")
  endif()
endforeach()

file(REMOVE_RECURSE ${_planted})

set(_faults "")
foreach(_rc IN LISTS _results)
  if(NOT _rc EQUAL 0)
    string(APPEND _faults "cmake --install failed (${_rc})\n")
  endif()
endforeach()

# Nothing a run leaves, in any of the trees.
file(GLOB_RECURSE _installed LIST_DIRECTORIES true RELATIVE "${WORK}" "${WORK}/*")
foreach(_path IN LISTS _installed)
  if(_path MATCHES "${_runtime_name}")
    string(APPEND _faults "installed, but left by a run: ${_path}\n")
  endif()
endforeach()

# Everything the build made, in the install tree.
set(_tree "${WORK}/tree")
file(GLOB _scripts RELATIVE "${SITE_SCRIPTS}" "${SITE_SCRIPTS}/*")
list(TRANSFORM _scripts PREPEND "Controller/Scripts/")
foreach(_path "Controller/credflow-controller" "Controller/credflow-admin" "Controller/credflow-cmd"
    "Controller/credflow-ntlm" "Controller/credflow-agent" "Controller/credflow-controller.cfg"
    "Controller/credflow-agent.cfg" "Controller/credflow-controller.logrotate" ${_scripts}
    "KOR Perl/bin/TarvoxPerl" "KOR Utilities")
  if(NOT EXISTS "${_tree}/${_path}")
    string(APPEND _faults "not installed: ${_path}\n")
  endif()
endforeach()
foreach(_program credflow-controller credflow-admin credflow-cmd credflow-ntlm credflow-agent)
  execute_process(COMMAND test -x "${_tree}/Controller/${_program}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    string(APPEND _faults "not executable: Controller/${_program}\n")
  endif()
endforeach()
if(NOT IS_SYMLINK "${_tree}/KOR Perl/bin/TarvoxPerl")
  string(APPEND _faults "not a link: KOR Perl/bin/TarvoxPerl\n")
endif()
# The controller's package, when the build makes the packages, has its programs.
if(EXISTS "${WORK}/controllertree" AND NOT EXISTS "${WORK}/controllertree/opt/kor-credflow/Controller/credflow-controller")
  string(APPEND _faults "the controller's package lacks its program\n")
endif()

if(_faults)
  list(LENGTH _planted _n)
  message(FATAL_ERROR "${_faults}(planted ${_n} files and folders in ${DIST})")
endif()
file(REMOVE_RECURSE "${WORK}")
