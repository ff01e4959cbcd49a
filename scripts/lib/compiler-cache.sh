# Sourced by the build scripts: every CMake build they configure (and every build that the tests
# configure themselves, which inherit the environment) compiles through ccache, with a cache kept
# outside the clone, so that a fresh clone of an unchanged tree compiles almost nothing.
#   use_compiler_cache CLONE_ROOT
#
# Hits across clones in different folders need the paths of the clone out of what ccache hashes:
# the base folder makes the paths under the clone relative, and without the folder hash the
# debug information of a hit names the folder of the build that filled the cache (harmless for
# tests; a debugger is pointed at the sources with `directory`). These settings are given to
# ccache through its environment, which takes precedence over any configuration file.

use_compiler_cache() {
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$1 CCACHE_NOHASHDIR=1
  # Bounded: 5 GB holds every build of several runs. A size the machine's configuration or the
  # caller sets is kept (a developer's cache may be larger and shared with these builds).
  if [[ -z ${CCACHE_MAXSIZE:-} ]] && ccache --show-config | grep -q '^(default) max_size '; then
    export CCACHE_MAXSIZE=5G
  fi
}
