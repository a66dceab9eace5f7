# Builds the web pages and writes the C++ source that embeds them. Run as a
# script:
#   cmake -DNPM=<npm> -DWEB=<web folder> -DDIST=<output folder> -DOUT=<file.cpp>
#         -DEMBED=<embed_files.cmake> -P build_pages.cmake
# npm ci runs only when the lock file changed since the last install, so a
# rebuild after a source edit costs the Vite build alone.
file(SHA256 "${WEB}/package-lock.json" lock_hash)
set(stamp "${WEB}/node_modules/.quillnest-lock")
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(STATUS "web: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web: npm ci failed (${rc})")
  endif()
  file(WRITE "${stamp}" "${lock_hash}")
endif()

set(ENV{QN_WEB_OUT} "${DIST}")
execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web: the page build failed (${rc})")
endif()

file(GLOB_RECURSE FILES RELATIVE "${DIST}" "${DIST}/*")
list(SORT FILES)
set(ROOT "${DIST}")
set(PREFIX dist)
set(NAMESPACE quillnest::web)
include("${EMBED}")
